/*
 * Checks what a browser poll returns from notify_log and how the shared map of browser notifiers
 * to hide delays follows their settings. Saving a notifier rebuilds the map, and the poll takes
 * the delay from it for each recent browser row. Rows are inserted directly and the manual clock
 * is moved, so the time window is exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "data/data_test_bed.h"
#include "notify_test_agents.h"
#include "vornix/core/database.h"
#include "vornix/notify/notifiers.h"

namespace vornix {
namespace {

class BrowserNotifications : public test::DataTestBed {
 protected:
  void TearDown() override {
    // The map is global; an empty one is stored so that the next test does not inherit these
    // notifier ids.
    notifiers::BROWSER_NOTIFIERS.store(std::make_shared<const notifiers::BrowserMap>());
    DataTestBed::TearDown();
  }
  std::int64_t add_browser(Json values) {
    const auto id = notifiers::add_notifier_config(std::to_string(agent_ids::BROWSER));
    EXPECT_TRUE(id);
    EXPECT_TRUE(notifiers::set_notifier_config(std::to_string(*id), values));
    return *id;
  }
  void log_row(std::int64_t notifier_id, int agent_id, const std::string& subject) {
    // Stamped from the manual clock, so advancing it ages the row.
    MonitorDatabase(db_path).action(
        "INSERT INTO notify_log (timestamp, notifier_id, agent_id, agent_name, notify_action, subject_text, "
        "body_text) VALUES (?, ?, ?, 'browser', 'on_play', ?, 'body')",
        Json::array({clock::timestamp(), notifier_id, agent_id, subject}));
  }
  notifiers::BrowserMap map() const { return *notifiers::BROWSER_NOTIFIERS.load(); }

  test::RecordingAgents agents;
};

// The window includes its edge: rows stamped at T are answered at T+5 and gone at T+6.
TEST_F(BrowserNotifications, PollAnswersTheLastFiveSecondsWithEachDelay) {
  const auto shown = add_browser(Json{{"on_play", "1"}, {"browser_auto_hide_delay", "9"}});
  // Has no action switched on, so it stays out of the map. Its row is still answered, but with a
  // delay of 5 and not its configured 7.
  const auto inactive = add_browser(Json{{"browser_auto_hide_delay", "7"}});
  EXPECT_EQ(map(), (notifiers::BrowserMap{{shown, 9}}));

  log_row(shown, agent_ids::BROWSER, "first");
  log_row(inactive, agent_ids::BROWSER, "second");
  log_row(shown, agent_ids::DISCORD, "not a browser row");
  const Json want = {{"notifications",
                      {{{"subject_text", "first"}, {"body_text", "body"}, {"delay", 9}},
                       {{"subject_text", "second"}, {"body_text", "body"}, {"delay", 5}}}}};
  EXPECT_EQ(notifiers::get_browser_notifications(), want);
  // Not marked as fetched: a poll within the window answers them again.
  manual_clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(notifiers::get_browser_notifications(), want);
  manual_clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(notifiers::get_browser_notifications(), (Json{{"notifications", Json::array()}}));
}

// A notifier is in the map while it has an action switched on; without a configured delay it gets
// 5, and an explicit 0 is kept.
TEST_F(BrowserNotifications, SaveRebuildsTheMap) {
  const auto first = add_browser(Json{{"on_play", "1"}});
  EXPECT_EQ(map(), (notifiers::BrowserMap{{first, 5}}));
  // Saving just the delay leaves on_play switched on, so the entry remains.
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(first), Json{{"browser_auto_hide_delay", "0"}}));
  EXPECT_EQ(map(), (notifiers::BrowserMap{{first, 0}}));
  const auto second = add_browser(Json{{"on_stop", "1"}, {"browser_auto_hide_delay", "12"}});
  EXPECT_EQ(map(), (notifiers::BrowserMap{{first, 0}, {second, 12}}));
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(first), Json{{"on_play", "0"}}));
  EXPECT_EQ(map(), (notifiers::BrowserMap{{second, 12}}));

  // Other roads leave the map until the next rebuild.
  ASSERT_TRUE(notifiers::delete_notifier(std::to_string(second)));
  // Deleting does not touch the map, so the deleted id is still listed until
  // check_browser_enabled() rebuilds it.
  EXPECT_EQ(map(), (notifiers::BrowserMap{{second, 12}}));
  notifiers::check_browser_enabled();
  EXPECT_TRUE(map().empty());
}

}  // namespace
}  // namespace vornix
