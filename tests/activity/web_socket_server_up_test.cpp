// What a connect or a disconnect of the notification websocket does to the
// server-up flag, the notices, the live sessions' stop stamps and the job
// sets of the main and activity schedulers; and the pong watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/websocket_front.h"
#include "monitor_test.h"
#include "support/ports.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace ws = web_socket;

class ServerUpTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    CONFIG->set_setting("NOTIFY_SERVER_CONNECTION_THRESHOLD", 60);
  }
  static bool down_job() { return activity::activity_sched()->get_job(ws::kServerDownJob).has_value(); }
  Json stopped_of(std::int64_t id) const {
    return rows("SELECT stopped FROM sessions WHERE id = ?", Json::array({id}))[0]["stopped"];
  }
  void pend_down_job() {
    ASSERT_TRUE(activity::add_activity_job(
        ws::kServerDownJob, [] {}, DateTrigger{clock::wall_now() + 60s}));
  }
};

TEST_F(ServerUpTest, ConnectAndDisconnectByTheFlagBefore) {
  struct Case {
    const char* name;
    ServerUp before;
    bool connect;
    bool down_job_pending;
    ServerUp after;
    std::vector<std::string> events;
    bool stamped;
    bool down_job_after;
  };
  const Case cases[] = {
      {"first connect", ServerUp::unknown, true, false, ServerUp::up, {}, false, false},
      {"first contact fails", ServerUp::unknown, false, false, ServerUp::down, {}, false, false},
      {"connect while up", ServerUp::up, true, false, ServerUp::up, {}, false, false},
      {"server lost", ServerUp::up, false, false, ServerUp::down, {}, true, true},
      {"server lost, old notice pending", ServerUp::up, false, true, ServerUp::down, {}, true, true},
      {"back within the threshold", ServerUp::down, true, true, ServerUp::up, {}, false, false},
      {"back after the notice", ServerUp::down, true, false, ServerUp::up, {"on_intup"}, false, false},
      {"retry fails, notice pending", ServerUp::down, false, true, ServerUp::down, {}, false, true},
      {"retry fails after the notice", ServerUp::down, false, false, ServerUp::down, {}, false, false},
  };
  const std::set<std::string> always = {"Backup Kestrune config", "Backup Kestrune database",
                                        "Check GitHub for updates", "Optimize Kestrune database"};
  std::set<std::string> connected_jobs = always;
  connected_jobs.insert(
      {"Check Kestrune Plex token", "Refresh Plex server URLs", "Refresh libraries list", "Refresh users list"});
  std::set<std::string> disconnected_jobs = always;
  disconnected_jobs.insert("Check for server response");

  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activity::remove_activity_job(ws::kServerDownJob);
    if (c.down_job_pending) pend_down_job();
    LiveSession live;
    live.session_key = ++key;
    const auto id = add_session(live);
    const Json stopped_before = stopped_of(id);
    manual_clock->advance(7s);
    drain_queue();

    PLEX_SERVER_UP = c.before;
    if (c.connect) {
      WS_CONNECTED = true;  // as the receive loop leaves it after an open
      ws::on_connect();
    } else {
      WS_CONNECTED = false;
      ws::on_disconnect();
    }
    EXPECT_EQ(PLEX_SERVER_UP.load(), c.after);
    EXPECT_EQ(actions_of(drain_queue()), c.events);
    if (c.stamped) {
      EXPECT_EQ(stopped_of(id), clock::timestamp());
    } else {
      EXPECT_EQ(stopped_of(id), stopped_before);
    }
    EXPECT_EQ(down_job(), c.down_job_after);
    EXPECT_EQ(main_jobs(), c.connect ? connected_jobs : disconnected_jobs);
  }
}

TEST_F(ServerUpTest, TheDownNoticeFollowsTheThresholdAfterATokenCheck) {
  PLEX_SERVER_UP = ServerUp::up;
  ws::on_disconnect();
  ASSERT_TRUE(down_job());
  manual_clock->advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_EQ(account.count("GET", "/api/v2/ping"), 0u);

  manual_clock->advance(1s);
  std::vector<Json> queued;
  ASSERT_TRUE(eventually([&] {
    for (auto& item : drain_queue()) queued.push_back(item);
    return !queued.empty();
  }));
  EXPECT_EQ(actions_of(queued), std::vector<std::string>{"on_intdown"});
  EXPECT_EQ(account.count("GET", "/api/v2/ping"), 1u);
  // The one-shot job leaves the scheduler when its run returns, just after
  // it queued the notice.
  EXPECT_TRUE(eventually([&] { return !down_job(); }));

  // The server comes back after the notice went out: the up notice follows.
  WS_CONNECTED = true;
  ws::on_connect();
  EXPECT_EQ(actions_of(drain_queue()), std::vector<std::string>{"on_intup"});
}

TEST_F(ServerUpTest, ARefusedTokenIsNoticedBeforeTheServerDown) {
  account.on("GET", "/api/v2/ping", FakeResponse{401, "", "text/xml", {}, {}});
  ws::on_intdown();
  EXPECT_EQ(actions_of(drain_queue()), (std::vector<std::string>{"on_tokenexpired", "on_intdown"}));
  EXPECT_EQ(account.count("GET", "/api/v2/ping"), 1u);
}

// Each failed 30-second retry is a thread whose first open fails: the stop
// time of a play that ended in the outage stays the moment it began.
TEST_F(ServerUpTest, FailedRetriesOfOneOutageStampOnce) {
  CONFIG->set_setting("PMS_PORT", free_loopback_port());  // nothing listens there
  LiveSession live;
  const auto id = add_session(live);
  PLEX_SERVER_UP = ServerUp::up;
  const auto lost_at = clock::timestamp();
  ws::on_disconnect();
  ASSERT_EQ(stopped_of(id), lost_at);

  for (int retry = 0; retry < 3; ++retry) {
    manual_clock->advance(30s);
    ws::run();
  }
  EXPECT_EQ(stopped_of(id), lost_at);
  EXPECT_EQ(PLEX_SERVER_UP.load(), ServerUp::down);
  EXPECT_EQ(occurrences(log_text(), "Unable to get a response from the server, Plex server is down."), 1);
  EXPECT_EQ(occurrences(log_text(), "Kestrune WebSocket :: Opening websocket."), 3);
  // One outage, one notice: the retries schedule no second one.
  std::vector<Json> queued;
  ASSERT_TRUE(eventually([&] {
    for (auto& item : drain_queue()) queued.push_back(item);
    return !queued.empty() && !down_job();
  }));
  std::this_thread::sleep_for(50ms);
  for (auto& item : drain_queue()) queued.push_back(item);
  EXPECT_EQ(actions_of(queued), std::vector<std::string>{"on_intdown"});
}

class PongTest : public ServerUpTest {
 protected:
  void SetUp() override {
    ServerUpTest::SetUp();
    CONFIG->set_setting("WEBSOCKET_CONNECTION_ATTEMPTS", 3);
    ws::Lifecycle quiet;  // no bookkeeping: only the watchdog is under test
    ws::set_lifecycle(quiet);
    loop = std::thread([] { ws::run(); });
    ASSERT_TRUE(front.wait_client(10s));
    ASSERT_TRUE(eventually([] { return WS_CONNECTED.load(); }));
  }
  void TearDown() override {
    ws::shutdown();
    if (loop.joinable()) loop.join();
    ServerUpTest::TearDown();
  }
  static bool pong_job() { return activity::activity_sched()->get_job(ws::kPongJob).has_value(); }

  WebsocketFront& front = server.notifications();
  std::thread loop;
};

TEST_F(PongTest, AnsweredPingsClearTheWatchdog) {
  ASSERT_TRUE(ws::send_ping());
  ASSERT_TRUE(front.wait_pings(1, 10s));
  ASSERT_TRUE(eventually([] { return !pong_job(); }));
  manual_clock->advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ws::missed_pongs(), 0);
  EXPECT_FALSE(logged("WARNING", "Kestrune WebSocket :: Failed to receive pong from websocket, ping attempt 1."));
}

TEST_F(PongTest, MissedPongsCloseTheConnectionAtTheLimit) {
  front.answer_pongs(false);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The fake may see a ping before the client's write of it has finished,
    // and a ping is refused while the one before is still going out.
    ASSERT_TRUE(eventually([] { return ws::send_ping(); }));
    ASSERT_TRUE(front.wait_pings(attempt, 10s));
    ASSERT_TRUE(pong_job());
    manual_clock->advance(5s);
    ASSERT_TRUE(eventually([] { return !pong_job(); }));
    if (attempt < 3) {
      ASSERT_TRUE(eventually([&] { return ws::missed_pongs() == attempt; }));
      EXPECT_TRUE(WS_CONNECTED);
    }
  }
  // The third miss starts the count again and closes; the loop reopens.
  ASSERT_TRUE(eventually([] { return ws::missed_pongs() == 0; }));
  EXPECT_TRUE(logged("WARNING", "Kestrune WebSocket :: Failed to receive pong from websocket, ping attempt 3."));
  ASSERT_TRUE(front.wait_client(10s, 2));
  // The fake reads the first connection's close frame on that connection's
  // own thread, which may come after the second handshake.
  EXPECT_TRUE(eventually([&] { return front.client_closed(); }));
  EXPECT_EQ(front.withheld_pongs(), 3u);
}

}  // namespace
}  // namespace vornix::test
