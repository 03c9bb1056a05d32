/*
 * Exercises the activity services that pass their work on to replaceable hooks. With a hook left
 * empty a call answers a fixed default: an empty array or false. With one filled in, the arguments
 * and the result go through it, and an exception it throws is logged and turned into the default.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "activity_test.h"
#include "vornix/activity/services.h"

namespace vornix::test {
namespace {

class ActivityServicesTest : public ActivityTest {};

TEST_F(ActivityServicesTest, EmptyHooksAnswerTheirDefaults) {
  const Json session = {{"session_key", "7"}, {"rating_key", "100"}, {"user_id", "1"}};
  activity::add_live_tv_library();
  EXPECT_EQ(activity::get_notify_state(session), Json::array());
  EXPECT_EQ(activity::get_notify_state_enabled(session, "on_watched", false), Json::array());
  EXPECT_EQ(activity::get_recently_added_item("100"), Json::array());
  EXPECT_FALSE(activity::set_recently_added_item("100"));
}

TEST_F(ActivityServicesTest, FilledHooksAreCalledAndAThrowingHookAnswersTheDefault) {
  std::string asked;
  // Writes its arguments into one string, so a single comparison shows that all three arrived
  // unchanged.
  activity::hooks().get_notify_state_enabled = [&](const Json& session, const std::string& action, bool notified) {
    asked = json::str(session, "session_key") + "/" + action + "/" + (notified ? "sent" : "unsent");
    return Json::array({{{"notifier_id", 3}, {"timestamp", nullptr}}});
  };
  // Throws for any item; the caller must get false and a warning, not the exception.
  activity::hooks().set_recently_added_item = [](const std::string&) -> bool {
    throw std::runtime_error("database is gone");
  };
  EXPECT_EQ(activity::get_notify_state_enabled({{"session_key", "7"}}, "on_watched", false).size(), 1u);
  EXPECT_EQ(asked, "7/on_watched/unsent");
  EXPECT_FALSE(activity::set_recently_added_item("100"));
  EXPECT_TRUE(logged("WARNING", "Unable to record recently added item 100: database is gone"));
}

}  // namespace
}  // namespace vornix::test
