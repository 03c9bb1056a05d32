// Imports of other databases into the history: another installation's
// kestrune.db (merged or overwritten in one transaction), and the play
// histories of PlexWatch and Plexivity (one SQLite table of plays with the
// media server's XML per play), whose plays go through the history writer's
// import mode like monitored ones.
//
// One import at a time: every importer takes the database module's import
// flag (database::is_importing) through an ImportGuard at entry, refuses when
// another import holds it, and clears it on every way out. The
// configuration's own import flag is separate.
//
// Files from outside are never trusted: they are opened read-only, in
// SQLite's defensive mode with an untrusted schema, checked with quick_check,
// and only their plain tables are read (no view or trigger of the file runs);
// a table name given by the user must be one of the file's tables and is only
// ever used as a quoted identifier.
//
// Threads: every function may be called from any thread that does not hold
// database::db_lock. The import functions run for as long as the import does
// (minutes on a large history) and open their own connections; the start_*
// functions run them on a named thread of their own, as the web routes do.
// Progress and failures of a running import go to the log only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/core/json.h"

namespace vornix::imports {

// Holds the database module's import flag while it lives. Taking it is one
// atomic test-and-set, so of two imports that start together exactly one
// holds it; it is cleared when the holder is dropped, whatever way the import
// ends. A guard that did not get the flag leaves it alone.
class ImportGuard {
 public:
  ImportGuard();
  ~ImportGuard();
  ImportGuard(const ImportGuard&) = delete;
  ImportGuard& operator=(const ImportGuard&) = delete;
  // True when this guard set the flag (no other import was running).
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// What an import did.
enum class ImportOutcome {
  refused,   // it did not start: another import runs, a bad file, method or table, a failed backup; nothing changed
  failed,    // it started and stopped on an error (logged); see each importer for what stays
  imported,  // it ran to its end
};
std::string_view to_string(ImportOutcome outcome);

// ---- Another database of this program ------------------------------------------

// Checks that `database` is an SQLite database of this program: it opens
// read-only, passes quick_check and has a session_history table with a
// `started` column. Answers "success", "Invalid database specified" (an
// unreadable, corrupt or foreign file; the error logged as
// "Kestrune Database :: Invalid database specified: %s") or "Uncaught
// exception" (any other failure). Never throws; never writes the file.
std::string validate_database(const std::string& database);

// Brings the file `database` into the program's database with `method`
// "merge" (plays moved above the current history ids, rows both databases
// hold stored once, rows that would break a uniqueness rule skipped, so a
// stored user or library keeps its row) or "overwrite" (each imported table
// replaced by the file's rows, ids restarting from the file's). With `backup`
// a database backup is made first. Only the program's own tables that both
// databases have are touched; never `sessions`, `version_info` or the kept
// history totals (which follow the imported plays). Imported login records
// carry no token; each imported companion device is named in a warning.
//
// Answers refused (logged; nothing changed) while another import runs, for a
// file that validate_database does not pass, for another method (the error
// names it) and when the backup fails. failed: a database error part-way;
// the whole import is rolled back, so the program's rows are as they were,
// and the file is kept. imported: every table was imported in one
// transaction. After a run the file is deleted when it lies inside
// CACHE_DIR (a file elsewhere is left where it is).
//
// The import holds SQLite's write lock of the program's database from its
// start to its commit, on a connection of its own and outside db_lock:
// readers go on; other writers wait for their busy time-out and retries and
// may fail (the history writer then answers retry, and its caller writes the
// play again afterwards).
[[nodiscard]] ImportOutcome import_kestrune_db(const std::string& database, const std::string& method, bool backup);

// import_kestrune_db on a new thread named "ImportDatabase". The caller
// joins or detaches the thread.
std::thread start_kestrune_db_import(std::string database, std::string method, bool backup);

// ---- Test seam ------------------------------------------------------------------

// While set, every statement that import_kestrune_db runs on the program's
// database first asks `fault(sql)`; an SQLite result code other than 0 fails
// that statement as if SQLite had answered it. nullptr removes it.
void set_statement_fault(std::function<int(std::string_view sql)> fault);

}  // namespace vornix::imports

// ---- Play histories of other tools -----------------------------------------------
//
// The two modules share every step but those their tools differ in: the root
// element of the XML ("opt" / "Video"), where the rating keys come from (the
// row / the XML), the start and stop times (epoch seconds / ISO text, UTC
// when it names no offset), the player's address ("::ffff:" prefix dropped
// by Plexivity) and their log words.
//
// extract_*_xml: the map of values read from one play's XML (the history and
// metadata fields of the media server's item, media, player, transcode and
// user elements; the tag lists as lists), or nothing (a warning) when the XML
// does not parse or has no element of the tool's root name. Entities of a
// document type are never expanded. Pure: no database.
//
// validate_database: "success" when `database_file` opens read-only as
// SQLite, passes quick_check, and `table_name` names one of its tables with
// the tool's column (`ratingKey` / `xml`); otherwise "Invalid database
// specified." or "Uncaught exception." (logged). Never throws.
//
// import_from_*: reads the table's rows in `id` order and hands each play to
// ActivityProcessor::write_session_history in import mode (movies and
// episodes shorter than `import_ignore_interval` seconds are skipped; 0
// imports every length), then import_users. Answers refused (logged) while
// another import runs or for a file or table that does not validate; failed
// when the users refresh (the account service) fails, before any row is
// read, or when a play cannot be written (the plays written before it stay);
// imported otherwise. Rows with malformed XML or a bad rating key are skipped
// with their messages. The source file is never written or deleted.
//
// import_users: adds a `users` row for every digit user_id of the history
// other than 1 that has none, named after one of its plays; stored users are
// not changed. Answers false on a database error (logged).
namespace vornix::plexwatch_import {

std::optional<Json> extract_plexwatch_xml(std::string_view xml);
std::string validate_database(const std::string& database_file, const std::string& table_name);
[[nodiscard]] imports::ImportOutcome import_from_plexwatch(const std::string& database_file,
                                                           const std::string& table_name,
                                                           std::int64_t import_ignore_interval = 0);
bool import_users();
// import_from_plexwatch on a new thread named "ImportPlexWatch".
std::thread start_import(std::string database_file, std::string table_name, std::int64_t import_ignore_interval);

}  // namespace vornix::plexwatch_import

namespace vornix::plexivity_import {

std::optional<Json> extract_plexivity_xml(std::string_view xml);
std::string validate_database(const std::string& database_file, const std::string& table_name);
[[nodiscard]] imports::ImportOutcome import_from_plexivity(const std::string& database_file,
                                                           const std::string& table_name,
                                                           std::int64_t import_ignore_interval = 0);
bool import_users();
// import_from_plexivity on a new thread named "ImportPlexivity".
std::thread start_import(std::string database_file, std::string table_name, std::int64_t import_ignore_interval);

}  // namespace vornix::plexivity_import
