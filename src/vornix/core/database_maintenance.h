// Operations on the database as a whole or on whole groups of rows: the
// SQLite checks, clearing a table, deleting history rows, reclaiming free
// space, optimising the query planner, and zipped online backups with the
// corruption notice and the age clean-up of scheduled backups.
//
// Every operation opens its own gateway or connection and keeps no state
// between calls. Clearing and deleting run under the process-wide database
// lock. The long ones on a large history, the checks, VACUUM and the online
// copy of a backup, run on connections of their own outside that lock, where
// SQLite's own locking keeps them correct: other threads' readers go on, and
// writers wait at most for SQLite's own write lock (a VACUUM holds it while
// it writes).
//
// Thread safety: every function may be called from any thread. Backups are
// serialised by one lock of their own, so two runs never overlap; a running
// backup holds an archive::BackupRun, which a shutdown waits for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::database {

// The member name of the database inside every backup archive.
inline constexpr std::string_view BACKUP_MEMBER = "kestrune.db";
// At most this many ids go into one DELETE statement (SQLite's historic limit
// on parameters per statement).
inline constexpr std::size_t MAX_SQL_VARIABLES = 999;

// Row map of "PRAGMA integrity_check": {"integrity_check": "ok"} for a sound
// database, else SQLite's first problem text. {} when the database stayed
// locked through every attempt or the check could not run (logged).
Json integrity_check();

// Row map of "PRAGMA quick_check", as integrity_check.
Json quick_check();

// Copies the program's database into a new file at `dest_path` with SQLite's
// online backup, through a connection of its own and outside db_lock, so
// other threads keep writing meanwhile. The copy has a rollback journal and
// stands on its own. Throws DatabaseError when the copy cannot be made
// (retried while the database is locked).
void copy_database(const std::string& dest_path);

// Deletes every row of `table` (one of the program's own table names). True
// when done, false on a database error (logged), nothing when `table` is empty.
std::optional<bool> clear_table(std::string_view table);
// clear_table of `sessions`, `recently_added` and `exports`.
std::optional<bool> delete_sessions();
std::optional<bool> delete_recently_added();
std::optional<bool> delete_exports();

// Reads a comma-separated text of row ids. Nothing when any piece is not all
// digits (or too large for a row id); an empty text gives an empty list.
std::optional<std::vector<std::int64_t>> parse_row_ids(std::string_view row_ids);

// Deletes the rows of `table` with the given ids in chunks of at most
// MAX_SQL_VARIABLES ids, all inside one transaction. True when done or when
// there is nothing to delete; false on a database error (nothing deleted) or,
// for the text form, when any piece is not all digits (nothing touched).
bool delete_rows_from_table(std::string_view table, const std::vector<std::int64_t>& row_ids);
bool delete_rows_from_table(std::string_view table, std::string_view row_ids);

// Deletes the ids from session_history, session_history_media_info and
// session_history_metadata in one transaction: true when all three deletions
// succeeded; false leaves all three tables as they were.
bool delete_session_history_rows(const std::vector<std::int64_t>& row_ids);
bool delete_session_history_rows(std::string_view row_ids);

// Deletes all history of a user or a library section. As
// delete_session_history_rows; nothing (and no change) when the id is not all
// digits.
std::optional<bool> delete_user_history(std::string_view user_id);
std::optional<bool> delete_library_history(std::string_view section_id);

// Runs VACUUM when at least a fifth of the database's pages are free (never
// on an empty database), outside db_lock. Failures are logged, never raised.
void vacuum();
// Runs VACUUM now, whatever is free, on a connection of its own outside
// db_lock (retried while the database is locked). Throws DatabaseError.
void compact();
// Runs "PRAGMA optimize". Failures are logged, never raised.
void optimize();
// vacuum, then optimize (the daily scheduled job).
void optimize_db();

// Archive name for a backup taken at local time `stamp` ("%Y%m%d%H%M%S"):
// "kestrune.backup-{stamp}[.corrupt][.sched].db.zip".
std::string backup_archive_name(std::string_view stamp, bool corrupt, bool scheduler);

// Copies the database with SQLite's online backup into a snapshot in
// BACKUP_DIR (created with its parents when missing) and zips it, deflated, as
// the one member "kestrune.db". A failed quick check names the archive
// ".corrupt", queues one "on_vornixdbcorrupt" event and suspends the clean-up.
// With `cleanup` (and a sound database) scheduled database archives older
// than BACKUP_DAYS days (at least 1) are deleted in the backup folder and
// below it. With `scheduler` the archive gets the scheduled name.
// Answers true when the archive is in the backup folder; false when it is not,
// and false without any archive when the quick check could not run because
// the database stayed locked. Raises when the database is too damaged to
// check, or the folder, the copy or the archive cannot be made.
bool make_backup(bool cleanup = false, bool scheduler = false);

}  // namespace vornix::database
