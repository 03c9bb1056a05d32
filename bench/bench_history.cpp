#include "bench_history.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vornix::bench {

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
  sqlite3_stmt* stmt = nullptr;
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
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::mt19937 rng(42);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(stmt, 1, 1'600'000'000 + i * 60);
    // Mostly resumed plays of a few thousand items by a few hundred users.
    sqlite3_bind_int64(stmt, 2, 1000 + static_cast<int>(rng() % 5000));
    sqlite3_bind_int64(stmt, 3, static_cast<int>(rng() % 300));
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
}

void fill_history_details(sqlite3* db) {
  exec(db,
       "BEGIN;"
       "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
       "parent_title, grandparent_title, full_title, media_type, media_index, parent_media_index, duration) "
       "SELECT id, rating_key, parent_rating_key, grandparent_rating_key, 'Episode ' || rating_key, "
       "'Season ' || (rating_key % 10), 'Show ' || (rating_key % 400), "
       "'Show ' || (rating_key % 400) || ' - Episode ' || rating_key, media_type, rating_key % 24, "
       "rating_key % 10, 1500000 FROM session_history "
       "WHERE id NOT IN (SELECT id FROM session_history_metadata);"
       "INSERT INTO session_history_media_info (id, rating_key, transcode_decision, video_resolution, duration) "
       "SELECT id, rating_key, CASE id % 3 WHEN 0 THEN 'transcode' ELSE 'direct play' END, '1080', 1500000 "
       "FROM session_history WHERE id NOT IN (SELECT id FROM session_history_media_info);"
       "COMMIT");
}

}  // namespace vornix::bench
