// The built program against fake_pms, in real time: it connects at start,
// follows a play through the notification websocket into the history, and
// neither loses nor doubles a play when it is killed in the middle of one.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/program_road.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string playing(const std::string& state, std::int64_t view_offset, const std::string& rating_key = "100") {
  return test::playing_message("12", rating_key, state, view_offset);
}

class MonitorProcessTest : public test::ProgramRoadTest {
 protected:
  MonitorProcessTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
  }

  // Waits until the notification workers took the `times`-th `action` event.
  ::testing::AssertionResult event_seen(const std::string& action, int times = 1) const {
    return logged("Handling notify_action '" + action + "'.", times);
  }
  std::vector<std::string> events_in_order() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log_file));
    const std::string mark = "Handling notify_action '";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string action = line.substr(at + mark.size());
      if (action.ends_with("'.")) action.resize(action.size() - 2);
      // The workers' own follow-ups of a play run beside the next events.
      if (action == "on_concurrent" || action == "on_newdevice") continue;
      out.push_back(action);
    }
    return out;
  }
};

TEST_F(MonitorProcessTest, APlayGoesFromTheWebsocketIntoTheHistory) {
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  send(playing("paused", 610000));
  ASSERT_TRUE(event_seen("on_pause"));
  send(playing("playing", 610000));
  ASSERT_TRUE(event_seen("on_resume"));
  list_sessions({});
  send(playing("stopped", 620000));
  ASSERT_TRUE(event_seen("on_stop"));
  stop_program();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM session_history h JOIN session_history_media_info m ON m.id = h.id "
             "JOIN session_history_metadata d ON d.id = h.id WHERE h.rating_key = 100 AND d.title = 'The Long Test'"),
      1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_pause", "on_resume", "on_stop"}));
}

// Killed in the middle of a play that then ends while the program is away:
// the restart writes it once, ending at the last stamp it had.
TEST_F(MonitorProcessTest, APlayEndedWhileKilledIsWrittenOnceAtItsLastStamp) {
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  send(playing("paused", 630000));
  ASSERT_TRUE(event_seen("on_pause"));
  kill_program();
  const auto last_stamp = scalar("SELECT stopped FROM sessions WHERE session_key = 12");
  ASSERT_GT(last_stamp, 0);

  list_sessions({});
  start_program(2);
  ASSERT_TRUE(event_seen("on_stop"));
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(scalar("SELECT stopped FROM session_history"), last_stamp);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_pause", "on_stop"}));
}

// Killed while a play goes on: the restart finds it still playing, announces
// nothing new, and writes it once when it stops.
TEST_F(MonitorProcessTest, APlayStillRunningAtTheRestartIsNotAnnouncedAgain) {
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  kill_program();

  start_program(2);
  send(playing("playing", 640000));
  list_sessions({});
  send(playing("stopped", 650000));
  ASSERT_TRUE(event_seen("on_stop"));
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  const auto events = events_in_order();
  EXPECT_EQ(std::count(events.begin(), events.end(), "on_play"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "on_stop"), 1);
}

// Key 12 moves from item 100 to item 101: the first play is written as it
// stood, the second starts with its own announcement.
TEST_F(MonitorProcessTest, AKeyReusedForAnotherItemEndsOnePlayAndStartsTheNext) {
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  std::string listed = test::fixture("pms.status_sessions.movie_direct.xml");
  for (const std::string from : {"ratingKey=\"100\"", "/library/metadata/100"}) {
    const auto at = listed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    listed.replace(at, from.size(), from == "/library/metadata/100" ? "/library/metadata/101" : "ratingKey=\"101\"");
  }
  post("/route", {{"service", "pms"}, {"method", "GET"}, {"path", "/status/sessions"}, {"body", listed}});
  send(playing("playing", 1000, "101"));
  ASSERT_TRUE(event_seen("on_play", 2));
  post("/route", {{"service", "pms"},
                  {"method", "GET"},
                  {"path", "/status/sessions"},
                  {"body", "<MediaContainer size=\"0\"></MediaContainer>"}});
  send(playing("stopped", 5000, "101"));
  ASSERT_TRUE(event_seen("on_stop", 2));
  stop_program();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 2);
  EXPECT_EQ(scalar("SELECT rating_key FROM session_history ORDER BY id LIMIT 1"), 100);
  EXPECT_EQ(scalar("SELECT rating_key FROM session_history ORDER BY id DESC LIMIT 1"), 101);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_stop", "on_play", "on_stop"}));
}

// Item 100 under key 12 stops and its write fails (the item cannot be read);
// the key comes back to item 100 before the retry. Two plays, each written
// once with its own values.
TEST_F(MonitorProcessTest, AKeyBackToTheItemWhoseWriteWaitsIsASecondPlay) {
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  const json item = {
      {"service", "pms"}, {"method", "GET"}, {"path", "/library/metadata/100"}, {"query", {{"includeMarkers", "1"}}}};
  json failing = item;
  failing["status"] = 500;
  failing["body"] = "";
  post("/route", failing);
  send(playing("stopped", 700000));
  ASSERT_TRUE(
      test::wait_for_text(log_file, "Unable to get metadata for ratingKey 100; sessionKey 12 not written yet.", kLimit))
      << test::read_file(log_file);
  json readable = item;
  readable["fixture"] = "pms.metadata.100.xml";
  post("/route", readable);
  send(playing("playing", 40000));  // past the intro of the fixture item
  ASSERT_TRUE(event_seen("on_play", 2));
  // The retry, 30 seconds after the failed write, stores the first play.
  ASSERT_TRUE(event_seen("on_stop"));
  list_sessions({});
  send(playing("stopped", 45000));
  ASSERT_TRUE(event_seen("on_stop", 2));
  stop_program();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 2);
  EXPECT_EQ(scalar("SELECT view_offset FROM session_history ORDER BY id LIMIT 1"), 700000);
  EXPECT_EQ(scalar("SELECT view_offset FROM session_history ORDER BY id DESC LIMIT 1"), 45000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_play", "on_stop", "on_stop"}));
}

// The program's wall clock (only) is stepped during a play: back an hour, then
// forward to six minutes past the true time, as NTP does to a board that
// booted with a wrong clock. libfaketime moves the wall clock of the program
// alone and leaves its monotonic clock be. The play stays one play, announced
// and written once, as long as it really lasted.
TEST_F(MonitorProcessTest, AWallClockSteppedBackAndForwardDuringAPlayKeepsItOnePlay) {
  const std::string faketime = FAKETIME_LIB;
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed (scripts/setup installs it)";
  const std::string offset_file = tmp.file("wall_offset");
  // Replaced whole, so that the library never reads half a file.
  const auto set_offset = [&](const std::string& offset) {
    test::write_file(offset_file + ".next", offset + "\n");
    std::filesystem::rename(offset_file + ".next", offset_file);
  };
  set_offset("+0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  start_program(1, {{"LD_PRELOAD", faketime},
                    {"FAKETIME_TIMESTAMP_FILE", offset_file},
                    {"FAKETIME_NO_CACHE", "1"},
                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                    // The preloaded library comes before the sanitizer's runtime.
                    {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  const auto begun = std::chrono::steady_clock::now();
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  std::this_thread::sleep_for(2s);
  set_offset("-3600");
  send(playing("playing", 602000));
  ASSERT_TRUE(test::wait_for_text(log_file, "The clock was set back by", kLimit)) << test::read_file(log_file);
  std::this_thread::sleep_for(2s);
  set_offset("+360");
  send(playing("playing", 604000));
  ASSERT_TRUE(test::wait_for_text(log_file, "The clock was set forward by", kLimit)) << test::read_file(log_file);
  std::this_thread::sleep_for(2s);
  list_sessions({});
  send(playing("stopped", 606000));
  ASSERT_TRUE(event_seen("on_stop"));
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
  stop_program();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  const auto length = scalar("SELECT stopped - started FROM session_history");
  EXPECT_GE(length, 5);
  EXPECT_LE(length, lasted.count() + 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_stop"}));
}

// The program comes back (here after kill -9) while a play goes on, and the
// play ends right then, its stop message lost. The reconciliation at the
// connect keeps the play's row; the stale rule must end it five minutes later
// rather than leave a live stream until the next reconnect. Five real
// minutes: tests/CMakeLists.txt runs it as a test of its own with a longer
// time limit.
TEST_F(MonitorProcessTest, AStopMissedRightAfterAReconnectIsWrittenByTheStaleRule) {
  if (!std::getenv("KESTRUNE_SLOW_ROAD")) GTEST_SKIP() << "waits five minutes; run as road_stop_missed_after_reconnect";
  start_program(1);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(event_seen("on_play"));
  // Paused, as the listed session is: the reconciliation then has no change
  // of state to announce.
  send(playing("paused", 610000));
  ASSERT_TRUE(event_seen("on_pause"));
  kill_program();

  start_program(2);
  ASSERT_TRUE(test::wait_for_text(log_file, "Kestrune WebSocket :: Ready", kLimit, 2));
  const auto connected = std::chrono::steady_clock::now();
  list_sessions({});
  ASSERT_TRUE(test::wait_for_text(log_file, "Removing stale stream with sessionKey 12", 5min + kLimit))
      << test::read_file(log_file);
  EXPECT_GT(std::chrono::steady_clock::now() - connected, 4min);
  ASSERT_TRUE(event_seen("on_stop"));
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(events_in_order(), (std::vector<std::string>{"on_play", "on_pause", "on_stop"}));
}

// A media server that stops answering without closing the connection is
// noticed as down within twice PMS_TIMEOUT (and some slack), not after the
// kernel's two-hour keep-alive.
TEST_F(MonitorProcessTest, AServerThatFallsSilentIsNoticedWithinTwiceTheTimeout) {
  {
    Config config(data + "/config.ini");
    config.set_setting("PMS_TIMEOUT", 2);
    config.set_setting("NOTIFY_SERVER_CONNECTION_THRESHOLD", 0);
    ASSERT_TRUE(config.write());
  }
  start_program(1);
  post("/websocket", {{"op", "answer_pongs"}, {"answer", false}});
  const auto silent = std::chrono::steady_clock::now();
  // Slack for a busy machine: still minutes short of the keep-alive's hours.
  ASSERT_TRUE(test::wait_for_text(log_file, "Plex server is down.", 2 * 2s + 20s)) << test::read_file(log_file);
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 2 * 2s + 20s);
  ASSERT_TRUE(event_seen("on_intdown"));
  stop_program();
}

}  // namespace
}  // namespace vornix
