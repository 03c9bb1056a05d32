// The reachability handler against a scripted media server: its remote
// access preference and its remote-access record.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity_test.h"
#include "fakes/http_fake.h"
#include "fakes/plex_fakes.h"
#include "vornix/activity/activity_handler_reachability.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using std::chrono::seconds;

// Runs the handler directly on single messages and watches what it leaves behind: the global flag
// PLEX_REMOTE_ACCESS_UP, the down job in the activity scheduler and the events in the queue. The
// flag and the scheduler outlive a test, so they are set up and put back around each one.
class ReachabilityHandlerTest : public ActivityTest {
 protected:
  void SetUp() override {
    ActivityTest::SetUp();
    use_media_server(pms.port());
    PLEX_REMOTE_ACCESS_UP = ServerUp::unknown;
    activity::start_activity_scheduler();
    remote_access(true);
  }
  void TearDown() override {
    // The scheduler stops before the base fixture is taken down, so that no job is left to run
    // against it.
    activity::stop_activity_scheduler();
    PLEX_REMOTE_ACCESS_UP = ServerUp::unknown;
    ActivityTest::TearDown();
  }

  // Sets the preference the handler goes by; with it off, a notice changes nothing and the record
  // is not read.
  void remote_access(bool on) {
    pms.on("GET", "/:/prefs",
           xml_response(std::string(R"(<MediaContainer size="1"><Setting id="PublishServerOnPlexOnlineKey" value=")") +
                        (on ? "1" : "0") + "\"/></MediaContainer>"));
  }
  // The remote-access record: a mapping state ("" for none) and error.
  void mapping(const std::string& state, const std::string& error = "") {
    // Both texts go into the XML unescaped, so they must not contain quotes, ampersands or angle
    // brackets.
    pms.on("GET", "/myplex/account",
           xml_response(R"(<MediaContainer size="1"><MyPlex mappingState=")" + state + R"(" mappingError=")" + error +
                        R"(" signInState="ok" publicAddress="203.0.113.7" publicPort="32400" )"
                        R"(privateAddress="192.168.1.10" privatePort="32400"/></MediaContainer>)"));
  }
  static void notice(bool reachable) { activity::ReachabilityHandler(Json{{"reachability", reachable}}).process(); }

  // Seconds from now to the down notice; nothing without one.
  static std::optional<std::int64_t> extdown_due() {
    const auto job = activity::activity_sched()->get_job(std::string(activity::EXTDOWN_JOB_ID));
    if (!job || !job->next_run) return std::nullopt;
    // The cast drops fractions of a second; the expected 30 and 60 come out exactly because the
    // test's clock stands still between scheduling and reading.
    return std::chrono::duration_cast<seconds>(*job->next_run - clock::current().wall_now()).count();
  }

  HttpFake pms;
};

// Lets a failed check print the state as a word.
const char* flag_name(ServerUp flag) {
  return flag == ServerUp::up ? "up" : flag == ServerUp::down ? "down" : "unknown";
}

// The message alone does not settle the outcome. Unless the server is already up and reported
// reachable, the record is read, and an error or an unmapped port counts as a failure even if the
// message says reachable. Going from up to down schedules the notice 60 s ahead, while a recovery
// cancels it.
TEST_F(ReachabilityHandlerTest, NoticesMoveTheFlagTheDownJobAndTheEvents) {
  struct Case {
    const char* name;
    bool remote_access;
    ServerUp flag;
    bool reachable;
    const char* mapping_state;
    const char* mapping_error;
    bool job_pending;  // a down notice is due in 30 s
    ServerUp flag_after;
    std::optional<std::int64_t> job_after;  // seconds to the down notice
    const char* event;                      // "" for none
    bool record_read;
  };
  using enum ServerUp;
  // A pending job keeps its 30 s and is not pushed back to 60. The up event is sent only when the
  // flag was down and no job is pending, since a pending job means nobody has been told of the
  // failure yet. A mapping still in progress leaves the flag as it was and schedules nothing.
  const Case cases[] = {
      {"remote access off", false, up, false, "", "", false, up, std::nullopt, "", false},
      {"off, with a job pending", false, down, true, "mapped", "", true, down, 30, "", false},
      {"reachable and up", true, up, true, "", "", false, up, std::nullopt, "", false},
      {"first notice, reachable", true, unknown, true, "mapped", "", false, up, std::nullopt, "", true},
      {"first notice, not reachable", true, unknown, false, "mapped", "", false, down, std::nullopt, "", true},
      {"first notice, failing", true, unknown, true, "", "", false, down, 60, "", true},
      {"goes down", true, up, false, "mapped", "unreachable", false, down, 60, "", true},
      {"goes down, not mapped", true, up, false, "", "", false, down, 60, "", true},
      {"goes down, notice pending", true, up, false, "unknown", "", true, down, 30, "", true},
      {"still down", true, down, false, "mapped", "unreachable", true, down, 30, "", true},
      {"back before the notice", true, down, true, "mapped", "", true, up, std::nullopt, "", true},
      {"back after the notice", true, down, true, "mapped", "", false, up, std::nullopt, "on_extup", true},
      {"waiting for a mapping", true, up, false, "waiting", "", false, up, std::nullopt, "", true},
      {"waiting while down", true, down, false, "waiting", "", false, down, std::nullopt, "", true},
      {"still up", true, up, false, "mapped", "", false, up, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Jobs, events and counted requests from the previous case must go first: a 60 s job left by
    // one case would look like a pending notice to the next.
    activity::activity_sched()->remove_all_jobs();
    drain_queue();
    pms.clear_requests();
    remote_access(c.remote_access);
    mapping(c.mapping_state, c.mapping_error);
    PLEX_REMOTE_ACCESS_UP = c.flag;
    if (c.job_pending) {
      // The job does nothing itself; it stands under the id the handler looks up, and its 30 s
      // tell it apart from a newly scheduled one at 60.
      ASSERT_TRUE(activity::add_activity_job(
          std::string(activity::EXTDOWN_JOB_ID), [] {}, DateTrigger{clock::current().wall_now() + seconds(30)}));
    }

    notice(c.reachable);

    EXPECT_STREQ(flag_name(PLEX_REMOTE_ACCESS_UP), flag_name(c.flag_after));
    EXPECT_EQ(extdown_due(), c.job_after);
    const auto events = drain_queue();
    if (*c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["notify_action"], c.event);
      EXPECT_EQ(events[0]["remote_access_info"]["public_address"], "203.0.113.7");
      EXPECT_EQ(events[0]["remote_access_info"]["reason"], "");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Counts the requests since clear_requests, so it also shows that a notice with nothing to
    // decide costs no request for the record.
    EXPECT_EQ(pms.count("GET", "/myplex/account"), c.record_read ? 1u : 0u);
  }
}

// Follows one server through a failure of 59 s and then one of 60 s, with the flag and the job
// carried over from step to step, so the order of the notices matters.
TEST_F(ReachabilityHandlerTest, TheDownNoticeFollowsOnlyALastingFailure) {
  mapping("mapped");
  notice(true);  // the flag starts up
  ASSERT_EQ(PLEX_REMOTE_ACCESS_UP, ServerUp::up);

  // A failure that clears within the threshold: neither notice.
  mapping("mapped", "unreachable");
  notice(false);
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune ReachabilityHandler :: Remote access failed: Plex remote access port mapped, but the "
                     "Plex account service cannot reach it"));
  // One second short of the 60 s threshold, so the job is still waiting when the server recovers.
  manual_clock->advance(seconds(59));
  mapping("mapped");
  notice(true);
  EXPECT_EQ(activity::activity_sched()->job_count(), 0u);
  EXPECT_TRUE(logged("DEBUG", "Kestrune ReachabilityHandler :: Cancelling scheduled remote access down callback."));

  // A failure that lasts: the down notice with the record read at the
  // failure, then the up notice when it clears.
  mapping("", "");
  notice(false);
  EXPECT_TRUE(logged("DEBUG", "Kestrune ReachabilityHandler :: Scheduling remote access down callback in 60 seconds."));
  // The record is mended before the notice falls due. The reason checked below can therefore only
  // come from the record read at the failure, not from a new request.
  mapping("mapped");
  manual_clock->advance(seconds(60));
  const std::string id(activity::EXTDOWN_JOB_ID);
  // Advancing the clock makes the job due, but it runs on another thread. The loop waits in real
  // time until the job has left the scheduler, for at most 2,000 * 5 ms = 10 s.
  for (int i = 0; i < 2000 && activity::activity_sched()->get_job(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Nothing was drained earlier in this test, so a single event here also proves that the first
  // notice and the short failure sent none.
  auto events = drain_queue();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["notify_action"], "on_extdown");
  EXPECT_EQ(events[0]["remote_access_info"]["reason"], "Plex remote access port not mapped");

  // The flag is still down and the job has run, so this recovery is announced, unlike the one
  // after 59 s.
  notice(true);
  events = drain_queue();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["notify_action"], "on_extup");
  EXPECT_EQ(PLEX_REMOTE_ACCESS_UP, ServerUp::up);
}

}  // namespace
}  // namespace vornix::test
