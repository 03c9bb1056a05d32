// A play from the fake media server's websocket to the notifiers, in one
// process on the manual clock: the monitoring writes its events on the
// queue, the notification road turns them into sends on a recording agent
// and rows in notify_log.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_handler_test.h"
#include "fakes/websocket_front.h"
#include "notify_test_agents.h"
#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace ws = web_socket;
namespace nh = notification_handler;

// Joins two threads: the websocket side runs the playing handler and bumps `handled`, while the
// test thread sends a message and waits on `cv` for that bump. The hooks, scheduler, lifecycle and
// connection flags set here are process-wide, so TearDown puts them back before another test can
// meet them.
class NotificationMonitorRoad : public ActivityHandlerTest {
 protected:
  void SetUp() override {
    ActivityHandlerTest::SetUp();
    CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 0);
    service_urls::set_base(Service::account, account.url());
    account.on("GET", "/api/v2/ping", FakeResponse{200, "<pong>true</pong>", "text/xml", {}, {}});
    activity::hooks().get_notify_state = [](const Json& s) { return nh::get_notify_state(s); };
    activity::hooks().get_notify_state_enabled = [](const Json& s, const std::string& a, bool n) {
      return nh::get_notify_state_enabled(s, a, n);
    };
    {
      std::lock_guard guard(SCHED_LOCK);
      SCHED = std::make_unique<Scheduler>("MainScheduler");
    }
    PLEX_SERVER_UP = ServerUp::unknown;
    WS_CONNECTED = false;
    ws::Lifecycle life = ws::monitor_lifecycle();
    // The init capture copies the original handler before the assignment replaces it, so the
    // wrapper calls the real one and not itself. Counting after `inner` returns means a waiter
    // woken by `cv` finds the handler's work done, not merely begun.
    life.handlers.playing = [this, inner = life.handlers.playing](const Json& entry) {
      inner(entry);
      std::lock_guard lock(mu);
      ++handled;
      cv.notify_all();
    };
    ws::set_lifecycle(life);
  }
  void TearDown() override {
    // The order matters: the installed handler captures `this` and touches `mu`, `cv` and
    // `handled`, so the websocket threads must have ended before the lifecycle, the scheduler and
    // finally the fixture go away.
    ws::shutdown();
    EXPECT_TRUE(ws::wait_threads_ended(20s));
    ws::set_lifecycle(std::nullopt);
    {
      std::lock_guard guard(SCHED_LOCK);
      SCHED.reset();
    }
    PLEX_SERVER_UP = ServerUp::unknown;
    WS_CONNECTED = false;
    activity::hooks() = activity::Hooks{};
    ActivityHandlerTest::TearDown();
  }

  void play(const std::string& state, std::int64_t offset) {
    const Json text = {
        {"NotificationContainer",
         {{"type", "playing"}, {"PlaySessionStateNotification", Json::array({message(state, offset)})}}}};
    // Holding the lock from before the send keeps a fast handler from counting before `want` is
    // read. With `handled` at 0, `want` is 1, and the handler can take `mu` only once wait_for
    // releases it.
    std::unique_lock lock(mu);
    const int want = handled + 1;
    ASSERT_TRUE(server.notifications().send_text(text.dump()));
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return handled >= want; }));
    lock.unlock();
    settle();
  }
  // The worker loop over what the monitoring queued, until nothing is left.
  static void run_queue() {
    // The nullopt is the marker that makes process_queue() return to the test. Items queued during
    // handling land behind it and need another round; the limit of 20 keeps a queue that refills
    // itself from looping forever.
    for (int round = 0; round < 20 && NOTIFY_QUEUE.size() > 0; ++round) {
      NOTIFY_QUEUE.put(std::nullopt);
      nh::process_queue();
    }
  }

  FakeAccountService account;
  RecordingAgents agents;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`; grows over the whole test, which is why play() waits for a relative count.
  int handled = 0;
};

// One session yields four actions: its start gives on_play, on_concurrent and on_newdevice, and
// its end gives on_stop. Every send must also leave a successful row in notify_log.
TEST_F(NotificationMonitorRoad, APlayReachesTheNotifierAsFourSends) {
  const auto id = notifiers::add_notifier_config(std::to_string(kTestAgentId));
  ASSERT_TRUE(id);
  ASSERT_TRUE(
      notifiers::set_notifier_config(std::to_string(*id), {{"on_play", 1},
                                                           {"on_play_subject", "Play: {user}"},
                                                           {"on_play_body", "{title} on {player}"},
                                                           {"on_concurrent", 1},
                                                           {"on_concurrent_subject", "Busy: {user}"},
                                                           {"on_concurrent_body", "{title} again"},
                                                           {"on_newdevice", 1},
                                                           {"on_newdevice_subject", "New: {player}"},
                                                           {"on_newdevice_body", "{machine_id}"},
                                                           {"on_stop", 1},
                                                           {"on_stop_subject", "Stop: {user}"},
                                                           {"on_stop_body", "{title} at {progress_percent}%"}}));
  // Read before connecting, so that the wait below is for a new handshake and not satisfied by an
  // earlier one.
  const auto before = server.notifications().handshakes();
  activity::connect_server(false, false);
  ASSERT_TRUE(server.notifications().wait_client(20s, before + 1));

  play("playing", 600'000);
  // The play's follow-ups find a second stream of the owner in the server's
  // list, one the monitoring has not taken up.
  list_sessions({Listed{}, Listed{.session_key = 13}});
  run_queue();
  list_sessions({Listed{}});
  advance(60s);
  // The session leaves the server's list before the stop message arrives, as it would when a real
  // play ends.
  list_sessions({});
  play("stopped", 3'600'000);
  run_queue();

  std::vector<std::string> subjects;
  for (const auto& send : SendLog::get().sends()) subjects.push_back(send.subject);
  // Sorted because the test fixes which sends happen, not the order in which they reach the agent.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Busy: owner", "New: Desk", "Play: owner", "Stop: owner"}));
  const Json log = rows(
      "SELECT notify_action, subject_text, body_text, session_key, rating_key, success "
      "FROM notify_log ORDER BY notify_action");
  ASSERT_EQ(log.size(), 4u);
  const std::vector<std::string> actions = {"on_concurrent", "on_newdevice", "on_play", "on_stop"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["notify_action"], actions[i]);
    // The second listed stream has key 13, yet on_concurrent is logged under 12, the session whose
    // play set it off.
    EXPECT_EQ(log[i]["session_key"], 12);
    EXPECT_EQ(log[i]["rating_key"], 100);
    EXPECT_EQ(log[i]["success"], 1);
  }
  EXPECT_EQ(log[0]["body_text"], "The Long Test again");
  EXPECT_EQ(log[1]["body_text"], "player-desktop-1");
  EXPECT_EQ(log[2]["body_text"], "The Long Test on Desk");
  // The percentage follows the stop's offset of 3'600'000. The start's 600'000 is a sixth of that
  // and would give about 8%.
  EXPECT_EQ(log[3]["body_text"], "The Long Test at 50%");
}

}  // namespace
}  // namespace vornix::test
