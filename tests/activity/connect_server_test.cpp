// connect_server and reconnect against the fake media server: the
// reconciliation first, then one websocket thread, however many callers.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/websocket_front.h"
#include "monitor_test.h"
#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace ws = web_socket;

class ConnectServerTest : public MonitorTest {
 protected:
  static bool has_main_job(const std::string& name) { return main_jobs().count(name) > 0; }
  WebsocketFront& front() { return server.notifications(); }
};

TEST_F(ConnectServerTest, ReconcilesThenOpensOneConnection) {
  // A play that ended while nobody listened: the server lists nothing now.
  played_row(session_record(5, 100), 600);
  activity::connect_server(true, true);
  // The pass ran on this thread, before the thread started.
  EXPECT_EQ(count("session_history"), 1);
  EXPECT_EQ(count("sessions"), 0);
  ASSERT_TRUE(front().wait_client(20s));
  ASSERT_TRUE(eventually([] { return PLEX_SERVER_UP.load() == ServerUp::up; }));
  ASSERT_TRUE(eventually([] { return has_main_job("Check Kestrune Plex token"); }));
  EXPECT_FALSE(has_main_job("Check for server response"));
  EXPECT_FALSE(logged("INFO", "Kestrune Monitor :: Attempting to reconnect Plex server..."));

  // The retry job while the thread lives: nothing, not even a pass.
  activity::connect_server(false, false);
  activity::connect_server(true, false);
  EXPECT_TRUE(logged("INFO", "Kestrune Monitor :: Attempting to reconnect Plex server..."));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(front().handshakes(), 1u);
  EXPECT_EQ(occurrences(log_text(), "Kestrune Monitor :: Checking for active streams."), 1);
}

// The settings save reconnects while the retry job fires: whoever comes
// second finds the new thread and starts nothing, and a shutdown afterwards
// ends both threads without a disconnect.
TEST_F(ConnectServerTest, AReconnectAndARetryAtOnceMakeOneHandshake) {
  activity::connect_server(true, true);
  ASSERT_TRUE(front().wait_client(20s));
  ASSERT_TRUE(eventually([] { return WS_CONNECTED.load(); }));
  constexpr std::size_t kRounds = 3;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    auto together = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread settings([&] {
      together();
      activity::reconnect();
    });
    std::thread retry([&] {
      together();
      activity::connect_server(false, false);
    });
    settings.join();
    retry.join();
    ASSERT_TRUE(front().wait_client(20s, round + 1));
    ASSERT_TRUE(eventually([] { return WS_CONNECTED.load(); }));
    EXPECT_TRUE(ws::thread_running());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(front().handshakes(), kRounds + 1);

  ws::shutdown();
  ASSERT_TRUE(ws::wait_threads_ended(20s));
  EXPECT_EQ(occurrences(log_text(), "Kestrune WebSocket :: Leaving thread."), static_cast<int>(kRounds + 1));
  EXPECT_EQ(PLEX_SERVER_UP.load(), ServerUp::up);
  EXPECT_FALSE(logged("INFO", "Kestrune WebSocket :: Unable to get a response from the server, Plex server is down."));
  EXPECT_FALSE(activity::activity_sched()->get_job(ws::kServerDownJob).has_value());
  EXPECT_TRUE(drain_queue().empty());
}

// A pass that fails as a whole leaves every stored row for the next one and
// the connection opens all the same.
TEST_F(ConnectServerTest, AFailedReconciliationKeepsTheRows) {
  played_row(session_record(5, 100), 600);
  played_row(session_record(6, 101), 700);
  std::atomic<bool> failed{false};
  database::set_statement_fault([&](sqlite3*, std::string_view sql) {
    if (sql.find("FROM sessions") != std::string_view::npos && !failed.exchange(true)) return SQLITE_IOERR;
    return SQLITE_OK;
  });
  activity::connect_server(true, true);
  database::set_statement_fault(nullptr);
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(count("sessions"), 2);
  EXPECT_EQ(count("session_history"), 0);
  EXPECT_NE(log_text().find("Kestrune WebSocket :: Failed to check for active sessions: "), std::string::npos)
      << log_text();
  EXPECT_FALSE(logged("WARNING", "Kestrune WebSocket :: Attempt to fix by flushing temporary sessions..."));
  ASSERT_TRUE(front().wait_client(20s));

  // The next pass (a later connect) closes both.
  ws::shutdown();
  ASSERT_TRUE(ws::wait_threads_ended(20s));
  activity::connect_server(false, false);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(count("session_history"), 2);
}

}  // namespace
}  // namespace vornix::test
