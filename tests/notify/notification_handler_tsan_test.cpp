// Two notification workers send through one notifier while it is saved.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "data/data_test_bed.h"
#include "notify_test_agents.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace nh = notification_handler;

class NotificationWorkersRace : public DataTestBed {};

// Saving rewrites the name and agent settings that the workers read for each send. The test wants
// overlap between the two, not a certain order, so it never checks which saved name a send used.
TEST_F(NotificationWorkersRace, TwoWorkersSendWhileTheNotifierIsSaved) {
  RecordingAgents agents;
  const auto id = notifiers::add_notifier_config(std::to_string(kTestAgentId));
  ASSERT_TRUE(id);
  const std::string notifier = std::to_string(*id);

  nh::start_threads(2);
  // Each item is a finished send to one notifier, so no selection takes place.
  for (int i = 0; i < 10; ++i)
    NOTIFY_QUEUE.put(Json{{"notification", true},
                          {"notifier_id", *id},
                          {"notify_action", "api"},
                          {"subject", "send " + std::to_string(i)},
                          {"body", "body"}});
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(notifiers::set_notifier_config(notifier, {{"friendly_name", "saved " + std::to_string(i)},
                                                          {"testagent_username", "user " + std::to_string(i)}}));

  // Waits up to about 20 seconds and ends early once all ten have arrived.
  for (int i = 0; i < 4000 && SendLog::get().sends().size() < 10; ++i) std::this_thread::sleep_for(5ms);
  // One marker for each of the two workers.
  NOTIFY_QUEUE.put(std::nullopt);
  NOTIFY_QUEUE.put(std::nullopt);
  for (int i = 0; i < 4000 && nh::running_workers() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(nh::running_workers(), 0);
  EXPECT_EQ(SendLog::get().sends().size(), 10u);
  // Read after the workers have ended, because a row is marked only after its agent has delivered.
  const Json count = MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM notify_log WHERE success = 1");
  EXPECT_EQ(count["n"], 10);
}

}  // namespace
}  // namespace vornix::test
