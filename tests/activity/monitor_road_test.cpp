// The whole road of live monitoring in one process, on the manual clock:
// the fake media server's notification websocket carries a scripted play of
// a two-hour film into the history, then a stale session, an outage, a short
// drop, a failure of remote access and a shutdown follow on the same
// connection machinery.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "activity_handler_test.h"
#include "fakes/offline_services.h"
#include "fakes/websocket_front.h"
#include "vornix/activity/activity_handler_timeline.h"
#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace ws = web_socket;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr std::int64_t kDuration = 7'200'000;  // two hours, in ms

class MonitorRoadTest : public ActivityHandlerTest {
 protected:
  void SetUp() override {
    ActivityHandlerTest::SetUp();
    CONFIG->set_setting("BUFFER_THRESHOLD", 3);
    CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 0);
    service_urls::set_base(Service::account, account.url());
    account.on("GET", "/api/v2/ping", FakeResponse{200, "<pong>true</pong>", "text/xml", {}, {}});
    // One notifier wants "on_watched".
    activity::hooks().get_notify_state_enabled = [](const Json&, const std::string& action, bool) {
      return action == "on_watched" ? Json::array({{{"notifier_id", 1}, {"timestamp", nullptr}}}) : Json::array();
    };
    {
      std::lock_guard guard(SCHED_LOCK);
      SCHED = std::make_unique<Scheduler>("MainScheduler");
    }
    PLEX_SERVER_UP = ServerUp::unknown;
    WS_CONNECTED = false;
    // The program's own dispatch, counted so the test knows when a message
    // has been handled.
    ws::Lifecycle life = ws::monitor_lifecycle();
    for (auto* handler : {&life.handlers.playing, &life.handlers.timeline, &life.handlers.reachability}) {
      *handler = [this, inner = *handler](const Json& entry) {
        inner(entry);
        std::lock_guard lock(mu);
        ++handled;
        cv.notify_all();
      };
    }
    ws::set_lifecycle(life);
    PLEX_REMOTE_ACCESS_UP = ServerUp::unknown;
  }
  void TearDown() override {
    ws::shutdown();
    EXPECT_TRUE(ws::wait_threads_ended(20s));
    ws::set_lifecycle(std::nullopt);
    activity::reset_recently_added_queue();
    {
      std::lock_guard guard(SCHED_LOCK);
      SCHED.reset();
    }
    PLEX_SERVER_UP = ServerUp::unknown;
    PLEX_REMOTE_ACCESS_UP = ServerUp::unknown;
    WS_CONNECTED = false;
    point_services_at_closed_port();
    ActivityHandlerTest::TearDown();
  }

  WebsocketFront& front() { return server.notifications(); }

  // Sends one message over the websocket and waits until the websocket
  // thread has handled it and the jobs it set are settled.
  void send(const std::string& type, const std::string& list, const Json& entry) {
    const Json text = {{"NotificationContainer", {{"type", type}, {list, Json::array({entry})}}}};
    std::unique_lock lock(mu);
    const int want = handled + 1;
    ASSERT_TRUE(front().send_text(text.dump()));
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return handled >= want; })) << text.dump();
    lock.unlock();
    settle();
  }
  void play(const std::string& state, std::int64_t offset, const Json& extra = Json::object()) {
    send("playing", "PlaySessionStateNotification", message(state, offset, extra));
  }
  // The server's remote access: on, and its port mapping with an error
  // ("" while it works).
  void remote_access(const std::string& error) {
    server.on("GET", "/:/prefs",
              xml_response(R"(<MediaContainer size="1"><Setting id="PublishServerOnPlexOnlineKey" value="1"/>)"
                           R"(</MediaContainer>)"));
    server.on("GET", "/myplex/account",
              xml_response(R"(<MediaContainer size="1"><MyPlex mappingState="mapped" mappingError=")" + error +
                           R"(" signInState="ok" publicAddress="203.0.113.7" publicPort="32400" )"
                           R"(privateAddress="192.168.1.10" privatePort="32400"/></MediaContainer>)"));
  }
  void reachable(bool yes) { send("reachability", "ReachabilityNotification", Json{{"reachability", yes}}); }

  void connect() {
    const auto before = front().handshakes();
    activity::connect_server(false, false);
    ASSERT_TRUE(front().wait_client(20s, before + 1));
    ASSERT_TRUE(eventually([] { return WS_CONNECTED.load() && PLEX_SERVER_UP.load() == ServerUp::up; }));
  }
  // The server goes away: the connection drops and every reopening is
  // refused, the session list cannot be read.
  void lose_server() {
    front().refuse(1000);
    server.on("GET", "/status/sessions", FakeResponse{503, "", "text/plain", {}, {}});
    ASSERT_TRUE(front().drop());
    ASSERT_TRUE(eventually([] { return PLEX_SERVER_UP.load() == ServerUp::down && !ws::thread_running(); }));
    settle();
  }
  void server_back(const std::vector<Listed>& sessions) {
    front().refuse(0);
    list_sessions(sessions);
  }
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // The events queued so far, waiting (bounded) until there are at least
  // `expected`: some are queued just after a job or a connect settles.
  Names queued(std::size_t expected) {
    Names seen;
    for (int i = 0; i < 4000; ++i) {
      for (auto& name : actions()) seen.push_back(name);
      if (seen.size() >= expected) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);  // and nothing more
    for (auto& name : actions()) seen.push_back(name);
    return seen;
  }
  static std::vector<std::string> activity_jobs() {
    std::vector<std::string> ids;
    for (const auto& job : activity::activity_sched()->get_jobs()) ids.push_back(job.id);
    return ids;
  }
  std::size_t cache_files() const {
    const fs::path dir = fs::path(tmp.file("cache")) / "session_metadata";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  FakeAccountService account;
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
};

TEST_F(MonitorRoadTest, APlayFromTheWebsocketToTheHistoryAndTheConnectionsAroundIt) {
  serve_item(100, kDuration,
             {{"intro", 60'000, 90'000}, {"credits", 6'900'000, 7'000'000}, {"credits", 7'100'000, kDuration, true}});
  list_sessions({});
  connect();
  list_sessions({Listed{}});
  const std::int64_t t0 = clock::timestamp();

  play("buffering", 0);  // no row yet: nothing starts
  EXPECT_EQ(count("sessions"), 0);
  play("playing", 50'000);  // starts; the intro is 10 s ahead
  advance(10s);
  play("paused", 60'000);
  advance(60s);
  play("playing", 60'000);
  for (int i = 0; i < 3; ++i) {
    advance(1s);
    play("buffering", 61'000);
  }
  advance(1s);
  play("playing", 61'000);
  list_sessions({Listed{.transcode = "tx-2"}});
  advance(1s);
  play("playing", 62'000, {{"transcodeSession", "tx-2"}});

  // A playing session is not read again within the minute.
  const auto requests = server.request_count();
  for (int i = 0; i < 10; ++i) {
    advance(5s);
    play("playing", 63'000 + i * 5'000, {{"transcodeSession", "tx-2"}});
  }
  EXPECT_EQ(server.request_count(), requests);

  manual_clock->advance(std::chrono::seconds(t0 + 300 - clock::timestamp()));
  play("playing", kDuration * 85 / 100, {{"transcodeSession", "tx-2"}});
  manual_clock->advance(std::chrono::seconds(t0 + 400 - clock::timestamp()));
  list_sessions({});
  play("stopped", kDuration - 5'000, {{"transcodeSession", "tx-2"}});

  EXPECT_EQ(queued(8),
            (Names{"on_play", "on_intro", "on_pause", "on_resume", "on_buffer", "on_change", "on_watched", "on_stop"}));
  const Json history = rows(
      "SELECT h.id, h.started, h.stopped, h.paused_counter, h.view_offset, h.reference_id, "
      "d.marker_credits_first, d.marker_credits_final, m.id AS media_id FROM session_history h "
      "JOIN session_history_metadata d ON d.id = h.id JOIN session_history_media_info m ON m.id = h.id");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["started"], t0);
  EXPECT_EQ(history[0]["stopped"], t0 + 400);
  EXPECT_EQ(history[0]["paused_counter"], 60);
  EXPECT_EQ(history[0]["view_offset"], kDuration);
  EXPECT_EQ(history[0]["reference_id"], history[0]["id"]);
  EXPECT_EQ(history[0]["marker_credits_first"], 6'900'000);
  EXPECT_EQ(history[0]["marker_credits_final"], 7'100'000);
  EXPECT_EQ(count("sessions_continued"), 1);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(cache_files(), 0u);
  EXPECT_TRUE(activity_jobs().empty());

  // A play that goes silent ends five minutes after its last message.
  list_sessions({Listed{}});
  advance(100s);
  play("playing", 100'000);
  advance(200s);
  play("playing", 300'000);
  const std::int64_t last_message = clock::timestamp();
  advance(299s);
  EXPECT_EQ(count("sessions"), 1);
  advance(1s);
  EXPECT_EQ(queued(2), (Names{"on_play", "on_stop"}));
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(rows("SELECT stopped FROM session_history ORDER BY id DESC LIMIT 1")[0]["stopped"], last_message);

  // An outage with a play in it: its end is the moment the server was lost,
  // the down notice follows the threshold, failed retries change nothing.
  advance(10s);
  play("playing", 400'000);
  advance(150s);
  play("playing", 550'000);
  EXPECT_EQ(queued(1), Names{"on_play"});
  advance(10s);
  const std::int64_t lost_at = clock::timestamp();
  lose_server();
  EXPECT_EQ(rows("SELECT stopped FROM sessions")[0]["stopped"], lost_at);
  for (int retry = 0; retry < 2; ++retry) {
    advance(30s);
    activity::connect_server(false, false);
    ASSERT_TRUE(eventually([] { return !ws::thread_running(); }));
    settle();
  }
  EXPECT_EQ(queued(1), Names{"on_intdown"});
  EXPECT_EQ(account.count("GET", "/api/v2/ping"), 1u);
  EXPECT_EQ(rows("SELECT stopped FROM sessions")[0]["stopped"], lost_at);
  advance(30s);
  server_back({});
  connect();
  settle();
  EXPECT_EQ(queued(2), (Names{"on_stop", "on_intup"}));
  EXPECT_EQ(rows("SELECT stopped FROM session_history ORDER BY id DESC LIMIT 1")[0]["stopped"], lost_at);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(count("session_history"), 3);

  // A drop that heals within the threshold: neither notice.
  lose_server();
  advance(30s);
  server_back({});
  connect();
  advance(60s);
  EXPECT_EQ(queued(0), Names{});
  // The stale timer of the play that ended in the outage finds no row.
  advance(300s);
  EXPECT_EQ(queued(0), Names{});
  EXPECT_EQ(activity_jobs(), Names{});

  // Remote access fails for longer than its threshold, then comes back.
  remote_access("");
  reachable(true);
  EXPECT_EQ(PLEX_REMOTE_ACCESS_UP.load(), ServerUp::up);
  remote_access("unreachable");
  reachable(false);
  EXPECT_EQ(PLEX_REMOTE_ACCESS_UP.load(), ServerUp::down);
  advance(59s);
  EXPECT_EQ(queued(0), Names{});
  advance(1s);
  EXPECT_EQ(queued(1), Names{"on_extdown"});
  remote_access("");
  reachable(true);
  EXPECT_EQ(queued(1), Names{"on_extup"});
  EXPECT_EQ(PLEX_REMOTE_ACCESS_UP.load(), ServerUp::up);

  // A film added to the library is announced after the delay.
  send("timeline", "TimelineEntry",
       Json{{"itemID", "101"},
            {"identifier", "com.plexapp.plugins.library"},
            {"state", 0},
            {"type", 1},
            {"sectionID", "1"},
            {"title", "The Long Test"},
            {"metadataState", "created"}});
  advance(std::chrono::seconds(CONFIG->get_int("NOTIFY_RECENTLY_ADDED_DELAY")));
  EXPECT_EQ(queued(1), Names{"on_created"});

  // Shut down while connected: the thread ends without a disconnect.
  ws::shutdown();
  ASSERT_TRUE(ws::wait_threads_ended(20s));
  EXPECT_EQ(PLEX_SERVER_UP.load(), ServerUp::up);
  EXPECT_EQ(queued(0), Names{});
  EXPECT_EQ(activity_jobs(), Names{});
}

}  // namespace
}  // namespace vornix::test
