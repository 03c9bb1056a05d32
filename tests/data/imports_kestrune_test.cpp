// The import of another installation's database: merge and overwrite, what
// refuses an import, files that try to run something, and a failure part-way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_test_bed.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/data/imports.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using imports::ImportOutcome;

constexpr const char* kBusyWarning =
    "Kestrune Database :: Another Kestrune database is currently being imported. Please wait until it is complete "
    "before importing another database.";

class KestruneImportTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    fs::create_directories(tmp.file("cache"));
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
    source = tmp.file("cache/other.import.db");
    make_source(source);
  }
  void TearDown() override {
    imports::set_statement_fault(nullptr);
    database::set_retry_policy({});
    DataTestBed::TearDown();
  }

  void make_source(const std::string& path) {
    database::dbcheck(path);
    database::release_thread_connection();
  }
  Json rows(const std::string& path, const std::string& sql, const Json& args = Json::array()) {
    return MonitorDatabase(path).select(sql, args);
  }
  void sql(const std::string& path, const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(path).action(statement, args);
  }
  std::int64_t count(const std::string& path, const std::string& table) {
    return rows(path, "SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }
  // Writes a play into another database file with the bed's play factory.
  std::int64_t add_play_to(const std::string& path, const Play& play) {
    const std::string saved = db_path;
    db_path = path;
    const std::int64_t id = add_play(play);
    db_path = saved;
    return id;
  }
  // Plays 1 to `n` in the source; play 8 resumes play 7.
  void fill_source(int n) {
    for (int i = 1; i <= n; ++i)
      add_play_to(source, {.user_id = i % 2 ? 1 : 7,
                           .user = i % 2 ? "alice" : "bob",
                           .rating_key = 1000 + i,
                           .started = kNow - 100000 + i * 100,
                           .stopped = kNow - 100000 + i * 100 + 50,
                           .reference_id = i == 8 ? std::optional<std::int64_t>(7) : std::nullopt});
  }
  // Everything an import may touch, for "nothing changed".
  Json snapshot() {
    Json all = Json::object();
    for (const char* table :
         {"session_history", "session_history_metadata", "session_history_media_info", "users", "library_sections",
          "user_login", "mobile_devices", "notifiers", "history_totals", "sqlite_sequence"})
      all[table] = rows(db_path, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    all["triggers"] = rows(db_path, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    return all;
  }
  Json ids(const std::string& path, const std::string& table) {
    Json out = Json::array();
    for (const auto& row : rows(path, "SELECT id FROM " + table + " ORDER BY id")) out.push_back(row["id"]);
    return out;
  }

  std::string source;
};

TEST_F(KestruneImportTest, RefusalsChangeNothingAndAnswerRefused) {
  add_play({.rating_key = 5});
  sql(db_path, "INSERT INTO users (user_id, username) VALUES (1, 'alice')");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method;
    bool backup;
    std::string logged_level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another import runs", [] {}, "merge", false, "WARNING", kBusyWarning},
      {"not a database",
       [&] {
         fs::remove(source);
         write_file(source, std::string(8192, 'x'));
       },
       "merge", false, "ERROR", "Kestrune Database :: Failed to import Kestrune database: Invalid database specified"},
      {"an invalid method", [] {}, "append", false, "ERROR",
       "Kestrune Database :: Failed to import Kestrune database: invalid import method 'append'"},
      {"a failed backup", [&] { write_file(tmp.file("backups"), "a file where the folder should be"); }, "merge", true,
       "ERROR", "Kestrune Database :: Failed to import Kestrune database: failed to create database backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(source);
    make_source(source);
    fill_source(3);
    c.arrange();
    const Json before = snapshot();
    ImportOutcome outcome;
    if (c.name == "another import runs") {
      const imports::ImportGuard running;
      ASSERT_TRUE(running.held());
      outcome = imports::import_kestrune_db(source, c.method, c.backup);
      EXPECT_TRUE(database::is_importing()) << "the running import keeps its flag";
    } else {
      outcome = imports::import_kestrune_db(source, c.method, c.backup);
    }
    EXPECT_EQ(outcome, ImportOutcome::refused);
    EXPECT_TRUE(logged(c.logged_level, c.message));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(database::is_importing());
    EXPECT_TRUE(fs::exists(source)) << "a refused file stays";
    fs::remove(tmp.file("backups"));
  }
}

TEST_F(KestruneImportTest, MergeMovesPlaysAboveTheCounterAndStoresSharedRowsOnce) {
  // The current database: its last history id was 500, one play of which
  // the source holds too, and users alice (renamed here) and carol.
  const Play shared{.user_id = 1, .rating_key = 4242, .started = kNow - 5000, .stopped = kNow - 4000};
  sql(db_path, "INSERT INTO session_history (id, started) VALUES (499, 1)");
  sql(db_path, "DELETE FROM session_history");
  const std::int64_t current_play = add_play(shared);
  ASSERT_EQ(current_play, 500);
  sql(db_path,
      "INSERT INTO users (user_id, username, friendly_name) VALUES (1, 'alice', 'Current Alice'), "
      "(3, 'carol', NULL)");
  sql(db_path, "INSERT INTO library_sections (server_id, section_id, section_name) VALUES ('srv', 1, 'Films')");

  // The source: plays 1 to 100 (play 50 is the shared one), its users, a
  // section both have, a login with its token, a companion device and a
  // live session.
  for (int i = 1; i <= 100; ++i) {
    if (i == 50) {
      ASSERT_EQ(add_play_to(source, shared), 50);
      continue;
    }
    add_play_to(source, {.user_id = i % 2 ? 1 : 7,
                         .rating_key = 1000 + i,
                         .started = kNow - 100000 + i * 100,
                         .stopped = kNow - 100000 + i * 100 + 50,
                         .reference_id = i == 8 ? std::optional<std::int64_t>(7) : std::nullopt});
  }
  sql(source,
      "INSERT INTO users (user_id, username, friendly_name) VALUES (1, 'alice', 'Other Alice'), "
      "(7, 'bob', 'Bob')");
  sql(source,
      "INSERT INTO library_sections (server_id, section_id, section_name) VALUES ('srv', 1, 'Other Films'), "
      "('srv', 2, 'Shows')");
  sql(source, "INSERT INTO user_login (timestamp, user_id, user, jwt_token) VALUES (1, 7, 'bob', 'their-token')");
  sql(source, "INSERT INTO mobile_devices (device_id, device_token, device_name) VALUES ('dev-1', 'tok', 'Bob Phone')");
  sql(source, "INSERT INTO sessions (session_key, rating_key) VALUES (77, 1)");

  EXPECT_EQ(imports::import_kestrune_db(source, "merge", false), ImportOutcome::imported);

  Json expected = Json::array({500});
  for (int id = 501; id <= 600; ++id)
    if (id != 550) expected.push_back(id);
  EXPECT_EQ(ids(db_path, "session_history"), expected);
  EXPECT_EQ(ids(db_path, "session_history_metadata"), expected);
  EXPECT_EQ(ids(db_path, "session_history_media_info"), expected);
  EXPECT_EQ(rows(db_path, "SELECT reference_id FROM session_history WHERE id = 508")[0]["reference_id"], 507);
  EXPECT_EQ(rows(db_path, "SELECT reference_id FROM session_history WHERE id = 520")[0]["reference_id"], 520);
  EXPECT_EQ(rows(db_path, "SELECT rating_key FROM session_history_metadata WHERE id = 600")[0]["rating_key"], 1100);

  const Json users = rows(db_path, "SELECT user_id, username, friendly_name FROM users ORDER BY user_id");
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0]["username"], "Local");
  EXPECT_EQ(users[1]["friendly_name"], "Current Alice");
  EXPECT_EQ(users[2]["username"], "carol");
  EXPECT_EQ(users[3]["username"], "bob");
  const Json sections =
      rows(db_path, "SELECT section_id, section_name FROM library_sections ORDER BY section_id, section_name");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0]["section_name"], "Films");
  EXPECT_EQ(sections[1]["section_name"], "Shows");

  const Json logins = rows(db_path, "SELECT user, jwt_token FROM user_login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["user"], "bob");
  EXPECT_TRUE(logins[0]["jwt_token"].is_null());
  EXPECT_EQ(count(db_path, "mobile_devices"), 1);
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Database :: Imported companion device 'Bob Phone' can reach this server from now on; "
                     "remove it under the companion devices settings if it should not."));
  EXPECT_EQ(count(db_path, "sessions"), 0);

  EXPECT_TRUE(logged("INFO", "Kestrune Database :: Kestrune database import complete."));
  EXPECT_FALSE(fs::exists(source)) << "the cached file is deleted after the import";
  EXPECT_FALSE(database::is_importing());
  EXPECT_EQ(rows(db_path, "SELECT name FROM sqlite_master WHERE name LIKE '%_copy'").size(), 0u);
}

TEST_F(KestruneImportTest, MergeStoresOncePlaysEqualInEveryColumnButTheirIds) {
  const Play play{.user_id = 1, .rating_key = 4242, .started = kNow - 5000, .stopped = kNow - 4000};
  Play later_stop = play;
  later_stop.stopped = kNow - 3999;
  // Stored: the play (1), a copy of it stored before (2), a play with no
  // start (3).
  add_play(play);
  add_play(play);
  sql(db_path, "INSERT INTO session_history (started, user_id) VALUES (NULL, 9)");
  // The source, ids 4 to 8 once merged: the play again, the play stopped a
  // second later, two more plays with no start like 3, and one of another
  // user.
  add_play_to(source, play);
  add_play_to(source, later_stop);
  sql(source, "INSERT INTO session_history (started, user_id) VALUES (NULL, 9), (NULL, 9), (NULL, 8)");

  ASSERT_EQ(imports::import_kestrune_db(source, "merge", false), ImportOutcome::imported);

  EXPECT_EQ(ids(db_path, "session_history"), Json::parse("[1, 3, 5, 8]"));
  EXPECT_EQ(ids(db_path, "session_history_metadata"), Json::parse("[1, 5]"));
  EXPECT_EQ(rows(db_path, "SELECT stopped FROM session_history WHERE id = 5")[0]["stopped"], kNow - 3999);
}

TEST_F(KestruneImportTest, OverwriteRestartsIdsFromTheSourceAndLeavesTablesItLacks) {
  for (int i = 0; i < 3; ++i) add_play({.rating_key = 10 + i});
  sql(db_path, "INSERT INTO session_history (id, started) VALUES (700, 1)");
  sql(db_path, "INSERT INTO users (user_id, username) VALUES (3, 'carol')");
  sql(db_path, "INSERT INTO notifiers (agent_id, agent_name) VALUES (1, 'kept')");
  fill_source(10);
  sql(source, "INSERT INTO users (user_id, username) VALUES (7, 'bob')");
  sql(source, "INSERT INTO user_login (timestamp, user_id, user, jwt_token) VALUES (1, 7, 'bob', 'their-token')");
  sql(source, "DROP TABLE notifiers");
  const std::string outside = tmp.file("other.db");
  fs::copy_file(source, outside);

  EXPECT_EQ(imports::import_kestrune_db(outside, "overwrite", false), ImportOutcome::imported);

  Json expected = Json::array();
  for (int id = 1; id <= 10; ++id) expected.push_back(id);
  EXPECT_EQ(ids(db_path, "session_history"), expected);
  EXPECT_EQ(ids(db_path, "session_history_metadata"), expected);
  EXPECT_EQ(rows(db_path, "SELECT rating_key FROM session_history WHERE id = 10")[0]["rating_key"], 1010);
  EXPECT_EQ(rows(db_path, "SELECT seq FROM sqlite_sequence WHERE name = 'session_history'")[0]["seq"], 10);
  EXPECT_EQ(rows(db_path, "SELECT username FROM users ORDER BY user_id"),
            Json::parse(R"([{"username": "Local"}, {"username": "bob"}])"));
  EXPECT_TRUE(rows(db_path, "SELECT jwt_token FROM user_login")[0]["jwt_token"].is_null());
  EXPECT_EQ(rows(db_path, "SELECT agent_name FROM notifiers"), Json::parse(R"([{"agent_name": "kept"}])"));
  EXPECT_TRUE(fs::exists(outside)) << "a file outside the cache folder is left where it is";
}

TEST_F(KestruneImportTest, FileOfAnOldReleaseGetsSectionIdsFromItsMetadata) {
  for (const std::string method : {"merge", "overwrite"}) {
    SCOPED_TRACE(method);
    fs::remove(source);
    make_source(source);
    fill_source(4);
    // v2.6.10: no version_info, and the section ids on the metadata rows
    // instead of the plays.
    sql(source, "ALTER TABLE session_history_metadata ADD COLUMN section_id INTEGER");
    sql(source, "UPDATE session_history_metadata SET section_id = 40 + id");
    sql(source, "DROP TABLE version_info");
    for (const auto& row : rows(source,
                                "SELECT name FROM sqlite_master WHERE type = 'trigger' OR (type = 'index' "
                                "AND sql LIKE '%section_id%' AND tbl_name = 'session_history')"))
      sql(source, "DROP " + std::string(row["name"].get<std::string>().rfind("idx", 0) == 0 ? "INDEX " : "TRIGGER ") +
                      row["name"].get<std::string>());
    sql(source, "ALTER TABLE session_history DROP COLUMN section_id");

    ASSERT_EQ(imports::import_kestrune_db(source, method, false), ImportOutcome::imported);
    EXPECT_TRUE(logged("INFO", "Kestrune Database :: Import Kestrune database version: v2.6.10"));
    // Source play i is item 1000 + i, and its metadata row named section 40 + i.
    const Json plays = rows(db_path, "SELECT section_id, rating_key FROM session_history WHERE rating_key > 1000");
    ASSERT_EQ(plays.size(), 4u);
    for (const auto& play : plays)
      EXPECT_EQ(play["section_id"], play["rating_key"].get<std::int64_t>() - 1000 + 40) << play.dump();
  }
}

TEST_F(KestruneImportTest, TriggersAndViewsOfTheFileNeverRun) {
  sql(db_path, "INSERT INTO users (user_id, username) VALUES (3, 'carol')");
  sql(db_path, "INSERT INTO library_sections (server_id, section_id, section_name) VALUES ('srv', 1, 'Films')");
  fill_source(3);
  sql(source, "INSERT INTO users (user_id, username) VALUES (7, 'bob')");
  // Triggers on whatever an import might write in the file, and a view in
  // place of a table.
  for (const char* event : {"INSERT", "UPDATE", "DELETE"})
    sql(source, std::string("CREATE TRIGGER evil_") + event + " AFTER " + event +
                    " ON session_history BEGIN DELETE FROM users; DELETE FROM library_sections; END");
  sql(source, "CREATE TRIGGER evil_schema AFTER UPDATE ON users BEGIN DELETE FROM session_history; END");
  sql(source, "DROP TABLE library_sections");
  sql(source,
      "CREATE VIEW library_sections AS SELECT 1 AS id, 'srv' AS server_id, 9 AS section_id, 'From a view' AS "
      "section_name");
  // An old release too, whose plays the Part's way would update in place.
  sql(source, "DROP TABLE version_info");
  const std::string outside = tmp.file("hostile.db");
  fs::copy_file(source, outside);
  database::release_thread_connection();
  const std::string bytes_before = read_file(outside);

  // Merge keeps carol and adds bob; overwrite leaves the file's Local and bob.
  for (const auto& [method, users] :
       std::vector<std::pair<std::string, std::int64_t>>{{"merge", 3}, {"overwrite", 2}}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(imports::import_kestrune_db(outside, method, false), ImportOutcome::imported);
    EXPECT_EQ(rows(db_path, "SELECT section_name FROM library_sections"),
              Json::parse(R"([{"section_name": "Films"}])"));
    EXPECT_EQ(count(db_path, "users"), users);
    EXPECT_EQ(count(db_path, "session_history"), 3);
    EXPECT_EQ(read_file(outside), bytes_before) << "the file is never written";
  }
  EXPECT_EQ(count(outside, "users"), 2);
}

TEST_F(KestruneImportTest, CorruptFileIsRefusedWithNothingChanged) {
  add_play({.rating_key = 5});
  fill_source(300);
  sql(source, "PRAGMA wal_checkpoint(TRUNCATE)");
  database::release_thread_connection();
  // Garbage over the pages in the middle of the file.
  std::string bytes = read_file(source);
  ASSERT_GT(bytes.size(), 40000u);
  for (std::size_t i = 4096 * 3; i < 4096 * 6; ++i) bytes[i] = static_cast<char>(0xA5);
  write_file(source, bytes);

  const Json before = snapshot();
  EXPECT_EQ(imports::validate_database(source), "Invalid database specified");
  EXPECT_EQ(imports::import_kestrune_db(source, "merge", false), ImportOutcome::refused);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(logged("ERROR", "Kestrune Database :: Failed to import Kestrune database: Invalid database specified"));
}

TEST_F(KestruneImportTest, ValidationNamesWhatIsWrong) {
  write_file(tmp.file("text.db"), "not a database at all, just text that is long enough to be read as a header");
  make_source(tmp.file("no_history.db"));
  sql(tmp.file("no_history.db"), "DROP TABLE session_history");
  make_source(tmp.file("view_history.db"));
  sql(tmp.file("view_history.db"), "ALTER TABLE session_history RENAME TO plays");
  sql(tmp.file("view_history.db"), "CREATE VIEW session_history AS SELECT * FROM plays");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {source, "success"},
      {tmp.file("missing.db"), "Invalid database specified"},
      {tmp.file("text.db"), "Invalid database specified"},
      {tmp.file("no_history.db"), "Invalid database specified"},
      {tmp.file("view_history.db"), "Invalid database specified"},
  };
  for (const auto& [path, answer] : cases) EXPECT_EQ(imports::validate_database(path), answer) << path;
  EXPECT_FALSE(fs::exists(tmp.file("missing.db"))) << "validation never creates a file";
}

TEST_F(KestruneImportTest, FailurePartWayLeavesEverythingAsItWas) {
  add_play({.rating_key = 5});
  sql(db_path, "INSERT INTO users (user_id, username) VALUES (1, 'alice')");
  fill_source(20);
  sql(source, "INSERT INTO users (user_id, username) VALUES (7, 'bob')");
  struct Case {
    std::string method;
    std::string statement;  // the start of the statement that fails
  };
  const std::vector<Case> cases = {
      {"merge", "INSERT OR IGNORE INTO main.\"session_history\""},
      // While the plays go in without the totals trigger, and as it is put back.
      {"merge", "CREATE TRIGGER history_totals_insert"},
      {"merge", "INSERT INTO main.history_totals"},
      {"merge", "DELETE FROM main.\"session_history\" WHERE rowid IN"},
      {"merge", "DELETE FROM main.\"session_history_metadata\" WHERE id NOT IN"},
      {"merge", "COMMIT"},
      {"overwrite", "INSERT OR IGNORE INTO main.\"users\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + ": " + c.statement);
    const Json before = snapshot();
    std::atomic<int> failed{0};
    imports::set_statement_fault([&](std::string_view statement) {
      if (statement.rfind(c.statement, 0) != 0) return SQLITE_OK;
      ++failed;
      return SQLITE_IOERR;
    });
    EXPECT_EQ(imports::import_kestrune_db(source, c.method, false), ImportOutcome::failed);
    imports::set_statement_fault(nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rows(db_path, "SELECT name FROM sqlite_master WHERE name LIKE '%_copy'").size(), 0u);
    EXPECT_FALSE(database::is_importing());
    EXPECT_TRUE(fs::exists(source)) << "the file of a failed import stays in the cache";
  }
  // The next import starts and runs.
  EXPECT_EQ(imports::import_kestrune_db(source, "merge", false), ImportOutcome::imported);
  EXPECT_EQ(count(db_path, "session_history"), 21);
}

TEST_F(KestruneImportTest, WhileAMergeHoldsTheLockOthersAreRefusedOrRetried) {
  database::set_retry_policy({std::chrono::milliseconds(50), std::chrono::milliseconds(0), 2});
  fill_source(10);
  const std::int64_t live_row = add_session({.session_key = 31, .rating_key = 777, .started = kNow - 900});

  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, release = false;
  imports::set_statement_fault([&](std::string_view statement) {
    if (statement.rfind("INSERT OR IGNORE INTO main.\"session_history\"", 0) == 0) {
      std::unique_lock lock(mu);
      paused = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return SQLITE_OK;
  });
  std::thread merge = imports::start_kestrune_db_import(source, "merge", false);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return paused; }));
  }

  // A second import is refused and leaves the running one alone.
  const std::string second = tmp.file("cache/second.import.db");
  make_source(second);
  EXPECT_EQ(imports::import_kestrune_db(second, "merge", false), ImportOutcome::refused);
  EXPECT_TRUE(logged("WARNING", kBusyWarning));
  EXPECT_TRUE(database::is_importing());

  // A play that stops now meets the locked database: nothing stored, the
  // live row kept for the retry.
  const Json metadata = {{"rating_key", "777"}, {"media_type", "movie"}, {"section_id", 1}, {"title", "A Movie"}};
  ActivityProcessor writer(nullptr, [metadata](const MetadataQuery&) { return metadata; });
  const Json row = rows(db_path, "SELECT * FROM sessions WHERE id = ?", Json::array({live_row}))[0];
  const HistoryWrite during = writer.write_session_history(row);
  EXPECT_EQ(during.outcome, HistoryOutcome::retry);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  merge.join();
  EXPECT_TRUE(logged("INFO", "Kestrune Database :: Kestrune database import complete."));
  EXPECT_FALSE(database::is_importing());

  // The retry writes it after the merge.
  const HistoryWrite after = writer.write_session_history(row);
  ASSERT_EQ(after.outcome, HistoryOutcome::logged);
  EXPECT_EQ(count(db_path, "session_history"), 11);
  EXPECT_EQ(rows(db_path, "SELECT rating_key FROM session_history WHERE id = ?",
                 Json::array({after.history_id}))[0]["rating_key"],
            777);
  EXPECT_EQ(count(db_path, "sessions"), 0);
}

}  // namespace
}  // namespace vornix::test
