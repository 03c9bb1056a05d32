/*
 * Fills a SQLite file with repeatable play history for the benchmarks to query.
 * make_history_database has dbcheck prepare the file, opens a connection, has fill_history insert
 * the plays in one transaction, then adds the users and empties the write-ahead log. A play's row
 * in session_history supplies the id under which its metadata and media info rows are stored, so
 * the three tables join on id. SQLite failures in exec and Stmt surface as std::runtime_error.
 */
#include "history_generator.h"

#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>

#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"

namespace fs = std::filesystem;

namespace kestrune_bench {

namespace {

struct ScratchDir {
  // The process id in the name keeps benchmark processes running at the same time out of each
  // other's folder.
  fs::path path = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor that
    // runs at exit.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A prepared insert run many times with fresh bindings. `held` must stay declared before `stmt`,
// because members are initialised in declaration order and `stmt` is read from it.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) : held(vornix::database::prepare(db, sql)), stmt(held.get()) {}
  void step() {
    // Only SQLITE_DONE is accepted, so a statement that returns a row would throw as well.
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
    // The reset lets the statement be bound and run again; it keeps the old bindings, so callers
    // rebind each parameter that changes.
    sqlite3_reset(stmt);
  }
  vornix::database::Statement held;
  sqlite3_stmt* stmt;
};

}  // namespace

const fs::path& bench_dir() {
  // Created on the first call and destroyed at normal exit, which removes the folder.
  static const ScratchDir dir;
  return dir.path;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it, and a null message becomes "?".
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

void fill_history(sqlite3* db, int plays, HistoryShape shape) {
  const bool full = shape == HistoryShape::full;
  exec(db, "BEGIN");
  Stmt history(db, full ? "INSERT INTO session_history (started, stopped, rating_key, user_id, user, ip_address, "
                          "paused_counter, player, product, product_version, platform, platform_version, profile, "
                          "machine_id, bandwidth, location, quality_profile, secure, relayed, parent_rating_key, "
                          "grandparent_rating_key, media_type, section_id, view_offset, reference_id) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'user' || ?3, '10.0.0.' || ?3, 60, 'Living Room', 'Plex Web', "
                          "'4.1', 'Chrome', '120', 'Web', 'machine' || ?3, 20000, 'lan', 'Original', 1, 0, ?2 + 1, "
                          "?2 + 2, 'episode', 2, 1200000, NULL)"
                        : "INSERT INTO session_history (started, stopped, rating_key, user_id, media_type) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'episode')");
  // These stay null for the narrow shape, since preparing a statement fails if its table is
  // missing.
  std::unique_ptr<Stmt> media_info;
  std::unique_ptr<Stmt> metadata;
  if (full) {
    media_info = std::make_unique<Stmt>(
        db,
        "INSERT INTO session_history_media_info (id, rating_key, video_decision, audio_decision, transcode_decision, "
        "duration, container, bitrate, width, height, video_bitrate, video_codec, video_resolution, "
        "video_full_resolution, video_framerate, video_scan_type, video_dynamic_range, audio_codec, audio_channels, "
        "stream_container, stream_container_decision, stream_bitrate, stream_video_codec, stream_video_resolution, "
        "stream_video_full_resolution, stream_video_dynamic_range, stream_audio_codec, stream_subtitle_codec, "
        "subtitle_codec) VALUES (?2, ?1, 'direct play', 'direct play', 'direct play', 2700000, "
        "'mkv', 8000, 1920, 1080, 7000, 'h264', '1080', '1080p', '24p', 'progressive', 'SDR', 'aac', 2, 'mkv', "
        "'direct play', 8000, 'h264', '1080', '1080p', 'SDR', 'aac', '', '')");
    // The parentheses around % are needed because || binds tighter in SQLite. Rating key 1000
    // gives 'Season 6' and 'Show 200 - Episode 1000'.
    metadata = std::make_unique<Stmt>(
        db,
        "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
        "parent_title, grandparent_title, full_title, media_index, parent_media_index, thumb, parent_thumb, "
        "grandparent_thumb, year, media_type, duration, guid) VALUES (?2, ?1, ?1 + 1, ?1 + 2, 'Episode ' || ?1, "
        "'Season ' || (?1 % 7), 'Show ' || (?1 % 400), 'Show ' || (?1 % 400) || ' - Episode ' || ?1, ?1 % 24, "
        "?1 % 7, '/library/metadata/' || ?1 || '/thumb', "
        "'/library/metadata/' || (?1 + 1) || '/thumb', '/library/metadata/' || (?1 + 2) || '/thumb', 2015, "
        "'episode', 2700000, 'plex://episode/' || ?1)");
  }
  // The fixed seed and the draw order, item first and then user, decide the rows; both shapes draw
  // alike.
  std::mt19937 rng(42);
  for (int i = 0; i < plays; ++i) {
    // Mostly resumed plays of a few thousand items by a few hundred users.
    const int rating_key = 1000 + static_cast<int>(rng() % 5000);
    // Plays start a minute apart and last an hour, so neighbours overlap. The cast comes before
    // the multiplication because i * 60 overflows an int beyond about 35.7 million plays.
    sqlite3_bind_int64(history.stmt, 1, 1'600'000'000 + static_cast<sqlite3_int64>(i) * 60);
    sqlite3_bind_int64(history.stmt, 2, rating_key);
    sqlite3_bind_int64(history.stmt, 3, static_cast<int>(rng() % 300));
    history.step();
    if (!full) continue;
    // Read before the keyed inserts, which would change the connection's last rowid.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    // Both statements number their parameters alike, ?1 for the rating key and ?2 for the id, so
    // one loop serves them.
    for (Stmt* keyed : {metadata.get(), media_info.get()}) {
      sqlite3_bind_int64(keyed->stmt, 1, rating_key);
      sqlite3_bind_int64(keyed->stmt, 2, id);
      keyed->step();
    }
  }
  exec(db, "COMMIT");
}

void make_history_database(const std::string& path, int plays, int users) {
  vornix::database::dbcheck(path);
  auto conn = vornix::database::open_connection(path);
  exec(conn.get(), "PRAGMA journal_mode = WAL");
  fill_history(conn.get(), plays, HistoryShape::full);
  // The recursive query counts from 1 to `users`; its first row is unconditional, so a value below
  // 1 still adds one user.
  exec(conn.get(),
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(users) +
           ") INSERT INTO users (user_id, username, friendly_name) SELECT x, 'user' || x, 'User ' || x FROM n");
  // Moves the logged pages into the main file and cuts the log to zero length, so a benchmark does
  // not start with a large log to read through.
  exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace kestrune_bench
