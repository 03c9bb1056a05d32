// Cost of the whole-database operations on a large history: deleting plays in
// one transaction and a zipped online backup.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/state.h"

namespace fs = std::filesystem;

namespace {

void exec(sqlite3* conn, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// A data folder with a history of `plays` plays in the three history tables.
class History {
 public:
  explicit History(int plays) : dir_(fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vornix::DATA_DIR = dir_.string();
    vornix::CONFIG = std::make_unique<vornix::Config>((dir_ / "config.ini").string());
    vornix::CONFIG->set_setting("BACKUP_DIR", (dir_ / "backups").string());
    fill(plays);
  }
  ~History() {
    vornix::CONFIG.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void fill(int plays) {
    sqlite3* conn = nullptr;
    sqlite3_open((dir_ / "kestrune.db").c_str(), &conn);
    exec(conn,
         "CREATE TABLE IF NOT EXISTS session_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER,"
         " section_id INTEGER, rating_key INTEGER, started INTEGER, stopped INTEGER);"
         "CREATE TABLE IF NOT EXISTS session_history_media_info (id INTEGER PRIMARY KEY, video_codec TEXT,"
         " transcode_decision TEXT);"
         "CREATE TABLE IF NOT EXISTS session_history_metadata (id INTEGER PRIMARY KEY, title TEXT, full_title TEXT);"
         "DELETE FROM session_history; DELETE FROM session_history_media_info;"
         "DELETE FROM session_history_metadata;");
    exec(conn, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(plays) +
                   ") INSERT INTO session_history (id, user_id, section_id, rating_key, started, stopped)"
                   " SELECT x, x % 300, x % 12, x % 5000, 1600000000 + x * 60, 1600000000 + x * 60 + 1800 FROM n;"
                   "INSERT INTO session_history_media_info (id, video_codec, transcode_decision)"
                   " SELECT id, 'h264', 'direct play' FROM session_history;"
                   "INSERT INTO session_history_metadata (id, title, full_title)"
                   " SELECT id, 'Episode ' || id, 'Some Show - Episode ' || id FROM session_history;");
    sqlite3_close(conn);
  }

 private:
  fs::path dir_;
};

void BM_DeleteSessionHistoryRows(benchmark::State& state) {
  const int plays = 100000;
  History history(plays);
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= state.range(0); ++i) ids.push_back(i * (plays / state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    history.fill(plays);
    state.ResumeTiming();
    if (!vornix::database::delete_session_history_rows(ids)) state.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_DeleteSessionHistoryRows)->Arg(2500)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MakeBackup(benchmark::State& state) {
  History history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!vornix::database::make_backup(false, false)) state.SkipWithError("backup failed");
    state.PauseTiming();
    fs::remove_all(vornix::CONFIG->get_str("BACKUP_DIR"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeBackup)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
