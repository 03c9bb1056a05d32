/*
 * Runs polls, map rebuilds and saves for one browser notifier at the same time, to show that a
 * poll never meets a half-replaced state. The main thread first stores one notifier with a delay
 * of 8 and one logged notification. Then two threads poll, a third rebuilds the map and a fourth
 * saves new delays. The threads only count oddities in atomics, and the checks follow the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "data/data_test_bed.h"
#include "notify_test_agents.h"
#include "vornix/core/database.h"
#include "vornix/notify/notifiers.h"

namespace vornix {
namespace {

class BrowserRace : public test::DataTestBed {
 protected:
  void TearDown() override {
    // The map is global, so an empty one is put back for whichever test runs next.
    notifiers::BROWSER_NOTIFIERS.store(std::make_shared<const notifiers::BrowserMap>());
    DataTestBed::TearDown();
  }
  test::RecordingAgents agents;
};

// Polls read the map while saves replace it; every poll sees one whole map.
TEST_F(BrowserRace, PollsAndRebuildsOnFourThreads) {
  const auto id = notifiers::add_notifier_config(std::to_string(agent_ids::BROWSER));
  ASSERT_TRUE(id);
  const std::string sid = std::to_string(*id);
  ASSERT_TRUE(notifiers::set_notifier_config(sid, Json{{"on_play", "1"}, {"browser_auto_hide_delay", "8"}}));
  MonitorDatabase(db_path).action(
      "INSERT INTO notify_log (timestamp, notifier_id, agent_id, subject_text, body_text) VALUES (?, ?, 17, 's', 'b')",
      Json::array({clock::timestamp(), *id}));

  std::atomic<int> bad_delays{0}, empty_polls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const Json answer = notifiers::get_browser_notifications();
        const Json& list = answer["notifications"];
        if (list.size() != 1) {
          ++empty_polls;
          continue;
        }
        const auto delay = list[0]["delay"].get<std::int64_t>();
        // The stored delay starts at 8, and the saves write 9 for even i and 8 for odd i, so a
        // third number cannot come from a whole map.
        if (delay != 8 && delay != 9) ++bad_delays;
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t == 0)
          notifiers::check_browser_enabled();
        else
          (void)notifiers::set_notifier_config(sid, Json{{"browser_auto_hide_delay", i % 2 ? "8" : "9"}});
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad_delays.load(), 0);
  EXPECT_EQ(empty_polls.load(), 0);
}

}  // namespace
}  // namespace vornix
