// Shared by the benchmarks: a scratch folder and the seeded generator of a
// realistic history (mostly resumed plays of a few thousand items by a few
// hundred users) through the real schema.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornix::bench {

// The content of a media server fixture file (tests/fixtures/pms/<name>);
// aborts when it is missing.
std::string pms_fixture(const std::string& name);

// A folder for benchmark files, removed when the program ends.
std::filesystem::path bench_dir();

// Runs SQL text on a bare connection; throws std::runtime_error on failure.
void exec(sqlite3* db, const std::string& sql);

// `rows` session_history rows, every column set when `all_columns`, in one
// transaction. The same seed always gives the same history.
void fill_history(sqlite3* db, int rows, bool all_columns);

// One session_history_metadata and one session_history_media_info row for
// every session_history row that has none; the plays of one item in a
// hundred are Live TV.
void fill_history_details(sqlite3* db);

// Grouped reference ids as the history writer gives them: every play of a
// Live TV item starts its own group, every other play joins the first play of
// its user and item (the generated plays all resume at one offset, short of
// watched).
void group_history(sqlite3* db);

// An up-to-date program database at `path` as a long-running installation
// has it: checked, then `users` users (a few busy, most quiet) and `plays`
// plays over about four years, written as the history writer writes them
// (three rows under one id; a quarter resume the user's unfinished last play
// and join its reference_id), of movies, episodes of a few hundred shows,
// music tracks and some Live TV channels, with the four library_sections
// rows of those items (movies 1, shows 2, music 3, Live TV 999999) and the
// source and delivered video resolutions of each play (a third of the
// transcodes without a delivered one, for the height bands). The plays lie
// in 2020 to 2024; with `end` (seconds since the epoch) every play is moved
// by one shift so that the last one stops at `end` (the same plays, in the
// same order, for pages whose cards cover the last days).
void make_history_database(const std::string& path, int plays, int users = 300,
                           std::optional<std::int64_t> end = std::nullopt);

// The same generated plays as make_history_database, left in the layout of a
// release before the kept history groups (no check after the plays): the
// file a first start of this release upgrades.
void make_old_history_database(const std::string& path, int plays, int users = 300);

// The generated history of a million plays as the program's database, made
// once per run and shared by the statistics benchmarks: the program clock at
// its last stop, local time Europe/Oslo, and the busiest user (1) with the
// three item sections shared and a movie filter, for runs as a guest.
// Answers that last stop.
std::int64_t use_statistics_history();

// `count` streams playing now, in the sessions table of `path`.
void add_live_sessions(const std::string& path, int count);

// A generated history of `plays` plays, made once per size and copied into
// a data folder that the program's settings (DATA_DIR, DB_FILE, CONFIG with
// BACKUP_DIR) point at while this lives.
class HistoryFolder {
 public:
  explicit HistoryFolder(int plays);
  ~HistoryFolder();
  HistoryFolder(const HistoryFolder&) = delete;
  HistoryFolder& operator=(const HistoryFolder&) = delete;

  // Puts the generated history back in place.
  void reset();

 private:
  std::filesystem::path dir_;
  std::filesystem::path template_;
};

}  // namespace vornix::bench
