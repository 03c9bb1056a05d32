/*
 * Checks table clearing, history deletion, vacuuming, integrity checks and backups against real
 * SQLite files. The fixture points the global data folder, configuration and retry policy at a
 * temporary folder and restores the folder and policy afterwards. Tests prepare and inspect the
 * database through Raw, a plain connection, and call the `db::` functions in between, so results
 * are read without the code under test. StatementRecorder shows which SQL was run, and `read_zip`
 * opens the finished archives. Tests about locks hold an exclusive transaction or `db_lock` while
 * the maintenance call runs.
 */
#include "vornix/core/database_maintenance.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vornix/core/archive.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = vornix::database;
using vornix::Json;

namespace {

// ---- Raw SQLite access for set-up and inspection, outside the gateway ----

struct Raw {
  // Creates the file if it is missing, unless the caller passes other flags; archive copies are
  // opened read-only so that inspecting them cannot change them.
  explicit Raw(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &conn, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(conn));
    // Waits up to five seconds for a lock instead of failing at once, because the code under test
    // may have the same file open.
    sqlite3_busy_timeout(conn, 5000);
  }
  ~Raw() { sqlite3_close_v2(conn); }
  // A copy would close the same connection twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Runs one or more statements separated by semicolons and throws on the first that fails. The
  // message belongs to SQLite, so it is copied before it is freed.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + msg);
    }
  }
  // First column of the first row as text ("" when no row).
  std::string text(const std::string& sql) {
    // Only the first statement in `sql` is prepared and stepped once. An SQL NULL also gives "",
    // the same as no row.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(conn));
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  // Throws when the query gives no row or no number, because "" cannot be converted.
  std::int64_t number(const std::string& sql) { return std::stoll(text(sql)); }
  // The table name is pasted into the SQL, so callers pass fixed names only. Sorting lets tests
  // compare the result with a plain list.
  std::vector<std::int64_t> ids(const std::string& table) {
    std::vector<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT id FROM " + table + " ORDER BY id";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(conn));
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* conn = nullptr;
};

// Records the text of every statement that any connection of the process
// runs while it lives (installed on each new connection as it opens).
std::mutex g_trace_mu;
// Guarded by `g_trace_mu`, since the callback runs on whichever thread executes the statement.
std::vector<std::string> g_trace;

int on_trace(unsigned type, void*, void* p, void*) {
  if (type == SQLITE_TRACE_STMT) {
    // `sqlite3_sql` returns the text as prepared, with its '?' marks still in place, which is what
    // lets `placeholders` count the bound ids.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    std::lock_guard g(g_trace_mu);
    g_trace.emplace_back(sql ? sql : "");
  }
  return 0;
}
// SQLite calls this for each connection it opens while the hook is registered. Any result other
// than SQLITE_OK would make that open fail.
int install_trace(sqlite3* conn, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, on_trace, nullptr);
  return SQLITE_OK;
}
using AutoExt = void (*)(void);

// Connections opened before the recorder exists are not traced, so create it before the call under
// test. Raw connections opened during its life are traced too, and their statements appear in the
// same list. The list is shared by the process, so use one recorder at a time.
class StatementRecorder {
 public:
  StatementRecorder() {
    std::lock_guard g(g_trace_mu);
    g_trace.clear();
    sqlite3_auto_extension(reinterpret_cast<AutoExt>(install_trace));
  }
  // Stops tracing for new connections. One that is still open keeps its callback, which remains
  // valid because the list it writes to is global.
  ~StatementRecorder() { sqlite3_cancel_auto_extension(reinterpret_cast<AutoExt>(install_trace)); }
  std::vector<std::string> statements() const {
    // Hands out a copy made under the lock, so callers can walk it while other connections go on
    // recording.
    std::lock_guard g(g_trace_mu);
    return g_trace;
  }
  // Statements that begin with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& s : statements())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
};

std::size_t placeholders(const std::string& sql) {
  return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
}

// ---- Zip reading ----

struct ZipMember {
  std::string name;
  std::string format;
  std::string data;
};

// Reads each member fully into memory, in archive order, and throws if the file is no zip or a
// member cannot be unpacked.
std::vector<ZipMember> read_zip(const std::string& path) {
  std::vector<ZipMember> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("not a readable zip: " + path);
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ZipMember m;
    m.name = archive_entry_pathname(entry);
    // The format name describes the entry whose header was just read, including its compression,
    // so it has to be taken per member.
    m.format = archive_format_name(a);
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
    // A read gives the number of bytes, 0 at the end of the member and a negative value on error,
    // so the loop above ends in both of the last two cases.
    if (n < 0) throw std::runtime_error("broken zip member in " + path);
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Ages are counted back from the program clock. A test that uses the manual clock has to install
// it before calling this, or the file ages would refer to another time.
void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(vornix::clock::wall_now() - age));
}

// Lists regular files at any depth with paths relative to `dir`. Directory order is unspecified,
// hence the sort.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes what is queued without blocking. An item that carries no value is kept as a null Json, so
// it still counts as an event.
std::vector<Json> drain_notify_queue() {
  std::vector<Json> out;
  std::optional<Json> item;
  while (vornix::NOTIFY_QUEUE.try_get(item)) out.push_back(item.value_or(Json()));
  return out;
}

constexpr const char* kHistorySchema = R"sql(
  CREATE TABLE IF NOT EXISTS session_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER,
                                              section_id INTEGER, payload TEXT);
  CREATE TABLE IF NOT EXISTS session_history_media_info (id INTEGER PRIMARY KEY, video_codec TEXT);
  CREATE TABLE IF NOT EXISTS session_history_metadata (id INTEGER PRIMARY KEY, title TEXT);
  CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY, session_key INTEGER);
  CREATE TABLE IF NOT EXISTS recently_added (id INTEGER PRIMARY KEY, rating_key INTEGER);
  CREATE TABLE IF NOT EXISTS exports (id INTEGER PRIMARY KEY, title TEXT);
)sql";

class DatabaseMaintenanceTest : public vornix::test::TempDirTest {
 protected:
  // The configuration comes after DATA_DIR and the database last. The short waits in the retry
  // policy let tests on a locked database fail quickly, and the queue is emptied because it is
  // global and may hold events from an earlier test.
  void SetUp() override {
    saved_data_dir = vornix::DATA_DIR;
    vornix::DATA_DIR = tmp.str();
    vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
    vornix::CONFIG->set_setting("BACKUP_DIR", backup_dir().string());
    vornix::CONFIG->set_setting("BACKUP_DAYS", 3);
    saved_policy = db::retry_policy();
    db::set_retry_policy({std::chrono::milliseconds(20), std::chrono::milliseconds(5), 5});
    drain_notify_queue();
    Raw(db_path()).exec(kHistorySchema);
  }
  void TearDown() override {
    drain_notify_queue();
    db::set_retry_policy(saved_policy);
    vornix::CONFIG.reset();
    vornix::DATA_DIR = saved_data_dir;
  }

  std::string db_path() const { return tmp.file("kestrune.db"); }
  // Two levels deep and not created here, so a backup has to make both folders.
  fs::path backup_dir() const { return tmp.path() / "backups" / "nested"; }

  // `n` plays with ids 1..n in all three history tables; play i belongs to
  // user 100 + i % 3 and library section 10 + i % 2.
  void add_plays(int n, int payload_bytes = 20) {
    // One transaction for all rows, since a commit per insert would make the tests with thousands
    // of plays slow. The payload is the id padded with zeros to `payload_bytes` digits, so its
    // content can be checked from the id alone.
    Raw raw(db_path());
    raw.exec("BEGIN");
    for (int i = 1; i <= n; ++i) {
      auto id = std::to_string(i);
      raw.exec("INSERT INTO session_history (id, user_id, section_id, payload) VALUES (" + id + ", " +
               std::to_string(100 + i % 3) + ", " + std::to_string(10 + i % 2) + ", printf('%0" +
               std::to_string(payload_bytes) + "d', " + id + "))");
      raw.exec("INSERT INTO session_history_media_info (id, video_codec) VALUES (" + id + ", 'h264')");
      raw.exec("INSERT INTO session_history_metadata (id, title) VALUES (" + id + ", 'Title " + id + "')");
    }
    raw.exec("COMMIT");
  }

  // Looks only at the top level of the backup folder. A folder that was never created gives an
  // empty list instead of an exception.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    if (!fs::exists(backup_dir())) return out;
    for (auto& e : fs::directory_iterator(backup_dir()))
      if (e.path().filename().string().rfind("kestrune.backup-", 0) == 0) out.push_back(e.path());
    return out;
  }

  std::string saved_data_dir;
  db::RetryPolicy saved_policy;
};

// ---- Clearing tables ----

TEST_F(DatabaseMaintenanceTest, ClearingEmptiesOnlyTheNamedTable) {
  struct Case {
    const char* name;
    std::function<std::optional<bool>()> run;
    const char* cleared;
  };
  const std::vector<Case> cases = {
      {"sessions", [] { return db::delete_sessions(); }, "sessions"},
      {"recently_added", [] { return db::delete_recently_added(); }, "recently_added"},
      {"exports", [] { return db::delete_exports(); }, "exports"},
      {"clear_table", [] { return db::clear_table("session_history_metadata"); }, "session_history_metadata"},
  };
  const std::vector<std::string> tables = {"sessions", "recently_added", "exports", "session_history_metadata"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Raw raw(db_path());
      for (const auto& t : tables) raw.exec("DELETE FROM " + t + "; INSERT INTO " + t + " (id) VALUES (1), (2)");
    }
    EXPECT_EQ(c.run(), std::optional<bool>(true));
    Raw raw(db_path());
    for (const auto& t : tables) EXPECT_EQ(raw.number("SELECT count(*) FROM " + t), t == c.cleared ? 0 : 2) << t;
  }
}

// The three answers differ: no value when no table was named, false when the statement failed,
// true when it ran. The last call would empty or drop something if the name were pasted in
// unquoted.
TEST_F(DatabaseMaintenanceTest, ClearingWithoutATableOrAMissingOneChangesNothing) {
  Raw(db_path()).exec("INSERT INTO sessions (id) VALUES (1)");
  EXPECT_EQ(db::clear_table(""), std::nullopt);
  EXPECT_EQ(db::clear_table("no_such_table"), std::optional<bool>(false));
  // A name is one identifier, never a piece of SQL.
  EXPECT_EQ(db::clear_table("sessions WHERE 1 = 0; DROP TABLE exports"), std::optional<bool>(false));
  Raw raw(db_path());
  EXPECT_EQ(raw.number("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_schema WHERE name = 'exports'"), 1);
}

// ---- Row ids ----

TEST(ParseRowIdsTest, AcceptsOnlyAllDigitPieces) {
  using Ids = std::vector<std::int64_t>;
  // An empty text is a valid empty list, but an empty piece between or after commas is refused.
  // 9223372036854775807 is the largest 64-bit value, so one more must be refused rather than wrap
  // round. Leading zeros are allowed: "007" is 7.
  const std::vector<std::pair<std::string, std::optional<Ids>>> cases = {
      {"", Ids{}},
      {"5", Ids{5}},
      {"1,2,3", Ids{1, 2, 3}},
      {"007,10", Ids{7, 10}},
      {"9223372036854775807", Ids{9223372036854775807LL}},
      {"1,x,3", std::nullopt},
      {"1,,3", std::nullopt},
      {"1,2,", std::nullopt},
      {",1", std::nullopt},
      {"-4", std::nullopt},
      {"+4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(db::parse_row_ids(text), expected) << "'" << text << "'";
}

TEST_F(DatabaseMaintenanceTest, ANonNumericPieceRefusesTheWholeDeletion) {
  add_plays(3);
  // A piece like "x" read as the number 0 would delete this row, so it is there to expose such a
  // conversion.
  Raw(db_path()).exec("INSERT INTO session_history (id, user_id) VALUES (0, 1)");
  // The explicit `string_view` selects the overload that takes the ids as text; other tests pass a
  // vector.
  EXPECT_FALSE(db::delete_rows_from_table("session_history", std::string_view("1,x,3")));
  EXPECT_FALSE(db::delete_session_history_rows(std::string_view("2,3;DROP TABLE sessions")));
  Raw raw(db_path());
  EXPECT_EQ(raw.ids("session_history"), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(raw.ids("session_history_metadata"), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(DatabaseMaintenanceTest, NothingToDeleteIsSuccessWithoutAStatement) {
  add_plays(2);
  // Created after the plays are inserted, so an empty list means that the two calls sent nothing
  // to the database.
  StatementRecorder rec;
  EXPECT_TRUE(db::delete_rows_from_table("session_history", std::string_view("")));
  EXPECT_TRUE(db::delete_session_history_rows(std::vector<std::int64_t>{}));
  EXPECT_TRUE(rec.statements().empty());
}

// ---- History deletion ----

TEST_F(DatabaseMaintenanceTest, Deleting2500IdsRunsChunksOfAtMost999InOneTransaction) {
  // 500 more plays than are deleted, so the test also sees that ids 2501 to 3000 are left alone.
  add_plays(3000);
  std::string ids;
  for (int i = 1; i <= 2500; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);

  StatementRecorder rec;
  ASSERT_TRUE(db::delete_session_history_rows(std::string_view(ids)));

  for (const std::string table : {"session_history", "session_history_media_info", "session_history_metadata"}) {
    SCOPED_TRACE(table);
    std::vector<std::size_t> sizes;
    // The closing quote in the prefix matters: without it, "session_history" would also match the
    // two longer table names.
    for (auto& s : rec.starting("DELETE FROM \"" + table + "\" WHERE")) sizes.push_back(placeholders(s));
    // 999 + 999 + 502 = 2500, one bound id per placeholder.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{999, 999, 502}));
    auto left = Raw(db_path()).ids(table);
    ASSERT_EQ(left.size(), 500u);
    EXPECT_EQ(left.front(), 2501);
    EXPECT_EQ(left.back(), 3000);
  }

  // One BEGIN before the first DELETE, one COMMIT after the last, none between.
  auto all = rec.statements();
  // Positions in the recorded order. The SELECTs sent by the inspections above are in the list too
  // but match none of the three prefixes.
  std::vector<std::size_t> begins, commits, deletes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("BEGIN", 0) == 0) begins.push_back(i);
    if (all[i].rfind("COMMIT", 0) == 0) commits.push_back(i);
    if (all[i].rfind("DELETE", 0) == 0) deletes.push_back(i);
  }
  // Three tables with three chunks each.
  ASSERT_EQ(deletes.size(), 9u);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_LT(begins[0], deletes.front());
  EXPECT_GT(commits[0], deletes.back());
}

// RAISE(ABORT) undoes only the statement that hit it and leaves the transaction open. The chunks
// that ran before it come back only if the code rolls the transaction back, which the full count
// of 3000 in all three tables proves.
TEST_F(DatabaseMaintenanceTest, AFailurePartWayLeavesAllThreeTablesUnchanged) {
  add_plays(3000);
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 2500; ++i) ids.push_back(i);

  // The injected failure hits the last chunk of the second table, or the
  // second chunk of the third, after other chunks and tables have run.
  for (const auto& [table, failing_id] : std::vector<std::pair<std::string, int>>{{"session_history_media_info", 2400},
                                                                                  {"session_history_metadata", 1500}}) {
    SCOPED_TRACE(table);
    // Id 2400 falls in the chunk 1999 to 2500 and id 1500 in the chunk 1000 to 1998. The trigger
    // is stored in the database file, so it also fires on the connection of the code under test.
    Raw(db_path()).exec("CREATE TRIGGER fail_delete BEFORE DELETE ON " + table + " WHEN old.id = " +
                        std::to_string(failing_id) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    EXPECT_FALSE(db::delete_session_history_rows(ids));
    Raw raw(db_path());
    for (const std::string t : {"session_history", "session_history_media_info", "session_history_metadata"})
      EXPECT_EQ(raw.number("SELECT count(*) FROM " + t), 3000) << t;
    raw.exec("DROP TRIGGER fail_delete");
  }

  // Without the fault the same request goes through.
  EXPECT_TRUE(db::delete_session_history_rows(ids));
  EXPECT_EQ(Raw(db_path()).number("SELECT count(*) FROM session_history_metadata"), 500);
}

// Only `session_history` has the user and section columns, so rows in the other two tables must be
// found by the same ids. A user without plays is a success that removes nothing, while an id that
// is not all digits gives no answer and leaves the tables alone.
TEST_F(DatabaseMaintenanceTest, DeletesTheHistoryOfOneUserOrOneLibrary) {
  struct Case {
    const char* name;
    std::function<std::optional<bool>()> run;
    std::optional<bool> answer;
    std::vector<std::int64_t> left;
  };
  // Plays 1..6: users 101,102,100,101,102,100; sections 11,10,11,10,11,10.
  const std::vector<Case> cases = {
      {"user 101", [] { return db::delete_user_history("101"); }, true, {2, 3, 5, 6}},
      {"library 10", [] { return db::delete_library_history("10"); }, true, {1, 3, 5}},
      {"user without plays", [] { return db::delete_user_history("999"); }, true, {1, 2, 3, 4, 5, 6}},
      {"user 12a", [] { return db::delete_user_history("101a"); }, std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"library 1 OR 1=1", [] { return db::delete_library_history("10 OR 1=1"); }, std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"empty user id", [] { return db::delete_user_history(""); }, std::nullopt, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The ids 1 to 6 are inserted explicitly, so rows left from the previous case would clash
      // with them.
      Raw raw(db_path());
      raw.exec(
          "DELETE FROM session_history; DELETE FROM session_history_media_info; "
          "DELETE FROM session_history_metadata");
    }
    add_plays(6);
    EXPECT_EQ(c.run(), c.answer);
    Raw raw(db_path());
    for (const std::string t : {"session_history", "session_history_media_info", "session_history_metadata"})
      EXPECT_EQ(raw.ids(t), c.left) << t;
  }
}

// ---- Vacuum and optimize ----

// Builds a database of exactly `pages` pages of which `free` are free: two
// tables, each holding one row whose blob spills into an exact number of
// overflow pages; the row of the second table is then deleted.
void build_free_pages(const std::string& path, int pages, int free) {
  // An overflow page gives its first four bytes to the number of the next page, so it carries 4092
  // bytes of data.
  constexpr int usable = 4096, per_overflow = usable - 4;
  // SQLite's formula for the least payload a table leaf keeps of a row that spills: 4084 * 32 /
  // 255 - 23 = 489 bytes. The leaf keeps exactly this much when the rest fills whole overflow
  // pages.
  constexpr int min_local = (usable - 12) * 32 / 255 - 23;
  // SQLite stores seven bits of a number in each byte of a varint, so 127 takes one byte and 128
  // takes two.
  auto varint_len = [](std::int64_t v) {
    int n = 1;
    while (v >= 128) {
      v >>= 7;
      ++n;
    }
    return n;
  };
  // Blob size whose record leaves exactly `n` full overflow pages.
  auto blob_for = [&](int n) {
    // The record header counts towards the payload, and its length depends on the blob size, so
    // lengths are tried until one agrees with itself. For n = 200 the payload is 489 + 200 * 4092
    // = 818889. A header of 4 leaves a blob of 818885, whose type code 2 * 818885 + 12 = 1637782
    // takes three bytes, and one more byte for the header length makes 4.
    for (int header = 2; header < 12; ++header) {
      std::int64_t size = min_local + std::int64_t(n) * per_overflow - header;
      if (1 + varint_len(2 * size + 12) == header) return size;
    }
    throw std::logic_error("no blob size");
  };
  // The fixture has already made a database here. Page size and auto-vacuum have to be chosen
  // before the first table exists, so the file starts afresh.
  fs::remove(path);
  Raw raw(path);
  raw.exec(
      "PRAGMA page_size = 4096; PRAGMA auto_vacuum = NONE; PRAGMA journal_mode = DELETE;"
      "CREATE TABLE filler (x BLOB); CREATE TABLE gone (x BLOB);");
  // The 3 stands for the schema page and one leaf for each table. With 1000 pages and 200 free,
  // `filler` gets 797 overflow pages and `gone` gets 200.
  raw.exec("INSERT INTO filler VALUES (zeroblob(" + std::to_string(blob_for(pages - 3 - free)) + "))");
  raw.exec("INSERT INTO gone VALUES (zeroblob(" + std::to_string(blob_for(free)) + "))");
  if (raw.number("PRAGMA page_count") != pages) throw std::logic_error("page count");
  // Deleting the row frees its overflow pages but not the table's own leaf. With auto-vacuum off
  // they stay in the file as free pages.
  raw.exec("DELETE FROM gone");
  if (raw.number("PRAGMA freelist_count") != free) throw std::logic_error("free count");
}

TEST_F(DatabaseMaintenanceTest, VacuumsFromAFifthOfThePagesFree) {
  // 200 of 1000 is exactly a fifth and is vacuumed; 199 is just below and is not. After a vacuum
  // 800 pages remain.
  for (const auto& [free, vacuumed] : std::vector<std::pair<int, bool>>{{200, true}, {199, false}}) {
    SCOPED_TRACE(free);
    ASSERT_NO_THROW(build_free_pages(db_path(), 1000, free));
    StatementRecorder rec;
    db::vacuum();
    EXPECT_EQ(rec.starting("VACUUM").size(), vacuumed ? 1u : 0u);
    Raw raw(db_path());
    EXPECT_EQ(raw.number("PRAGMA page_count"), vacuumed ? 1000 - free : 1000);
  }
}

TEST_F(DatabaseMaintenanceTest, AnEmptyDatabaseIsNotVacuumed) {
  // Switching a new file to WAL would write its first page, and the database would no longer be
  // empty.
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  fs::remove(db_path());
  StatementRecorder rec;
  db::vacuum();
  EXPECT_EQ(Raw(db_path()).number("PRAGMA page_count"), 0);
  EXPECT_TRUE(rec.starting("VACUUM").empty());
}

TEST_F(DatabaseMaintenanceTest, OptimizeDbVacuumsThenOptimizes) {
  // Half the pages are free, well past the point where a vacuum is due, so both statements must
  // appear.
  ASSERT_NO_THROW(build_free_pages(db_path(), 1000, 500));
  StatementRecorder rec;
  db::optimize_db();
  std::vector<std::string> order;
  for (auto& s : rec.statements())
    if (s == "VACUUM" || s == "PRAGMA optimize") order.push_back(s);
  EXPECT_EQ(order, (std::vector<std::string>{"VACUUM", "PRAGMA optimize"}));
}

// ---- Checks and a locked database ----

TEST_F(DatabaseMaintenanceTest, ChecksAnswerOkForASoundDatabase) {
  add_plays(10);
  EXPECT_EQ(db::integrity_check(), (Json{{"integrity_check", "ok"}}));
  EXPECT_EQ(db::quick_check(), (Json{{"quick_check", "ok"}}));
}

// Makes the first leaf of session_history hold its rows out of order: the
// file still opens and copies, but the quick check reports a problem.
void corrupt_history(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  constexpr int page_size = 4096;
  std::vector<unsigned char> page(page_size);
  // Page 1 starts with the 100-byte file header, so the search begins at page 2. It reads the file
  // itself, past SQLite, so the rows must already be in the main file and not in a WAL.
  for (int pg = 2;; ++pg) {
    f.seekg(std::streamoff(pg - 1) * page_size);
    if (!f.read(reinterpret_cast<char*>(page.data()), page_size)) throw std::logic_error("no leaf page found");
    // A b-tree page has its type in byte 0 and its cell count in bytes 3 and 4, high byte first.
    // 0x0d is a table leaf, and two cells are needed to have an order to break.
    int cells = page[3] << 8 | page[4];
    if (page[0] != 0x0d || cells < 2) continue;
    // On a leaf the cell offsets start at byte 8, two bytes each, in row id order.
    int first = page[8] << 8 | page[9];
    int second = page[10] << 8 | page[11];
    // One-byte payload length and one-byte row ids below 127.
    if (page[first] >= 0x80 || page[first + 1] >= 0x7f || page[second + 1] >= 0x7f) continue;
    // A cell begins with its payload length and then its row id. The first id becomes 127, larger
    // than the second, while lengths and offsets stay valid.
    f.seekp(std::streamoff(pg - 1) * page_size + first + 1);
    f.put(0x7f);
    return;
  }
}

TEST_F(DatabaseMaintenanceTest, ALockedDatabaseIsUnknownNotCorrupt) {
  // With a rollback journal an exclusive transaction also blocks readers. In WAL mode the checks
  // could still read and nothing would be locked for them.
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  add_plays(5);
  fs::create_directories(backup_dir());
  const auto old_archive = backup_dir() / "kestrune.backup-20200101000000.sched.db.zip";
  vornix::test::write_file(old_archive.string(), "old");
  // Older than the three days set in the fixture, so a cleanup would remove it. It must survive
  // because no new backup was made.
  set_age(old_archive, 100h);

  Raw holder(db_path());
  holder.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO sessions (id) VALUES (9)");

  // An empty object means that the check could not be run. Reporting a problem instead would lead
  // to a corruption notice, which the empty queue rules out.
  EXPECT_EQ(db::quick_check(), Json::object());
  EXPECT_EQ(db::integrity_check(), Json::object());
  EXPECT_FALSE(db::make_backup(true, true));
  EXPECT_TRUE(drain_notify_queue().empty());
  EXPECT_EQ(files_below(backup_dir()), (std::vector<std::string>{old_archive.filename().string()}));

  // Once the lock is gone the same call succeeds, so the failure above came from the lock alone.
  holder.exec("ROLLBACK");
  EXPECT_TRUE(db::make_backup(true, true));
}

// Vacuum and optimize give up quietly, and the deletions report false instead of throwing. The
// count after the rollback shows that no play was lost on the way.
TEST_F(DatabaseMaintenanceTest, MaintenanceNeverRaisesOnALockedDatabase) {
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  add_plays(5);
  Raw holder(db_path());
  holder.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO sessions (id) VALUES (9)");
  EXPECT_NO_THROW(db::vacuum());
  EXPECT_NO_THROW(db::optimize());
  EXPECT_EQ(db::delete_sessions(), std::optional<bool>(false));
  EXPECT_FALSE(db::delete_session_history_rows(std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(db::delete_user_history("101"), std::optional<bool>(false));
  holder.exec("ROLLBACK");
  EXPECT_EQ(Raw(db_path()).number("SELECT count(*) FROM session_history"), 5);
}

// ---- Backups ----

class DatabaseBackupTest : public DatabaseMaintenanceTest {
 protected:
  void SetUp() override {
    DatabaseMaintenanceTest::SetUp();
    // The time zone is a global setting and takes part in archive names, so it is saved here and
    // put back in TearDown together with the clock.
    saved_zone = vornix::helpers::time_zone_name();
  }
  void TearDown() override {
    vornix::clock::reset_clock();
    vornix::helpers::set_time_zone(saved_zone);
    DatabaseMaintenanceTest::TearDown();
  }
  // Fixes the clock at 2023-11-14 22:13:20 UTC.
  void fix_time() {
    vornix::clock::set_clock(std::make_shared<vornix::clock::ManualClock>());
    ASSERT_TRUE(vornix::helpers::set_time_zone("UTC"));
  }

  // The database inside an archive, written out to `name` in the temp folder.
  std::string extract(const fs::path& archive, const std::string& name) {
    // The function returns a string, so it cannot use the ASSERT macros, which need a void
    // function. It returns "" for an empty archive, and callers have to check for that.
    auto members = read_zip(archive.string());
    EXPECT_EQ(members.size(), 1u);
    if (members.empty()) return "";
    EXPECT_EQ(members[0].name, "kestrune.db");
    // The name libarchive gives to a compressed member, so one that was only stored would fail
    // here.
    EXPECT_EQ(members[0].format, "ZIP 2.0 (deflation)");
    vornix::test::write_file(tmp.file(name), members[0].data);
    return tmp.file(name);
  }

  std::string saved_zone;
};

TEST_F(DatabaseBackupTest, ArchivesGetTheirExactNames) {
  fix_time();
  add_plays(3);
  EXPECT_TRUE(db::make_backup(false, false));
  EXPECT_TRUE(db::make_backup(false, true));
  EXPECT_EQ(files_below(backup_dir()), (std::vector<std::string>{"kestrune.backup-20231114221320.db.zip",
                                                                 "kestrune.backup-20231114221320.sched.db.zip"}));

  // The timestamp uses the configured zone: 22:13:20 UTC is 23:13:20 in Berlin in November.
  ASSERT_TRUE(vornix::helpers::set_time_zone("Europe/Berlin"));
  EXPECT_TRUE(db::make_backup(false, false));
  EXPECT_TRUE(fs::exists(backup_dir() / "kestrune.backup-20231114231320.db.zip"));
}

TEST_F(DatabaseBackupTest, TheArchiveHoldsAnExactCopyThatOpensOnItsOwn) {
  add_plays(500, 200);
  ASSERT_TRUE(db::make_backup(false, false));
  auto found = archives();
  ASSERT_EQ(found.size(), 1u);
  // Nothing but the archive is left in the backup folder.
  EXPECT_EQ(files_below(backup_dir()), (std::vector<std::string>{found[0].filename().string()}));

  auto copy_path = extract(found[0], "copy.db");
  ASSERT_FALSE(copy_path.empty());
  Raw copy(copy_path, SQLITE_OPEN_READONLY);
  Raw source(db_path());
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
  // A rollback-journal file: it needs no -wal or -shm beside it when restored.
  EXPECT_EQ(copy.text("PRAGMA journal_mode"), "delete");
  for (const std::string t : {"session_history", "session_history_media_info", "session_history_metadata"}) {
    // Joins row count, total length and the list of ids into one text, so a single comparison
    // covers the whole table.
    const std::string digest = "SELECT count(*) || ':' || total(length(" +
                               std::string(t == "session_history" ? "payload" : "id") +
                               ")) || ':' || group_concat(id) FROM " + t;
    EXPECT_EQ(copy.text(digest), source.text(digest)) << t;
  }
  EXPECT_EQ(copy.text("SELECT payload FROM session_history WHERE id = 321"), std::string(197, '0') + "321");
}

TEST_F(DatabaseBackupTest, ACopyTakenWhileAnotherThreadWritesIsConsistent) {
  // Enough data that the copy takes a while and the writer can insert during it.
  add_plays(20000, 500);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    Raw raw(db_path());
    // In WAL mode a reader and a writer do not block each other, so inserts can go on while the
    // copy is read.
    raw.exec("PRAGMA journal_mode = WAL");
    for (int id = 20001; !stop && id < 2'000'000; ++id) {
      raw.exec("INSERT INTO session_history (id, user_id, payload) VALUES (" + std::to_string(id) +
               ", 1, printf('%0500d', " + std::to_string(id) + "))");
      ++written;
    }
  });
  while (written < 20) std::this_thread::sleep_for(1ms);
  bool ok = false;
  // An exception that left the test here would destroy a thread that is still joinable and end the
  // process. For the same reason `ok` is asserted only after the join.
  EXPECT_NO_THROW(ok = db::make_backup(false, true));
  stop = true;
  writer.join();
  ASSERT_TRUE(ok);

  auto found = archives();
  ASSERT_EQ(found.size(), 1u);
  auto copy_path = extract(found[0], "copy.db");
  ASSERT_FALSE(copy_path.empty());
  Raw copy(copy_path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
  // Every row of a moment in time: ids 1..k without a gap, each intact.
  const auto count = copy.number("SELECT count(*) FROM session_history");
  // Each insert commits before `written` goes up, and 20 had been counted before the backup began,
  // so those rows must be in the copy. The upper bound is read after the writer has finished.
  EXPECT_GE(count, 20000 + 20);
  EXPECT_LE(count, 20000 + written.load());
  // Ids are unique and start at 1, so the largest id equals the count only when there is no gap.
  EXPECT_EQ(copy.number("SELECT max(id) FROM session_history"), count);
  EXPECT_EQ(copy.number("SELECT count(*) FROM session_history WHERE payload = printf('%0500d', id)"), count);
}

TEST_F(DatabaseBackupTest, TwoBackupsAtOnceEachWriteAWholeArchive) {
  add_plays(3000, 300);
  std::atomic<int> ok{0};
  // The flag differs between the threads, so the two archive names differ even when both fall in
  // the same second. The exception is caught here because one that leaves a thread function ends
  // the process.
  auto run = [&](bool scheduler) {
    try {
      ok += db::make_backup(false, scheduler) ? 1 : 0;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread a(run, false);
  std::thread b(run, true);
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  auto found = archives();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& archive : found) {
    SCOPED_TRACE(archive.filename().string());
    auto copy_path = extract(archive, archive.filename().string() + ".db");
    ASSERT_FALSE(copy_path.empty());
    Raw copy(copy_path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.number("SELECT count(*) FROM session_history_metadata"), 3000);
  }
  // Looks at all files in the folder, so a working file left behind by either backup would show.
  EXPECT_EQ(files_below(backup_dir()).size(), 2u);
}

TEST_F(DatabaseBackupTest, ACorruptDatabaseIsArchivedAsCorruptNotifiedOnceAndNothingIsDeleted) {
  // The time is set before the files get their ages and before the archive gets its name.
  fix_time();
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  add_plays(2000, 60);
  corrupt_history(db_path());
  ASSERT_NE(db::quick_check().value("quick_check", ""), "ok");

  fs::create_directories(backup_dir() / "old");
  const std::vector<std::string> old = {"kestrune.backup-20200101000000.sched.db.zip",
                                        "old/kestrune.backup-20200102000000.corrupt.sched.db.zip"};
  for (const auto& name : old) {
    vornix::test::write_file((backup_dir() / name).string(), "old");
    // Far past the limit of three days, so only the rule that a corrupt database stops the cleanup
    // keeps these files.
    set_age(backup_dir() / name, 1000h);
  }

  // The result is true although the database is damaged: a backup marked as corrupt still counts
  // as made.
  EXPECT_TRUE(db::make_backup(true, true));
  auto events = drain_notify_queue();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"notify_action", "on_vornixdbcorrupt"}}));
  EXPECT_EQ(files_below(backup_dir()),
            (std::vector<std::string>{"kestrune.backup-20200101000000.sched.db.zip",
                                      "kestrune.backup-20231114221320.corrupt.sched.db.zip",
                                      "old/kestrune.backup-20200102000000.corrupt.sched.db.zip"}));
  // The damaged pages are copied as they are.
  auto copy_path = extract(backup_dir() / "kestrune.backup-20231114221320.corrupt.sched.db.zip", "copy.db");
  EXPECT_NE(Raw(copy_path, SQLITE_OPEN_READONLY).text("PRAGMA quick_check"), "ok");
}

TEST_F(DatabaseBackupTest, CleanupDeletesOnlyOldScheduledDatabaseArchives) {
  struct Case {
    Json backup_days;
    bool cleanup;
    std::chrono::hours limit;  // archives older than this go
  };
  const std::vector<Case> cases = {
      {3, true, 72h},
      {0, true, 24h},  // bounded to one day: the new archive stays
      {-2, true, 24h},
      {3, false, std::chrono::hours(1'000'000)},
      // Days whose seconds overflow a 64-bit count: bounded, never a
      // negative age that deletes everything.
      {Json(std::int64_t{106'751'991'167'301}), true, std::chrono::hours(1'000'000)},
      {Json(std::numeric_limits<std::int64_t>::max()), true, std::chrono::hours(1'000'000)},
  };
  // The ages lie on both sides of the 72 and 24 hour limits. The last four files are far older
  // than either but are manual or configuration archives, so they must stay in every case.
  const std::vector<std::pair<std::string, std::chrono::hours>> files = {
      {"kestrune.backup-20200101000000.sched.db.zip", 73h},
      {"kestrune.backup-20200101000001.corrupt.sched.db.zip", 100h},
      {"deeper/down/kestrune.backup-20200101000002.sched.db.zip", 80h},
      {"kestrune.backup-20200101000003.sched.db.zip", 71h},
      {"kestrune.backup-20200101000004.sched.db.zip", 25h},
      {"kestrune.backup-20200101000005.sched.db.zip", 23h},
      {"kestrune.backup-20200101000006.db.zip", 1000h},
      {"kestrune.backup-20200101000007.corrupt.db.zip", 1000h},
      {"config.backup-20200101000008.sched.ini.zip", 1000h},
      {"deeper/config.backup-20200101000009.ini.zip", 1000h},
  };
  // With the clock standing still, an age of 73 hours stays exactly that while the cases run.
  fix_time();
  add_plays(3);
  for (const auto& c : cases) {
    SCOPED_TRACE("BACKUP_DAYS " + c.backup_days.dump() + (c.cleanup ? "" : " without cleanup"));
    fs::remove_all(backup_dir());
    for (const auto& [name, age] : files) {
      fs::create_directories((backup_dir() / name).parent_path());
      vornix::test::write_file((backup_dir() / name).string(), "x");
      set_age(backup_dir() / name, age);
    }
    vornix::CONFIG->set_setting("BACKUP_DAYS", c.backup_days);
    ASSERT_TRUE(db::make_backup(c.cleanup, true));

    std::set<std::string> expected;
    for (const auto& [name, age] : files) {
      // The rule under test, written out on its own: only a scheduled database archive goes, at
      // any depth and whether or not it is marked corrupt. With three days the files of 73, 100
      // and 80 hours go and the one of 71 stays.
      bool scheduled_db = name.find(".sched.db") != std::string::npos;
      if (!(scheduled_db && age > c.limit)) expected.insert(name);
    }
    std::set<std::string> left;
    // The archive just made carries a 2023 date, so the filter leaves it out. It is checked
    // separately below.
    for (auto& name : files_below(backup_dir()))
      if (name.find("kestrune.backup-2020") != std::string::npos || name.find("config.") != std::string::npos)
        left.insert(name);
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(backup_dir() / "kestrune.backup-20231114221320.sched.db.zip"));
  }
}

TEST_F(DatabaseBackupTest, TheBackupFolderIsCreatedWithItsParents) {
  add_plays(1);
  ASSERT_FALSE(fs::exists(backup_dir().parent_path()));
  EXPECT_TRUE(db::make_backup(false, false));
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(DatabaseBackupTest, AFolderThatCannotBeMadeRaisesAndLeavesNoArchive) {
  add_plays(1);
  // A plain file with the name of the parent folder makes creating the folder fail.
  vornix::test::write_file(tmp.file("backups"), "a file where the folder should be");
  EXPECT_THROW(db::make_backup(false, false), std::exception);
  // Searches the whole temporary folder, since a working copy might lie outside the backup folder.
  for (auto& name : files_below(tmp.path())) {
    EXPECT_EQ(name.find("kestrune.backup-"), std::string::npos) << name;
    EXPECT_EQ(name.find("kestrune.snapshot"), std::string::npos) << name;
  }
}

// The checks, a backup and a VACUUM run on connections of their own outside
// db_lock: a long one on a large history must not stall every other
// statement of the program.
TEST_F(DatabaseBackupTest, ChecksBackupsAndVacuumDoNotWaitForTheDatabaseLock) {
  ASSERT_NO_THROW(build_free_pages(db_path(), 1000, 500));
  std::promise<void> release;
  std::promise<void> held;
  // The lock is taken on a thread of its own, and `held` reports when it is really held, so the
  // work cannot start too early.
  std::thread holder([&] {
    std::lock_guard g(db::db_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto work = std::async(std::launch::async, [] {
    EXPECT_EQ(db::quick_check(), (Json{{"quick_check", "ok"}}));
    EXPECT_EQ(db::integrity_check(), (Json{{"integrity_check", "ok"}}));
    EXPECT_TRUE(db::make_backup(false, false));
    db::vacuum();
  });
  // The answer is only stored here. The lock is released before anything is asserted, so if the
  // work did wait for it, the test fails instead of hanging in the join or in `get`.
  const bool done = work.wait_for(60s) == std::future_status::ready;
  release.set_value();
  holder.join();
  work.get();
  EXPECT_TRUE(done) << "maintenance waited for db_lock";
  EXPECT_EQ(archives().size(), 1u);
  // 1000 pages less the 500 free ones, which shows that the vacuum ran and did not just return
  // early.
  EXPECT_EQ(Raw(db_path()).number("PRAGMA page_count"), 500) << "not vacuumed";
}

// A shutdown waits for a running backup, up to its bound; the backup here
// waits for a lock another connection holds, on the program clock.
TEST_F(DatabaseBackupTest, AShutdownWaitsForARunningBackupUpToItsBound) {
  vornix::CONFIG->set_setting("JOURNAL_MODE", "DELETE");
  add_plays(5);
  // An hour between tries, on a clock that moves only when the test says so, keeps the backup
  // waiting until the test lets it go on.
  db::set_retry_policy({20ms, 1h, 5});
  auto manual = std::make_shared<vornix::clock::ManualClock>();
  vornix::clock::set_clock(manual);
  // Polls in real time, for about 30 seconds at most, until `n` threads sleep on the manual clock.
  // Advancing the clock before they sleep would leave them with a later deadline.
  auto sleepers = [&](int n) {
    for (int i = 0; i < 30000 && manual->waiters() < n; ++i) std::this_thread::sleep_for(1ms);
    return manual->waiters() >= n;
  };

  Raw holder(db_path());
  holder.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO sessions (id) VALUES (9)");
  auto backup = std::async(std::launch::async, [] { return db::make_backup(false, false); });
  ASSERT_TRUE(sleepers(1)) << "the backup did not wait for the lock";
  EXPECT_EQ(vornix::archive::running_backups(), 1);

  auto short_wait = std::async(std::launch::async, [] { return vornix::archive::wait_for_backups(10s); });
  auto long_wait = std::async(std::launch::async, [] { return vornix::archive::wait_for_backups(2h); });
  // The backup and the two waiting calls.
  ASSERT_TRUE(sleepers(3));
  // Ends the short wait only: the backup has most of its hour left, and the long wait nearly two.
  manual->advance(10s);
  ASSERT_EQ(short_wait.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(short_wait.get()) << "the bound was not kept";
  EXPECT_EQ(long_wait.wait_for(0s), std::future_status::timeout);

  // The lock has to go before the clock moves, or the next try would find the database locked and
  // sleep for another hour.
  holder.exec("ROLLBACK");
  manual->advance(1h);
  ASSERT_EQ(backup.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(backup.get());
  ASSERT_EQ(long_wait.wait_for(30s), std::future_status::ready);
  // Only 1 hour and 10 seconds have passed of the 2 hours, so the true result comes from the
  // finished backup and not from the bound.
  EXPECT_TRUE(long_wait.get());
  EXPECT_EQ(vornix::archive::running_backups(), 0);
  // With no backup running, even a bound of zero succeeds.
  EXPECT_TRUE(vornix::archive::wait_for_backups(0s));
}

}  // namespace
