// What the importers share: opening a file from outside without trusting it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/database.h"

namespace vornix::imports::detail {

// Opens `path` read-only (never created) in defensive mode with an untrusted
// schema and a 20-second busy time-out. Throws DatabaseError when SQLite
// cannot open it.
database::Connection open_foreign(const std::string& path);

// Puts `db` in defensive mode with an untrusted schema: no view, trigger,
// default or generated column of an attached file may call a function with
// side effects, and the schema cannot be written.
void distrust_schema(sqlite3* db);

// Runs quick_check on the schema `schema_name` of `db`; throws
// DatabaseError(operational) with SQLite's first problem when it is not "ok".
void require_sound(sqlite3* db, std::string_view schema_name = "main");

// True when `name` is an ordinary table (not a view, not a virtual table) of
// the schema `schema_name` of `db`.
bool is_plain_table(sqlite3* db, std::string_view name, std::string_view schema_name = "main");

// The column names of table `name` in schema `schema_name`, in order.
std::vector<std::string> table_columns(sqlite3* db, std::string_view name, std::string_view schema_name = "main");

}  // namespace vornix::imports::detail
