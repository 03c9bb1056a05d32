#include "vornix/core/database.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix {

std::string_view to_string(UpsertOutcome outcome) {
  switch (outcome) {
    case UpsertOutcome::update:
      return "update";
    case UpsertOutcome::insert:
      return "insert";
    case UpsertOutcome::constraint_failed:
      return "constraint_failed";
  }
  return "";
}

namespace database {

std::mutex db_lock;

namespace {

// True while the calling thread holds db_lock through a gateway (HeldDbLock).
thread_local bool t_holds_db_lock = false;
// When the calling thread's current wait for SQLite's lock began.
thread_local std::chrono::steady_clock::time_point t_busy_since;

std::atomic<bool> g_is_importing{false};

std::mutex g_policy_mu;
RetryPolicy g_policy;

std::mutex g_fault_mu;
std::function<int(const std::string&)> g_open_fault;
std::function<int(sqlite3*, std::string_view)> g_statement_fault;
// Read on every gateway and statement; the functions above only while set.
std::atomic<bool> g_open_fault_set{false};
std::atomic<bool> g_statement_fault_set{false};

DatabaseError::Kind kind_of(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      return DatabaseError::Kind::locked;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return DatabaseError::Kind::integrity;
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
      return DatabaseError::Kind::programming;
    default:
      return DatabaseError::Kind::operational;
  }
}

[[noreturn]] void raise(sqlite3* db, int code) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw DatabaseError(kind_of(code), code, message);
}

[[noreturn]] void misuse(const std::string& message) {
  throw DatabaseError(DatabaseError::Kind::programming, 0, message);
}

// True when nothing but blanks, semicolons and comments is left.
bool only_trailing_noise(sqlite3* db, const char* tail, const char* end) {
  while (tail < end && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (tail >= end) return true;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, nullptr);
  Statement next(raw);
  return rc == SQLITE_OK && !next;
}

// The one statement of `query` prepared on `db`; nothing for blanks and
// comments. Refuses a text that holds a second statement.
Statement prepare_single(sqlite3* db, std::string_view query) {
  const char* tail = nullptr;
  Statement stmt = prepare(db, query, &tail);
  if (stmt && !only_trailing_noise(db, tail, query.data() + query.size()))
    misuse("You can only execute one statement at a time.");
  return stmt;
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      rc = sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      // Structured values are stored as their JSON text.
      std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) raise(db, rc);
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Json(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Json::binary(std::vector<std::uint8_t>(data, data + size));
    }
    default:
      return Json();
  }
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string setting_text(std::string_view name) {
  if (!CONFIG) return "";
  try {
    return json::to_text(CONFIG->get_setting(name));
  } catch (const std::exception&) {
    return "";
  }
}

// The setting when it is one of the pragma's own keywords, else the default
// (with a warning when something else was set: an imported configuration can
// carry any text, and it goes into a statement).
std::string pragma_keyword(std::string_view setting, const std::vector<std::string>& allowed,
                           const std::string& fallback) {
  std::string value = helpers::upper_ascii(setting_text(setting));
  if (value.empty()) return fallback;
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  logger::warning("Kestrune Database :: Invalid {} '{}', using {}.", setting, value, fallback);
  return fallback;
}

// The program's database, or nothing while no path is set.
std::optional<std::string> program_database() {
  if (!DB_FILE.empty()) return DB_FILE;
  if (!DATA_DIR.empty()) return (std::filesystem::path(DATA_DIR) / FILENAME).string();
  return std::nullopt;
}

}  // namespace

std::string db_filename(const std::string& filename) {
  if (!filename.empty()) return filename;
  if (auto path = program_database()) return *path;
  misuse("No database file is set (DB_FILE and DATA_DIR are empty)");
}

std::int64_t get_cache_size() {
  constexpr std::int64_t fallback = 32;
  std::string text = setting_text("CACHE_SIZEMB");
  if (text.empty()) return fallback;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      text.size() > 9) {
    logger::warning("Kestrune Database :: Invalid CACHE_SIZEMB '{}', using {}.", text, fallback);
    return fallback;
  }
  return std::stoll(text);
}

bool is_importing() { return g_is_importing.load(); }
void set_is_importing(bool value) { g_is_importing.store(value); }
bool try_set_is_importing() { return !g_is_importing.exchange(true); }

RetryPolicy retry_policy() {
  std::lock_guard g(g_policy_mu);
  return g_policy;
}

void set_retry_policy(const RetryPolicy& policy) {
  std::lock_guard g(g_policy_mu);
  g_policy = policy;
}

void set_open_fault(std::function<int(const std::string&)> fault) {
  std::lock_guard g(g_fault_mu);
  g_open_fault_set = static_cast<bool>(fault);
  g_open_fault = std::move(fault);
}

void set_statement_fault(std::function<int(sqlite3*, std::string_view)> fault) {
  std::lock_guard g(g_fault_mu);
  g_statement_fault_set = static_cast<bool>(fault);
  g_statement_fault = std::move(fault);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement prepare(sqlite3* db, std::string_view sql, const char** tail) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) raise(db, rc);
  return stmt;
}

namespace {

// The kept connections that no gateway uses now, which an idle process may
// ask to give their page caches back (from another thread: a connection
// leaves this list, under its lock, before its thread uses or closes it).
std::mutex g_idle_mu;
std::vector<sqlite3*> g_idle_connections;

void forget_idle(sqlite3* db) {
  std::lock_guard g(g_idle_mu);
  std::erase(g_idle_connections, db);
}

void note_idle(sqlite3* db) {
  std::lock_guard g(g_idle_mu);
  g_idle_connections.push_back(db);
}

// When a gateway last opened, and whether memory was given back since.
std::atomic<std::int64_t> g_last_use_ms{0};
std::atomic<bool> g_released{true};

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void note_use() {
  g_last_use_ms.store(steady_ms(), std::memory_order_relaxed);
  g_released.store(false, std::memory_order_relaxed);
}

// One bound on the memory of SQLite in the whole process, set before the
// first connection: past it every connection reuses the pages of its cache
// instead of adding more, whatever CACHE_SIZEMB allows one connection.
void bound_process_memory() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_soft_heap_limit64(PROCESS_CACHE_LIMIT); });
}

}  // namespace

namespace {

thread_local const std::function<bool()>* t_cancelled = nullptr;

// SQLite asks every few thousand steps of a statement; a non-zero answer
// interrupts it. Only reads are interrupted: a write goes on to its end
// whoever asked for it.
int cancel_tick(void* connection) {
  try {
    if (!t_cancelled || !(*t_cancelled)()) return 0;
    auto* db = static_cast<sqlite3*>(connection);
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
      if (sqlite3_stmt_busy(stmt) && !sqlite3_stmt_readonly(stmt)) return 0;
    return sqlite3_get_autocommit(db) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

CancelGuard::CancelGuard(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)), previous_(t_cancelled) {
  t_cancelled = &cancelled_;
}

CancelGuard::~CancelGuard() { t_cancelled = previous_; }

void ConnectionCloser::operator()(sqlite3* db) const {
  forget_idle(db);
  sqlite3_close_v2(db);
}

std::size_t release_memory() {
  std::size_t connections = 0;
  {
    std::lock_guard g(g_idle_mu);
    for (sqlite3* db : g_idle_connections) {
      sqlite3_db_release_memory(db);
      ++connections;
    }
  }
  sqlite3_release_memory(std::numeric_limits<int>::max());
  ::malloc_trim(0);
  return connections;
}

bool release_memory_when_idle(std::chrono::milliseconds idle) {
  if (g_released.load(std::memory_order_relaxed)) return false;
  if (steady_ms() - g_last_use_ms.load(std::memory_order_relaxed) < idle.count()) return false;
  g_released.store(true, std::memory_order_relaxed);
  release_memory();
  return true;
}

namespace {

// Runs `wait` (a sleep) with db_lock let go when the calling thread holds it
// through a gateway, so that every other thread's statements go on meanwhile;
// the lock is held again when it returns.
template <class Wait>
void wait_without_db_lock(Wait&& wait) {
  if (!t_holds_db_lock) {
    wait();
    return;
  }
  db_lock.unlock();
  t_holds_db_lock = false;
  struct Relock {
    ~Relock() {
      db_lock.lock();
      t_holds_db_lock = true;
    }
  } relock;
  wait();
}

// SQLite's wait for a lock that another connection holds (an import's
// transaction, an online backup): the busy time-out of the retry policy, in
// SQLite's own steps, but without db_lock held while it sleeps. Otherwise
// one writer waiting out another connection's long transaction would hold
// up every read of the process, which needs no lock of SQLite's at all.
int wait_for_sqlite_lock(void* /*unused*/, int count) {
  constexpr std::array<int, 12> steps_ms = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) t_busy_since = now;
  const auto limit = retry_policy().busy_timeout;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - t_busy_since);
  if (waited >= limit) return 0;
  const int step = steps_ms[std::min<std::size_t>(static_cast<std::size_t>(count), steps_ms.size() - 1)];
  const auto pause = std::min(std::chrono::milliseconds(step), limit - waited);
  wait_without_db_lock([&] { std::this_thread::sleep_for(pause); });
  return 1;
}

void set_busy_wait(sqlite3* db) { sqlite3_busy_handler(db, &wait_for_sqlite_lock, nullptr); }

// db_lock held by a gateway statement, known to the busy wait above.
class HeldDbLock {
 public:
  HeldDbLock() : guard_(db_lock) { t_holds_db_lock = true; }
  ~HeldDbLock() { t_holds_db_lock = false; }
  HeldDbLock(const HeldDbLock&) = delete;
  HeldDbLock& operator=(const HeldDbLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

}  // namespace

Connection open_connection(const std::string& path) {
  bound_process_memory();
  {
    std::lock_guard g(g_fault_mu);
    if (g_open_fault) {
      if (int rc = g_open_fault(path); rc != SQLITE_OK) raise(nullptr, rc);
    }
  }
  // Create the file ourselves so that it never exists with looser rights;
  // SQLite gives its -wal and -shm files the mode of the database file.
  if (!path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  // A connection belongs to one thread and its statements run under
  // db_lock, so SQLite's own lock per call (several per row read) only costs.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) raise(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  set_busy_wait(raw);
  return conn;
}

namespace {

// Clears a statement's run and parameters however the run ends, so a kept
// statement never holds a read snapshot or a lock between runs.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Binds `args` to `stmt`, steps it to the end and answers its rows.
Json run_statement(sqlite3* db, sqlite3_stmt* stmt, const Json& args) {
  ResetOnExit reset{stmt};
  const int expected = sqlite3_bind_parameter_count(stmt);
  const int given = args.is_array() ? static_cast<int>(args.size()) : 0;
  if (expected != given)
    misuse("Incorrect number of bindings supplied. The current statement uses " + std::to_string(expected) +
           ", and there are " + std::to_string(given) + " supplied.");
  for (int i = 0; i < given; ++i) bind_value(db, stmt, i + 1, args[static_cast<std::size_t>(i)]);

  const int columns = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name ? name : "");
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const bool unique_names = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();

  Json rows = Json::array();
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(db, rc);
    Json row = Json::object();
    if (unique_names) {
      auto& obj = row.get_ref<Json::object_t&>();
      obj.reserve(names.size());
      for (int i = 0; i < columns; ++i) obj.emplace_back(names[static_cast<std::size_t>(i)], column_value(stmt, i));
    } else {
      // The later of two same-named columns wins, at the first one's place.
      for (int i = 0; i < columns; ++i) row[names[static_cast<std::size_t>(i)]] = column_value(stmt, i);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void check_statement_fault(sqlite3* db, std::string_view query) {
  if (!g_statement_fault_set.load(std::memory_order_relaxed)) return;
  std::function<int(sqlite3*, std::string_view)> fault;
  {
    std::lock_guard g(g_fault_mu);
    fault = g_statement_fault;
  }
  if (fault) {
    if (int rc = fault(db, query); rc != SQLITE_OK) raise(nullptr, rc);
  }
}

}  // namespace

std::optional<Json> execute(sqlite3* db, std::string_view query, const Json& args) {
  if (!args.is_null() && !args.is_array()) misuse("Statement parameters must be a list");
  Statement stmt = prepare_single(db, query);
  if (!stmt) return std::nullopt;  // blanks or comments only
  return run_statement(db, stmt.get(), args);
}

// The prepared statements of one connection, most recently used kept: the
// program runs the same few texts again and again.
class StatementCache {
 public:
  static constexpr std::size_t capacity = 32;

  // The statement of `query`, prepared once; nullptr for blanks and comments.
  sqlite3_stmt* get(sqlite3* db, std::string_view query) {
    for (auto& entry : entries_) {
      if (entry.sql == query) {
        entry.used = ++tick_;
        return entry.stmt.get();
      }
    }
    Statement stmt = prepare_single(db, query);
    if (!stmt) return nullptr;
    if (entries_.size() >= capacity) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      entries_.erase(oldest);
    }
    entries_.push_back({std::string(query), std::move(stmt), ++tick_});
    return entries_.back().stmt.get();
  }

 private:
  struct Entry {
    std::string sql;
    Statement stmt;
    std::uint64_t used;
  };
  std::vector<Entry> entries_;
  std::uint64_t tick_ = 0;
};

// The pragma values a connection was set up with.
struct PragmaSettings {
  std::string synchronous;
  std::string journal;
  std::int64_t cache_kib = 0;
  bool operator==(const PragmaSettings&) const = default;
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct ConnectionState {
  StatementCache statements;
  PragmaSettings pragmas;
  std::optional<FileId> file;  // the file the connection opened
  bool keep = false;           // the program's database: handed back to the thread
  int wal_frames = 0;          // the WAL's length in pages after this connection's last commit
};

namespace {

// The connections a thread keeps for the program's database between
// gateways. Two, so that a gateway opened while another is still live (a
// registry read while a page's rows are masked) does not open and parse the
// schema afresh each time. Statements are finalised before their connection
// closes. Slots of std::optional, which stay empty once destroyed: at exit
// the main thread's slots go before the static objects whose destructors
// may still release them.
struct KeptConnection {
  std::string path;
  Connection conn;
  std::unique_ptr<ConnectionState> state;
};
thread_local std::array<std::optional<KeptConnection>, 2> t_kept;

PragmaSettings current_pragmas() {
  return {pragma_keyword("SYNCHRONOUS_MODE", {"OFF", "NORMAL", "FULL", "EXTRA"}, "NORMAL"),
          pragma_keyword("JOURNAL_MODE", {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"}, "WAL"),
          get_cache_size() * 1024};
}

// A kept connection of the thread to `path` that still fits: same file on
// disk, same settings, no test fault in force. Those that no longer fit are
// closed.
std::optional<KeptConnection> take_kept(const std::string& path, const PragmaSettings& pragmas) {
  if (std::none_of(t_kept.begin(), t_kept.end(), [](const auto& slot) { return slot.has_value(); }))
    return std::nullopt;
  const std::optional<FileId> file = file_id(path);
  for (auto& slot : t_kept) {
    if (!slot) continue;
    KeptConnection kept = std::move(*slot);
    slot.reset();
    forget_idle(kept.conn.get());
    if (kept.path == path && kept.state->pragmas == pragmas && !g_open_fault_set.load() && file == kept.state->file)
      return kept;
  }
  return std::nullopt;
}

// A free slot for a connection to keep, or null when the thread keeps its two.
std::optional<KeptConnection>* free_slot() {
  for (auto& slot : t_kept)
    if (!slot) return &slot;
  return nullptr;
}

// SQLite checkpoints the WAL into the database file on the committing
// connection, straight after the commit and so while the committer still
// holds db_lock: after a transaction of many rows every other thread would
// wait for that copy too. A gateway's connection only notes the WAL's length
// at each commit instead, and the gateway checkpoints once it has let go of
// db_lock (checkpoint_if_due). Other connections keep SQLite's own.
constexpr int kCheckpointFrames = 1000;  // SQLite's own threshold

int note_wal_length(void* state, sqlite3* /*db*/, const char* /*name*/, int frames) {
  static_cast<ConnectionState*>(state)->wal_frames = frames;
  return SQLITE_OK;
}

// One run of `query` on the gateway's connection, through its statement cache.
std::optional<Json> run_prepared(sqlite3* db, ConnectionState& state, std::string_view query, const Json& args) {
  if (!args.is_null() && !args.is_array()) misuse("Statement parameters must be a list");
  check_statement_fault(db, query);
  sqlite3_stmt* stmt = state.statements.get(db, query);
  if (!stmt) return std::nullopt;  // blanks or comments only
  return run_statement(db, stmt, args);
}

}  // namespace

void release_thread_connection() {
  for (auto& slot : t_kept) slot.reset();
}

}  // namespace database

MonitorDatabase::MonitorDatabase(const std::string& filename) : filename_(database::db_filename(filename)) {
  database::note_use();
  const database::PragmaSettings pragmas = database::current_pragmas();
  const bool keep = database::program_database() == filename_;
  if (keep) {
    if (auto kept = database::take_kept(filename_, pragmas)) {
      conn_ = std::move(kept->conn);
      state_ = std::move(kept->state);
      // As a new connection: the current busy time-out, no earlier insert.
      database::set_busy_wait(conn_.get());
      sqlite3_set_last_insert_rowid(conn_.get(), 0);
      watch_cancel();
      return;
    }
  }
  conn_ = database::open_connection(filename_);
  state_ = std::make_unique<database::ConnectionState>();
  state_->pragmas = pragmas;
  state_->file = database::file_id(filename_);
  state_->keep = keep;
  sqlite3_wal_hook(conn_.get(), &database::note_wal_length, state_.get());
  database::execute(conn_.get(), "PRAGMA synchronous = " + pragmas.synchronous);
  database::execute(conn_.get(), "PRAGMA journal_mode = " + pragmas.journal);
  database::execute(conn_.get(), "PRAGMA cache_size = -" + std::to_string(pragmas.cache_kib));
  watch_cancel();
}

void MonitorDatabase::watch_cancel() {
  if (database::t_cancelled)
    sqlite3_progress_handler(conn_.get(), 2000, &database::cancel_tick, conn_.get());
  else
    sqlite3_progress_handler(conn_.get(), 0, nullptr, nullptr);
}

MonitorDatabase::~MonitorDatabase() {
  // Kept only when it is as a new gateway would open it: outside any
  // transaction, nothing attached, and while the thread keeps fewer than
  // its two.
  if (!state_ || !state_->keep || !sqlite3_get_autocommit(conn_.get()) || sqlite3_db_name(conn_.get(), 2) != nullptr)
    return;
  if (auto* slot = database::free_slot()) {
    sqlite3* db = conn_.get();
    slot->emplace(database::KeptConnection{filename_, std::move(conn_), std::move(state_)});
    database::note_idle(db);
  }
}

std::optional<Json> MonitorDatabase::run_once(std::string_view query, const Json& args) {
  try {
    return database::run_prepared(conn_.get(), *state_, query, args);
  } catch (const DatabaseError& e) {
    if (e.code() == SQLITE_INTERRUPT)
      logger::debug("Kestrune Database :: Statement interrupted: {}", e.what());
    else if (e.kind() == DatabaseError::Kind::locked || e.kind() == DatabaseError::Kind::operational)
      logger::error("Kestrune Database :: Database error: {}", e.what());
    else
      logger::error("Kestrune Database :: Fatal Error executing {} :: {}", query, e.what());
    throw;
  }
}

namespace database {
namespace {

// Runs one attempt after another while the database is locked, up to the
// policy's count, logging each failure as the gateway does. `may_retry` is
// asked after a locked attempt; when it says no, that error is raised at once.
template <class Attempt, class MayRetry>
auto retry_while_locked(std::string_view query, Attempt&& attempt, MayRetry&& may_retry) {
  const RetryPolicy policy = retry_policy();
  std::string last_message;
  for (int n = 0; n < policy.attempts; ++n) {
    try {
      return attempt();
    } catch (const DatabaseError& e) {
      switch (e.kind()) {
        case DatabaseError::Kind::locked:
          logger::warning("Kestrune Database :: Database Error: {}", e.what());
          if (!may_retry()) throw;
          last_message = e.what();
          wait_without_db_lock([&] { clock::sleep_for(policy.retry_wait); });
          continue;
        case DatabaseError::Kind::operational:
          if (e.code() == SQLITE_INTERRUPT)
            logger::debug("Kestrune Database :: Statement interrupted: {}", e.what());
          else
            logger::error("Kestrune Database :: Database error: {}", e.what());
          throw;
        default:
          logger::error("Kestrune Database :: Fatal Error executing {} :: {}", query, e.what());
          throw;
      }
    }
  }
  throw DatabaseError(DatabaseError::Kind::locked, SQLITE_BUSY,
                      last_message + " (after " + std::to_string(policy.attempts) + " attempts)");
}

}  // namespace
}  // namespace database

std::optional<Json> MonitorDatabase::run_locked(std::string_view query, const Json& args) {
  return database::retry_while_locked(
      query, [&] { return database::run_prepared(conn_.get(), *state_, query, args); }, [] { return true; });
}

void MonitorDatabase::checkpoint_if_due() {
  if (state_->wal_frames < database::kCheckpointFrames || !sqlite3_get_autocommit(conn_.get())) return;
  state_->wal_frames = 0;
  // Passive: copies what no reader still needs and never waits; a busy
  // answer leaves the rest to the next commit's checkpoint.
  (void)sqlite3_wal_checkpoint_v2(conn_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

std::optional<Json> MonitorDatabase::action(std::string_view query, const Json& args) {
  if (query.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  std::optional<Json> rows;
  {
    database::HeldDbLock g;
    rows = run_locked(query, args);
  }
  checkpoint_if_due();
  return rows;
}

Json MonitorDatabase::select(std::string_view query, const Json& args) {
  auto rows = action(query, args);
  return rows ? std::move(*rows) : Json::array();
}

Json MonitorDatabase::select_single(std::string_view query, const Json& args) {
  Json rows = select(query, args);
  return rows.empty() ? Json::object() : std::move(rows[0]);
}

UpsertOutcome MonitorDatabase::upsert(std::string_view table_name, const Json& value_dict, const Json& key_dict) {
  // One transaction: db_lock is let go while SQLite's lock is waited for,
  // so only SQLite's write lock keeps another writer from slipping its row
  // in between the update and the insert.
  UpsertOutcome outcome{};
  transaction([&](Transaction& tx) { outcome = tx.upsert(table_name, value_dict, key_dict); });
  return outcome;
}

UpsertOutcome MonitorDatabase::upsert_locked(std::string_view table_name, const Json& value_dict,
                                             const Json& key_dict) {
  if (!database::is_identifier(table_name)) database::misuse("Not a table name: " + std::string(table_name));
  if (!value_dict.is_object() || value_dict.empty() || !key_dict.is_object() || key_dict.empty())
    database::misuse("upsert needs at least one value column and one key column");
  for (const auto* dict : {&value_dict, &key_dict})
    for (auto it = dict->begin(); it != dict->end(); ++it)
      if (!database::is_identifier(it.key())) database::misuse("Not a column name: " + it.key());

  std::string sets;
  std::string wheres;
  std::string columns;
  std::string marks;
  Json update_args = Json::array();
  Json insert_args = Json::array();
  for (auto it = value_dict.begin(); it != value_dict.end(); ++it) {
    sets += (sets.empty() ? "" : ", ") + it.key() + " = ?";
    columns += (columns.empty() ? "" : ", ") + it.key();
    marks += marks.empty() ? "?" : ", ?";
    update_args.push_back(it.value());
    insert_args.push_back(it.value());
  }
  for (auto it = key_dict.begin(); it != key_dict.end(); ++it) {
    wheres += (wheres.empty() ? "" : " AND ") + it.key() + " = ?";
    columns += ", " + it.key();
    marks += ", ?";
    update_args.push_back(it.value());
    insert_args.push_back(it.value());
  }
  const std::string table(table_name);
  const std::string update_query = "UPDATE " + table + " SET " + sets + " WHERE " + wheres;
  const std::string insert_query = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";

  auto run = [&](const std::string& query, const Json& args) { return run_once(query, args); };
  const sqlite3_int64 before = sqlite3_total_changes64(conn_.get());
  run(update_query, update_args);
  if (sqlite3_total_changes64(conn_.get()) != before) return UpsertOutcome::update;
  try {
    run(insert_query, insert_args);
  } catch (const DatabaseError& e) {
    if (e.kind() != DatabaseError::Kind::integrity) throw;
    logger::info("Kestrune Database :: Queries failed: {} and {}", update_query, insert_query);
    return UpsertOutcome::constraint_failed;
  }
  return UpsertOutcome::insert;
}

std::int64_t MonitorDatabase::last_insert_id() const { return sqlite3_last_insert_rowid(conn_.get()); }

void MonitorDatabase::transaction(const std::function<void(Transaction&)>& body) {
  {
    database::HeldDbLock g;
    run_locked("BEGIN IMMEDIATE", nullptr);
    Transaction tx(*this);
    try {
      body(tx);
      tx.check_open();
      // COMMIT may wait for readers to finish; the transaction stays open
      // while it is locked, so it is retried.
      run_locked("COMMIT", nullptr);
    } catch (...) {
      if (!sqlite3_get_autocommit(conn_.get())) sqlite3_exec(conn_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  checkpoint_if_due();
}

void MonitorDatabase::Transaction::check_open() const {
  // SQLite ends the whole transaction itself on some failures (a full disk,
  // an I/O error, some locks); what the body ran before it is gone, and
  // nothing may run on outside a transaction.
  if (sqlite3_get_autocommit(db_.conn_.get()))
    throw DatabaseError(DatabaseError::Kind::operational, SQLITE_ABORT,
                        "The transaction was rolled back by the database; nothing of it was stored");
}

std::optional<Json> MonitorDatabase::Transaction::action(std::string_view query, const Json& args) {
  if (query.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  check_open();
  return db_.run_once(query, args);
}

Json MonitorDatabase::Transaction::select(std::string_view query, const Json& args) {
  auto rows = action(query, args);
  return rows ? std::move(*rows) : Json::array();
}

Json MonitorDatabase::Transaction::select_single(std::string_view query, const Json& args) {
  Json rows = select(query, args);
  return rows.empty() ? Json::object() : std::move(rows[0]);
}

UpsertOutcome MonitorDatabase::Transaction::upsert(std::string_view table_name, const Json& value_dict,
                                                   const Json& key_dict) {
  check_open();
  return db_.upsert_locked(table_name, value_dict, key_dict);
}

}  // namespace vornix

// ---- Streaming reads ----------------------------------------------------------

namespace vornix {
namespace database {

ColumnType RowView::type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::int64_t RowView::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

double RowView::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view RowView::text(int i) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!data) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

Json RowView::value(int i) const { return column_value(stmt_, i); }

namespace {

// Carries an exception of the row callback past the gateway's error handling.
struct CallbackFailure {
  std::exception_ptr error;
};

// Prepares `query` as exactly one statement with `args` bound. Throws
// DatabaseError.
Statement prepare_bound(sqlite3* db, std::string_view query, const Json& args) {
  if (!args.is_null() && !args.is_array()) misuse("Statement parameters must be a list");
  Statement stmt = prepare_single(db, query);
  if (!stmt) return stmt;
  const int expected = sqlite3_bind_parameter_count(stmt.get());
  const int given = args.is_array() ? static_cast<int>(args.size()) : 0;
  if (expected != given)
    misuse("Incorrect number of bindings supplied. The current statement uses " + std::to_string(expected) +
           ", and there are " + std::to_string(given) + " supplied.");
  for (int i = 0; i < given; ++i) bind_value(db, stmt.get(), i + 1, args[static_cast<std::size_t>(i)]);
  return stmt;
}

// One run of the statement; `delivered` counts the rows handed over so far.
void stream_once(sqlite3* db, std::string_view query, const Json& args, const RowCallback& on_row,
                 std::size_t& delivered) {
  check_statement_fault(db, query);
  Statement stmt = prepare_bound(db, query, args);
  if (!stmt) return;
  const int columns = sqlite3_column_count(stmt.get());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    names.emplace_back(name ? name : "");
  }
  const RowView row(stmt.get(), names);
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) raise(db, rc);
    try {
      on_row(row);
    } catch (...) {
      throw CallbackFailure{std::current_exception()};
    }
    ++delivered;
  }
}

}  // namespace
}  // namespace database

std::size_t MonitorDatabase::stream(std::string_view query, const Json& args, const database::RowCallback& on_row) {
  if (query.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
  database::HeldDbLock g;
  // A locked read is tried again only while no row has been handed over, so
  // no row reaches the callback twice.
  std::size_t delivered = 0;
  try {
    return database::retry_while_locked(
        query,
        [&] {
          delivered = 0;
          database::stream_once(connection(), query, args, on_row, delivered);
          return delivered;
        },
        [&] { return delivered == 0; });
  } catch (const database::CallbackFailure& failure) {
    std::rethrow_exception(failure.error);
  }
}

std::size_t MonitorDatabase::Transaction::stream(std::string_view query, const Json& args,
                                                 const database::RowCallback& on_row) {
  if (query.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
  check_open();
  std::size_t delivered = 0;
  try {
    database::stream_once(db_.connection(), query, args, on_row, delivered);
  } catch (const database::CallbackFailure& failure) {
    std::rethrow_exception(failure.error);
  }
  return delivered;
}

}  // namespace vornix
