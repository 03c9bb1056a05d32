// The database check run once per start before anything else opens the
// database: creates the tables of the catalog (schema.h) where they are
// missing, brings an older layout up to date, runs the fixed data fixes,
// creates the indexes and records the running release in version_info.
//
// The whole check is one transaction (BEGIN IMMEDIATE, the gateway's busy
// time-out): it either completes or leaves the file as it was. Running on a
// half-upgraded schema would lose plays, so a failure must stop start-up.
// After the commit the legacy poster links are moved (move_legacy_posters);
// a failure there is logged and retried at the next start, never fatal.
//
// Thread safety: meant for the main thread during start-up, before any other
// connection is open; it does not take db_lock.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace vornix::database {

// The check did not complete; nothing of it was kept. what() names the step
// and the database's own message.
class DbcheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DbcheckOptions {
  // Called with each step's name before it runs; a test throws from it to
  // show that a failure half-way keeps nothing.
  std::function<void(std::string_view step)> before_step;
  // How often a long step logs its progress (0: every 10 s).
  std::chrono::milliseconds progress_every{0};
};

// Checks and upgrades `db_file` (the program's database, db_filename(), when
// empty) for the running release (common::RELEASE). Throws DbcheckError on
// any failure that no step handles, and when no database file is set;
// start-up then ends with status 1.
void dbcheck(const std::string& db_file = "", const DbcheckOptions& options = {});

// Moves the rows of the legacy poster_urls table of `path` (one image request
// and one Imgur upload each, under the request's hash) and drops the table,
// in one transaction. True when done or when there is no such table; false
// when it failed (logged; the table stays and the next start moves it).
bool move_legacy_posters(const std::string& path);

// The names of the check's steps, in order.
std::vector<std::string> dbcheck_steps();

// Every (table, column) that the check adds to an older table when missing.
std::vector<std::pair<std::string, std::string>> dbcheck_added_columns();

// Refills the kept history totals (schema::history_totals_table) from
// session_history in one pass; for a caller that wrote the history with the
// triggers away. Throws DatabaseError.
void fill_history_totals(sqlite3* db);

// Refills the kept history groups and their search index
// (schema::history_groups_table) from the history; for a caller that wrote
// the history with their triggers away; `between` runs once the groups are in,
// before they are counted (an upgrade builds their indexes there). Throws
// DatabaseError.
void fill_history_groups(sqlite3* db, const std::function<void()>& between = {});

// Groups resumed plays in one pass: sets reference_id of every session_history
// row to the id of the first row of its run of consecutive plays of one item
// by one user (id order over that user's rows alone; a null user_id gives
// null). Throws DatabaseError.
void fill_reference_ids(sqlite3* db);

}  // namespace vornix::database
