#include "vornix/core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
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
    database::set_statement_fault(nullptr);
    database::release_thread_connection();
    vornix::DB_FILE = saved_db_file;
    vornix::DATA_DIR = saved_data_dir;
    vornix::CONFIG.reset();
  }
  // Shortens the locked-database handling so a test of it takes well under a second.
  static void quick_retries() { database::set_retry_policy({50ms, 10ms, 5}); }

  std::string path;
  const std::string saved_db_file = vornix::DB_FILE;
  const std::string saved_data_dir = vornix::DATA_DIR;
};

// The manual program clock for one test: retry waits end when the test moves it.
struct ManualTime {
  ManualTime() { vornix::clock::set_clock(clock); }
  ~ManualTime() { vornix::clock::reset_clock(); }
  // True once `n` threads sleep on the clock; false when `task` ended first
  // or nobody went to sleep within half a minute (a regression fails, not hangs).
  template <class Future>
  bool wait_for_sleepers(int n, Future& task) {
    for (int i = 0; i < 30000; ++i) {
      if (clock->waiters() >= n) return true;
      if (task.wait_for(1ms) == std::future_status::ready) return clock->waiters() >= n;
    }
    return false;
  }
  std::shared_ptr<vornix::clock::ManualClock> clock = std::make_shared<vornix::clock::ManualClock>();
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

// A gateway gives up a lock that another connection holds after the busy
// time-out of the policy (one attempt here): a new connection, the thread's
// kept one, and one beside it.
TEST_F(DatabaseTest, EveryGatewayWaitsOnTheBusyTimeOutOfThePolicy) {
  vornix::DB_FILE = path;
  MonitorDatabase(path).action("CREATE TABLE t (a INTEGER)");
  OtherConnection other(path);
  other.exec("BEGIN IMMEDIATE");
  for (const auto timeout : {300ms, 50ms}) {
    database::set_retry_policy({timeout, 1ms, 1});
    MonitorDatabase first;
    MonitorDatabase second;
    for (auto* db : {&first, &second}) {
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_THROW(db->action("INSERT INTO t VALUES (1)"), DatabaseError);
      EXPECT_GE(std::chrono::steady_clock::now() - begun, timeout);
    }
  }
  other.exec("ROLLBACK");
}

// While a statement waits for the lock that another connection holds (an
// import's long transaction), it does not hold the process's own lock: other
// threads' reads are answered meanwhile, and the write goes in once the other
// connection lets go.
TEST_F(DatabaseTest, AStatementWaitingForAnotherConnectionsLockHoldsUpNoOtherThread) {
  database::set_retry_policy({20s, 10ms, 5});
  MonitorDatabase setup(path);
  setup.action("CREATE TABLE t (a INTEGER)");
  setup.action("INSERT INTO t VALUES (1)");
  OtherConnection other(path);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO t VALUES (2)");

  auto writer = std::async(std::launch::async, [&] { MonitorDatabase(path).action("INSERT INTO t VALUES (3)"); });
  std::this_thread::sleep_for(200ms);  // the writer is in SQLite's wait now
  auto reader = std::async(std::launch::async, [&] { return MonitorDatabase(path).select("SELECT a FROM t"); });
  const bool read = reader.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(read) << "a read waited behind a write that waits for another connection";
  EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
  if (read) {
    EXPECT_EQ(reader.get().dump(), R"([{"a":1}])");
  }
  other.exec("COMMIT");
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(setup.select("SELECT a FROM t ORDER BY a").dump(), R"([{"a":1},{"a":2},{"a":3}])");
}

// A statement the other connection keeps locked is tried again after the
// retry wait (on the program clock) and stored once the lock is gone.
TEST_F(DatabaseTest, ALockedStatementIsRetriedUntilTheLockIsGone) {
  quick_retries();
  ManualTime time;
  MonitorDatabase setup(path);
  setup.action("CREATE TABLE t (a INTEGER)");
  OtherConnection other(path);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO t VALUES (1)");

  auto writer = std::async(std::launch::async, [&] {
    MonitorDatabase db(path);
    db.action("INSERT INTO t VALUES (2)");
  });
  ASSERT_TRUE(time.wait_for_sleepers(1, writer)) << "the first attempt did not wait for a retry";
  other.exec("COMMIT");
  time.clock->advance(10ms);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(setup.select("SELECT a FROM t ORDER BY a").dump(), R"([{"a":1},{"a":2}])");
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

TEST_F(DatabaseTest, ALongWalIsCopiedIntoTheFileAfterTheCommits) {
  // SQLite's own threshold is 1,000 pages of WAL; each row here fills a
  // page of its own. Without a checkpoint the file keeps its first pages.
  constexpr int kRows = 1500;
  const auto grown = [&] { return std::filesystem::file_size(path) > 1000 * 4096u; };
  {
    MonitorDatabase db(path);
    db.action("CREATE TABLE t (a BLOB)");
    db.transaction([](MonitorDatabase::Transaction& tx) {
      for (int i = 0; i < kRows; ++i) tx.action("INSERT INTO t VALUES (zeroblob(4000))");
    });
    EXPECT_TRUE(grown()) << "one transaction: " << std::filesystem::file_size(path) << " bytes";
  }
  path = tmp.file("other.db");
  {
    MonitorDatabase db(path);
    db.action("CREATE TABLE t (a BLOB)");
    for (int i = 0; i < kRows; ++i) db.action("INSERT INTO t VALUES (zeroblob(4000))");
    EXPECT_TRUE(grown()) << "many commits: " << std::filesystem::file_size(path) << " bytes";
  }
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

TEST_F(DatabaseTest, TheProgramsDatabaseIsDbFileNeverTheWorkingFolder) {
  struct Case {
    const char* data_dir;
    const char* db_file;
    const char* expected;  // nullptr: an error
  };
  const Case cases[] = {
      {"/data", "/elsewhere/kestrune.db", "/elsewhere/kestrune.db"},
      {"/data", "", "/data/kestrune.db"},
      {"", "/elsewhere/kestrune.db", "/elsewhere/kestrune.db"},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data_dir) + " | " + c.db_file);
    vornix::DATA_DIR = c.data_dir;
    vornix::DB_FILE = c.db_file;
    EXPECT_EQ(database::db_filename("/x/y.db"), "/x/y.db");
    if (c.expected) {
      EXPECT_EQ(database::db_filename(), c.expected);
      continue;
    }
    try {
      (void)database::db_filename();
      ADD_FAILURE() << "answered a path without a database file set";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::programming);
    }
    EXPECT_THROW(MonitorDatabase db, DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(database::FILENAME)) << "a database in the working folder";
  }
}

// ---- Transactions ----

// SQLite gives up a whole transaction on some failures (a full disk, an I/O
// error, some locks): the fault does what SQLite does, ends the transaction,
// and answers "locked" once for the second insert.
TEST_F(DatabaseTest, ALockedStatementInATransactionRaisesAndNothingIsStored) {
  quick_retries();
  for (const bool body_goes_on : {false, true}) {
    SCOPED_TRACE(body_goes_on ? "the body catches the error and goes on" : "the error ends the body");
    MonitorDatabase db(path);
    db.action("CREATE TABLE IF NOT EXISTS t (a INTEGER)");
    db.action("DELETE FROM t");
    int asked = 0;
    database::set_statement_fault([&](sqlite3* conn, std::string_view sql) {
      if (sql != "INSERT INTO t VALUES (2)") return SQLITE_OK;
      ++asked;
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      return SQLITE_BUSY;
    });
    try {
      db.transaction([&](MonitorDatabase::Transaction& tx) {
        tx.action("INSERT INTO t VALUES (1)");
        try {
          tx.action("INSERT INTO t VALUES (2)");
        } catch (const DatabaseError& e) {
          if (!body_goes_on) throw;
        }
        tx.action("INSERT INTO t VALUES (3)");
        (void)tx.upsert("t", {{"a", 4}}, {{"a", 4}});
      });
      ADD_FAILURE() << "the transaction answered as if stored";
    } catch (const DatabaseError&) {
    }
    database::set_statement_fault(nullptr);
    EXPECT_EQ(asked, 1) << "a statement of the body was tried again";
    EXPECT_TRUE(sqlite3_get_autocommit(db.connection()));
    EXPECT_EQ(db.select("SELECT a FROM t").dump(), "[]");
  }
}

// BEGIN and COMMIT wait for another connection's lock: BEGIN for its write
// lock, COMMIT (rollback journal) for its readers.
TEST_F(DatabaseTest, BeginAndCommitAreRetriedWhileAnotherConnectionHoldsTheLock) {
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  quick_retries();
  MonitorDatabase setup(path);
  setup.action("CREATE TABLE t (a INTEGER)");
  setup.action("INSERT INTO t VALUES (0)");
  struct Case {
    const char* name;
    const char* hold;     // what the other connection holds while we start
    const char* release;  // how it lets go once we wait
  };
  const Case cases[] = {
      {"begin", "BEGIN IMMEDIATE", "ROLLBACK"},
      {"commit", "BEGIN; SELECT a FROM t", "COMMIT"},
  };
  int stored = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime time;
    OtherConnection other(path);
    other.exec(c.hold);
    std::atomic<int> body_runs{0};
    auto task = std::async(std::launch::async, [&] {
      MonitorDatabase db(path);
      db.transaction([&](MonitorDatabase::Transaction& tx) {
        ++body_runs;
        tx.action("INSERT INTO t VALUES (?)", Json::array({stored}));
      });
    });
    ASSERT_TRUE(time.wait_for_sleepers(1, task)) << "no retry wait";
    EXPECT_EQ(body_runs, std::string(c.name) == "begin" ? 0 : 1);
    other.exec(c.release);
    time.clock->advance(10ms);
    ASSERT_EQ(task.wait_for(30s), std::future_status::ready);
    EXPECT_NO_THROW(task.get());
    EXPECT_EQ(body_runs, 1);
    EXPECT_EQ(setup.select_single("SELECT count(*) AS n FROM t")["n"], ++stored);
  }
}

// ---- The connection each thread keeps ----

TEST_F(DatabaseTest, EachThreadKeepsOneConnectionToTheProgramsDatabase) {
  vornix::DB_FILE = path;
  sqlite3* kept = nullptr;
  {
    MonitorDatabase db;
    db.action("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
    db.action("INSERT INTO t (a) VALUES ('x')");
    EXPECT_EQ(db.last_insert_id(), 1);
    kept = db.connection();
  }
  MonitorDatabase again;
  // The count of changes belongs to the connection: it survives only when kept.
  EXPECT_EQ(again.connection(), kept);
  EXPECT_EQ(sqlite3_total_changes64(again.connection()), 1) << "the thread's connection was not kept";
  EXPECT_EQ(again.last_insert_id(), 0) << "an insert of the earlier gateway";
  {
    // Beside a live gateway, on another thread, and on another file: a
    // connection of its own, used by no other gateway at the same time.
    MonitorDatabase beside;
    EXPECT_NE(beside.connection(), kept);
    sqlite3* on_thread = nullptr;
    std::thread([&] {
      MonitorDatabase other;
      on_thread = other.connection();
      EXPECT_EQ(other.select("SELECT a FROM t").size(), 1u);
    }).join();
    EXPECT_NE(on_thread, kept);
    EXPECT_NE(on_thread, beside.connection());
  }
}

// A gateway opened while another is live (a registry read inside a page's
// read) is kept too, so that the next such pair opens nothing and parses no
// schema again; a third at once is closed with its gateway. A temporary
// table belongs to its connection: it marks the ones that were kept.
TEST_F(DatabaseTest, AGatewayBesideALiveOneIsKeptToo) {
  vornix::DB_FILE = path;
  const auto marked = [](MonitorDatabase& db) {
    return db.select("SELECT name FROM sqlite_temp_master WHERE name = 'mark'").size() == 1;
  };
  {
    MonitorDatabase outer;
    MonitorDatabase inner;
    MonitorDatabase third;
    for (MonitorDatabase* db : {&outer, &inner, &third}) {
      EXPECT_FALSE(marked(*db));
      db->action("CREATE TEMP TABLE mark (x)");
    }
  }
  MonitorDatabase outer;
  MonitorDatabase inner;
  MonitorDatabase third;
  EXPECT_TRUE(marked(outer));
  EXPECT_TRUE(marked(inner));
  EXPECT_FALSE(marked(third)) << "a thread kept more than two connections";
}

// A kept connection must be as good as a new one; whatever would make it
// differ ends it, and the next gateway opens afresh.
TEST_F(DatabaseTest, AKeptConnectionThatNoLongerFitsIsNotUsedAgain) {
  vornix::DB_FILE = path;
  {
    MonitorDatabase db;
    db.action("CREATE TABLE t (a INTEGER)");
  }
  struct Case {
    const char* name;
    std::function<void(MonitorDatabase&)> leave;   // what the first gateway leaves behind
    std::function<void(MonitorDatabase&)> expect;  // what the next gateway must see
  };
  const Case cases[] = {
      {"left inside a transaction",
       [](MonitorDatabase& db) {
         sqlite3_exec(db.connection(), "BEGIN; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
       },
       [](MonitorDatabase& db) {
         EXPECT_TRUE(sqlite3_get_autocommit(db.connection()));
         EXPECT_EQ(db.select("SELECT a FROM t").size(), 0u);
       }},
      {"left with a database attached",
       [&](MonitorDatabase& db) { db.action("ATTACH DATABASE ? AS other", Json::array({tmp.file("other.db")})); },
       [](MonitorDatabase& db) { EXPECT_EQ(db.select("PRAGMA database_list").size(), 1u); }},
      {"file replaced",
       [&](MonitorDatabase&) {
         MonitorDatabase fresh(tmp.file("fresh.db"));
         fresh.action("CREATE TABLE replaced (a INTEGER)");
         fresh.action("PRAGMA journal_mode = DELETE");
         std::filesystem::rename(tmp.file("fresh.db"), path);
       },
       [](MonitorDatabase& db) {
         EXPECT_EQ(db.select("SELECT name FROM sqlite_master WHERE name = 'replaced'").size(), 1u);
       }},
      {"settings changed", [](MonitorDatabase&) { vornix::CONFIG->set_setting("CACHE_SIZEMB", 4); },
       [](MonitorDatabase& db) { EXPECT_EQ(db.select_single("PRAGMA cache_size")["cache_size"], -4 * 1024); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MonitorDatabase first;
      c.leave(first);
    }
    MonitorDatabase next;
    c.expect(next);
  }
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

// A read of a request whose client has gone is interrupted; a write runs to
// its end; without the guard nothing is interrupted.
TEST_F(DatabaseTest, CancelGuardInterruptsReadsOnly) {
  MonitorDatabase(path).action("CREATE TABLE t (n INTEGER)");
  const std::string long_read =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT COUNT(*) AS n FROM c";
  const std::string long_write =
      "INSERT INTO t (n) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT x "
      "FROM c";
  bool gone = false;
  {
    const database::CancelGuard guard([&] { return gone; });
    MonitorDatabase db(path);
    EXPECT_EQ(db.select_single(long_read)["n"], 2000000);
    gone = true;
    try {
      (void)db.select(long_read);
      ADD_FAILURE() << "the read ran to its end";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.code(), SQLITE_INTERRUPT) << e.what();
    }
    db.action(long_write);
    EXPECT_EQ(db.select_single("SELECT COUNT(*) AS n FROM t")["n"], 200000);
  }
  MonitorDatabase after(path);
  EXPECT_EQ(after.select_single(long_read)["n"], 2000000);
}

// Idle kept connections give their caches back and stay usable; the idle
// release runs only once no gateway has opened for the time given, and once.
TEST_F(DatabaseTest, IdleConnectionsGiveMemoryBack) {
  vornix::DB_FILE = path;
  {
    MonitorDatabase db;
    db.action("CREATE TABLE t (n INTEGER)");
    db.action("INSERT INTO t (n) VALUES (1)");
  }
  EXPECT_FALSE(database::release_memory_when_idle(std::chrono::hours(1)));
  EXPECT_GE(database::release_memory(), 1u);
  EXPECT_TRUE(database::release_memory_when_idle(std::chrono::milliseconds(0)));
  EXPECT_FALSE(database::release_memory_when_idle(std::chrono::milliseconds(0)));
  MonitorDatabase again;
  EXPECT_EQ(again.select_single("SELECT n FROM t")["n"], 1);
}
