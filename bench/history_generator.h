// The one seeded generator of a realistic history for the benchmarks: plays
// of a few thousand items by a few hundred users, written through the real
// schema (the database check creates it) into the three history tables.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kestrune_bench {

// A scratch folder for the benchmark files of this process, removed at exit.
const std::filesystem::path& bench_dir();

// Runs `sql` on `db`; throws std::runtime_error with SQLite's message.
void exec(sqlite3* db, const std::string& sql);

enum class HistoryShape {
  full,                  // every history table, every common column
  before_grouping_only,  // session_history alone, a few columns (an old layout)
};

// Appends `plays` plays in one transaction. Seeded: the same call writes the
// same rows.
void fill_history(sqlite3* db, int plays, HistoryShape shape);

// An up-to-date program database at `path` (checked, then filled with
// `plays` full plays and `users` users), as a long-running installation has.
void make_history_database(const std::string& path, int plays, int users = 300);

}  // namespace kestrune_bench
