#include "bench_history.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/state.h"

namespace fs = std::filesystem;

namespace vornix::bench {

namespace database = vornix::database;

namespace {

struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path bench_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

void fill_history(sqlite3* db, int rows, bool all_columns) {
  exec(db, "BEGIN");
  const char* sql = all_columns
                        ? "INSERT INTO session_history (started, stopped, rating_key, user_id, user, ip_address, "
                          "paused_counter, player, product, product_version, platform, platform_version, profile, "
                          "machine_id, bandwidth, location, quality_profile, secure, relayed, parent_rating_key, "
                          "grandparent_rating_key, media_type, section_id, view_offset, reference_id) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'user' || ?3, '10.0.0.' || ?3, 60, 'Living Room', 'Plex Web', "
                          "'4.1', 'Chrome', '120', 'Web', 'machine' || ?3, 20000, 'lan', 'Original', 1, 0, ?2 + 1, "
                          "?2 + 2, 'episode', 2, 1200000, NULL)"
                        : "INSERT INTO session_history (started, stopped, rating_key, user_id, media_type) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'episode')";
  const database::Statement held = database::prepare(db, sql);
  sqlite3_stmt* stmt = held.get();
  std::mt19937 rng(42);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(stmt, 1, 1'600'000'000 + i * 60);
    // Mostly resumed plays of a few thousand items by a few hundred users.
    sqlite3_bind_int64(stmt, 2, 1000 + static_cast<int>(rng() % 5000));
    sqlite3_bind_int64(stmt, 3, static_cast<int>(rng() % 300));
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  exec(db, "COMMIT");
}

void fill_history_details(sqlite3* db) {
  exec(db,
       "BEGIN;"
       "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
       "parent_title, grandparent_title, full_title, media_type, media_index, parent_media_index, duration, guid, "
       "live) "
       "SELECT id, rating_key, parent_rating_key, grandparent_rating_key, 'Episode ' || rating_key, "
       "'Season ' || (rating_key % 10), 'Show ' || (rating_key % 400), "
       "'Show ' || (rating_key % 400) || ' - Episode ' || rating_key, media_type, rating_key % 24, "
       "rating_key % 10, 1500000, 'plex://episode/' || rating_key, CASE rating_key % 100 WHEN 0 THEN 1 ELSE 0 END "
       "FROM session_history "
       "WHERE id NOT IN (SELECT id FROM session_history_metadata);"
       "INSERT INTO session_history_media_info (id, rating_key, transcode_decision, video_resolution, duration) "
       "SELECT id, rating_key, CASE id % 3 WHEN 0 THEN 'transcode' ELSE 'direct play' END, '1080', 1500000 "
       "FROM session_history WHERE id NOT IN (SELECT id FROM session_history_media_info);"
       "COMMIT");
}

void group_history(sqlite3* db) {
  exec(db,
       "UPDATE session_history SET reference_id = CASE WHEN rating_key % 100 = 0 THEN id ELSE "
       "(SELECT MIN(first.id) FROM session_history AS first WHERE first.user_id = session_history.user_id AND "
       "first.rating_key = session_history.rating_key) END");
}

void make_history_database(const std::string& path, int plays, int users) {
  database::dbcheck(path);
  auto conn = database::open_connection(path);
  exec(conn.get(), "PRAGMA journal_mode = WAL");
  fill_history(conn.get(), plays, true);
  fill_history_details(conn.get());
  group_history(conn.get());
  exec(conn.get(),
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(users) +
           ") INSERT INTO users (user_id, username, friendly_name) SELECT x, 'user' || x, 'User ' || x FROM n");
  exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

HistoryFolder::HistoryFolder(int plays) : dir_(bench_dir() / ("data-" + std::to_string(plays))) {
  template_ = bench_dir() / ("history-" + std::to_string(plays) + ".db");
  if (!fs::exists(template_)) make_history_database(template_.string(), plays);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  DATA_DIR = dir_.string();
  DB_FILE = (dir_ / "kestrune.db").string();
  CONFIG = std::make_unique<Config>((dir_ / "config.ini").string());
  CONFIG->set_setting("BACKUP_DIR", (dir_ / "backups").string());
  reset();
}

HistoryFolder::~HistoryFolder() {
  database::release_thread_connection();
  CONFIG.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void HistoryFolder::reset() {
  database::release_thread_connection();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(DB_FILE + suffix);
  fs::copy_file(template_, DB_FILE, fs::copy_options::overwrite_existing);
}

}  // namespace vornix::bench
