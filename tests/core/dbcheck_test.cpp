/*
 * Runs the start-up database check against SQLite files in a temporary folder and reads the
 * outcome back over a connection of its own. The usual path is to lay out a file by hand or with a
 * first check, change it, run the check, then compare rows, schema text or raw file bytes with
 * what is expected. The schema catalog serves both as a source of old layouts and as the yardstick
 * for the finished one. A few tests touch process-wide state, namely the retry policy, the logger,
 * the configuration and SQLite's auto extensions, and have to put it back for the tests that
 * follow.
 */
#include "vornix/core/dbcheck.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <thread>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"

using namespace std::chrono_literals;
using vornix::Json;
namespace database = vornix::database;
namespace schema = vornix::schema;

namespace {

// A plain connection beside the check, as a test tool.
class Db {
 public:
  explicit Db(const std::string& path) : conn_(database::open_connection(path)) {}
  // Arguments default to a JSON null for statements without placeholders. The rows come back by
  // value, so a caller may keep them after the connection is gone, as the before-and-after
  // comparisons do.
  Json rows(const std::string& sql, const Json& args = nullptr) { return *database::execute(conn_.get(), sql, args); }
  void run(const std::string& sql, const Json& args = nullptr) { database::execute(conn_.get(), sql, args); }
  sqlite3* get() const { return conn_.get(); }
  // Every row of every table, in a stable order.
  Json dump() {
    // Keyed by table name, so two dumps compare equal only if they hold the same tables with the
    // same rows. The list comes from sqlite_master, which means tables outside the catalog are
    // compared too.
    Json all = Json::object();
    for (const auto& t : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      const std::string name = t["name"];
      // The search index's own tables hold no rowid.
      const bool keyed = rows("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?",
                              Json::array({name}))[0]["wr"] == 1;
      // A table without a rowid would refuse ORDER BY rowid, so it is sorted by its first column
      // instead. The quotes keep an unusual table name from being read as SQL.
      all[name] = rows("SELECT * FROM \"" + name + "\" ORDER BY " + (keyed ? "1" : "rowid"));
    }
    return all;
  }
  // Holds the SQL text of each entry as well as its name, so a table or index that was dropped and
  // made again with another definition shows up as a difference.
  Json master() { return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"); }
  // Names come in the order of the table's columns. A caller may therefore ask for the last one,
  // but must sort before comparing with a table that grew by added columns.
  std::vector<std::string> column_names(const std::string& table) {
    std::vector<std::string> names;
    for (const auto& c : rows("PRAGMA table_info(" + table + ")")) names.push_back(c["name"]);
    return names;
  }

 private:
  database::Connection conn_;
};

class DbcheckTest : public vornix::test::TempDirTest {
 protected:
  // Sets just the name: no file exists until the check or a Db opens it, so a test decides for
  // itself whether the check starts from nothing or from a prepared layout.
  void SetUp() override { path = tmp.file("kestrune.db"); }
  // The retry policy belongs to the process and not to a connection. Without this reset the short
  // policy of the locked-database test would carry over into later tests.
  void TearDown() override { database::set_retry_policy({}); }
  std::string path;
};

// What PRAGMA table_info shows for a declaration of the catalog.
struct Expected {
  std::string type;
  bool notnull;
  // The default as SQL source text, which is how table_info reports it: a text default keeps its
  // quotes, a number is the string "1" and not the integer, and a column without a default has a
  // JSON null.
  Json dflt;
  bool pk;
};
// Takes a declaration apart by searching its text. For example "TEXT NOT NULL DEFAULT '0 0 * * 0'"
// gives the type TEXT, notnull true, the default '0 0 * * 0' with its quotes, and pk false. The
// type is the first word, so a declaration of a single word is its own type.
Expected expected_of(std::string_view decl) {
  std::string d(decl);
  Expected e{d.substr(0, d.find(' ')), d.find("NOT NULL") != std::string::npos, nullptr,
             d.find("PRIMARY KEY") != std::string::npos};
  if (auto at = d.find("DEFAULT "); at != std::string::npos) {
    // Skips the eight characters of "DEFAULT ". A quoted default is cut at its closing quote,
    // searched from position 1 to pass the opening one, so spaces inside it survive; an unquoted
    // one ends at the next space or at the end of the text.
    std::string rest = d.substr(at + 8);
    if (rest[0] == '\'')
      e.dflt = rest.substr(0, rest.find('\'', 1) + 1);
    else
      e.dflt = rest.substr(0, rest.find(' '));
  }
  return e;
}

// The counts are written out as literals on purpose of being independent of the catalog: a table,
// column or index added there has to be counted here too, and the 22 tables, 533 columns and 39
// indexes in the next test move with them.
TEST(SchemaCatalog, HoldsTheWholeLayout) {
  std::size_t columns = 0;
  for (const auto& t : schema::tables()) columns += t.columns.size();
  EXPECT_EQ(schema::tables().size(), 22u);
  EXPECT_EQ(columns, 533u);
  EXPECT_EQ(schema::indexes().size(), 38u);
  EXPECT_TRUE(schema::find_column("users", "user_token")->secret());
  EXPECT_FALSE(schema::find_column("users", "username")->secret());
  EXPECT_EQ(schema::unknown_columns("session_history", {"id", "user_id", "bogus"}), std::vector<std::string>{"bogus"});
  // With an unknown table there is no column list to match against, so each name asked for counts
  // as unknown, even one as common as id.
  EXPECT_EQ(schema::unknown_columns("no_such_table", {"id"}).size(), 1u);
}

TEST_F(DbcheckTest, EmptyFolderGetsTheCatalogLayout) {
  database::dbcheck(path);
  Db db(path);
  // The tables left out by name are those that live beside the catalog: SQLite's own sequence
  // table and the kept totals, charts and history groups. What remains must be exactly the
  // catalog's 22.
  Json tables = db.rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('sqlite_sequence', 'history_totals', "
      "'chart_months', 'chart_month_plays', 'chart_changes') AND name NOT LIKE 'kept_history_%'");
  EXPECT_EQ(tables.size(), 22u);
  std::size_t checked = 0;
  for (const auto& table : schema::tables()) {
    Json info = db.rows("PRAGMA table_info(" + std::string(table.name) + ")");
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    // Comparing position by position also means that the order of columns in a new file is
    // checked, not just their presence.
    ASSERT_EQ(info.size(), table.columns.size()) << table.name;
    for (std::size_t i = 0; i < info.size(); ++i) {
      const auto& col = table.columns[i];
      const Expected want = expected_of(col.declaration);
      SCOPED_TRACE(std::string(table.name) + "." + std::string(col.name));
      EXPECT_EQ(info[i]["name"], col.name);
      EXPECT_EQ(info[i]["type"], want.type);
      EXPECT_EQ(info[i]["notnull"], want.notnull ? 1 : 0);
      EXPECT_EQ(info[i]["dflt_value"], want.dflt);
      EXPECT_EQ(info[i]["pk"], want.pk ? 1 : 0);
      ++checked;
    }
  }
  // Proves that the loops really compared something: an empty catalog would otherwise pass without
  // a single expectation.
  EXPECT_EQ(checked, 533u);
  EXPECT_EQ(db.column_names("notify_log").back(), "poster_url");
  // The catalog's, the kept month chart's index of odd rows and the kept
  // history groups' own.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'").size(),
            39u + schema::history_groups_indexes().size() + schema::history_groups_sort_indexes().size());
  for (const auto& table : schema::chart_month_tables())
    EXPECT_FALSE(
        db.rows("SELECT name FROM sqlite_master WHERE name = ?", Json::array({std::string(table.name)})).empty())
        << table.name;
  EXPECT_EQ(db.rows("SELECT user_id, username, is_active, do_notify FROM users").dump(),
            R"([{"user_id":0,"username":"Local","is_active":1,"do_notify":1}])");
  EXPECT_EQ(db.rows("SELECT key, value FROM version_info"),
            Json::parse(R"([{"key":"version","value":")" + std::string(vornix::common::RELEASE) + "\"}]"));
  // The constraints the writers rely on.
  EXPECT_THROW(db.run("INSERT INTO newsletters (agent_id) VALUES (1)"), vornix::DatabaseError);
  db.run("INSERT INTO newsletters (agent_id, id_name) VALUES (1, '')");
  EXPECT_EQ(db.rows("SELECT cron FROM newsletters")[0]["cron"], "0 0 * * 0");
  db.run("INSERT INTO library_sections (server_id, section_id) VALUES ('a', 1), ('b', 1)");
  EXPECT_THROW(db.run("INSERT INTO library_sections (server_id, section_id) VALUES ('a', 1)"), vornix::DatabaseError);
}

TEST_F(DbcheckTest, SecondStartChangesNothing) {
  database::dbcheck(path);
  // Taken before another connection opens the file. Comparing bytes is stricter than comparing
  // rows, since SQLite raises a change counter in the file header on a write, so even rewriting
  // the same values would show.
  const std::string before = vornix::test::read_file(path);
  Json master, rows;
  {
    Db db(path);
    master = db.master();
    rows = db.dump();
  }
  database::dbcheck(path);
  Db db(path);
  EXPECT_EQ(db.master(), master);
  EXPECT_EQ(db.dump(), rows);
  EXPECT_EQ(vornix::test::read_file(path), before);
}

// The most work (virtual machine steps: a few per row looked at) that any
// one statement of any new connection did.
std::atomic<std::int64_t> g_largest_scan{0};
int on_profile(unsigned, void*, void* stmt, void*) {
  // For a profile event the third argument is the prepared statement. The final 0 leaves its
  // counter running, so a statement that is reset and run again is judged by the sum of its runs:
  // a loop of small lookups over the history cannot hide behind a low count for each.
  const auto steps = sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 0);
  // Raises the maximum without a lock. When another thread gets in between, the failed exchange
  // loads the current value into seen, and the loop goes on only while this count is still the
  // larger one.
  for (auto seen = g_largest_scan.load(); steps > seen && !g_largest_scan.compare_exchange_weak(seen, steps);) {
  }
  return 0;
}
// SQLite calls this for each connection opened while it is registered, which is how connections
// that the check opens internally are measured as well. Any result but SQLITE_OK would make the
// opening fail.
int install_profile(sqlite3* conn, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(conn, SQLITE_TRACE_PROFILE, on_profile, nullptr);
  return SQLITE_OK;
}

// Users restart often on years of history: a start with nothing new to fix
// reads none of it, and the next start looks at the new plays only.
TEST_F(DbcheckTest, AStartWithNothingNewScansNoHistory) {
  // Serves both as the number of rows and as the limit below. Reading the whole history costs at
  // least one step per play, so a statement that stays under 3000 steps cannot have visited each
  // one.
  constexpr int plays = 3000;
  database::dbcheck(path);
  auto add_plays = [&](int from, int count, const char* platform) {
    Db db(path);
    // One transaction for the whole batch, as a commit for each of thousands of inserts would make
    // the test slow.
    db.run("BEGIN");
    for (int id = from; id < from + count; ++id) {
      db.run("INSERT INTO session_history (id, platform, user_id, rating_key) VALUES (?, ?, 1, ?)",
             Json::array({id, platform, id}));
      db.run(
          "INSERT INTO session_history_media_info (id, stream_container, stream_video_codec, stream_audio_codec, "
          "stream_subtitle_codec, video_dynamic_range, stream_video_dynamic_range) VALUES (?, 'mkv', 'h264', 'aac', "
          "'', 'SDR', 'SDR')",
          Json::array({id}));
    }
    db.run("COMMIT");
  };
  add_plays(1, plays, "Windows");
  database::dbcheck(path);  // looks at the new plays once

  using AutoExt = void (*)(void);
  // Registered only now, so that the first inserts and the check that rightly looks at the 3000
  // new plays are not measured. The cast is needed because the registration function takes a plain
  // function pointer without parameters.
  sqlite3_auto_extension(reinterpret_cast<AutoExt>(install_profile));
  g_largest_scan = 0;
  database::dbcheck(path);
  const auto largest_idle = g_largest_scan.load();

  add_plays(plays + 1, 5, "windows");
  // Adding the five plays opened a connection under the same hook, so its statements were counted
  // too. Starting again from zero leaves just the check in the figure.
  g_largest_scan = 0;
  database::dbcheck(path);
  const auto largest_after_new = g_largest_scan.load();
  // The registration is process-wide and would otherwise profile the connections of later tests.
  sqlite3_cancel_auto_extension(reinterpret_cast<AutoExt>(install_profile));

  // Reading every play once would take several steps per play.
  EXPECT_LT(largest_idle, plays) << "the history was read";
  EXPECT_LT(largest_after_new, plays) << "the history was read";
  Db db(path);
  // The five late plays were stored as 'windows'. A check that saved time by ignoring them would
  // leave 3000 matches here instead of 3005.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM session_history WHERE platform = 'Windows'")[0]["n"], plays + 5)
      << "the new plays were not fixed";
}

TEST_F(DbcheckTest, VersionRowOnlyRises) {
  const std::string release(vornix::common::RELEASE);
  struct Case {
    std::string stored;
    std::string want;
  };
  // An older version is raised, a newer one stays, an equal one is left alone, and an empty entry
  // here means that the row is deleted beforehand and must be written again.
  const Case cases[] = {{"v0.9", release}, {"v99.0.0", "v99.0.0"}, {release, release}, {"", release}};
  for (const auto& c : cases) {
    vornix::test::TempDir dir;
    const std::string file = dir.file("kestrune.db");
    database::dbcheck(file);
    {
      Db db(file);
      if (c.stored.empty())
        db.run("DELETE FROM version_info");
      else
        db.run("UPDATE version_info SET value = ?", Json::array({c.stored}));
    }
    database::dbcheck(file);
    Db db(file);
    EXPECT_EQ(db.rows("SELECT value FROM version_info WHERE key = 'version'"),
              Json::parse(R"([{"value":")" + c.want + "\"}]"))
        << c.stored;
  }
}

// The oldest layout the check knows: every table of the catalog without any
// column that the check adds, each with one row whose values are kept.
void build_oldest_layout(const std::string& path) {
  // Looked up by table and column together, because a column name that was added to one table may
  // have been part of another from the start.
  std::set<std::pair<std::string, std::string>> added;
  for (const auto& [t, c] : database::dbcheck_added_columns()) added.emplace(t, c);
  Db db(path);
  for (const auto& table : schema::tables()) {
    std::string columns;
    std::vector<std::string> names;
    for (const auto& col : table.columns) {
      if (added.count({std::string(table.name), std::string(col.name)})) continue;
      if (!columns.empty()) columns += ", ";
      columns += std::string(col.name) + " " + std::string(col.declaration);
      names.emplace_back(col.name);
    }
    // The history's library section lived in the metadata rows then.
    if (table.name == "session_history_metadata") {
      columns += ", section_id INTEGER";
      names.emplace_back("section_id");
    }
    // A constraint over two columns belongs to the table and appears in no column's declaration,
    // so the loop above cannot produce it.
    if (table.name == "library_sections") columns += ", UNIQUE (server_id, section_id)";
    db.run("CREATE TABLE " + std::string(table.name) + " (" + columns + ")");
    std::string marks;
    Json values = Json::array();
    for (const auto& name : names) {
      marks += marks.empty() ? "?" : ", ?";
      // The section_id planted in the metadata table is not in the catalog, so the lookup finds
      // nothing there and the column counts as an integer.
      const auto* col = schema::find_column(table.name, name);
      const bool integer = !col || col->declaration.substr(0, 7) == "INTEGER";
      // The id is 7 in each table that has one, so the history row and its metadata row belong
      // together and the section can be carried across. Other integers are 41 and other values
      // name their own place, such as "users.username", so a value that lands in the wrong column
      // is recognised.
      if (name == "id" || name == "section_id")
        values.push_back(7);
      else
        values.push_back(integer ? Json(41) : Json(std::string(table.name) + "." + name));
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    db.run("INSERT INTO " + std::string(table.name) + " (" + list + ") VALUES (" + marks + ")", values);
  }
}

TEST_F(DbcheckTest, OldestLayoutComesOutCurrentWithItsValues) {
  build_oldest_layout(path);
  Json old_rows = Db(path).dump();
  database::dbcheck(path);
  Db db(path);
  for (const auto& table : schema::tables()) {
    std::vector<std::string> want;
    for (const auto& c : table.columns) want.emplace_back(c.name);
    auto have = db.column_names(std::string(table.name));
    // SQLite appends added columns at the end of a table, so an upgraded table may hold them in
    // another order than the catalog. Sorting both sides compares the names alone.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << table.name;
    // Every old value is still there under its column.
    Json now = db.rows("SELECT * FROM " + std::string(table.name) + " ORDER BY rowid LIMIT 1");
    ASSERT_EQ(now.size(), 1u) << table.name;
    for (const auto& [column, value] : old_rows[std::string(table.name)][0].items()) {
      // This column does not stay where it was: its value moves to session_history, where the
      // query after the loop looks for the 7. The reference_id is 7 as well, as a single play
      // begins its own group.
      if (table.name == "session_history_metadata" && column == "section_id") continue;
      EXPECT_EQ(now[0][column], value) << table.name << "." << column;
    }
  }
  // The fixes that belong to the added columns ran.
  EXPECT_EQ(db.rows("SELECT section_id, reference_id FROM session_history").dump(),
            R"([{"section_id":7,"reference_id":7}])");
  // Old log entries had no success column, and the upgrade counts them as sent.
  EXPECT_EQ(db.rows("SELECT success FROM notify_log").dump(), R"([{"success":1}])");
  // A second start finds nothing left to do.
  const Json master = db.master();
  const Json rows = db.dump();
  database::dbcheck(path);
  EXPECT_EQ(db.master(), master);
  EXPECT_EQ(db.dump(), rows);
}

TEST_F(DbcheckTest, FailureHalfWayKeepsTheFileAsItWas) {
  build_oldest_layout(path);
  const std::string before = vornix::test::read_file(path);
  const auto steps = database::dbcheck_steps();
  // With more than ten steps the second, the middle and the last are three different ones, so the
  // failures fall near the start, half way and at the very end.
  ASSERT_GT(steps.size(), 10u);
  for (const std::string& failing : {steps[1], steps[steps.size() / 2], steps.back()}) {
    database::DbcheckOptions options;
    // The hook runs before the named step and stands in for a failure inside the check. When the
    // last step is the failing one, the work of the steps before it has to be undone as well.
    options.before_step = [&](std::string_view step) {
      if (step == failing) throw std::runtime_error("disk pulled");
    };
    try {
      database::dbcheck(path, options);
      ADD_FAILURE() << "check went on past " << failing;
    } catch (const database::DbcheckError& e) {
      // The error must name both the step and the original cause, since the exception thrown by
      // the hook does not reach the caller under its own type.
      EXPECT_NE(std::string(e.what()).find(failing), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("disk pulled"), std::string::npos) << e.what();
    }
    // Also makes the next round valid, because each round starts from whatever the one before left
    // in the file.
    EXPECT_EQ(vornix::test::read_file(path), before) << "after a failure at " << failing;
  }
}

// A long step tells the log how far it is (here every millisecond instead of
// every 10 s), naming the step, and still builds the kept groups whole; the
// upgrade is told complete once everything is built, and a file in WAL mode
// (which the check runs under a rollback journal) is left in WAL mode.
TEST_F(DbcheckTest, ALongUpgradeLogsItsProgress) {
  database::dbcheck(path);
  {
    Db db(path);
    db.run("PRAGMA journal_mode = WAL");
    // Each even play points to the odd one before it: plays 1 and 2 have reference 1, plays 3 and
    // 4 have reference 3. So 4000 plays make 2000 groups. The user is i % 7 and therefore differs
    // between the two plays of a group.
    db.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO session_history (id, reference_id, user_id, rating_key, started, stopped) "
        "SELECT i, i - (i % 2 = 0), i % 7, i - (i % 2 = 0), 1700000000 + i * 60, 1700000030 + i * 60 FROM n");
    db.run("INSERT INTO session_history_metadata (id, full_title) SELECT id, 'Title ' || id FROM session_history");
    db.run("INSERT INTO session_history_media_info (id) SELECT id FROM session_history");
    // Removing the kept table is what gives the next check its long step; the plays themselves are
    // already in the current layout.
    db.run("DROP TABLE kept_history_groups");
  }
  const std::string logs = tmp.file("logs");
  std::filesystem::create_directories(logs);
  vornix::logger::initLogger(false, logs, false);
  database::DbcheckOptions options;
  options.progress_every = std::chrono::milliseconds(1);
  options.before_step = [](std::string_view step) {
    // Sleeps past the one-millisecond interval, so that a progress line falls due in this very
    // step however fast the machine builds the groups.
    if (step == "kept history groups") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  database::dbcheck(path, options);
  vornix::logger::initLogger(true, "", false);
  const std::string log = vornix::test::read_file(logs + "/" + vornix::logger::FILENAME);
  EXPECT_NE(log.find("Database upgrade in progress: step 'kept history groups', "), std::string::npos) << log;
  const auto filled = log.find("Kept history groups filled.");
  ASSERT_NE(filled, std::string::npos) << log;
  // Searching from the position of the "filled" line proves the order of the two messages. The
  // comparison of the first and last match after it proves that completion is logged once.
  EXPECT_NE(log.find("Database upgrade complete.", filled), std::string::npos) << log;
  EXPECT_EQ(log.find("Database upgrade complete."), log.rfind("Database upgrade complete.")) << log;
  Db db(path);
  EXPECT_EQ(db.rows("PRAGMA journal_mode").dump(), R"([{"journal_mode":"wal"}])");
  EXPECT_EQ(db.rows("SELECT COUNT(*) AS n FROM kept_history_groups").dump(), R"([{"n":2000}])");
  // Plays 1 and 2 form one group, shown by its latest row.
  EXPECT_EQ(db.rows("SELECT group_key, started, stopped, uniform, full_title FROM kept_history_groups "
                    "WHERE row_id = 2")
                .dump(),
            R"([{"group_key":1,"started":1700000060,"stopped":1700000150,"uniform":0,"full_title":"Title 2"}])");
}

// A file of the release before the kept combinations: its title index of
// one column is made afresh with the other searched values, and the
// combinations are counted from the kept groups.
TEST_F(DbcheckTest, AnEarlierLayoutOfTheKeptSearchIsMadeAfresh) {
  database::dbcheck(path);
  {
    Db db(path);
    // Each play is a group of its own, spread over three users by i % 3, and the even ones have
    // the player 'Den' while the odd ones have none.
    db.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
        "INSERT INTO session_history (id, reference_id, user_id, rating_key, started, stopped, player) "
        "SELECT i, i, i % 3, i, 1700000000 + i * 60, 1700000030 + i * 60, CASE WHEN i % 2 = 0 THEN 'Den' END FROM n");
    db.run("INSERT INTO session_history_metadata (id, full_title) SELECT id, 'Title ' || id FROM session_history");
    db.run("INSERT INTO session_history_media_info (id) SELECT id FROM session_history");
    db.run("DROP TABLE kept_history_who");
    db.run("DROP INDEX idx_kept_history_groups_full_title");
    db.run("CREATE INDEX idx_kept_history_groups_full_title ON kept_history_groups (full_title COLLATE NOCASE)");
  }
  database::dbcheck(path);
  EXPECT_NE(Db(path)
                .rows("SELECT sql FROM sqlite_master WHERE name = 'idx_kept_history_groups_full_title'")
                .dump()
                .find("player"),
            std::string::npos);
  // The index is current by now, so this round shows that the missing combinations are counted
  // again on their own, without an outdated index as the trigger.
  Db(path).run("DROP TABLE kept_history_who");
  database::dbcheck(path);
  Db db(path);
  // Three users, each with and without a player.
  EXPECT_EQ(db.rows("SELECT user_id, player, groups FROM kept_history_who ORDER BY user_id, player").dump(),
            R"([{"user_id":0,"player":null,"groups":5},{"user_id":0,"player":"Den","groups":5},)"
            R"({"user_id":1,"player":null,"groups":5},{"user_id":1,"player":"Den","groups":5},)"
            R"({"user_id":2,"player":null,"groups":5},{"user_id":2,"player":"Den","groups":5}])");
}

TEST_F(DbcheckTest, DamagedFileFailsAndStaysUntouched) {
  database::dbcheck(tmp.file("good.db"));
  std::string header_then_junk = vornix::test::read_file(tmp.file("good.db")).substr(0, 100);
  header_then_junk += std::string(8192, '\x5a');
  // Three kinds of damage: no SQLite file at all, a file cut off within its header, and a genuine
  // 100-byte header followed by junk. The last one looks right at first and fails only once the
  // content of the first page is read.
  const std::string contents[] = {std::string(3000, 'x'), "SQLite format 3", header_then_junk};
  for (const auto& content : contents) {
    vornix::test::write_file(path, content);
    EXPECT_THROW(database::dbcheck(path), database::DbcheckError);
    EXPECT_EQ(vornix::test::read_file(path), content);
  }
}

TEST_F(DbcheckTest, LockedDatabaseFails) {
  database::dbcheck(path);
  // Short waits keep the test quick, as the check has to use up its retries before it gives in.
  database::set_retry_policy({100ms, 10ms, 5});
  Db other(path);
  other.run("BEGIN EXCLUSIVE");
  EXPECT_THROW(database::dbcheck(path), database::DbcheckError);
  other.run("ROLLBACK");
  // An exception here would fail the test: once the lock is gone the same file must pass, even
  // with the other connection still open.
  database::dbcheck(path);
}

// Hand-made older layouts that need a rebuild.
TEST_F(DbcheckTest, RebuiltTablesKeepEveryColumnAndRow) {
  {
    Db db(path);
    // Here section_id is unique by itself, so two servers could not both have a section 1. SQLite
    // cannot drop a constraint written into a column, which is why the table has to be built anew
    // and its rows copied.
    db.run(
        "CREATE TABLE library_sections (id INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT, "
        "section_id INTEGER UNIQUE, section_name TEXT, section_type TEXT, agent TEXT, thumb TEXT, "
        "custom_thumb_url TEXT, art TEXT, custom_art_url TEXT, count INTEGER, parent_count INTEGER, "
        "child_count INTEGER, is_active INTEGER DEFAULT 1, do_notify INTEGER DEFAULT 1, "
        "do_notify_created INTEGER DEFAULT 1, keep_history INTEGER DEFAULT 1, deleted_section INTEGER DEFAULT 0)");
    db.run(
        "INSERT INTO library_sections (server_id, section_id, section_name, agent, custom_art_url, is_active) "
        "VALUES ('srv', 1, 'Movies', 'tv.plex.agents.movie', 'http://art', 0), ('', 2, 'dup', NULL, NULL, 1)");
    db.run(
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER DEFAULT NULL UNIQUE, "
        "username TEXT NOT NULL UNIQUE, friendly_name TEXT, thumb TEXT, is_home_user INTEGER DEFAULT NULL, "
        "do_notify INTEGER DEFAULT 1, allow_guest INTEGER DEFAULT 0, user_token TEXT, filter_all TEXT)");
    db.run(
        "INSERT INTO users (user_id, username, friendly_name, do_notify, allow_guest, user_token, filter_all) "
        "VALUES (5, 'ann', 'Ann', 0, 1, 'tok', 'label=kids')");
    db.run(
        "CREATE TABLE mobile_devices (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL UNIQUE, "
        "device_token TEXT NOT NULL UNIQUE, device_name TEXT, friendly_name TEXT)");
    db.run("INSERT INTO mobile_devices (device_id, device_token, device_name) VALUES ('dev1', 'secret1', 'Phone')");
    db.run(
        "CREATE TABLE newsletters (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id INTEGER, agent_name TEXT, "
        "agent_label TEXT, friendly_name TEXT, newsletter_config TEXT, email_config TEXT, subject TEXT, body TEXT, "
        "message TEXT, cron TEXT NOT NULL DEFAULT \"0 0 * * 0\", active INTEGER DEFAULT 0)");
    db.run("INSERT INTO newsletters (agent_id, friendly_name, cron, active) VALUES (0, 'Weekly', '0 9 * * 1', 1)");
  }
  database::dbcheck(path);
  Db db(path);
  EXPECT_EQ(db.rows("SELECT server_id, section_id, section_name, agent, custom_art_url, is_active FROM "
                    "library_sections")
                .dump(),
            R"([{"server_id":"srv","section_id":1,"section_name":"Movies","agent":"tv.plex.agents.movie",)"
            R"("custom_art_url":"http://art","is_active":0}])");
  // Shows that the old constraint is really gone: section 1 now exists for a second server. The
  // second 'ann' further down does the same for the username.
  db.run("INSERT INTO library_sections (server_id, section_id) VALUES ('other', 1)");
  EXPECT_EQ(db.rows("SELECT user_id, username, friendly_name, do_notify, allow_guest, user_token, filter_all, "
                    "is_home_user FROM users WHERE user_id = 5")
                .dump(),
            R"([{"user_id":5,"username":"ann","friendly_name":"Ann","do_notify":0,"allow_guest":1,)"
            R"("user_token":"tok","filter_all":"label=kids","is_home_user":null}])");
  db.run("INSERT INTO users (user_id, username) VALUES (6, 'ann')");
  EXPECT_EQ(db.rows("SELECT device_id, device_token, device_name, official FROM mobile_devices").dump(),
            R"([{"device_id":"dev1","device_token":"secret1","device_name":"Phone","official":0}])");
  EXPECT_EQ(db.rows("SELECT friendly_name, cron, active, id_name FROM newsletters").dump(),
            R"([{"friendly_name":"Weekly","cron":"0 9 * * 1","active":1,"id_name":""}])");
  // A marker is a piece of SQL text by which an old layout is recognised. If one were still found
  // after the rebuild, the next start would take the table for an old one again.
  for (const auto& layout : schema::old_layouts()) {
    Json sql = db.rows("SELECT sql FROM sqlite_master WHERE name = ?", Json::array({layout.table}));
    EXPECT_EQ(sql[0]["sql"].get<std::string>().find(layout.marker), std::string::npos) << layout.table;
  }
}

TEST_F(DbcheckTest, OldNotificationLogBecomesOneRowPerAction) {
  {
    Db db(path);
    db.run(
        "CREATE TABLE notify_log (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key INTEGER, rating_key INTEGER, "
        "user_id INTEGER, user TEXT, agent_id INTEGER, agent_name TEXT, on_play INTEGER, on_stop INTEGER, "
        "on_watched INTEGER, on_pause INTEGER, on_resume INTEGER, on_buffer INTEGER, on_created INTEGER)");
    // A time in an on_ column means that the action took place. The 0 under on_watched and the
    // nulls stand for none, so two old rows become three new ones.
    db.run(
        "INSERT INTO notify_log (session_key, rating_key, user_id, user, agent_id, agent_name, on_play, on_stop, "
        "on_watched) VALUES (11, 100, 5, 'ann', 3, 'email', 1000, 2000, 0), "
        "(12, 200, 6, 'bob', 4, 'slack', 1500, NULL, NULL)");
  }
  database::dbcheck(path);
  Db db(path);
  // The new rows are numbered by time and not by their old ids: ann's play at 1000, bob's at 1500,
  // then ann's stop at 2000. The two rows that came from one old entry are therefore not
  // neighbours.
  EXPECT_EQ(
      db.rows("SELECT id, timestamp, session_key, user, agent_name, notify_action, success FROM notify_log "
              "ORDER BY id")
          .dump(),
      R"([{"id":1,"timestamp":1000,"session_key":11,"user":"ann","agent_name":"email","notify_action":"play","success":1},)"
      R"({"id":2,"timestamp":1500,"session_key":12,"user":"bob","agent_name":"slack","notify_action":"play","success":1},)"
      R"({"id":3,"timestamp":2000,"session_key":11,"user":"ann","agent_name":"email","notify_action":"stop","success":1}])");
  auto have = db.column_names("notify_log");
  EXPECT_EQ(have.size(), 18u);
}

TEST_F(DbcheckTest, HistoryFixesOfAnOldMediaInfoTable) {
  {
    Db db(path);
    db.run(
        "CREATE TABLE session_history_media_info (id INTEGER PRIMARY KEY, rating_key INTEGER, video_decision TEXT, "
        "audio_decision TEXT, duration INTEGER DEFAULT 0, video_resolution TEXT)");
    // The overall decision is derived from video and audio: a transcode in either wins, then a
    // copy, then direct play, and two nulls stay null. The resolution is shortened and put in
    // lower case, '1080p' to '1080' and 'SD' to 'sd', while the full resolution keeps the old
    // spelling.
    db.run(
        "INSERT INTO session_history_media_info (id, video_decision, audio_decision, video_resolution) VALUES "
        "(1, 'copy', 'transcode', '1080p'), (2, 'direct play', 'copy', 'SD'), (3, 'direct play', 'direct play', "
        "'4k'), (4, NULL, NULL, NULL)");
  }
  database::dbcheck(path);
  Db db(path);
  EXPECT_EQ(db.rows("SELECT transcode_decision AS d, video_resolution AS r, video_full_resolution AS f, "
                    "video_scan_type AS s, stream_container AS c FROM session_history_media_info ORDER BY id")
                .dump(),
            R"([{"d":"transcode","r":"1080","f":"1080p","s":"progressive","c":""},)"
            R"({"d":"copy","r":"sd","f":"SD","s":"progressive","c":""},)"
            R"({"d":"direct play","r":"4k","f":"4k","s":"progressive","c":""},)"
            R"({"d":null,"r":null,"f":null,"s":null,"c":""}])");
}

TEST_F(DbcheckTest, HalfAddedGroupIsCompletedWithoutItsFix) {
  {
    Db db(path);
    // An earlier start added the probe column of the media-info group but not the rest.
    db.run(
        "CREATE TABLE session_history_media_info (id INTEGER PRIMARY KEY, video_decision TEXT, audio_decision TEXT, "
        "transcode_decision TEXT, subtitles INTEGER, video_resolution TEXT)");
    db.run("INSERT INTO session_history_media_info VALUES (1, 'copy', 'copy', 'kept', 1, '720p')");
  }
  database::dbcheck(path);
  Db db(path);
  auto have = db.column_names("session_history_media_info");
  EXPECT_EQ(have.size(), 77u);
  // Had the fix run, the two 'copy' decisions would have replaced 'kept' and '720p' would have
  // become '720'. Values that were already in place must survive the completion of the columns.
  EXPECT_EQ(db.rows("SELECT transcode_decision, video_resolution FROM session_history_media_info").dump(),
            R"([{"transcode_decision":"kept","video_resolution":"720p"}])");
}

TEST_F(DbcheckTest, LookupDuplicatesGoBeforeTheUniqueIndexes) {
  database::dbcheck(path);
  {
    Db db(path);
    // With the unique indexes in place the duplicates below could not be inserted, so they are
    // dropped first.
    for (const char* index : {"idx_tvmaze_lookup", "idx_cloudinary_lookup"}) db.run(std::string("DROP INDEX ") + index);
    db.run(
        "INSERT INTO tvmaze_lookup (rating_key, imdb_id) VALUES (1, 'a'), (1, 'b'), (2, 'c'), (NULL, 'd'), (NULL, "
        "'e')");
    db.run("INSERT INTO cloudinary_lookup (img_hash, cloudinary_url) VALUES ('h', '/x'), ('h', '/y')");
    db.run("INSERT INTO image_hash_lookup (img_hash, img) VALUES ('h', '/x'), ('k', 'HTTPS://web')");
  }
  database::dbcheck(path);
  Db db(path);
  // The first row of each rating key stays. The nulls count as duplicates of each other as well,
  // so 'd' stays and 'e' goes, although a unique index in SQLite would accept both.
  EXPECT_EQ(db.rows("SELECT imdb_id FROM tvmaze_lookup ORDER BY id").dump(),
            R"([{"imdb_id":"a"},{"imdb_id":"c"},{"imdb_id":"d"}])");
  EXPECT_EQ(db.rows("SELECT cloudinary_url FROM cloudinary_lookup").dump(), R"([{"cloudinary_url":"/x"}])");
  EXPECT_EQ(db.rows("SELECT img FROM image_hash_lookup").dump(), R"([{"img":"/x"}])");
  // A unique index cannot be made over duplicate values, so finding both again also proves that
  // the cleaning came before them.
  EXPECT_EQ(
      db.rows("SELECT name FROM sqlite_master WHERE name IN ('idx_tvmaze_lookup', 'idx_cloudinary_lookup')").size(),
      2u);
}

// The table of poster links of old releases, with one link.
void add_legacy_poster(const std::string& path) {
  Db db(path);
  db.run(
      "CREATE TABLE poster_urls (id INTEGER PRIMARY KEY, rating_key INTEGER, poster_title TEXT, "
      "poster_url TEXT, delete_hash TEXT)");
  db.run(
      "INSERT INTO poster_urls (rating_key, poster_title, poster_url, delete_hash) "
      "VALUES (42, 'Heat (1995)', 'https://i.example/a.png', 'd1')");
}

TEST_F(DbcheckTest, LegacyPosterLinksMoveUnderTheirImageHashOnce) {
  // The configuration has to stand before the check that moves the links, because the server's
  // identifier is part of the text that is hashed.
  vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
  vornix::CONFIG->set_setting("PMS_UUID", "0123456789abcdef0123456789abcdef");
  database::dbcheck(path);
  add_legacy_poster(path);
  database::dbcheck(path);
  // sha256 of "<uuid>./library/metadata/42/thumb.42.1000.1500.100.000000.0.poster", worked out by hand.
  const std::string hash = "243ea94c231ea796fc77ad3a690d0210b54fec4e94d3c19f1c8c17d44508bf85";
  Db db(path);
  EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master WHERE name = 'poster_urls'").empty());
  // These are the same values that make up the hashed text, stored as separate columns: size 1000
  // by 1500, opacity 100, background 000000, blur 0 and the poster fallback.
  const Json request = Json::array({{{"img_hash", hash},
                                     {"img", "/library/metadata/42/thumb"},
                                     {"rating_key", 42},
                                     {"width", 1000},
                                     {"height", 1500},
                                     {"opacity", 100},
                                     {"background", "000000"},
                                     {"blur", 0},
                                     {"fallback", "poster"}}});
  EXPECT_EQ(db.rows("SELECT img_hash, img, rating_key, width, height, opacity, background, blur, fallback "
                    "FROM image_hash_lookup"),
            request);
  const Json upload = Json::array({{{"img_hash", hash},
                                    {"imgur_title", "Heat (1995)"},
                                    {"imgur_url", "https://i.example/a.png"},
                                    {"delete_hash", "d1"}}});
  EXPECT_EQ(db.rows("SELECT img_hash, imgur_title, imgur_url, delete_hash FROM imgur_lookup"), upload);
  // The configuration is global, so it is taken away again and later tests run without it.
  vornix::CONFIG.reset();
}

// A legacy table that cannot be moved (here the upload table is gone, so the
// move fails after its first row map was stored) stays whole for the next
// start, and the failure is logged and answered, not swallowed.
TEST_F(DbcheckTest, ALegacyPosterMoveThatFailsIsLoggedAndLeavesEverythingAsItWas) {
  database::dbcheck(path);
  add_legacy_poster(path);
  Db(path).run("DROP TABLE imgur_lookup");
  const std::string logs = tmp.file("logs");
  std::filesystem::create_directories(logs);
  vornix::logger::initLogger(false, logs, false);
  // The move is called directly because its return value is part of what is tested.
  const bool moved = database::move_legacy_posters(path);
  vornix::logger::initLogger(true, "", false);
  EXPECT_FALSE(moved);
  const std::string log = vornix::test::read_file(logs + "/" + vornix::logger::FILENAME);
  EXPECT_NE(log.find("Kestrune Database :: Unable to move the legacy poster links: "), std::string::npos) << log;
  Db db(path);
  EXPECT_EQ(db.rows("SELECT rating_key FROM poster_urls"), Json::array({{{"rating_key", 42}}}));
  // The first insert had already gone through when the upload table turned out to be missing, so
  // an empty table here shows that it was undone together with the rest.
  EXPECT_TRUE(db.rows("SELECT img_hash FROM image_hash_lookup").empty()) << "half moved";
}

// The plain formulation of play grouping, run per row (quadratic).
const char* kNaiveReferenceIds =
    "SELECT h.id AS id, (SELECT CASE WHEN p.prev IS NULL THEN "
    "(SELECT MIN(s3.id) FROM session_history s3 WHERE s3.user_id = h.user_id) ELSE "
    "(SELECT MIN(s4.id) FROM session_history s4 WHERE s4.user_id = h.user_id AND s4.id > p.prev) END "
    "FROM (SELECT MAX(s2.id) AS prev FROM session_history s2 WHERE s2.user_id = h.user_id "
    "AND s2.rating_key <> h.rating_key AND s2.id < h.id) p) AS ref FROM session_history h ORDER BY h.id";

TEST(ReferenceIds, MatchThePlainFormulation) {
  // In memory: the property rounds write thousands of rows.
  Db db(":memory:");
  // Just this one table is needed, and taking its statement from the catalog keeps the test on the
  // current layout.
  db.run(vornix::schema::create_statement(*schema::find_table("session_history")));
  // The documented case: one user plays A, A, B, A; another user plays between.
  db.run(
      "INSERT INTO session_history (id, user_id, rating_key) VALUES (1, 1, 10), (2, 2, 10), (3, 1, 10), "
      "(4, 1, 20), (5, 1, 10)");
  database::fill_reference_ids(db.get());
  // Plays 1 and 3 share reference 1, since the play of user 2 between them does not break the run.
  // Play 4 is another item and starts its own group, and play 5 starts a new one although its item
  // was seen before.
  EXPECT_EQ(db.rows("SELECT reference_id AS r FROM session_history WHERE user_id = 1 ORDER BY id").dump(),
            R"([{"r":1},{"r":1},{"r":4},{"r":5}])");

  // The seed is fixed, so a failing round comes back with the same rows on the next run.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    db.run("DELETE FROM session_history");
    db.run("BEGIN");
    const int rows = 1 + static_cast<int>(rng() % 25);
    std::int64_t id = 0;
    for (int i = 0; i < rows; ++i) {
      // Ids rise by 1 to 3 and leave gaps, so a method that took id - 1 for the previous play
      // would be caught.
      id += 1 + static_cast<int>(rng() % 3);
      // Few users and items make repeated and interrupted runs frequent. About one user in ten and
      // one item in eight is null, which are the cases where an SQL comparison is neither true nor
      // false.
      Json user = rng() % 10 == 0 ? Json() : Json(static_cast<int>(rng() % 3));
      Json item = rng() % 8 == 0 ? Json() : Json(static_cast<int>(rng() % 3));
      db.run("INSERT INTO session_history (id, user_id, rating_key) VALUES (?, ?, ?)", Json::array({id, user, item}));
    }
    database::fill_reference_ids(db.get());
    db.run("COMMIT");
    // The plain query finds the user's latest earlier play of another item and takes the first id
    // after it, or the user's first id if there is none. For a play without a user nothing matches
    // and the reference is null. A play without an item differs from no other, so it neither ends
    // a run nor sees one end, and it refers to the user's first play.
    Json naive = db.rows(kNaiveReferenceIds);
    Json fast = db.rows("SELECT id, reference_id AS ref FROM session_history ORDER BY id");
    ASSERT_EQ(fast, naive) << "round " << round << ": "
                           << db.rows("SELECT id, user_id, rating_key FROM session_history");
  }
}

}  // namespace
