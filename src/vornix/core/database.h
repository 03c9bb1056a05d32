// The database gateway: the one way the program runs SQL against kestrune.db.
//
// A component creates a MonitorDatabase for one operation or a short group of
// operations and drops it; each gateway has a SQLite connection to itself
// while it lives (20 s busy time-out, the configured pragmas). Every
// statement of the process runs under the one process-wide
// `database::db_lock`, but for the time it waits for SQLite's own lock held
// by another connection (an import's transaction, an online backup): that
// wait, and the pause between attempts, let go of db_lock, so the other
// threads' statements, reads above all, go on meanwhile. Its rows are
// fetched while the lock is held (the
// copy of a long WAL into the database file, SQLite's checkpoint, follows a
// commit once the lock is let go, so nobody waits for it). A
// database that stays locked through all attempts raises DatabaseError: an
// empty answer always means "no rows".
//
// Opening a connection and parsing the schema costs far more than a small
// query, so each thread keeps up to two open connections to the program's
// database (db_filename()) with their prepared statements: a gateway on that
// file takes one that the thread's earlier gateways are done with, and hands
// it back when dropped (two, for a gateway opened while another is live). A
// connection is never used by two threads; it is dropped instead of kept
// when its file was replaced, the pragma settings changed, or it is left
// inside a transaction or with another database attached.
//
// Thread safety: a MonitorDatabase belongs to the thread that created it.
// db_lock is not re-entrant; nothing that runs under it (a transaction body
// included) may call action/select/upsert of another gateway.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vornix {

// Every failure of the gateway. `kind` says what the caller may do about it.
class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    locked,       // still locked (or unopenable) after the last attempt
    operational,  // syntax, missing table or column, I/O, full disk, damaged file
    integrity,    // a broken constraint (UNIQUE, NOT NULL, ...)
    programming,  // misuse: wrong parameter count, two statements, bad name
  };
  DatabaseError(Kind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The SQLite result code (0 for errors found before SQLite saw the text).
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

// What upsert did.
enum class UpsertOutcome {
  update,             // at least one row matched the keys
  insert,             // no row matched; one row was inserted
  constraint_failed,  // no row matched and the insert broke a constraint; nothing stored
};
std::string_view to_string(UpsertOutcome outcome);

namespace database {

inline constexpr const char* FILENAME = "kestrune.db";

// `filename` unchanged; when it is empty the program's database: DB_FILE, or
// DATA_DIR joined with FILENAME while DB_FILE is unset. Throws
// DatabaseError(programming) when neither is set: never a file in whatever
// the working folder happens to be.
std::string db_filename(const std::string& filename = "");
// CACHE_SIZEMB as an integer (32 when unset, empty or not a whole number >= 0).
std::int64_t get_cache_size();

// Serialises every statement of the process.
extern std::mutex db_lock;

// True while an import of another database runs (distinct from the
// configuration's flag of the same name).
bool is_importing();
void set_is_importing(bool value);
// Sets the flag unless it is set already, in one atomic step: true when this
// call set it (so of two imports that start together exactly one goes on).
bool try_set_is_importing();

// Timing of the locked-database handling. Tests shorten it; the program keeps
// the defaults (20 s busy time-out, 5 attempts 1 s apart).
struct RetryPolicy {
  std::chrono::milliseconds busy_timeout{20000};
  std::chrono::milliseconds retry_wait{1000};
  int attempts = 5;
};
RetryPolicy retry_policy();
void set_retry_policy(const RetryPolicy& policy);

// RAII handle of one SQLite connection.
struct ConnectionCloser {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Opens (creating when missing, with mode 0600) a connection to `path` and
// sets the busy time-out of the retry policy. Throws DatabaseError when the
// file cannot be created or opened. Every connection of the program comes
// from here so that a test can make one fail (set_open_fault).
Connection open_connection(const std::string& path);

// Runs one statement on `db` once: no lock, no retry. Answers its rows as row
// maps, or nothing for an empty text. Throws DatabaseError (its kind from the
// SQLite result code). The building block of the gateway and of the schema
// check, which works on a connection of its own.
std::optional<Json> execute(sqlite3* db, std::string_view query, const Json& args = nullptr);

// Test seam: while set, every open_connection first asks `fault(path)`; an
// SQLite result code other than 0 makes that open fail with it. While a fault
// is set, gateways open a connection of their own instead of the thread's.
void set_open_fault(std::function<int(const std::string& path)> fault);

// Test seam: while set, every statement a gateway runs first asks
// `fault(connection, sql)`; a result code other than 0 fails that one run as
// if SQLite had answered it (the fault may act on the connection first, as
// SQLite does when it gives up a whole transaction).
void set_statement_fault(std::function<int(sqlite3* db, std::string_view sql)> fault);

// Closes the connections that the calling thread keeps for the program's
// database, if any (before its file is replaced, or for a test that must see
// every connection open).
void release_thread_connection();

// The bound on SQLite's memory in the whole process (a soft heap limit set
// before the first connection opens): past it every connection reuses the
// pages of its cache rather than adding more, so that all the threads'
// kept connections together stay within what a 1 GB machine can give,
// while CACHE_SIZEMB still bounds each connection.
inline constexpr std::int64_t PROCESS_CACHE_LIMIT = 48ll * 1024 * 1024;

// Gives memory back: the page caches of the kept connections that no gateway
// uses now, and the allocator's free memory to the system (malloc_trim).
// Answers how many connections were asked. Safe from any thread.
std::size_t release_memory();
// release_memory() once no gateway has opened for `idle` since the last
// gateway was opened; true when it ran. Called once a second by the
// program's wait loop.
bool release_memory_when_idle(std::chrono::milliseconds idle = std::chrono::seconds(10));

// While it lives, the statements of the gateways this thread opens are
// interrupted (DatabaseError, SQLITE_INTERRUPT, logged at debug only) once
// `cancelled` answers true: the web server asks whether the client of the
// request has gone. `cancelled` is asked often and must be cheap. Guards
// nest; the inner one holds until it goes.
class CancelGuard {
 public:
  explicit CancelGuard(std::function<bool()> cancelled);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::function<bool()> cancelled_;
  const std::function<bool()>* previous_;
};

// `name` as an SQL identifier in double quotes (inner quotes doubled), for
// the program's own table and column names.
std::string quote_identifier(std::string_view name);

// RAII handle of one prepared statement.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares the first statement of `sql` on `db` (nothing for blanks and
// comments); `tail` gets where the text after it begins. Throws DatabaseError.
Statement prepare(sqlite3* db, std::string_view sql, const char** tail = nullptr);

// The thread's kept connection, its prepared statements, and how a gateway
// leaves it (defined in database.cpp).
struct ConnectionState;

// Storage class of one column of a streamed row.
enum class ColumnType { integer, real, text, blob, null };

// The current row of MonitorDatabase::stream: typed access by column index
// (0-based, below size()) without building a row map. Valid only inside the
// callback it is given to; the texts it answers die with the row.
class RowView {
 public:
  // Made by the gateway over its statement and column names.
  RowView(sqlite3_stmt* stmt, const std::vector<std::string>& names) : stmt_(stmt), names_(&names) {}
  int size() const { return static_cast<int>(names_->size()); }
  // The column's name (or alias) as a select would key it.
  const std::string& name(int i) const { return (*names_)[static_cast<std::size_t>(i)]; }
  ColumnType type(int i) const;
  bool is_null(int i) const { return type(i) == ColumnType::null; }
  // The value converted as SQLite converts (0 for null, a text's leading number).
  std::int64_t integer(int i) const;
  double real(int i) const;
  // Text of the value ("" for null); a blob's raw bytes.
  std::string_view text(int i) const;
  // The value as select answers it in a row map.
  Json value(int i) const;

 private:
  sqlite3_stmt* stmt_;
  const std::vector<std::string>* names_;
};

// Called once per row by MonitorDatabase::stream.
using RowCallback = std::function<void(const RowView& row)>;

}  // namespace database

class MonitorDatabase {
 public:
  // Opens `filename`, or the program's database file when empty, and applies
  // synchronous, journal_mode and cache_size from CONFIG (unknown values fall
  // back to NORMAL, WAL, 32 MiB with a warning). Throws DatabaseError when the
  // file cannot be opened or a pragma fails (a damaged file, for example);
  // never retried.
  explicit MonitorDatabase(const std::string& filename = "");
  ~MonitorDatabase();
  MonitorDatabase(const MonitorDatabase&) = delete;
  MonitorDatabase& operator=(const MonitorDatabase&) = delete;

  // Runs one statement (parameters: a JSON array for its "?" placeholders, or
  // null for none) under db_lock, in autocommit, and answers its rows as row
  // maps (an empty array when it gives none). Answers nothing for an empty
  // text, without taking the lock. Text holding a second statement is refused.
  // Locked or unopenable database: up to `attempts` tries `retry_wait` apart,
  // each logged as a warning; then DatabaseError(locked). Other errors are
  // logged and raised.
  std::optional<Json> action(std::string_view query, const Json& args = nullptr);
  // All result rows as row maps; [] when there are none. Raises as action.
  Json select(std::string_view query, const Json& args = nullptr);
  // The first result row; {} when there is none. Raises as action.
  Json select_single(std::string_view query, const Json& args = nullptr);
  // Updates the rows of `table_name` whose columns equal `key_dict` (plain
  // equality: a null key never matches) with `value_dict`; when none matched,
  // inserts one row of both. Table and column names must be plain identifiers
  // (letters, digits, "_"), anything else is refused. A locked database or any
  // error other than a broken constraint on the insert is raised, so "insert"
  // always means a row was stored.
  [[nodiscard]] UpsertOutcome upsert(std::string_view table_name, const Json& value_dict, const Json& key_dict);
  // Row id of the last row inserted through this connection; 0 when none.
  std::int64_t last_insert_id() const;

  // Several statements that stand or fall together: holds db_lock, runs
  // BEGIN IMMEDIATE, calls `body` with a handle whose operations run without
  // taking the lock again, then COMMIT. Only BEGIN and COMMIT are retried
  // while the database is locked: a statement of the body is tried once, and
  // any failure raises, so the body never goes on after SQLite gave up the
  // transaction (a handle whose transaction has ended refuses every further
  // statement). Any exception from the body or the commit rolls the whole
  // transaction back and is re-raised: a raised transaction stored nothing.
  class Transaction {
   public:
    std::optional<Json> action(std::string_view query, const Json& args = nullptr);
    Json select(std::string_view query, const Json& args = nullptr);
    Json select_single(std::string_view query, const Json& args = nullptr);
    [[nodiscard]] UpsertOutcome upsert(std::string_view table_name, const Json& value_dict, const Json& key_dict);
    // Hands each row to `on_row` as it is stepped, as MonitorDatabase::stream
    // does, inside the transaction (tried once, like every statement here).
    std::size_t stream(std::string_view query, const Json& args, const database::RowCallback& on_row);

   private:
    friend class MonitorDatabase;
    explicit Transaction(MonitorDatabase& db) : db_(db) {}
    // Raises when the transaction is no longer open.
    void check_open() const;
    MonitorDatabase& db_;
  };
  void transaction(const std::function<void(Transaction&)>& body);

  // The streaming form of select for reads of many rows: runs one statement
  // like action and hands each row to `on_row` as it is stepped, under
  // db_lock, so the callback must not use any gateway. Answers the number of
  // rows. Locked database: retried like action while no row has been handed
  // over, raised at once after that (rows are never handed over twice). An
  // exception from the callback stops the statement and propagates unchanged.
  std::size_t stream(std::string_view query, const Json& args, const database::RowCallback& on_row);

  const std::string& filename() const { return filename_; }
  // The connection itself, for online backups and ATTACH (no locking). A
  // connection left with a database attached or inside a transaction is
  // closed with the gateway, not kept for the thread.
  sqlite3* connection() const { return conn_.get(); }

 private:
  // One attempt loop of one statement; the caller holds db_lock.
  std::optional<Json> run_locked(std::string_view query, const Json& args);
  // One attempt of one statement, errors logged and raised; the caller holds
  // db_lock.
  std::optional<Json> run_once(std::string_view query, const Json& args);
  // Interrupts the connection's statements while the thread has a CancelGuard.
  void watch_cancel();
  // Inside an open transaction of this gateway.
  UpsertOutcome upsert_locked(std::string_view table_name, const Json& value_dict, const Json& key_dict);
  // Copies the WAL into the database file when this connection's last commit
  // left it long; called after db_lock is let go.
  void checkpoint_if_due();

  std::string filename_;
  database::Connection conn_;
  std::unique_ptr<database::ConnectionState> state_;
};

}  // namespace vornix
