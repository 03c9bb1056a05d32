// The built program against fake_pms under the faults that used to lose or
// merge plays: a play that ends without a stop message, a session key the
// server gives to the next play, a slow or garbled media server, the
// database held by another connection (as an import holds it), a full disk
// at the stop, a copy left by an import cut off, a damaged database. Each
// play must come out as one row whose times lie within 2 s of its first and
// last messages; all of them are shorter than a minute.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kSlack = 2;  // seconds between a message and its stamp

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the messages of one play went out.
struct Sent {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct HistoryRow {
  std::int64_t rating_key, started, stopped;
};

// One listed session of the track fixture (user friend_two, item 303) under
// `key`, as the media server lists it with its own session id.
std::string track_listing(const std::string& key, const std::string& session_id, const std::string& transcode) {
  std::string xml = test::fixture("pms.status_sessions.track.xml");
  const auto swap = [&](const std::string& from, const std::string& to) {
    const auto at = xml.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    xml.replace(at, from.size(), to);
  };
  swap("sessionKey=\"13\"", "sessionKey=\"" + key + "\"");
  swap("id=\"session-track-13\"", "id=\"" + session_id + "\"");
  swap("/transcode/sessions/abc13", "/transcode/sessions/" + transcode);
  return xml;
}

class PlaysUnderFaultsTest : public test::ProgramRoadTest {
 protected:
  PlaysUnderFaultsTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
  }

  void list_body(const std::string& xml) {
    post("/route", {{"service", "pms"}, {"method", "GET"}, {"path", "/status/sessions"}, {"body", xml}});
  }
  void list_nothing() { list_body("<MediaContainer size=\"0\"></MediaContainer>"); }
  void fault(const json& how) { post("/fault", how); }

  // The messages of a play of `rating_key` under `key`: one at once, then one
  // every 5 s until `seconds` have passed, the offset running from `from_ms`.
  Sent play_for(const std::string& key, const std::string& rating_key, int seconds, std::int64_t from_ms = 1000,
                const std::string& transcode = "") {
    Sent sent;
    for (int t = 0;; t += 5) {
      const int at = std::min(t, seconds);
      send(test::playing_message(key, rating_key, "playing", from_ms + at * 1000LL, "player", transcode));
      sent.last = now_s();
      if (sent.first == 0) sent.first = sent.last;
      if (at >= seconds) return sent;
      std::this_thread::sleep_for(at + 5 > seconds ? std::chrono::seconds(seconds - at) : 5s);
    }
  }
  std::int64_t stop(const std::string& key, const std::string& rating_key, std::int64_t offset_ms,
                    const std::string& transcode = "") {
    send(test::playing_message(key, rating_key, "stopped", offset_ms, "player", transcode));
    return now_s();
  }

  ::testing::AssertionResult stops_seen(int times) const { return logged("Handling notify_action 'on_stop'.", times); }

  // Waits until the history holds `n` plays (the reconciliation announces a
  // play's end before it writes it).
  ::testing::AssertionResult rows_written(std::size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < end;) {
      if (history().size() >= n) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "fewer than " << n << " plays\n" << test::read_file(log_file);
  }

  std::vector<HistoryRow> history() const {
    std::vector<HistoryRow> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT rating_key, started, stopped FROM session_history ORDER BY id", -1, &stmt,
                             nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW)
          out.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)});
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  // The row holds the play that began at `started` and ended at `stopped`.
  static void expect_play(const HistoryRow& row, std::int64_t rating_key, std::int64_t started, std::int64_t stopped) {
    EXPECT_EQ(row.rating_key, rating_key);
    EXPECT_NEAR(row.started, started, kSlack) << "started";
    EXPECT_NEAR(row.stopped, stopped, kSlack) << "stopped";
  }
};

// A track killed with the program in the middle of its play, which then ends
// while the program is away: the restart's reconciliation writes it ending at
// its last message (it used to end at its row's insert, 0 s, not logged).
TEST_F(PlaysUnderFaultsTest, APlayKilledMidwayEndsAtItsLastMessage) {
  start_program(1);
  list_body(track_listing("13", "sid-13-a", "abc13"));
  const Sent sent = play_for("13", "303", 22, 1000, "abc13");
  ASSERT_TRUE(stops_seen(0));
  kill_program();
  list_nothing();
  start_program(2);
  ASSERT_TRUE(rows_written(1));
  stop_program();
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  expect_play(rows[0], 303, sent.first, sent.last);
}

// The media server goes away right after a track's last message and refuses
// the quick reopenings; the track ends meanwhile. The reconciliation at the
// later reconnect writes it ending when the connection was lost (it used to
// end when the quick attempts had run out, some 20 s later).
TEST_F(PlaysUnderFaultsTest, APlayEndedInAnOutageEndsWhenTheConnectionWasLost) {
  start_program(1);
  list_body(track_listing("13", "sid-13-a", "abc13"));
  const Sent sent = play_for("13", "303", 20, 1000, "abc13");
  list_nothing();
  post("/websocket", {{"op", "refuse"}, {"count", 5}});
  post("/websocket", {{"op", "drop"}});
  ASSERT_TRUE(logged("Plex server is down."));
  ASSERT_TRUE(rows_written(1));
  stop_program();
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  expect_play(rows[0], 303, sent.first, sent.last);
}

// The key moves on to another item: the old play ends at its last message
// (it used to end at its row's insert) and the new one starts on its own.
TEST_F(PlaysUnderFaultsTest, AKeyMovedToAnotherItemEndsTheOldPlayAtItsLastMessage) {
  start_program(1);
  list_sessions({"movie_direct"});
  const Sent first = play_for("12", "100", 20, 600000);
  std::this_thread::sleep_for(4s);
  std::string listed = test::fixture("pms.status_sessions.movie_direct.xml");
  for (const std::string from : {"ratingKey=\"100\"", "/library/metadata/100"}) {
    const auto at = listed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    listed.replace(at, from.size(), from == "/library/metadata/100" ? "/library/metadata/101" : "ratingKey=\"101\"");
  }
  list_body(listed);
  const Sent second = play_for("12", "101", 10);
  list_nothing();
  const auto stopped = stop("12", "101", 12000);
  ASSERT_TRUE(stops_seen(2));
  stop_program();
  const auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  expect_play(rows[0], 100, first.first, first.last);
  expect_play(rows[1], 101, second.first, stopped);
}

// The server gives the key of a play that left its list without a stop
// message to the same user's next play of the same track, 2 s later, with a
// new session id; once on the same connection, once after a quick restart of
// the media server (the connection reopened at once, no reconciliation).
// Two plays, neither merged into the other nor lost.
TEST_F(PlaysUnderFaultsTest, AReusedSessionKeyIsTwoPlays) {
  start_program(1);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a quick restart of the media server" : "on the same connection");
    const std::string key = restart ? "62" : "61";
    const auto before = history().size();
    list_body(track_listing(key, "sid-" + key + "-a", "t" + key + "a"));
    const Sent first = play_for(key, "303", 20, 1000, "t" + key + "a");
    list_body(track_listing(key, "sid-" + key + "-b", "t" + key + "b"));
    if (restart) {
      post("/websocket", {{"op", "drop"}});
      ASSERT_TRUE(logged("Kestrune WebSocket :: Ready", restart ? 2 : 1));
    } else {
      std::this_thread::sleep_for(2s);
    }
    const Sent second = play_for(key, "303", 20, 0, "t" + key + "b");
    list_nothing();
    const auto stopped = stop(key, "303", 21000, "t" + key + "b");
    ASSERT_TRUE(stops_seen(static_cast<int>(before) + 2));
    const auto rows = history();
    ASSERT_EQ(rows.size(), before + 2);
    expect_play(rows[before], 303, first.first, first.last);
    expect_play(rows[before + 1], 303, second.first, stopped);
  }
  stop_program();
}

// Three plays begin together on a media server that answers each request 5 s
// late, then on one whose session list comes garbled at first: each play
// starts at its first message and ends at its stop message, whatever the
// other sessions' requests cost.
TEST_F(PlaysUnderFaultsTest, ASlowOrGarbledMediaServerCostsNoPlayItsTimes) {
  start_program(1);
  struct Case {
    const char* name;
    json fault;
    bool mends;  // lifted after the first 10 s of messages
  };
  const Case cases[] = {
      {"every answer 5 s late", {{"service", "pms"}, {"delay_ms", 5000}}, false},
      {"the session list garbled", {{"service", "pms"}, {"path", "/status/sessions"}, {"malformed", true}}, true},
  };
  int stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = history().size();
    list_sessions({"episode_transcode", "movie_direct", "track"});
    fault(c.fault);
    const struct {
      const char* key;
      const char* rating_key;
      const char* transcode;
      std::int64_t offset;
    } plays[] = {{"11", "202", "abc11", 600000}, {"12", "100", "", 600000}, {"13", "303", "abc13", 1000}};
    std::int64_t began = 0;
    for (int t = 0; t <= 20; t += 5) {
      for (const auto& p : plays)
        send(test::playing_message(p.key, p.rating_key, "playing", p.offset + t * 1000, "player", p.transcode));
      if (t == 0) began = now_s();
      if (t == 10 && c.mends) fault({{"service", "pms"}});
      std::this_thread::sleep_for(5s);
    }
    list_nothing();
    for (const auto& p : plays)
      send(test::playing_message(p.key, p.rating_key, "stopped", p.offset + 25000, "player", p.transcode));
    const std::int64_t stopped = now_s();
    stops += 3;
    ASSERT_TRUE(stops_seen(stops));
    fault({{"service", "pms"}});
    const auto rows = history();
    ASSERT_EQ(rows.size(), before + 3);
    for (std::size_t i = before; i < rows.size(); ++i) {
      EXPECT_NEAR(rows[i].started, began, kSlack) << rows[i].rating_key;
      EXPECT_NEAR(rows[i].stopped, stopped, kSlack) << rows[i].rating_key;
    }
  }
  stop_program();
}

// Another connection holds the database's write lock for 25 s, as a merge
// import does: a play stopped and a play begun and ended meanwhile are stored
// with their own times once it lets go, and a read of the history is answered
// while the lock is still held (a stamp waiting for the lock used to hold the
// program's own lock, and every read behind it).
TEST_F(PlaysUnderFaultsTest, ADatabaseHeldByAnotherConnectionDelaysNoReadAndNoPlayTime) {
  const std::string api_key = "0123456789abcdef0123456789abcdef";  // 32 characters, as the API wants
  {
    Config config(data + "/config.ini");
    config.set_setting("API_ENABLED", 1);
    config.set_setting("API_KEY", api_key);
    ASSERT_TRUE(config.write());
  }
  const int port = test::free_loopback_port();
  start_program(1, {{"KESTRUNE_HTTP_PORT", std::to_string(port)}});
  list_body(track_listing("13", "sid-13-a", "abc13"));
  const Sent track = play_for("13", "303", 20, 1000, "abc13");

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(holder, 20000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked_at = std::chrono::steady_clock::now();
  list_sessions({"movie_direct"});
  const auto track_stopped = stop("13", "303", 22000, "abc13");
  const Sent movie = play_for("12", "100", 15, 600000);
  list_nothing();
  const auto movie_stopped = stop("12", "100", 616000);

  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v2?apikey=" + api_key + "&cmd=get_history";
  const auto asked = std::chrono::steady_clock::now();
  const auto result = http_transport::perform(request);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).status, 200);
  // Answered well before the lock would have let go of a waiting stamp.
  EXPECT_LT(answered - asked, 10s);
  std::this_thread::sleep_until(locked_at + 25s);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  ASSERT_TRUE(stops_seen(2));
  stop_program();
  // Both stops waited on the same lock, so either may have been written
  // first: the plays are compared in the order they began.
  auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) { return a.started < b.started; });
  expect_play(rows[0], 303, track.first, track_stopped);
  expect_play(rows[1], 100, movie.first, movie_stopped);
}

// The disk is full when a track stops, and for 45 s more: the stop goes to
// the retry road with its own time and is stored once the disk has room.
TEST_F(PlaysUnderFaultsTest, AStopOnAFullDiskIsStoredWithItsTimeOnceThereIsRoom) {
  const std::string full = tmp.file("disk_is_full");
  start_program(1, {{"KESTRUNE_FULL_DISK_FILE", full}});
  list_body(track_listing("13", "sid-13-a", "abc13"));
  const Sent sent = play_for("13", "303", 20, 1000, "abc13");
  test::write_file(full, "full\n");
  const auto stopped = stop("13", "303", 21000, "abc13");
  list_nothing();
  ASSERT_TRUE(logged("Will try again in 30 seconds with its stop time."));
  std::this_thread::sleep_for(45s);
  fs::remove(full);
  ASSERT_TRUE(stops_seen(1));
  stop_program();
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  expect_play(rows[0], 303, sent.first, stopped);
}

// Copies left in the cache folder by an import that a kill cut off go at the
// next start; other files stay.
TEST_F(PlaysUnderFaultsTest, TheStartRemovesCopiesLeftByAnInterruptedImport) {
  const fs::path cache = fs::path(data) / "cache";
  fs::create_directories(cache);
  const std::vector<fs::path> leftovers = {cache / "kestrune.db.Xy12Ab.import.db",
                                           cache / "kestrune.db.Xy12Ab.import.db-wal",
                                           cache / "other.db.Q9w8E7.import.db"};
  const fs::path kept = cache / "notes.import.db.txt";
  for (const auto& file : leftovers) test::write_file(file.string(), "left over\n");
  test::write_file(kept.string(), "mine\n");
  start_program(1);
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(test::count_text(log_file, "left by an interrupted database import."), 3);
  stop_program();
}

// A damaged database stops the start, and the message names the newest
// backup and how to restore it.
TEST_F(PlaysUnderFaultsTest, ADamagedDatabaseNamesTheNewestBackupAndHowToRestoreIt) {
  start_program(1);
  stop_program();
  const fs::path backups = fs::path(data) / "backups";
  fs::create_directories(backups);
  for (const char* name : {"kestrune.backup-20261201120000.sched.db.zip", "kestrune.backup-20261215120000.db.zip",
                           "kestrune.backup-20261216120000.corrupt.db.zip"})
    test::write_file((backups / name).string(), "zip\n");
  std::error_code ec;
  fs::remove(db_file + "-wal", ec);
  fs::remove(db_file + "-shm", ec);
  {
    // Garbage over the schema's page, past the file header.
    std::fstream file(db_file, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    const std::string garbage(3000, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string err = tmp.file("damaged.err");
  test::ChildProcess damaged(
      KESTRUNE_BIN, {"--datadir", data, "--nolaunch"}, tmp.file("damaged.out"), err,
      {{"KESTRUNE_HTTP_HOST", "127.0.0.1"}, {"KESTRUNE_HTTP_PORT", std::to_string(test::free_loopback_port())}});
  EXPECT_EQ(damaged.wait_exit(kLimit), 1);
  const std::string message = test::read_file(err);
  EXPECT_NE(message.find("malformed"), std::string::npos) << message;
  EXPECT_NE(message.find((backups / "kestrune.backup-20261215120000.db.zip").string()), std::string::npos) << message;
  EXPECT_NE(message.find("stop Kestrune, replace " + db_file), std::string::npos) << message;
  EXPECT_NE(message.find("then start Kestrune again"), std::string::npos) << message;
}

}  // namespace
}  // namespace vornix
