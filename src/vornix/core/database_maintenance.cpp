#include "vornix/core/database_maintenance.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "vornix/core/archive.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace fs = std::filesystem;

namespace vornix::database {

namespace {

// Serialises backups within the process; the snapshot name is unique per run
// as well, so a second process sharing the backup folder cannot clash either.
std::mutex g_backup_mu;
std::atomic<std::uint64_t> g_snapshot_counter{0};

std::string join_ids(const std::vector<std::int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

}  // namespace

// With both flags set and the stamp "X" this gives "kestrune.backup-X.corrupt.sched.db.zip". The
// ".sched" must stay directly before ".db": the cleanup in make_backup picks its archives by the
// text ".sched.db", which is in the name only when `scheduler` is true.
std::string backup_archive_name(std::string_view stamp, bool corrupt, bool scheduler) {
  return fmt::format("kestrune.backup-{}{}{}.db.zip", stamp, corrupt ? ".corrupt" : "", scheduler ? ".sched" : "");
}

// An empty text is a valid empty list, while nothing is answered for a malformed one, so callers
// can tell the two apart. "3,17" gives 3 and 17; "3,,17", "3," and "3, 17" are refused as a whole,
// because each piece between commas must be a bare number.
std::optional<std::vector<std::int64_t>> parse_row_ids(std::string_view row_ids) {
  std::vector<std::int64_t> ids;
  if (row_ids.empty()) return ids;
  std::size_t start = 0;
  while (true) {
    auto comma = row_ids.find(',', start);
    auto piece = row_ids.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars takes a leading minus for a signed type, so "-5" has to be refused by its first
    // character. The pointer test refuses trailing text such as "12x", and the error code refuses
    // a number too large for 64 bits.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.front() == '-') return std::nullopt;
    ids.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

namespace {

// A connection of its own to the program's database, used outside db_lock:
// the checks and VACUUM run long on a large history, and SQLite's own locking
// keeps them correct while the other threads' statements go on (readers
// always; writers wait on their busy time-out while a VACUUM writes).
class OwnConnection {
 public:
  OwnConnection() : conn_(database::open_connection(db_filename())) {}

  // The rows of `sql`, retried like the gateway while the database is
  // locked; then DatabaseError(locked).
  Json rows(std::string_view sql) {
    const auto policy = database::retry_policy();
    // With the default policy there are at most five tries and four pauses; the fifth locked
    // answer is rethrown to the caller. Errors of another kind leave at the first try, since
    // waiting would not cure them.
    for (int attempt = 1;; ++attempt) {
      try {
        auto rows = database::execute(conn_.get(), sql);
        // execute answers nothing only for an empty text; that becomes an empty array, so callers
        // always get something they can index or test with empty().
        return rows ? std::move(*rows) : Json::array();
      } catch (const DatabaseError& e) {
        if (e.kind() != DatabaseError::Kind::locked || attempt >= policy.attempts) throw;
        logger::warning("Kestrune Database :: Database Error: {}", e.what());
        clock::sleep_for(policy.retry_wait);
      }
    }
  }
  std::int64_t number(std::string_view pragma) {
    const Json found = rows(fmt::format("PRAGMA {}", pragma));
    return found.empty() ? 0 : json::integer(found[0], pragma);
  }

 private:
  database::Connection conn_;
};

// The check's row map; {} when the database stayed locked. Other database
// errors are raised.
Json run_check(std::string_view pragma) {
  try {
    Json rows = OwnConnection().rows(fmt::format("PRAGMA {}", pragma));
    // Only the first row is kept. A sound database gives the single row "ok", and a damaged one
    // gives one row per problem, so the first row is enough to tell them apart.
    return rows.empty() ? Json::object() : std::move(rows[0]);
  } catch (const DatabaseError& e) {
    // A lock is turned into an empty map so that make_backup can tell "could not be checked" from
    // "damaged". Other errors pass through it, and guarded_check is what catches them for the
    // public checks.
    if (e.kind() != DatabaseError::Kind::locked) throw;
    logger::warning("Kestrune Database :: Unable to run {}: {}", pragma, e.what());
    return Json::object();
  }
}

Json guarded_check(std::string_view pragma) {
  try {
    return run_check(pragma);
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Unable to run {}: {}", pragma, e.what());
    return Json::object();
  }
}

// Runs the DELETEs for `ids` on `table` inside the caller's transaction.
void delete_ids(MonitorDatabase::Transaction& tx, std::string_view table, const std::vector<std::int64_t>& ids) {
  logger::info("Kestrune Database :: Deleting row ids {} from {} database table", join_ids(ids), table);
  // A table name cannot be bound as a parameter, so it goes into the text as a quoted identifier;
  // the ids themselves are bound.
  const std::string prefix = fmt::format("DELETE FROM {} WHERE id IN (", database::quote_identifier(table));
  // SQLite bounds the number of placeholders in one statement, so the ids go in batches. Were the
  // limit 3, seven ids would run as statements of 3, 3 and 1. The batches still stand or fall
  // together because the caller's transaction spans them all.
  for (std::size_t start = 0; start < ids.size(); start += MAX_SQL_VARIABLES) {
    const std::size_t n = std::min(MAX_SQL_VARIABLES, ids.size() - start);
    std::string sql = prefix;
    Json args = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ",?";
      args.push_back(ids[start + i]);
    }
    sql += ")";
    (void)tx.action(sql, args);
  }
}

// The same ids are deleted from the `id` column of each of these tables, so the rows of one play
// must share one id across them.
constexpr std::string_view HISTORY_TABLES[] = {"session_history", "session_history_media_info",
                                               "session_history_metadata"};

// Deletes `ids` from the three history tables in one transaction, optionally
// selecting them first inside the same transaction (`select_sql`, `select_arg`)
// so no play is half deleted.
bool delete_history(const std::vector<std::int64_t>* given, std::string_view select_sql, const Json& select_arg,
                    std::string_view announce) {
  // Kept outside the try so that the log can name the table being worked on when the exception
  // came. Until the first delete begins, it names the first table, also when opening the gateway
  // or the select failed.
  std::string_view failing = HISTORY_TABLES[0];
  try {
    MonitorDatabase db;
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      std::vector<std::int64_t> selected;
      // Without given ids they are read here, after BEGIN IMMEDIATE has shut out other writers, so
      // no play can be added or removed between the select and the deletes.
      if (!given) {
        for (const auto& row : tx.select(select_sql, Json::array({select_arg})))
          selected.push_back(json::integer(row, "id"));
        logger::info(announce);
      }
      const auto& ids = given ? *given : selected;
      // No matching play is not a failure: the transaction commits without a change and the
      // function answers true.
      if (ids.empty()) return;
      for (auto table : HISTORY_TABLES) {
        failing = table;
        delete_ids(tx, table, ids);
      }
    });
    return true;
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to delete rows from {} database table: {}", failing, e.what());
    return false;
  }
}

// `column` goes into the SQL text as it is, so it must be a fixed name from the code, as both
// callers pass; the id is bound as a parameter. Answers nothing when `id` is not all digits,
// otherwise what delete_history answers.
std::optional<bool> delete_history_by(std::string_view column, std::string_view id, std::string_view announce) {
  if (!helpers::all_digits(id)) return std::nullopt;
  std::int64_t value = 0;
  // Digits above 9223372036854775807 do not fit and leave an error code here, which makes the line
  // below bind the text instead of the number.
  auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // An id past the range of a row id cannot match; the text still compares
  // numerically against the INTEGER column.
  Json arg = ec == std::errc() && ptr == id.data() + id.size() ? Json(value) : Json(std::string(id));
  return delete_history(nullptr, fmt::format("SELECT id FROM session_history WHERE {} = ?", column), arg, announce);
}

// Removes a file (and the journal files SQLite may leave beside it) when the
// guard ends, so a failed backup leaves no snapshot behind.
class SnapshotFile {
 public:
  // Clears the path before use as well: SQLite could take a leftover journal or WAL beside the new
  // file for part of it.
  explicit SnapshotFile(fs::path path) : path_(std::move(path)) { remove_all_parts(); }
  ~SnapshotFile() {
    if (!released_) remove_all_parts();
  }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;
  const fs::path& path() const { return path_; }

  // Deletes the snapshot now; a failure is logged and the backup goes on.
  void remove_logged() {
    // Set before the attempt, so the destructor does not try again after a failure that has
    // already been logged.
    released_ = true;
    std::error_code ec;
    // fs::remove answers false both for a missing file and for an error; only the error code tells
    // them apart, and a missing file is not worth a log line.
    if (!fs::remove(path_, ec) && ec)
      logger::error("Kestrune Database :: Failed to delete {} from the backup folder: {}", path_.string(),
                    ec.message());
    remove_side_files();
  }

 private:
  void remove_side_files() {
    std::error_code ec;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path_.string() + suffix, ec);
  }
  void remove_all_parts() {
    std::error_code ec;
    fs::remove(path_, ec);
    remove_side_files();
  }
  fs::path path_;
  bool released_ = false;
};

// Lets the backup handle be finished on every way out of a loop turn, exceptions included.
struct BackupDeleter {
  void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};

}  // namespace

// One backup step over the whole file; the copy is switched to a rollback
// journal so that it stands on its own.
void copy_database(const std::string& dest_path) {
  MonitorDatabase source;
  database::Connection dest = database::open_connection(dest_path);
  const auto policy = database::retry_policy();
  int rc = SQLITE_OK;
  for (int attempt = 1;; ++attempt) {
    // The handle is made anew for each attempt, so a retry starts again from the first page.
    std::unique_ptr<sqlite3_backup, BackupDeleter> backup(
        sqlite3_backup_init(dest.get(), "main", source.connection(), "main"));
    // sqlite3_backup_init leaves its error in the destination connection, not in the source.
    if (!backup)
      throw DatabaseError(DatabaseError::Kind::operational, sqlite3_errcode(dest.get()), sqlite3_errmsg(dest.get()));
    // -1 copies all pages in a single step, so the copy shows the source as it was at one moment,
    // without writes of other connections mixed in between steps.
    rc = sqlite3_backup_step(backup.get(), -1);
    backup.reset();
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < policy.attempts) {
      logger::warning("Kestrune Database :: Database Error: {}", sqlite3_errstr(rc));
      clock::sleep_for(policy.retry_wait);
      continue;
    }
    throw DatabaseError(
        rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? DatabaseError::Kind::locked : DatabaseError::Kind::operational, rc,
        sqlite3_errstr(rc));
  }
  (void)database::execute(dest.get(), "PRAGMA journal_mode = DELETE");
}

Json integrity_check() { return guarded_check("integrity_check"); }

Json quick_check() { return guarded_check("quick_check"); }

// Deletes all rows but keeps the table. Answers nothing for an empty name, false when the delete
// failed (logged, not raised) and true otherwise, also when the table had no rows.
std::optional<bool> clear_table(std::string_view table) {
  if (table.empty()) return std::nullopt;
  try {
    logger::debug("Kestrune Database :: Clearing database table '{}'.", table);
    MonitorDatabase db;
    (void)db.action(fmt::format("DELETE FROM {}", database::quote_identifier(table)));
    return true;
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to clear database table '{}': {}.", table, e.what());
    return false;
  }
}

std::optional<bool> delete_sessions() {
  logger::info("Kestrune Database :: Clearing temporary sessions from database.");
  return clear_table("sessions");
}

std::optional<bool> delete_recently_added() {
  logger::info("Kestrune Database :: Clearing recently added items from database.");
  return clear_table("recently_added");
}

std::optional<bool> delete_exports() {
  logger::info("Kestrune Database :: Clearing exported items from database.");
  return clear_table("exports");
}

// All batches run in one transaction, so false means that no row was deleted. An empty list
// succeeds without opening the database.
bool delete_rows_from_table(std::string_view table, const std::vector<std::int64_t>& row_ids) {
  if (row_ids.empty()) return true;
  try {
    MonitorDatabase db;
    db.transaction([&](MonitorDatabase::Transaction& tx) { delete_ids(tx, table, row_ids); });
    return true;
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to delete rows from {} database table: {}", table, e.what());
    return false;
  }
}

// One bad piece refuses the whole list: "4,x" deletes nothing, not even row 4.
bool delete_rows_from_table(std::string_view table, std::string_view row_ids) {
  auto ids = parse_row_ids(row_ids);
  if (!ids) {
    logger::error("Kestrune Database :: Failed to delete rows from {} database table: row ids '{}' are not all digits",
                  table, row_ids);
    return false;
  }
  return delete_rows_from_table(table, *ids);
}

bool delete_session_history_rows(const std::vector<std::int64_t>& row_ids) {
  if (row_ids.empty()) return true;
  // Since ids are given, the select text, its argument and the announcement are not used.
  return delete_history(&row_ids, {}, nullptr, {});
}

bool delete_session_history_rows(std::string_view row_ids) {
  auto ids = parse_row_ids(row_ids);
  if (!ids) {
    logger::error(
        "Kestrune Database :: Failed to delete rows from session_history database table: row ids '{}' are not all "
        "digits",
        row_ids);
    return false;
  }
  return delete_session_history_rows(*ids);
}

// Nothing when `user_id` is not all digits; true also when the user has no history; false when the
// deletes failed and were rolled back.
std::optional<bool> delete_user_history(std::string_view user_id) {
  return delete_history_by(
      "user_id", user_id,
      fmt::format("Kestrune Database :: Deleting all history for user_id {} from database.", user_id));
}

std::optional<bool> delete_library_history(std::string_view section_id) {
  return delete_history_by(
      "section_id", section_id,
      fmt::format("Kestrune Database :: Deleting all history for library section_id {} from database.", section_id));
}

void vacuum() {
  try {
    OwnConnection db;
    const auto free_pages = db.number("freelist_count");
    const auto pages = db.number("page_count");
    // At least a fifth of the pages free, in whole numbers so 200 of 1000 counts.
    if (pages > 0 && free_pages * 5 >= pages) {
      logger::info("Kestrune Database :: Vacuuming database.");
      (void)db.rows("VACUUM");
    }
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to vacuum database: {}", e.what());
  }
}

// Unlike vacuum(), this rewrites the file however few pages are free, and it raises its errors to
// the caller.
void compact() { (void)OwnConnection().rows("VACUUM"); }

void optimize() {
  try {
    logger::info("Kestrune Database :: Optimizing database.");
    MonitorDatabase db;
    (void)db.action("PRAGMA optimize");
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to optimize database: {}", e.what());
  }
}

// Each step logs its own failure and does not raise it, so optimize() still runs after a failed
// vacuum().
void optimize_db() {
  vacuum();
  optimize();
}

// False means that the check could not run or that the archive is not there at the end. Other
// failures are raised: an error of the check other than a lock, no backup folder, a failed copy or
// a failed zip.
bool make_backup(bool cleanup, bool scheduler) {
  std::lock_guard backup_guard(g_backup_mu);
  const archive::BackupRun running;
  const std::string db_file = db_filename();

  // Sound, corrupt, or unknown (the database stayed locked through the check).
  const Json check = run_check("quick_check");
  const Json& value = json::field(check, "quick_check");
  // An empty map from run_check has no such text. Without a verdict no archive is written, as its
  // name could not say whether the data is sound.
  if (!value.is_string()) {
    const auto name = backup_archive_name(helpers::now(), false, scheduler);
    logger::error("Kestrune Database :: Failed to backup {} to {}: the quick check could not run", db_file, name);
    return false;
  }
  // A damaged database is still backed up, but its archive carries ".corrupt" in the name and a
  // notification is queued.
  const bool sound = value.get<std::string>() == "ok";
  if (!sound) NOTIFY_QUEUE.put(Json{{"notify_action", "on_vornixdbcorrupt"}});

  const std::string name = backup_archive_name(helpers::now(), !sound, scheduler);
  // A missing CONFIG ends in the same exception as an unset folder, so the cleanup further down
  // can use CONFIG without testing it again.
  const std::string backup_dir = CONFIG ? CONFIG->get_str("BACKUP_DIR") : std::string();
  if (backup_dir.empty()) throw std::runtime_error("no backup folder is set (BACKUP_DIR)");
  fs::create_directories(backup_dir);

  {
    SnapshotFile snapshot(fs::path(backup_dir) / fmt::format("{}{}.{}.{}.db", archive::SNAPSHOT_PREFIX, ::getpid(),
                                                             clock::now_micros(), g_snapshot_counter.fetch_add(1)));
    // The archive is made from the finished copy, not from the live file, which other threads may
    // be writing. If the copy or the zip throws, the guard's destructor removes the snapshot.
    copy_database(snapshot.path());
    archive::zip_file(snapshot.path(), fs::path(backup_dir) / name, std::string(BACKUP_MEMBER));
    snapshot.remove_logged();
  }

  // Old archives go only after a sound backup, so a damaged database does not cause earlier
  // backups to be deleted.
  if (cleanup && sound) {
    (void)archive::delete_older_than(
        backup_dir, ".sched.db", archive::retention_age(CONFIG->get_int("BACKUP_DAYS")), fs::path(backup_dir) / name,
        [](const fs::path& file, const std::string& reason) {
          logger::error("Kestrune Database :: Failed to delete {} from the backup folder: {}", file.string(), reason);
        });
  }

  std::error_code ec;
  // With the error code given, a folder that cannot be read counts as a missing archive and ends
  // in the logged failure instead of an exception.
  if (fs::exists(fs::path(backup_dir) / name, ec)) {
    logger::debug("Kestrune Database :: Successfully backed up {} to {}", db_file, name);
    return true;
  }
  logger::error("Kestrune Database :: Failed to backup {} to {}", db_file, name);
  return false;
}

}  // namespace vornix::database
