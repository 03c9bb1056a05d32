/*
 * Builds the databases that the benchmarks run on and points the program's global state at them. A
 * fixed-seed generator writes plays, metadata and media info into a fresh file, which can be kept
 * between runs, and dbcheck then brings that file up to the current schema. HistoryFolder makes
 * one such template per history size and copies it over the working database on each reset. The
 * smaller fill functions write simpler rows through a connection the caller already has. Since
 * DATA_DIR, DB_FILE, CONFIG and the clock belong to the whole process, the set-ups here replace
 * one another and can't be used side by side.
 */
#include "bench_history.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/helpers.h"
#include "vornix/core/schema.h"
#include "vornix/core/state.h"

namespace fs = std::filesystem;

namespace vornix::bench {

namespace database = vornix::database;

namespace {

struct ScratchDir {
  // The process id in the name keeps two benchmark runs at the same time out of each other's
  // files.
  fs::path path = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path bench_dir() {
  // Made on the first call and removed when the process exits normally, so the templates in it
  // serve all benchmarks of one run.
  static const ScratchDir dir;
  return dir.path;
}

// Takes several statements separated by semicolons and stops at the first that fails, throwing
// SQLite's message.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed, as the exception needs it afterwards.
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

// Both statements take the same three parameters, so one loop serves the wide and the narrow rows.
// The reference id stays NULL until group_history sets it, and the fixed seed gives the same rows
// on each run.
void fill_history(sqlite3* db, int rows, bool all_columns) {
  // One transaction around all the inserts avoids a commit per row.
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

// Adds details just for plays that have none, so calling it again after more plays fills the gap.
// It opens its own transaction and so can't be called inside another. Values follow from the
// rating key: 1234 becomes 'Show 34 - Episode 1234' in 'Season 4', with media index 10. Keys
// divisible by 100 are marked live.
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

// Gives each play the lowest id among the same user's plays of the same item. If user 7 played
// item 1234 as ids 3, 40 and 95, all three refer to 3. Keys divisible by 100, which
// fill_history_details marks live, stay ungrouped and refer to themselves.
void group_history(sqlite3* db) {
  exec(db,
       "UPDATE session_history SET reference_id = CASE WHEN rating_key % 100 = 0 THEN id ELSE "
       "(SELECT MIN(first.id) FROM session_history AS first WHERE first.user_id = session_history.user_id AND "
       "first.rating_key = session_history.rating_key) END");
}

namespace {

// One item of the generated library.
struct Item {
  // The fields keep the order in which library_items names them, as designated initialisers must
  // follow the declaration. A zero parent key, grandparent key or year means the item has none,
  // and generate_history then leaves that column NULL.
  std::int64_t rating_key = 0;
  std::int64_t parent_rating_key = 0;
  std::int64_t grandparent_rating_key = 0;
  std::int64_t section_id = 0;
  std::string media_type{};
  std::string title{};
  std::string parent_title{};
  std::string grandparent_title{};
  std::int64_t media_index = 0;
  std::int64_t parent_media_index = 0;
  std::int64_t duration_ms = 0;
  std::int64_t year = 0;
  bool live = false;
};

// A few thousand items: movies, episodes of a few hundred shows, music tracks
// and some Live TV channels.
std::vector<Item> library_items() {
  std::vector<Item> items;
  // A separate generator from the one for the plays, so the library is the same whatever number of
  // plays is asked for. The order of the loops and draws below is part of the result.
  std::mt19937 rng(7);
  for (int i = 0; i < 1500; ++i)
    items.push_back({.rating_key = 10000 + i,
                     .section_id = 1,
                     .media_type = "movie",
                     .title = "Movie " + std::to_string(i),
                     .duration_ms = 5'400'000 + static_cast<std::int64_t>(rng() % 3'600'000),
                     .year = 1970 + static_cast<std::int64_t>(rng() % 55)});
  // 200 shows with 3 seasons of 8 episodes give 4800 items.
  for (int show = 0; show < 200; ++show)
    for (int season = 1; season <= 3; ++season)
      for (int episode = 1; episode <= 8; ++episode) {
        // Season and episode together stay below 100, so keys of different shows can't meet: show
        // 12, season 3, episode 5 is 21235, its season 500123 and its show 600012. The highest key
        // is 39938, well under the tracks at 70000.
        const std::int64_t key = 20000 + show * 100 + season * 10 + episode;
        items.push_back({.rating_key = key,
                         .parent_rating_key = 500000 + show * 10 + season,
                         .grandparent_rating_key = 600000 + show,
                         .section_id = 2,
                         .media_type = "episode",
                         .title = "Episode " + std::to_string(episode),
                         .parent_title = "Season " + std::to_string(season),
                         .grandparent_title = "Show " + std::to_string(show),
                         .media_index = episode,
                         .parent_media_index = season,
                         .duration_ms = 1'320'000 + static_cast<std::int64_t>(rng() % 1'800'000),
                         .year = 1990 + static_cast<std::int64_t>(rng() % 35)});
      }
  // Whole-number division puts 12 tracks on an album and 60 with an artist. Track 125 is number 6
  // on album 10 by artist 2. The 800 tracks make 67 albums, the last one not full, and 14 artists.
  for (int track = 0; track < 800; ++track)
    items.push_back({.rating_key = 70000 + track,
                     .parent_rating_key = 80000 + track / 12,
                     .grandparent_rating_key = 90000 + track / 60,
                     .section_id = 3,
                     .media_type = "track",
                     .title = "Track " + std::to_string(track),
                     .parent_title = "Album " + std::to_string(track / 12),
                     .grandparent_title = "Artist " + std::to_string(track / 60),
                     .media_index = track % 12 + 1,
                     .parent_media_index = 1,
                     .duration_ms = 150'000 + static_cast<std::int64_t>(rng() % 200'000)});
  // Channels have no parent keys and no year, and a section of their own that the Live TV row in
  // library_sections repeats.
  for (int channel = 0; channel < 20; ++channel)
    items.push_back({.rating_key = 95000 + channel,
                     .section_id = 999999,
                     .media_type = "episode",
                     .title = "Live Programme " + std::to_string(channel),
                     .grandparent_title = "Channel " + std::to_string(channel),
                     .duration_ms = 3'600'000,
                     .live = true});
  // 7120 items in all; plays refer to them by their position in this list.
  return items;
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLite makes its own copy of the text, which is needed because callers pass temporary strings
  // that are gone before the statement is stepped.
  sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void step_and_reset(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  // A reset alone keeps the old values. Without clearing them, a movie inserted after an episode
  // would inherit the episode's parent keys, since absent keys are not bound at all.
  sqlite3_clear_bindings(stmt);
}

}  // namespace

namespace {

// Bumped whenever the generator's output changes, so that a kept history of
// an older generator is never used.
constexpr int kGeneratorVersion = 1;

// Where a generated history of these arguments is kept between runs, when
// KESTRUNE_BENCH_CACHE names a folder (generating a million plays takes
// minutes); nothing without it.
std::optional<fs::path> kept_history(int plays, int users, std::optional<std::int64_t> end) {
  const char* folder = std::getenv("KESTRUNE_BENCH_CACHE");
  // An empty variable counts as unset.
  if (!folder || !*folder) return std::nullopt;
  // All that shapes the content is in the name: a million plays by 300 users with no end time
  // become history-v1-1000000-300-none.db.
  return fs::path(folder) / ("history-v" + std::to_string(kGeneratorVersion) + "-" + std::to_string(plays) + "-" +
                             std::to_string(users) + "-" + (end ? std::to_string(*end) : std::string("none")) + ".db");
}

void generate_history(const std::string& path, int plays, int users, std::optional<std::int64_t> end);

}  // namespace

// Ends with dbcheck on both paths, because the kept file is stored before that step and so holds
// the history without its groups. A change to how groups are made therefore needs no new generator
// version.
void make_history_database(const std::string& path, int plays, int users, std::optional<std::int64_t> end) {
  const std::optional<fs::path> kept = kept_history(plays, users, end);
  if (kept && fs::exists(*kept)) {
    // A write-ahead log left by an earlier database at this path could be applied to the copied
    // file. Removing a file that isn't there is no error.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(*kept, path, fs::copy_options::overwrite_existing);
    database::dbcheck(path);
    return;
  }
  generate_history(path, plays, users, end);
  if (kept) {
    // Written under another name and renamed, so that a run stopped half-way
    // leaves no partial history behind.
    fs::create_directories(kept->parent_path());
    // The temporary name is in the same folder, so the rename stays within one file system and
    // replaces the target in one step. Copying the main file is enough, as generate_history ends
    // with a checkpoint.
    const fs::path part = kept->string() + ".part";
    fs::copy_file(path, part, fs::copy_options::overwrite_existing);
    fs::rename(part, *kept);
  }
  // The kept groups are made as an upgrade makes them on a long history.
  database::dbcheck(path);
}

// Leaves out the closing dbcheck, so the group tables and triggers are still absent and a caller
// can run the upgrade itself. It doesn't use a kept history.
void make_old_history_database(const std::string& path, int plays, int users) {
  generate_history(path, plays, users, std::nullopt);
}

namespace {

// Needs at least one user, since the draw of a user yields id 1 even from an empty list. The
// random draws are made in a fixed order; adding, removing or moving one changes the plays that
// follow, and then kGeneratorVersion must go up.
void generate_history(const std::string& path, int plays, int users, std::optional<std::int64_t> end) {
  // Creates the tables that the inserts below write to.
  database::dbcheck(path);
  auto conn = database::open_connection(path);
  sqlite3* db = conn.get();
  // Written as by a release before the kept history groups: computing a
  // group again on every insert would make the generator many times slower,
  // and the check that follows fills them in one pass.
  for (const auto& trigger : schema::history_groups_triggers())
    exec(db, "DROP TRIGGER IF EXISTS " + std::string(trigger.name));
  for (std::string_view name :
       {schema::HISTORY_SEARCH, schema::HISTORY_VALUES, schema::HISTORY_WHO, schema::HISTORY_GROUPS})
    exec(db, "DROP TABLE IF EXISTS " + std::string(name));
  exec(db, "PRAGMA journal_mode = WAL");
  // The generator is not the program: the program's bound on SQLite's memory
  // in the whole process (set by the first connection) would keep the cache
  // below far smaller than asked. Lifted while the plays are written and put
  // back for whatever runs after them (an upgrade timed as the program runs
  // it).
  struct Unbounded {
    // Setting the limit returns the one before it, so this one call both lifts the bound and
    // remembers it. The destructor puts it back when an insert throws, too.
    sqlite3_int64 bound = sqlite3_soft_heap_limit64(0);
    ~Unbounded() { sqlite3_soft_heap_limit64(bound); }
  } unbounded;
  // Room for the history's indexes while a million plays go in at once, and
  // as much again for each further million (up to 4 GiB).
  exec(db, "PRAGMA cache_size = -" + std::to_string(262144LL * std::clamp(plays / 1'000'000, 1, 16)));
  // User ids run from 1 without gaps. Each fourth user has no friendly name, so queries also meet
  // the NULL case.
  exec(db,
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(users) +
           ") INSERT INTO users (user_id, username, friendly_name, thumb) SELECT x, 'user' || x, "
           "CASE WHEN x % 4 = 0 THEN NULL ELSE 'User ' || x END, 'https://plex.tv/users/' || x || '/avatar' FROM n");
  const std::vector<Item> items = library_items();
  // Some parameters serve two columns: the seventh is the user id and part of the user name, the
  // twelfth is both platform and profile.
  const database::Statement history = database::prepare(
      db,
      "INSERT INTO session_history (reference_id, started, stopped, rating_key, parent_rating_key, "
      "grandparent_rating_key, user_id, user, ip_address, paused_counter, player, product, product_version, platform, "
      "platform_version, profile, machine_id, bandwidth, location, quality_profile, secure, relayed, media_type, "
      "section_id, view_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'user' || ?7, ?8, ?9, ?10, ?11, '4.118', ?12, "
      "'14', ?12, ?13, 20000, ?14, 'Original', 1, 0, ?15, ?16, ?17)");
  // Joining text with NULL gives NULL in SQLite, so an item without a parent key gets no parent
  // thumb instead of a broken path.
  const database::Statement metadata = database::prepare(
      db,
      "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
      "parent_title, grandparent_title, full_title, media_index, parent_media_index, thumb, parent_thumb, "
      "grandparent_thumb, media_type, year, duration, guid, live, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, '/library/metadata/' || ?2 || '/thumb', '/library/metadata/' || ?3 || '/thumb', "
      "'/library/metadata/' || ?4 || '/thumb', ?11, ?12, ?13, 'plex://item/' || ?2, ?14, 1500000000 + ?2)");
  // The third parameter fills the video, audio and overall decision, so the three agree on each
  // play.
  const database::Statement media_info = database::prepare(
      db,
      "INSERT INTO session_history_media_info (id, rating_key, video_decision, audio_decision, transcode_decision, "
      "duration, container, video_codec, audio_codec, video_resolution, stream_container, stream_video_codec, "
      "stream_audio_codec) VALUES (?1, ?2, ?3, ?3, ?3, ?4, 'mkv', 'h264', 'aac', '1080', 'mkv', 'h264', 'aac')");

  // Players and platforms are read with the same device index, so their order must match; index 3
  // is the browser in both.
  const char* const players[] = {"Living Room", "Bedroom TV", "iPhone", "Chrome", "Shield", "Office PC"};
  const char* const platforms[] = {"Roku", "tvOS", "iOS", "Chrome", "Android", "Windows"};
  // Listed twice so that about half of the plays are direct plays.
  const char* const decisions[] = {"direct play", "direct play", "copy", "transcode"};

  std::mt19937_64 rng(42);
  // A few busy users and many quiet ones.
  std::vector<double> weights;
  // The weight falls with the user's number but keeps a floor: user 1 has 1.01, user 100 has 0.02.
  // The floor keeps the last users from nearly vanishing when there are many.
  for (int u = 1; u <= users; ++u) weights.push_back(1.0 / u + 0.01);
  std::discrete_distribution<int> pick_user(weights.begin(), weights.end());
  // The mean gap is 126 seconds, so a million plays span about 126 million seconds.
  std::exponential_distribution<double> gap(1.0 / 126.0);  // about four years of plays

  // Each user's last play, for resuming it: its item, reference id and where
  // it stopped.
  struct Last {
    // The position in the item list, not the rating key.
    std::size_t item = 0;
    std::int64_t reference_id = 0;
    std::int64_t offset_ms = 0;
  };
  // One slot more than there are users, so that a user id is the index directly.
  std::vector<std::optional<Last>> last(static_cast<std::size_t>(users) + 1);

  // The plays go in without the history tables' indexes and triggers, which
  // are put back after them as they would have left the file: each index
  // built in one sort, the kept totals and the month chart's changed days
  // computed in one pass each (on ten million plays, keeping twenty-nine
  // indexes and two sets of triggers row by row takes most of an hour).
  // Written straight into the file, without a journal: a generator stopped
  // half-way leaves no history worth keeping anyway.
  exec(db, "PRAGMA journal_mode = OFF");
  // Lets SQLite sort with helper threads when the indexes are built again below.
  exec(db, "PRAGMA threads = 4");
  std::vector<std::string> put_back;
  {
    // Indexes that SQLite made itself for UNIQUE or PRIMARY KEY have no SQL text and can't be
    // dropped, so they are skipped. Sorting by type puts the indexes before the triggers when they
    // are made again.
    const database::Statement held = database::prepare(
        db,
        "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL AND "
        "tbl_name IN ('session_history', 'session_history_metadata', 'session_history_media_info') ORDER BY type, "
        "name");
    // The statements are collected first, because SQLite refuses to drop an index or trigger while
    // a query is still being read.
    std::vector<std::string> drops;
    while (sqlite3_step(held.get()) == SQLITE_ROW) {
      const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(held.get(), 0));
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(held.get(), 1));
      // The text pointers last until the next step, so each value is copied into a string at once.
      put_back.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(held.get(), 2)));
      drops.push_back("DROP " + std::string(type == "index" ? "INDEX" : "TRIGGER") + " \"" + name + "\"");
    }
    for (const auto& drop : drops) exec(db, drop);
  }
  exec(db, "BEGIN");
  // The ids AUTOINCREMENT gives next, checked after each insert.
  std::int64_t next_id = 0;
  {
    // Gives 0 for an empty table, so the first play expects id 1.
    const database::Statement last = database::prepare(db, "SELECT COALESCE(MAX(id), 0) FROM session_history");
    if (sqlite3_step(last.get()) == SQLITE_ROW) next_id = sqlite3_column_int64(last.get(), 0);
  }
  // Kept as a floating-point number so that the fractions of the gaps add up; the start time is
  // cut to whole seconds for each play.
  double clock = 1'600'000'000;
  for (int i = 0; i < plays; ++i) {
    clock += gap(rng);
    const int user = pick_user(rng) + 1;
    // A reference to the user's slot: it is read here to decide on resuming and written at the end
    // of the loop.
    auto& previous = last[static_cast<std::size_t>(user)];
    // The number is drawn just when there is something to resume, and a resumed play then draws no
    // item. One in four such plays resumes.
    const bool resume = previous && rng() % 4 == 0;
    const std::size_t item_at = resume ? previous->item : static_cast<std::size_t>(rng() % items.size());
    const Item& item = items[item_at];
    const std::int64_t started = static_cast<std::int64_t>(clock);
    const std::int64_t begin_ms = resume ? previous->offset_ms : 0;
    // The smaller of what is left of the item and a random 1 to 121 minutes. A movie of 5,400,000
    // ms resumed at 3,000,000 with 4,060,000 drawn is watched for the remaining 2,400,000. The
    // result is above zero, as a play is kept for resuming only below nine tenths of the item.
    const std::int64_t watched_ms =
        std::min<std::int64_t>(item.duration_ms - begin_ms, 60'000 + static_cast<std::int64_t>(rng() % 7'200'000));
    const std::int64_t paused = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 900) : 0;
    // At least 30 seconds pass even if less was left: a 150-second track resumed at 130 seconds
    // has 20 to go and still counts 30. The pause is in seconds and comes on top.
    const std::int64_t stopped = started + std::max<std::int64_t>(watched_ms / 1000, 30) + paused;
    // Each user has two neighbouring devices: user 8 plays on 2 or 3, user 5 on 5 or 0.
    const int device = static_cast<int>((user + rng() % 2) % 6);

    sqlite3_stmt* h = history.get();
    // A play that starts a group refers to itself, as the writer sets it.
    ++next_id;
    // The reference has to be bound before SQLite gives out the id, which is why the id is worked
    // out in advance.
    sqlite3_bind_int64(h, 1, resume ? previous->reference_id : next_id);
    sqlite3_bind_int64(h, 2, started);
    sqlite3_bind_int64(h, 3, stopped);
    sqlite3_bind_int64(h, 4, item.rating_key);
    // A zero key is left unbound and is stored as NULL.
    if (item.parent_rating_key) sqlite3_bind_int64(h, 5, item.parent_rating_key);
    if (item.grandparent_rating_key) sqlite3_bind_int64(h, 6, item.grandparent_rating_key);
    sqlite3_bind_int64(h, 7, user);
    bind_text(h, 8, "10.0." + std::to_string(user % 250) + "." + std::to_string(device + 10));
    sqlite3_bind_int64(h, 9, paused);
    bind_text(h, 10, players[device]);
    bind_text(h, 11, device == 3 ? "Plex Web" : "Plex for " + std::string(platforms[device]));
    bind_text(h, 12, platforms[device]);
    bind_text(h, 13, "machine-" + std::to_string(user) + "-" + std::to_string(device));
    bind_text(h, 14, rng() % 5 == 0 ? "wan" : "lan");
    bind_text(h, 15, item.media_type);
    sqlite3_bind_int64(h, 16, item.section_id);
    // The position where the play stopped within the item, counted from the item's start and not
    // from where it was resumed.
    sqlite3_bind_int64(h, 17, begin_ms + watched_ms);
    step_and_reset(db, h);
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    // Other ids would mean that the reference already written points at the wrong play, so the run
    // ends here.
    if (id != next_id) throw std::runtime_error("history ids are not consecutive");
    // A resumed play passes on the id of the group's first play, so a chain of resumes shares one
    // reference id.
    const std::int64_t reference_id = resume ? previous->reference_id : id;

    sqlite3_stmt* m = metadata.get();
    sqlite3_bind_int64(m, 1, id);
    sqlite3_bind_int64(m, 2, item.rating_key);
    if (item.parent_rating_key) sqlite3_bind_int64(m, 3, item.parent_rating_key);
    if (item.grandparent_rating_key) sqlite3_bind_int64(m, 4, item.grandparent_rating_key);
    bind_text(m, 5, item.title);
    bind_text(m, 6, item.parent_title);
    bind_text(m, 7, item.grandparent_title);
    // Movies have no grandparent title and use their own; an episode becomes "Show 3 - Episode 5".
    bind_text(m, 8, item.grandparent_title.empty() ? item.title : item.grandparent_title + " - " + item.title);
    sqlite3_bind_int64(m, 9, item.media_index);
    sqlite3_bind_int64(m, 10, item.parent_media_index);
    bind_text(m, 11, item.media_type);
    // Tracks and channels have no year, which is stored as NULL.
    if (item.year) sqlite3_bind_int64(m, 12, item.year);
    sqlite3_bind_int64(m, 13, item.duration_ms);
    sqlite3_bind_int64(m, 14, item.live ? 1 : 0);
    step_and_reset(db, m);

    sqlite3_stmt* mi = media_info.get();
    sqlite3_bind_int64(mi, 1, id);
    sqlite3_bind_int64(mi, 2, item.rating_key);
    bind_text(mi, 3, decisions[rng() % 4]);
    sqlite3_bind_int64(mi, 4, item.duration_ms);
    step_and_reset(db, mi);

    // Below nine tenths the play can be resumed, so an item of 3,600,000 ms must have stopped
    // before 3,240,000. Otherwise the slot is cleared and the user's next play starts a group.
    // Starting another item overwrites the slot, so just the latest play of a user can be resumed.
    const std::int64_t reached = begin_ms + watched_ms;
    if (reached < item.duration_ms * 9 / 10)
      previous = Last{item_at, reference_id, reached};
    else
      previous.reset();
  }
  for (const auto& sql : put_back) exec(db, sql);
  // The totals have to be computed here because no trigger was in place while the plays went in.
  database::fill_history_totals(db);
  // Days are counted from 1970: a start at 1,600,000,000 falls on day 18518.
  exec(db,
       "INSERT OR IGNORE INTO chart_changes (day) SELECT DISTINCT CAST(started AS INTEGER) / 86400 FROM "
       "session_history WHERE started IS NOT NULL");
  if (end) {
    // For an empty history MAX still returns one row, holding NULL; the type check then leaves the
    // shift at 0.
    const database::Statement last_stop = database::prepare(db, "SELECT MAX(stopped) FROM session_history");
    std::int64_t shift = 0;
    if (sqlite3_step(last_stop.get()) == SQLITE_ROW && sqlite3_column_type(last_stop.get(), 0) != SQLITE_NULL)
      shift = *end - sqlite3_column_int64(last_stop.get(), 0);
    // Start and stop move by the same amount, so lengths and gaps stay and the latest stop lands
    // on the requested end. With a last stop of 1,726,000,000 and an end of 1,750,000,000 the
    // shift is 24,000,000.
    exec(db, "UPDATE session_history SET started = started + (" + std::to_string(shift) + "), stopped = stopped + (" +
                 std::to_string(shift) + ")");
  }
  exec(db, "COMMIT");
  // Source and delivered resolutions and transcode heights from each play's
  // item and id, and the sections the generated items sit in: after the
  // plays, so that the random stream and every generated value stay as they
  // were.
  exec(db,
       "UPDATE session_history_media_info SET video_full_resolution = CASE WHEN rating_key >= 70000 AND rating_key "
       "< 95000 THEN NULL ELSE CASE rating_key % 5 WHEN 0 THEN '4k' WHEN 1 THEN '720' WHEN 2 THEN 'sd' ELSE '1080' "
       "END END, transcode_height = CASE WHEN transcode_decision = 'transcode' THEN CASE id % 4 WHEN 0 THEN 480 "
       "WHEN 1 THEN 720 WHEN 2 THEN 1080 ELSE NULL END END");
  // Reads the transcode height set just above, so the order matters. A transcoded play with id 5
  // has height 720 and gets '720'; id 9 is divisible by 3 and gets NULL. Plays that weren't
  // transcoded take over the source resolution.
  exec(db,
       "UPDATE session_history_media_info SET stream_video_full_resolution = CASE WHEN transcode_decision = "
       "'transcode' THEN CASE WHEN id % 3 = 0 THEN NULL ELSE CASE transcode_height WHEN 480 THEN '480' WHEN 720 "
       "THEN '720' WHEN 1080 THEN '1080' ELSE NULL END END ELSE video_full_resolution END");
  // The section ids and counts repeat what library_items makes, 4800 episodes in 600 seasons for
  // instance, and must be changed together with it.
  exec(db,
       "INSERT INTO library_sections (server_id, section_id, section_name, section_type, agent, thumb, art, count, "
       "parent_count, child_count, is_active, keep_history, deleted_section) VALUES "
       "('bench-server', 1, 'Movies', 'movie', 'tv.plex.agents.movie', '/:/resources/movie.png', "
       "'/:/resources/movie-fanart.jpg', 1500, NULL, NULL, 1, 1, 0), "
       "('bench-server', 2, 'TV Shows', 'show', 'tv.plex.agents.series', '/:/resources/show.png', "
       "'/:/resources/show-fanart.jpg', 200, 600, 4800, 1, 1, 0), "
       "('bench-server', 3, 'Music', 'artist', 'tv.plex.agents.music', '/:/resources/artist.png', "
       "'/:/resources/artist-fanart.jpg', 14, 67, 800, 1, 1, 0), "
       "('bench-server', 999999, 'Live TV', 'live', '', 'interfaces/default/images/live-tv.png', "
       "'interfaces/default/images/art-live-full.png', NULL, NULL, NULL, 1, 1, 0)");
  exec(db, "PRAGMA journal_mode = WAL");
  // Moves the log's content into the main file and empties the log, so that callers can copy the
  // database as a single file.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

// Session keys run from 1 to count, and a count of 0 still adds one, as the recursive query begins
// with a row. Start times go back from the latest play in steps of a minute, so the history must
// be filled first. Keys and titles match the generated movies: session 3 plays 10003, 'Movie 3'.
void add_live_sessions(const std::string& path, int count) {
  auto conn = database::open_connection(path);
  exec(conn.get(),
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(count) +
           ") INSERT INTO sessions (session_key, rating_key, section_id, media_type, started, paused_counter, state, "
           "user_id, user, friendly_name, title, full_title, view_offset, duration, live, platform, player, "
           "machine_id, ip_address) SELECT x, 10000 + x, 1, 'movie', (SELECT MAX(started) FROM session_history) - "
           "60 * x, 0, 'playing', x, 'user' || x, 'User ' || x, 'Movie ' || x, 'Movie ' || x, 600000, 7200000, 0, "
           "'Roku', 'Living Room', 'machine-live-' || x, '10.0.9.' || x FROM n");
}

std::int64_t use_statistics_history() {
  // The million plays are generated once per process. The settings after this block are applied on
  // each call, since a HistoryFolder used in between will have changed the paths and cleared
  // CONFIG.
  static const std::int64_t last_stop = [] {
    const fs::path dir = bench_dir() / "statistics";
    fs::create_directories(dir);
    const std::string file = (dir / "kestrune.db").string();
    make_history_database(file, 1'000'000);
    // Opened by its path, because DB_FILE is not yet set to this file.
    MonitorDatabase db(file);
    db.action(
        "UPDATE users SET shared_libraries = '1;2;3', filter_movies = 'contentRating=G%2CPG%2CPG-13%2CR' "
        "WHERE user_id = 1");
    return db.select_single("SELECT MAX(stopped) AS t FROM session_history")["t"].get<std::int64_t>();
  }();
  const fs::path file = bench_dir() / "statistics" / "kestrune.db";
  DATA_DIR = file.parent_path().string();
  DB_FILE = file.string();
  if (!CONFIG) CONFIG = std::make_unique<Config>(DATA_DIR + "/config.ini");
  // The clock stands at the last stop, so periods counted back from now cover generated plays
  // whenever the benchmark runs.
  clock::set_clock(std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(last_stop))));
  // A fixed zone makes the day and hour boundaries the same on each machine.
  helpers::set_time_zone("Europe/Oslo");
  return last_stop;
}

// A missing fixture ends the process, so a benchmark can't go on with an empty answer. Binary mode
// keeps the bytes as they are in the file.
std::string pms_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_FIXTURES) + "/pms/" + name, std::ios::binary);
  if (!in) std::abort();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets the process-wide paths and CONFIG, and the destructor clears CONFIG, so one folder must be
// gone before the next is made.
HistoryFolder::HistoryFolder(int plays) : dir_(bench_dir() / ("data-" + std::to_string(plays))) {
  template_ = bench_dir() / ("history-" + std::to_string(plays) + ".db");
  // The template lies outside the working folder and outlives it, so later folders of the same
  // size skip the generation.
  if (!fs::exists(template_)) make_history_database(template_.string(), plays);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  DATA_DIR = dir_.string();
  // Has to be set before the reset at the end, which copies the template to this path.
  DB_FILE = (dir_ / "kestrune.db").string();
  CONFIG = std::make_unique<Config>((dir_ / "config.ini").string());
  CONFIG->set_setting("BACKUP_DIR", (dir_ / "backups").string());
  reset();
}

HistoryFolder::~HistoryFolder() {
  // The thread's connection is given up before its database file is deleted.
  database::release_thread_connection();
  CONFIG.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void HistoryFolder::reset() {
  // A connection kept open over the copy would go on with pages and a log of the old database.
  // This releases the calling thread's connection, so no other thread may be using the database
  // during a reset.
  database::release_thread_connection();
  // The old log must go before the copy, or SQLite could apply its changes to the restored file.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(DB_FILE + suffix);
  fs::copy_file(template_, DB_FILE, fs::copy_options::overwrite_existing);
}

}  // namespace vornix::bench
