#include "vornix/core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"

using namespace std::chrono_literals;
using vornix::DatabaseError;
using vornix::Json;
using vornix::MonitorDatabase;
using vornix::UpsertOutcome;
namespace database = vornix::database;

namespace {

class DatabaseTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
    path = tmp.file("kestrune.db");
  }
  void TearDown() override {
    database::set_retry_policy({});
    database::set_open_fault(nullptr);
    vornix::CONFIG.reset();
  }
  // Shortens the locked-database handling so a test of it takes well under a second.
  static void quick_retries() { database::set_retry_policy({50ms, 10ms, 5}); }

  std::string path;
};

// A second connection outside the gateway, as another process would hold one.
struct OtherConnection {
  explicit OtherConnection(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~OtherConnection() { sqlite3_close(db); }
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  sqlite3* db = nullptr;
};

TEST_F(DatabaseTest, ReadsRowsAsMapsWithTheirTypes) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT)");
  db.action("INSERT INTO t (name, score, note) VALUES (?, ?, ?)", Json::array({"a", 1.5, nullptr}));
  db.action("INSERT INTO t (name, score, note) VALUES (?, ?, ?)", Json::array({"b", 2, "x"}));

  Json rows = db.select("SELECT id, name AS who, score, note FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"id":1,"who":"a","score":1.5,"note":null})");
  EXPECT_EQ(rows[1].dump(), R"({"id":2,"who":"b","score":2.0,"note":"x"})");
  EXPECT_EQ(db.select_single("SELECT name FROM t WHERE id = ?", Json::array({2})), Json({{"name", "b"}}));
}

TEST_F(DatabaseTest, NoMatchIsAnEmptyListOrMap) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  Json rows = db.select("SELECT id FROM t");
  EXPECT_TRUE(rows.is_array() && rows.empty());
  Json row = db.select_single("SELECT id FROM t");
  EXPECT_TRUE(row.is_object() && row.empty());
}

TEST_F(DatabaseTest, SameColumnNameKeepsTheLaterValue) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE a (id INTEGER, x TEXT)");
  db.action("CREATE TABLE b (id INTEGER, y TEXT)");
  db.action("INSERT INTO a VALUES (1, 'ax')");
  db.action("INSERT INTO b VALUES (7, 'by')");
  Json row = db.select_single("SELECT * FROM a JOIN b");
  EXPECT_EQ(row.dump(), R"({"id":7,"x":"ax","y":"by"})");
}

TEST_F(DatabaseTest, EmptyStatementAnswersNothingWithoutTheLock) {
  MonitorDatabase db(path);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard g(database::db_lock);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(db.action("").has_value());
  EXPECT_FALSE(db.action("  \n").has_value());
  release = true;
  holder.join();
}

TEST_F(DatabaseTest, MisuseIsRefused) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (a INTEGER)");
  struct Case {
    const char* query;
    Json args;
    DatabaseError::Kind kind;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1); DROP TABLE t", nullptr, DatabaseError::Kind::programming},
      {"INSERT INTO t VALUES (?)", nullptr, DatabaseError::Kind::programming},
      {"INSERT INTO t VALUES (?)", Json::array({1, 2}), DatabaseError::Kind::programming},
      {"SELECT nope FROM t", nullptr, DatabaseError::Kind::operational},
      {"SELEC 1", nullptr, DatabaseError::Kind::operational},
  };
  for (const auto& c : cases) {
    try {
      db.action(c.query, c.args);
      ADD_FAILURE() << "accepted: " << c.query;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.query << ": " << e.what();
    }
    // The streaming form refuses the same texts the same way.
    try {
      db.stream(c.query, c.args, [](const database::RowView&) { ADD_FAILURE() << "a row of a refused text"; });
      ADD_FAILURE() << "streamed: " << c.query;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.query << ": " << e.what();
    }
  }
  // Nothing of the refused texts ran; a trailing semicolon or comment is fine.
  EXPECT_EQ(db.select("SELECT a FROM t;  -- done").size(), 0u);
  EXPECT_EQ(db.stream("SELECT a FROM t;  -- done", nullptr, [](const database::RowView&) {}), 0u);
}

TEST_F(DatabaseTest, UpsertUpdatesOrInserts) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, v TEXT, u TEXT UNIQUE)");
  EXPECT_EQ(db.upsert("s", {{"v", "one"}}, {{"k", 1}}), UpsertOutcome::insert);
  EXPECT_EQ(db.last_insert_id(), 1);
  // Same values again still counts as an update of the matching row.
  EXPECT_EQ(db.upsert("s", {{"v", "one"}}, {{"k", 1}}), UpsertOutcome::update);
  EXPECT_EQ(db.upsert("s", {{"v", "two"}}, {{"k", 1}}), UpsertOutcome::update);
  // A null key never equals anything: every call inserts.
  EXPECT_EQ(db.upsert("s", {{"v", "n"}}, {{"k", nullptr}}), UpsertOutcome::insert);
  EXPECT_EQ(db.upsert("s", {{"v", "n"}}, {{"k", nullptr}}), UpsertOutcome::insert);
  EXPECT_EQ(db.last_insert_id(), 3);
  EXPECT_EQ(db.select("SELECT k, v FROM s ORDER BY id").dump(),
            R"([{"k":1,"v":"two"},{"k":null,"v":"n"},{"k":null,"v":"n"}])");
}

TEST_F(DatabaseTest, UpsertBrokenConstraintStoresNothing) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, u TEXT UNIQUE)");
  ASSERT_EQ(db.upsert("s", {{"u", "x"}}, {{"k", 1}}), UpsertOutcome::insert);
  EXPECT_EQ(db.upsert("s", {{"u", "x"}}, {{"k", 2}}), UpsertOutcome::constraint_failed);
  EXPECT_EQ(db.select("SELECT k FROM s").size(), 1u);
}

TEST_F(DatabaseTest, UpsertRefusesBadNamesAndEmptyMaps) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE s (k INTEGER, v TEXT)");
  const std::pair<const char*, std::pair<Json, Json>> cases[] = {
      {"s", {Json::object(), {{"k", 1}}}},           {"s", {{{"v", 1}}, Json::object()}},
      {"s; DROP TABLE s", {{{"v", 1}}, {{"k", 1}}}}, {"s", {{{"v = 1 --", 1}}, {{"k", 1}}}},
      {"s", {{{"v", 1}}, {{"k OR 1=1", 1}}}},
  };
  for (const auto& [table, maps] : cases) {
    try {
      (void)db.upsert(table, maps.first, maps.second);
      ADD_FAILURE() << "accepted " << table << " " << maps.first << " " << maps.second;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::programming);
    }
  }
  EXPECT_EQ(db.select("SELECT k FROM s").size(), 0u);
}

TEST_F(DatabaseTest, LastInsertIdIsZeroWithoutInsert) {
  MonitorDatabase writer(path);
  writer.action("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT)");
  writer.action("INSERT INTO t (a) VALUES ('x')");
  MonitorDatabase other(path);
  EXPECT_EQ(other.last_insert_id(), 0);
  EXPECT_EQ(writer.last_insert_id(), 1);
}

TEST_F(DatabaseTest, WaitsForALockHeldTwoSeconds) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (a INTEGER)");
  OtherConnection other(path);
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO t VALUES (1)");
  std::thread releaser([&] {
    std::this_thread::sleep_for(2s);
    sqlite3_exec(other.db, "COMMIT", nullptr, nullptr, nullptr);
  });
  db.action("INSERT INTO t VALUES (2)");
  releaser.join();
  EXPECT_EQ(db.select("SELECT a FROM t ORDER BY a").dump(), R"([{"a":1},{"a":2}])");
}

TEST_F(DatabaseTest, LockedPastAllAttemptsRaises) {
  // Readers are blocked only outside WAL mode; the writes are blocked either way.
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  quick_retries();  // the busy time-out is taken when the connection opens
  MonitorDatabase db(path);
  db.action("CREATE TABLE s (k INTEGER, v TEXT)");
  db.action("INSERT INTO s VALUES (1, 'a')");
  OtherConnection other(path);
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO s VALUES (9, 'z')");

  const std::function<void()> calls[] = {
      [&] { db.action("INSERT INTO s VALUES (2, 'b')"); },
      [&] { db.select("SELECT k FROM s"); },
      [&] { db.select_single("SELECT k FROM s"); },
      [&] {
        (void)db.upsert("s", {{"v", "c"}}, {{"k", 3}});
      },
      [&] { db.transaction([](MonitorDatabase::Transaction&) {}); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "a locked database answered";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::locked) << e.what();
    }
  }
  other.exec("ROLLBACK");
  EXPECT_EQ(db.select("SELECT k, v FROM s").dump(), R"([{"k":1,"v":"a"}])");
}

TEST_F(DatabaseTest, UpsertLockedForTheInsertRaises) {
  quick_retries();
  MonitorDatabase db(path);
  db.action("CREATE TABLE s (k INTEGER, v TEXT)");
  OtherConnection other(path);
  other.exec("BEGIN IMMEDIATE");
  EXPECT_THROW((void)db.upsert("s", {{"v", "c"}}, {{"k", 3}}), DatabaseError);
  other.exec("ROLLBACK");
  EXPECT_EQ(db.select("SELECT k FROM s").size(), 0u);
}

TEST_F(DatabaseTest, TransactionStandsOrFallsTogether) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (a INTEGER UNIQUE)");
  db.transaction([](MonitorDatabase::Transaction& tx) {
    tx.action("INSERT INTO t VALUES (1)");
    tx.action("INSERT INTO t VALUES (2)");
    EXPECT_EQ(tx.select("SELECT a FROM t").size(), 2u);
  });
  EXPECT_THROW(db.transaction([](MonitorDatabase::Transaction& tx) {
    tx.action("INSERT INTO t VALUES (3)");
    tx.action("INSERT INTO t VALUES (1)");
  }),
               DatabaseError);
  EXPECT_THROW(db.transaction([](MonitorDatabase::Transaction& tx) {
    EXPECT_EQ(tx.upsert("t", {{"a", 4}}, {{"a", 99}}), UpsertOutcome::insert);
    throw std::runtime_error("caller gave up");
  }),
               std::runtime_error);
  EXPECT_EQ(db.select("SELECT a FROM t ORDER BY a").dump(), R"([{"a":1},{"a":2}])");
  // The connection is back in autocommit and usable.
  db.action("INSERT INTO t VALUES (5)");
  EXPECT_EQ(db.select("SELECT a FROM t").size(), 3u);
}

TEST_F(DatabaseTest, FilesArePrivate) {
  {
    MonitorDatabase db(path);
    db.action("CREATE TABLE t (a INTEGER)");
    db.action("INSERT INTO t VALUES (1)");
    for (const auto& file : {path, path + "-wal", path + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

TEST_F(DatabaseTest, PragmasFollowTheSettings) {
  struct Case {
    Json synchronous, journal, cache;
    std::int64_t want_sync;
    const char* want_journal;
    std::int64_t want_cache;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 1, "wal", -32 * 1024},
      {"", "", "", 1, "wal", -32 * 1024},
      {"full", "DELETE", 8, 2, "delete", -8 * 1024},
      {"EXTRA", "truncate", "0", 3, "truncate", 0},
      {"NORMAL; DROP TABLE t", "WAL --", "-5", 1, "wal", -32 * 1024},
      {"2", "bogus", "lots", 1, "wal", -32 * 1024},
  };
  int n = 0;
  for (const auto& c : cases) {
    vornix::CONFIG->set_setting("SYNCHRONOUS_MODE", c.synchronous);
    vornix::CONFIG->set_setting("JOURNAL_MODE", c.journal);
    vornix::CONFIG->set_setting("CACHE_SIZEMB", c.cache);
    MonitorDatabase db(tmp.file("p" + std::to_string(n++) + ".db"));
    SCOPED_TRACE(c.synchronous.dump() + " " + c.journal.dump() + " " + c.cache.dump());
    EXPECT_EQ(db.select_single("PRAGMA synchronous")["synchronous"], c.want_sync);
    EXPECT_EQ(db.select_single("PRAGMA journal_mode")["journal_mode"], c.want_journal);
    EXPECT_EQ(db.select_single("PRAGMA cache_size")["cache_size"], c.want_cache);
  }
}

TEST_F(DatabaseTest, OpenFaultAndDamagedFileRaiseFromTheConstructor) {
  database::set_open_fault([](const std::string&) { return SQLITE_CANTOPEN; });
  EXPECT_THROW(MonitorDatabase db(path), DatabaseError);
  database::set_open_fault(nullptr);

  const std::string junk(4096, 'k');
  vornix::test::write_file(path, junk);
  try {
    MonitorDatabase db(path);
    ADD_FAILURE() << "opened a file that is no database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::operational) << e.what();
  }
  EXPECT_EQ(vornix::test::read_file(path), junk);
}

TEST_F(DatabaseTest, DefaultFileIsInTheDataFolder) {
  const std::string saved = vornix::DATA_DIR;
  vornix::DATA_DIR = tmp.str();
  EXPECT_EQ(database::db_filename(), (tmp.path() / "kestrune.db").string());
  EXPECT_EQ(database::db_filename("/x/y.db"), "/x/y.db");
  vornix::DATA_DIR = saved;
}

// ---- The streaming form ------------------------------------------------------

// Rows as select would give them, collected through stream.
Json streamed(MonitorDatabase& db, const std::string& query, const Json& args = nullptr) {
  Json rows = Json::array();
  const std::size_t count = db.stream(query, args, [&](const database::RowView& row) {
    Json map = Json::object();
    for (int i = 0; i < row.size(); ++i) map[row.name(i)] = row.value(i);
    rows.push_back(map);
  });
  EXPECT_EQ(count, rows.size());
  return rows;
}

TEST_F(DatabaseTest, StreamGivesTheRowsOfSelectWithTypedAccess) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT, data BLOB)");
  db.action("INSERT INTO t (name, score, note, data) VALUES (?, ?, ?, ?)",
            Json::array({"a\xC3\xA9", 1.5, nullptr, Json::binary({0, 1, 2})}));
  db.action("INSERT INTO t (name, score, note, data) VALUES (?, ?, ?, ?)", Json::array({"", 2, "7 days", nullptr}));
  const std::string query = "SELECT id, name AS who, score, note, data FROM t WHERE id >= ? ORDER BY id";
  EXPECT_EQ(streamed(db, query, Json::array({1})), db.select(query, Json::array({1})));

  std::vector<std::string> seen;
  db.stream(query, Json::array({2}), [&](const database::RowView& row) {
    ASSERT_EQ(row.size(), 5);
    EXPECT_EQ(row.name(1), "who");
    EXPECT_EQ(row.type(0), database::ColumnType::integer);
    EXPECT_EQ(row.integer(0), 2);
    EXPECT_EQ(row.type(1), database::ColumnType::text);
    EXPECT_EQ(row.text(1), "");
    EXPECT_FALSE(row.is_null(1));
    EXPECT_EQ(row.type(2), database::ColumnType::real);
    EXPECT_EQ(row.real(2), 2.0);
    EXPECT_EQ(row.integer(3), 7);  // SQLite's own conversion of "7 days"
    EXPECT_TRUE(row.is_null(4));
    EXPECT_EQ(row.text(4), "");
    seen.emplace_back(row.text(3));
  });
  EXPECT_EQ(seen, std::vector<std::string>{"7 days"});
  EXPECT_EQ(db.stream("  ", nullptr, [](const database::RowView&) { ADD_FAILURE(); }), 0u);
}

TEST_F(DatabaseTest, StreamCallbackErrorStopsTheStatementAndPropagatesUnchanged) {
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (a INTEGER)");
  for (int i = 0; i < 5; ++i) db.action("INSERT INTO t VALUES (?)", Json::array({i}));
  int calls = 0;
  EXPECT_THROW(db.stream("SELECT a FROM t", nullptr,
                         [&](const database::RowView&) {
                           if (++calls == 2) throw std::logic_error("stop");
                         }),
               std::logic_error);
  EXPECT_EQ(calls, 2);
  // The lock was released and the statement finalised: the gateway goes on.
  db.action("INSERT INTO t VALUES (9)");
  EXPECT_EQ(db.select("SELECT COUNT(*) AS n FROM t")[0]["n"], 6);
}

TEST_F(DatabaseTest, StreamRetriesALockedDatabaseBeforeTheFirstRow) {
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");  // readers wait only outside WAL mode
  database::set_retry_policy({20ms, 1s, 5});
  auto manual = std::make_shared<vornix::clock::ManualClock>();
  vornix::clock::set_clock(manual);
  MonitorDatabase db(path);
  db.action("CREATE TABLE t (a INTEGER)");
  db.action("INSERT INTO t VALUES (1), (2)");
  OtherConnection other(path);
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO t VALUES (3)");

  Json rows;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      rows = streamed(db, "SELECT a FROM t ORDER BY a");
    } catch (const DatabaseError& e) {
      ADD_FAILURE() << "not retried: " << e.what();
    }
    done = true;
  });
  // The reader found the lock and waits for its next attempt.
  while (manual->waiters() == 0 && !done) std::this_thread::yield();
  other.exec("ROLLBACK");
  manual->advance(1s);
  reader.join();
  vornix::clock::reset_clock();
  EXPECT_EQ(rows.dump(), R"([{"a":1},{"a":2}])");

  // Locked through every attempt: raised, and no row handed over.
  quick_retries();
  MonitorDatabase late(path);
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO t VALUES (3)");
  try {
    late.stream("SELECT a FROM t", nullptr, [](const database::RowView&) { ADD_FAILURE() << "row while locked"; });
    ADD_FAILURE() << "a locked database answered";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::locked) << e.what();
  }
  other.exec("ROLLBACK");
}

}  // namespace
