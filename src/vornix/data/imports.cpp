#include "vornix/data/imports.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/core/threads.h"
#include "vornix/data/imports_internal.h"

namespace fs = std::filesystem;

namespace vornix::imports {

ImportGuard::ImportGuard() : held_(database::try_set_is_importing()) {}

ImportGuard::~ImportGuard() {
  if (held_) database::set_is_importing(false);
}

std::string_view to_string(ImportOutcome outcome) {
  switch (outcome) {
    case ImportOutcome::refused:
      return "refused";
    case ImportOutcome::failed:
      return "failed";
    case ImportOutcome::imported:
      return "imported";
  }
  return "refused";
}

namespace detail {

namespace {

DatabaseError open_error(sqlite3* db, int rc) {
  const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DatabaseError(DatabaseError::Kind::operational, rc, message);
}

}  // namespace

void distrust_schema(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // A double-quoted name that is no column must be an error, never a text.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

database::Connection open_foreign(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  database::Connection conn(raw);
  if (rc != SQLITE_OK) throw open_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 20000);
  distrust_schema(raw);
  return conn;
}

void require_sound(sqlite3* db, std::string_view schema_name) {
  const auto rows =
      database::execute(db, fmt::format("PRAGMA {}.quick_check(1)", database::quote_identifier(schema_name)));
  const std::string answer = rows && !rows->empty() ? json::str((*rows)[0], "quick_check") : std::string();
  if (answer != "ok")
    throw DatabaseError(DatabaseError::Kind::operational, SQLITE_CORRUPT,
                        "database disk image is malformed: " + (answer.empty() ? std::string("no answer") : answer));
}

bool is_plain_table(sqlite3* db, std::string_view name, std::string_view schema_name) {
  const auto rows = database::execute(db,
                                      fmt::format("SELECT sql FROM {}.sqlite_master WHERE type = 'table' AND name = ?",
                                                  database::quote_identifier(schema_name)),
                                      Json::array({std::string(name)}));
  if (!rows || rows->empty()) return false;
  // A virtual table's module would run code of its own on every read.
  const std::string sql = helpers::upper_ascii(json::str((*rows)[0], "sql"));
  return sql.rfind("CREATE TABLE", 0) == 0;
}

std::vector<std::string> table_columns(sqlite3* db, std::string_view name, std::string_view schema_name) {
  std::vector<std::string> names;
  const auto rows = database::execute(db, "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid",
                                      Json::array({std::string(name), std::string(schema_name)}));
  if (rows)
    for (const auto& row : *rows) names.push_back(json::str(row, "name"));
  return names;
}

}  // namespace detail

namespace {

constexpr std::string_view kDefaultVersion = "v2.6.10";
constexpr std::string_view kHistory = "session_history";
constexpr std::string_view kMetadata = "session_history_metadata";
constexpr std::string_view kMediaInfo = "session_history_media_info";
constexpr std::string_view kBusy =
    "Kestrune Database :: Another Kestrune database is currently being imported. Please wait until it is complete "
    "before importing another database.";

std::mutex g_fault_mu;
std::function<int(std::string_view)> g_fault;
std::atomic<bool> g_fault_set{false};

bool is_history_table(std::string_view name) { return name == kHistory || name == kMetadata || name == kMediaInfo; }

std::string q(std::string_view name) { return database::quote_identifier(name); }

std::string joined(const std::vector<std::string>& names, std::string_view prefix = "") {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + q(name);
  }
  return out;
}

// The program's database on a connection of the import's own, outside
// db_lock: the import holds SQLite's write lock for minutes, and other
// threads' statements must meet SQLite's busy handling rather than wait on
// the process lock that every reader needs.
class ImportConnection {
 public:
  ImportConnection() : conn_(database::open_connection(database::db_filename())) {
    run("PRAGMA cache_size = -" + std::to_string(cache_kib()));
    detail::distrust_schema(conn_.get());
  }

  Json rows(std::string_view sql, const Json& args = nullptr) {
    check_fault(sql);
    auto found = database::execute(conn_.get(), sql, args);
    return found ? std::move(*found) : Json::array();
  }
  void run(std::string_view sql, const Json& args = nullptr) { (void)rows(sql, args); }

  // BEGIN IMMEDIATE, retried like the gateway while another writer holds the
  // database.
  void begin_immediate() {
    const auto policy = database::retry_policy();
    for (int attempt = 1;; ++attempt) {
      try {
        run("BEGIN IMMEDIATE");
        return;
      } catch (const DatabaseError& e) {
        if (e.kind() != DatabaseError::Kind::locked || attempt >= policy.attempts) throw;
        logger::warning("Kestrune Database :: Database Error: {}", e.what());
        clock::sleep_for(policy.retry_wait);
      }
    }
  }

  bool in_transaction() const { return sqlite3_get_autocommit(conn_.get()) == 0; }
  sqlite3* get() const { return conn_.get(); }

 private:
  // The page cache of the import's connection, in KiB: the configured one,
  // or more for the length of the import. A merge adds each play to some
  // thirty indexes, thousands of whose pages take new entries all the time
  // (the end of each item's, user's and address's run); with fewer pages
  // cached than that, SQLite spills them to the WAL and reads them back
  // play after play: at 32 MiB a merge of a million plays into a million
  // wrote 19.6 GB and its insert of the plays waited on the disk for 190 of
  // its 310 s. At 128 MiB that insert took 89 s, 82 of them on the CPU;
  // 512 MiB gained nothing more. Never more than an eighth of the machine's memory.
  static std::int64_t cache_kib() {
    constexpr std::int64_t wanted_kib = 128 * 1024;
    const std::int64_t configured_kib = database::get_cache_size() * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    const std::int64_t memory_kib =
        pages > 0 && page_size > 0 ? static_cast<std::int64_t>(pages) * (page_size / 1024) : 0;
    return std::max(configured_kib, std::min(wanted_kib, memory_kib / 8));
  }

  static void check_fault(std::string_view sql) {
    if (!g_fault_set.load(std::memory_order_relaxed)) return;
    std::function<int(std::string_view)> fault;
    {
      std::lock_guard g(g_fault_mu);
      fault = g_fault;
    }
    if (!fault) return;
    if (const int rc = fault(sql); rc != SQLITE_OK) {
      const int primary = rc & 0xff;
      const auto kind = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? DatabaseError::Kind::locked
                        : primary == SQLITE_CONSTRAINT                     ? DatabaseError::Kind::integrity
                                                                           : DatabaseError::Kind::operational;
      throw DatabaseError(kind, rc, sqlite3_errstr(rc));
    }
  }

  database::Connection conn_;
};

// `path` as a URI that SQLite opens read-only.
std::string read_only_uri(const std::string& path) {
  std::error_code ec;
  const std::string absolute = fs::absolute(path, ec).string();
  std::string uri = "file:";
  for (const unsigned char c : ec ? path : absolute) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro";
}

// Attaches the file as import_db on `db`, read-only where SQLite reads URIs.
void attach(ImportConnection& db, const std::string& path) {
  const bool uri = sqlite3_compileoption_used("USE_URI") != 0;
  db.run("ATTACH DATABASE ? AS import_db", Json::array({uri ? read_only_uri(path) : path}));
}

// The tables to import: the program's own tables, in name order, that the
// file and the current database both have as plain tables.
std::vector<std::string> tables_to_import(ImportConnection& db) {
  std::vector<std::string> names;
  for (const auto& row : db.rows("SELECT name FROM import_db.sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = json::str(row, "name");
    if (name == "sessions" || name == "version_info" || name.rfind("sqlite_", 0) == 0) continue;
    if (!schema::find_table(name)) continue;
    if (!detail::is_plain_table(db.get(), name, "import_db") || !detail::is_plain_table(db.get(), name, "main"))
      continue;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> primary_key_columns(ImportConnection& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : db.rows("SELECT name FROM pragma_table_info(?, 'main') WHERE pk > 0", Json::array({table})))
    names.push_back(json::str(row, "name"));
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string source_version(ImportConnection& db) {
  if (!detail::is_plain_table(db.get(), "version_info", "import_db")) return std::string(kDefaultVersion);
  const Json row = db.rows("SELECT value FROM import_db.version_info WHERE key = 'version'");
  if (row.empty() || !row[0]["value"].is_string() || row[0]["value"].get<std::string>().empty())
    return std::string(kDefaultVersion);
  return row[0]["value"].get<std::string>();
}

std::int64_t history_counter(ImportConnection& db) {
  const Json found = db.rows("SELECT seq FROM main.sqlite_sequence WHERE name = 'session_history'");
  const std::int64_t counter = found.empty() ? 0 : helpers::cast_to_int(found[0]["seq"]);
  // A counter behind the table (a file edited by hand) must not let shifted
  // ids meet stored ones.
  const Json highest = db.rows("SELECT MAX(id) AS id FROM main.session_history");
  return std::max(counter, highest.empty() ? 0 : helpers::cast_to_int(highest[0]["id"]));
}

void warn_imported_devices(ImportConnection& db, std::int64_t after_id) {
  for (const auto& row : db.rows("SELECT device_name, device_id FROM main.mobile_devices WHERE id > ? ORDER BY id",
                                 Json::array({after_id})))
    logger::warning(
        "Kestrune Database :: Imported companion device '{}' can reach this server from now on; remove it under "
        "the companion devices settings if it should not.",
        json::str(row, "device_name", json::str(row, "device_id")));
}

// The statement that deletes every play equal in all `compared` columns to
// a play of a lower id, as grouping the history by all those columns and
// keeping each group's lowest id would, NULLs equal to each other. Only plays
// that share their start with another can be such a copy: their start times
// come from one pass over the index of starts, and only those plays are
// compared column by column, instead of a sort of the whole history by every
// column (18 s of a merge of a million plays into a million).
std::string duplicate_plays_removal(const std::vector<std::string>& compared) {
  std::string same;
  for (const auto& column : compared) same += fmt::format(" AND earlier.{0} IS later.{0}", q(column));
  return fmt::format(
      "DELETE FROM main.\"session_history\" WHERE rowid IN (SELECT later.rowid FROM (SELECT \"started\" FROM "
      "main.\"session_history\" GROUP BY \"started\" HAVING COUNT(*) > 1) AS shared JOIN main.\"session_history\" AS "
      "later ON later.\"started\" IS shared.\"started\" WHERE EXISTS (SELECT 1 FROM main.\"session_history\" AS "
      "earlier WHERE earlier.rowid < later.rowid{}))",
      same);
}

constexpr std::string_view kTotalsInsertTrigger = "history_totals_insert";

// The stored trigger that adds each new play to the kept history totals,
// when it is the program's own (the totals then follow exactly the rules
// below); nothing for a trigger of another release, which is left to run.
std::optional<std::string> own_totals_insert_trigger(ImportConnection& db) {
  const auto& triggers = schema::triggers();
  const auto own = std::find_if(triggers.begin(), triggers.end(),
                                [](const schema::Trigger& t) { return t.name == kTotalsInsertTrigger; });
  if (own == triggers.end()) return std::nullopt;
  const Json stored =
      db.rows("SELECT sql FROM main.sqlite_master WHERE type = 'trigger' AND name = ? AND tbl_name = 'session_history'",
              Json::array({std::string(kTotalsInsertTrigger)}));
  if (stored.empty() || json::str(stored[0], "sql") != own->sql) return std::nullopt;
  return own->sql;
}

// Adds the plays above `offset` (those the merge has just inserted) to the
// kept history totals as the insert trigger would have one by one: each play
// counts a row, its played and paused seconds, and a group when its
// reference_id is not null and no stored play of the scope had it (the first
// of the imported plays of a group counts it). One pass per scope instead of
// three statements per play: the trigger took 33 of the 89 s of inserting
// a million plays into a million.
void add_imported_totals(ImportConnection& db, std::int64_t offset) {
  const std::string seconds = "(CASE WHEN played.stopped > 0 THEN played.stopped - played.started ELSE 0 END)";
  struct Scope {
    std::string_view name;
    std::string_view key;  // the column of scope_id; none for all plays
  };
  for (const Scope& scope : {Scope{"all", ""}, Scope{"user", "user_id"}, Scope{"section", "section_id"}}) {
    const std::string key(scope.key);
    const std::string same_scope = key.empty() ? "" : fmt::format(" AND +other.{0} = played.{0}", key);
    // The imported plays are read in id order from the first of them (an
    // index of the scope's column would walk every play).
    const std::string grouping =
        key.empty() ? " HAVING COUNT(*) > 0" : fmt::format(" AND +played.{0} IS NOT NULL GROUP BY +played.{0}", key);
    db.run(fmt::format(
               "INSERT INTO main.history_totals (scope, scope_id, row_count, group_count, played_seconds, "
               "played_rows, paused_seconds) SELECT '{0}', {1}, COUNT(*), COUNT(DISTINCT CASE WHEN NOT EXISTS "
               "(SELECT 1 FROM main.session_history AS other WHERE other.reference_id = played.reference_id AND "
               "other.id <= ?1{2}) THEN played.reference_id END), COALESCE(SUM({3}), 0), COUNT({3}), "
               "COALESCE(SUM(CASE WHEN played.paused_counter IS NULL THEN 0 ELSE played.paused_counter END), 0) FROM "
               "main.session_history AS played WHERE played.id > ?1{4} ON CONFLICT (scope, scope_id) DO UPDATE SET "
               "row_count = row_count + excluded.row_count, group_count = group_count + excluded.group_count, "
               "played_seconds = played_seconds + excluded.played_seconds, played_rows = played_rows + "
               "excluded.played_rows, paused_seconds = paused_seconds + excluded.paused_seconds",
               scope.name, key.empty() ? std::string("0") : "played." + key, same_scope, seconds, grouping),
           Json::array({offset}));
  }
}

void copy_tables(ImportConnection& db, bool merge);

// Whether the kept history groups are kept by the program's own triggers,
// which the import then lifts while it writes the history and puts back with
// the groups filled in one pass: computing a group again for every row a
// merge or an overwrite writes would take many times as long.
bool own_group_triggers(ImportConnection& db) {
  for (const auto& trigger : schema::history_groups_triggers()) {
    const Json stored = db.rows("SELECT sql FROM main.sqlite_master WHERE type = 'trigger' AND name = ?",
                                Json::array({std::string(trigger.name)}));
    if (stored.empty() || json::str(stored[0], "sql") != trigger.sql) return false;
  }
  return true;
}

// The import itself, between ATTACH and DETACH. Raises on any failure; the
// caller rolls back.
void import_tables(ImportConnection& db, bool merge) {
  const bool regroup = own_group_triggers(db);
  if (regroup)
    for (const auto& trigger : schema::history_groups_triggers())
      db.run(fmt::format("DROP TRIGGER main.{}", q(trigger.name)));
  copy_tables(db, merge);
  if (regroup) {
    for (const auto& trigger : schema::history_groups_triggers()) db.run(trigger.sql);
    database::fill_history_groups(db.get());
  }
}

void copy_tables(ImportConnection& db, bool merge) {
  const std::string version = source_version(db);
  logger::info("Kestrune Database :: Import Kestrune database version: {}", version);

  const std::int64_t offset = merge ? history_counter(db) : 0;
  const std::vector<std::string> tables = tables_to_import(db);

  // A file from before v2.7.0 has no section_id on its plays: it is taken
  // from each play's metadata row (those releases kept it there only). The
  // file itself is never written.
  std::string section_from_metadata;
  if (contains(tables, kHistory) && !contains(detail::table_columns(db.get(), kHistory, "import_db"), "section_id") &&
      detail::is_plain_table(db.get(), kMetadata, "import_db") &&
      contains(detail::table_columns(db.get(), kMetadata, "import_db"), "section_id"))
    section_from_metadata =
        "(SELECT m.\"section_id\" FROM import_db.\"session_history_metadata\" AS m WHERE m.\"id\" = "
        "source.\"id\")";

  std::map<std::string, std::vector<std::string>> imported_columns;
  for (const auto& table : tables) {
    logger::info("Kestrune Database :: Importing database table '{}'.", table);
    if (!merge) {
      db.run(fmt::format("DELETE FROM main.{}", q(table)));
      db.run("DELETE FROM main.sqlite_sequence WHERE name = ?", Json::array({table}));
    }
    std::vector<std::string> source_columns = detail::table_columns(db.get(), table, "import_db");
    const bool fill_section = table == kHistory && !contains(source_columns, "section_id");
    if (fill_section) source_columns.emplace_back("section_id");
    const std::vector<std::string> current_columns = detail::table_columns(db.get(), table, "main");
    const std::vector<std::string> keys =
        merge && !is_history_table(table) ? primary_key_columns(db, table) : std::vector<std::string>{};
    std::vector<std::string> columns;
    for (const auto& column : source_columns)
      if (contains(current_columns, column) && !contains(keys, column) && !contains(columns, column))
        columns.push_back(column);
    imported_columns[table] = columns;
    if (columns.empty()) continue;

    // A merge moves the history above the current ids as it inserts it:
    // each source row is read once and written once, with no copy between.
    const bool shifted = merge && is_history_table(table);
    std::string selected;
    for (const auto& column : columns) {
      if (!selected.empty()) selected += ", ";
      if (fill_section && column == "section_id")
        selected += section_from_metadata.empty() ? std::string("NULL") : section_from_metadata;
      else if (shifted && (column == "id" || (table == kHistory && column == "reference_id")))
        selected += "source." + q(column) + " + ?1";
      else if (table == "user_login" && column == "jwt_token")
        // Another installation's login tokens must not log anyone in here.
        selected += "NULL";
      else
        selected += "source." + q(column);
    }
    std::int64_t devices_before = 0;
    if (table == "mobile_devices" && merge)
      devices_before = helpers::cast_to_int(db.rows("SELECT MAX(id) AS id FROM main.mobile_devices")[0]["id"]);
    // The merged plays go in without the totals trigger, which is put back
    // as it was, and are added to the totals at once, in the same
    // transaction.
    const std::optional<std::string> trigger =
        merge && table == kHistory ? own_totals_insert_trigger(db) : std::nullopt;
    if (trigger) db.run(fmt::format("DROP TRIGGER main.{}", q(kTotalsInsertTrigger)));
    db.run(fmt::format("INSERT OR IGNORE INTO main.{} ({}) SELECT {} FROM import_db.{} AS source", q(table),
                       joined(columns), selected, q(table)),
           shifted ? Json::array({offset}) : Json(nullptr));
    if (trigger) {
      db.run(*trigger);
      add_imported_totals(db, offset);
    }
    if (table == "mobile_devices") warn_imported_devices(db, devices_before);
  }

  if (merge) {
    for (const auto& table : tables) {
      logger::info("Kestrune Database :: Removing duplicate rows from database table '{}'.", table);
      if (table == kMetadata || table == kMediaInfo) {
        db.run(fmt::format("DELETE FROM main.{} WHERE id NOT IN (SELECT id FROM main.session_history)", q(table)));
        continue;
      }
      std::vector<std::string> compared;
      for (const auto& column : imported_columns[table])
        if (column != "id" && column != "reference_id") compared.push_back(column);
      if (compared.empty()) continue;
      if (table == kHistory && contains(compared, "started")) {
        db.run(duplicate_plays_removal(compared));
        continue;
      }
      db.run(fmt::format("DELETE FROM main.{0} WHERE rowid NOT IN (SELECT MIN(rowid) FROM main.{0} GROUP BY {1})",
                         q(table), joined(compared)));
    }
  }
}

void delete_cached_file(const std::string& path) {
  const std::string cache_dir = CONFIG ? CONFIG->get_str("CACHE_DIR") : std::string();
  if (cache_dir.empty() || !helpers::is_subdir(path, cache_dir)) {
    logger::info("Kestrune Database :: Keeping imported database outside the cache folder: {}", path);
    return;
  }
  logger::info("Kestrune Database :: Deleting cached database: {}", path);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

}  // namespace

void set_statement_fault(std::function<int(std::string_view sql)> fault) {
  std::lock_guard g(g_fault_mu);
  g_fault_set = static_cast<bool>(fault);
  g_fault = std::move(fault);
}

std::string validate_database(const std::string& database) {
  try {
    auto conn = detail::open_foreign(database);
    detail::require_sound(conn.get());
    if (!detail::is_plain_table(conn.get(), kHistory))
      throw DatabaseError(DatabaseError::Kind::operational, SQLITE_ERROR, "no such table: session_history");
    (void)database::execute(conn.get(), "SELECT started FROM session_history LIMIT 1");
    return "success";
  } catch (const DatabaseError& e) {
    logger::error("Kestrune Database :: Invalid database specified: {}", e.what());
    return "Invalid database specified";
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Uncaught exception: {}", e.what());
    return "Uncaught exception";
  }
}

ImportOutcome import_kestrune_db(const std::string& database, const std::string& method, bool backup) {
  const ImportGuard guard;
  if (!guard.held()) {
    logger::warning(kBusy);
    return ImportOutcome::refused;
  }

  const std::string valid = validate_database(database);
  if (valid != "success") {
    logger::error("Kestrune Database :: Failed to import Kestrune database: {}", valid);
    return ImportOutcome::refused;
  }
  if (method != "merge" && method != "overwrite") {
    logger::error("Kestrune Database :: Failed to import Kestrune database: invalid import method '{}'", method);
    return ImportOutcome::refused;
  }
  if (backup) {
    logger::info("Kestrune Database :: Creating a database backup before importing.");
    bool made = false;
    try {
      made = database::make_backup();
    } catch (const std::exception& e) {
      logger::error("Kestrune Database :: Database backup failed: {}", e.what());
    }
    if (!made) {
      logger::error("Kestrune Database :: Failed to import Kestrune database: failed to create database backup");
      return ImportOutcome::refused;
    }
  }

  logger::info("Kestrune Database :: Importing Kestrune database '{}' with import method '{}'...", database, method);
  try {
    ImportConnection db;
    attach(db, database);
    try {
      db.begin_immediate();
      import_tables(db, method == "merge");
      db.run("COMMIT");
    } catch (...) {
      if (db.in_transaction()) {
        try {
          db.run("ROLLBACK");
        } catch (const std::exception& e) {
          logger::error("Kestrune Database :: Unable to roll back the import: {}", e.what());
        }
      }
      try {
        db.run("DETACH DATABASE import_db");
      } catch (const std::exception&) {
        // The connection closes right after, which detaches it too.
      }
      throw;
    }
    db.run("DETACH DATABASE import_db");
  } catch (const std::exception& e) {
    logger::error("Kestrune Database :: Failed to import Kestrune database: {}", e.what());
    return ImportOutcome::failed;
  }

  database::vacuum();
  logger::info("Kestrune Database :: Kestrune database import complete.");
  delete_cached_file(database);
  return ImportOutcome::imported;
}

std::thread start_kestrune_db_import(std::string database, std::string method, bool backup) {
  return threads::start("ImportDatabase", [database = std::move(database), method = std::move(method), backup] {
    (void)import_kestrune_db(database, method, backup);
  });
}

}  // namespace vornix::imports
