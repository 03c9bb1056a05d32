/*
 * Brings an SQLite database up to the layout of the schema catalog: it makes missing tables and
 * columns, corrects stored data, rebuilds outdated tables and fills the tables derived from the
 * history. dbcheck runs the named steps of plan() in order, on one connection and inside one
 * transaction, so an error that leaves a step undoes them all. The steps share a Check, which
 * caches column lists and carries the last history id already looked at. Tables come before
 * columns, rebuilds and the removal of duplicates before indexes, and changes to the history
 * before the tables derived from it. Old poster links move afterwards in a transaction of their
 * own, whose failure does not fail the check.
 */
#include "vornix/core/dbcheck.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/core/state.h"

namespace vornix::database {

namespace {

// The version_info key of the last history row the data fixes looked at.
constexpr std::string_view HISTORY_CHECKED_KEY = "history_checked_id";

// The prefix goes in front of the quotes, so a table alias with its dot stays outside the quoted
// name. An empty list gives an empty string; a caller that puts a comma before the list has to
// test for that itself.
std::string join_quoted(const std::vector<std::string>& names, std::string_view prefix = {}) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += quote_identifier(n);
  }
  return out;
}

// The check's view of its one connection: statements, and the columns of
// each table read once and kept up to date as the check changes them.
class Check {
 public:
  explicit Check(sqlite3* db) : db_(db) {}

  sqlite3* db() const { return db_; }
  // A statement without a result gives an empty array here, so callers can loop over it or test
  // empty() without a case of their own.
  Json rows(const std::string& sql, const Json& args = nullptr) {
    auto r = execute(db_, sql, args);
    return r ? std::move(*r) : Json::array();
  }
  void run(const std::string& sql, const Json& args = nullptr) { execute(db_, sql, args); }
  bool any(const std::string& sql, const Json& args = nullptr) { return !rows(sql, args).empty(); }

  // The reference points into the cache: it survives lookups of other tables, because map nodes do
  // not move, but ends when forget() drops the table. A table that does not exist gives an empty
  // list, and that too is cached, so a table created or replaced after a lookup needs forget()
  // before it is asked about again.
  const std::vector<std::string>& columns(const std::string& table) {
    auto it = cache_.find(table);
    if (it != cache_.end()) return it->second;
    std::vector<std::string> names;
    for (const auto& row : rows("PRAGMA table_info(" + quote_identifier(table) + ")"))
      names.push_back(json::str(row, "name"));
    return cache_[table] = std::move(names);
  }
  bool has(const std::string& table, std::string_view column) {
    for (const auto& c : columns(table))
      if (c == column) return true;
    return false;
  }
  // The table's columns must have been read before this call, as both callers do through has().
  // The cached list then dates from before the ALTER and gets the new name once. The cache changes
  // after the statement, so a failed ALTER leaves it as it was.
  void add_column(const std::string& table, std::string_view column) {
    run("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + quote_identifier(column) + " " +
        added_declaration(table, column));
    columns(table);
    cache_[table].emplace_back(column);
  }
  void forget(const std::string& table) { cache_.erase(table); }

  // Set when a step refilled the kept totals: the history was written with
  // the triggers away, so every structure derived from it is behind.
  bool history_rewritten = false;

  // The history rows up to this id were looked at by the data fixes of an
  // earlier check (0: none were); those fixes look only at later rows, so a
  // start with nothing new reads none of a long history.
  std::int64_t checked_up_to() {
    // Read once and then kept. The stored id moves on in the last step, so the fixes of one check
    // all work from the same lower bound. Without a stored row the answer is 0, and the fixes look
    // at the whole history.
    if (!checked_up_to_) {
      Json row = rows("SELECT CAST(value AS INTEGER) AS id FROM version_info WHERE key = ?",
                      Json::array({std::string(HISTORY_CHECKED_KEY)}));
      checked_up_to_ = row.empty() ? 0 : json::integer(row[0], "id");
    }
    return *checked_up_to_;
  }
  // Records that every history row there is now has been looked at.
  void mark_history_checked() {
    // The two-argument max() of SQLite gives NULL as soon as one argument is NULL, and max(id) of
    // an empty table is NULL, hence the inner coalesce. With 120 as the highest history id and no
    // media rows the result is max(120, 0) = 120.
    const std::int64_t last =
        json::integer(rows("SELECT max(coalesce((SELECT max(id) FROM session_history), 0), "
                           "coalesce((SELECT max(id) FROM session_history_media_info), 0)) AS id")[0],
                      "id");
    // With nothing new there is no write, so a start without new history leaves this row
    // untouched.
    if (last == checked_up_to()) return;
    run("INSERT OR REPLACE INTO version_info (key, value) VALUES (?, ?)",
        Json::array({std::string(HISTORY_CHECKED_KEY), std::to_string(last)}));
    checked_up_to_ = last;
  }

  // The table has to exist, since the first row is taken without a test. has_old_layout asks from
  // steps that run after the one that creates the tables.
  std::string stored_sql(const std::string& table) {
    return json::str(rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", Json::array({table}))[0],
                     "sql");
  }

  // The text after the column name in ALTER TABLE. Apart from the two special cases the catalog's
  // declaration is used, and a column the catalog does not know becomes plain TEXT. The step for
  // the remaining columns calls this as well, to see beforehand whether SQLite would accept the
  // declaration.
  static std::string added_declaration(std::string_view table, std::string_view column) {
    // Existing rows take the default: a fresh history starts every row as its
    // own group, and a NOT NULL column needs a default on a table with rows.
    if (table == "session_history" && column == "reference_id") return "INTEGER DEFAULT 0";
    if (table == "newsletters" && column == "id_name") return "TEXT NOT NULL DEFAULT ''";
    const schema::Column* c = schema::find_column(table, column);
    return c ? std::string(c->declaration) : "TEXT";
  }

 private:
  // Borrowed: dbcheck owns the connection and keeps it open for longer than this object lives.
  sqlite3* db_;
  std::map<std::string, std::vector<std::string>, std::less<>> cache_;
  // Empty until the first read, so that a stored 0 and "not read yet" stay apart.
  std::optional<std::int64_t> checked_up_to_;
};

using Fix = void (*)(Check&);

// One round of additions to a table. The probe tells whether the round has been made before, and
// it need not be among the columns: the notify_log group with the probe "timestamp" lists no
// columns, because its fix builds a new table that has that column.
struct Group {
  std::string_view probe;
  std::vector<std::string_view> columns;
  Fix fix = nullptr;  // runs only when the probe column was missing
};

// Adds every missing column of each group; a group's fix runs only when its
// probe column was missing, so a half-added group is completed without
// running its fix twice.
void apply_groups(Check& c, const std::string& table, const std::vector<Group>& groups) {
  for (const auto& g : groups) {
    // Asked before the loop, since afterwards the probe column is usually there and the fix would
    // not run.
    const bool probe_missing = !c.has(table, g.probe);
    bool added = false;
    for (auto column : g.columns) {
      if (c.has(table, column)) continue;
      if (!added) logger::debug("Altering database. Updating database table {}.", table);
      added = true;
      c.add_column(table, column);
    }
    // The fix comes after the group's columns because it may write to them, as fix_scan_type does.
    // It may also replace the whole table; the next group then asks has() again and sees the new
    // layout.
    if (probe_missing && g.fix) g.fix(c);
  }
}

// Runs `body` inside a savepoint; a database error undoes just that body and
// logs `warning` (nothing when empty). An error that ended the transaction
// itself (a full disk, for instance) is raised.
template <class F>
void guarded(Check& c, std::string_view warning, F&& body) {
  // A return inside `body` leaves just the lambda, so the savepoint is still released. Exceptions
  // other than DatabaseError pass through with the savepoint open and end in dbcheck, which rolls
  // the whole transaction back.
  c.run("SAVEPOINT guarded_step");
  try {
    body();
    c.run("RELEASE guarded_step");
  } catch (const DatabaseError&) {
    // Autocommit is on again when SQLite has already rolled the transaction back. The savepoint is
    // gone then and so are the earlier steps, so going on would run the remaining steps outside
    // any transaction.
    if (sqlite3_get_autocommit(c.db())) throw;
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE after it
    // takes it off.
    c.run("ROLLBACK TO guarded_step");
    c.run("RELEASE guarded_step");
    if (!warning.empty()) logger::warning(warning);
  }
}

// Rebuilds `table` through "<table>_temp" created by `create_temp`, copying
// every column the old and the new layout share, with all rows.
void rebuild(Check& c, const std::string& table, const std::string& create_temp) {
  const std::string temp = table + "_temp";
  const std::vector<std::string> old_columns = c.columns(table);
  // A leftover table of that name would make the CREATE fail, or be filled in place of a fresh
  // one.
  c.run("DROP TABLE IF EXISTS " + quote_identifier(temp));
  c.run(create_temp);
  std::vector<std::string> shared;
  // The same list names the target and the source columns, so values are paired by name and not by
  // position. If the old table has id, a, b and the new one id, b, c, then id and b are copied, a
  // is lost and c takes its default.
  for (const auto& column : c.columns(temp))
    for (const auto& old : old_columns)
      if (old == column) shared.push_back(column);
  c.forget(temp);
  const std::string list = join_quoted(shared);
  c.run("INSERT INTO " + quote_identifier(temp) + " (" + list + ") SELECT " + list + " FROM " +
        quote_identifier(table));
  // Dropping a table also drops its indexes and triggers. Rebuilds therefore have to run before
  // the steps that create indexes and put triggers in place.
  c.run("DROP TABLE " + quote_identifier(table));
  c.run("ALTER TABLE " + quote_identifier(temp) + " RENAME TO " + quote_identifier(table));
  // Forgotten only after the rename: if an earlier statement fails inside guarded(), the old table
  // comes back and its cached columns are still right.
  c.forget(table);
}

// The catalog's layout is created under the temporary name. The table must be in the catalog, as
// the result of find_table is used without a test.
void rebuild_as_catalog(Check& c, const std::string& table) {
  rebuild(c, table, schema::create_statement(*schema::find_table(table), table + "_temp"));
}

// True when the catalog's unique index of `table` is in the database.
bool has_unique_index(Check& c, std::string_view table) {
  // The first unique index the catalog lists for the table decides. A table without one gives
  // false, so its caller looks for duplicates on each check.
  for (const auto& index : schema::indexes())
    if (index.table == table && index.unique)
      return c.any("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?",
                   Json::array({std::string(index.name)}));
  return false;
}

// An old layout is recognised by a marker in the CREATE statement that SQLite keeps in
// sqlite_master. The match is exact, including case and spacing, and a table without a listed old
// layout gives false.
bool has_old_layout(Check& c, std::string_view table) {
  for (const auto& layout : schema::old_layouts())
    if (layout.table == table) return c.stored_sql(std::string(table)).find(layout.marker) != std::string::npos;
  return false;
}

// ---- Data fixes of the history --------------------------------------------

void fix_reference_ids(Check& c) { fill_reference_ids(c.db()); }

// The order of the branches ranks the decisions: video 'copy' with audio 'transcode' gives
// 'transcode', and video 'direct play' with audio 'copy' gives 'copy'. A NULL on one side matches
// nothing, so the other side decides; with neither known the result is NULL.
void fix_transcode_decision(Check& c) {
  c.run(
      "UPDATE session_history_media_info SET transcode_decision = CASE "
      "WHEN video_decision = 'transcode' OR audio_decision = 'transcode' THEN 'transcode' "
      "WHEN video_decision = 'copy' OR audio_decision = 'copy' THEN 'copy' "
      "WHEN video_decision = 'direct play' OR audio_decision = 'direct play' THEN 'direct play' "
      "ELSE NULL END");
}

// '1080p' becomes '1080' and 'SD' becomes 'sd', while NULL stays NULL. full_resolution_of works on
// this bare form, and its group set is applied after the set this fix belongs to.
void fix_video_resolution(Check& c) {
  c.run(
      "UPDATE session_history_media_info "
      "SET video_resolution = REPLACE(REPLACE(video_resolution, 'p', ''), 'SD', 'sd')");
}

// Runs with the last group of its set, after the group that adds subtitle_codec, so the column is
// there even in a table that lacked it.
void fix_empty_subtitle_codec(Check& c) {
  c.run("UPDATE session_history_media_info SET subtitle_codec = '' WHERE subtitle_codec IS NULL");
}

// Builds the SQL that turns a bare resolution into the one shown in full: '1080' gives '1080p',
// 'sd' gives 'SD', and '', 'SD' and '4k' stay as they are. NULL stays NULL, because NULL || 'p' is
// NULL. The column name goes into the text unquoted, so it has to be a fixed name.
std::string full_resolution_of(const std::string& column) {
  return "CASE WHEN " + column + " IN ('', 'SD', '4k') THEN " + column + " WHEN " + column + " = 'sd' THEN 'SD' ELSE " +
         column + " || 'p' END";
}

// Rows with a known resolution are taken as progressive; without one the scan type stays unset.
// The source and the stream are judged separately, since either resolution may be missing.
void fix_scan_type(Check& c) {
  c.run(
      "UPDATE session_history_media_info SET video_scan_type = 'progressive' "
      "WHERE video_resolution IS NOT NULL AND video_resolution != ''");
  c.run(
      "UPDATE session_history_media_info SET stream_video_scan_type = 'progressive' "
      "WHERE stream_video_resolution IS NOT NULL AND stream_video_resolution != ''");
  c.run("UPDATE session_history_media_info SET video_full_resolution = " + full_resolution_of("video_resolution"));
  c.run("UPDATE session_history_media_info SET stream_video_full_resolution = " +
        full_resolution_of("stream_video_resolution"));
}

// The section is copied first because the rebuild keeps only the columns the catalog lists. Rows
// are paired by id, and a history row without a metadata row gets NULL.
void fix_history_section(Check& c) {
  if (c.has("session_history_metadata", "section_id"))
    c.run(
        "UPDATE session_history SET section_id = (SELECT m.section_id FROM session_history_metadata AS m "
        "WHERE m.id = session_history.id)");
  rebuild_as_catalog(c, "session_history_metadata");
}

// The oldest notification log kept one time column per action in each row;
// each set time becomes a row of its own, in time order.
void fix_old_notify_log(Check& c) {
  const std::vector<std::string> old = c.columns("notify_log");
  c.run(
      "CREATE TABLE notify_log_temp (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, "
      "session_key INTEGER, rating_key INTEGER, parent_rating_key INTEGER, grandparent_rating_key INTEGER, "
      "user_id INTEGER, user TEXT, agent_id INTEGER, agent_name TEXT, notify_action TEXT, subject_text TEXT, "
      "body_text TEXT, script_args TEXT, poster_url TEXT)");
  // These columns are carried over by name. The other three are made anew: id is numbered by the
  // insert, while timestamp and notify_action come from the action column a row was taken from.
  std::vector<std::string> copied;
  for (const auto& column : c.columns("notify_log_temp")) {
    if (column == "id" || column == "timestamp" || column == "notify_action") continue;
    for (const auto& o : old)
      if (o == column) copied.push_back(column);
  }
  c.forget("notify_log_temp");
  const std::pair<const char*, const char*> actions[] = {
      {"on_play", "play"},     {"on_stop", "stop"},     {"on_watched", "watched"}, {"on_pause", "pause"},
      {"on_resume", "resume"}, {"on_buffer", "buffer"}, {"on_created", "created"}};
  std::string parts;
  int order = 0;
  for (const auto& [column, action] : actions) {
    // Counted before the test for a missing column, so an action keeps its rank whichever columns
    // the old table has: pause is 4 with or without on_watched.
    ++order;
    if (!c.has("notify_log", column)) continue;
    if (!parts.empty()) parts += " UNION ALL ";
    // One SELECT per action column, each giving the rows where that time is set; NULL and 0 count
    // as not set. A row with on_play = 100 and on_stop = 250 gives two rows, (100, 'play') and
    // (250, 'stop').
    parts += "SELECT " + quote_identifier(column) + " AS ts, '" + action + "' AS act, id AS old_id, " +
             std::to_string(order) + " AS ord" + (copied.empty() ? "" : ", " + join_quoted(copied)) +
             " FROM notify_log WHERE " + quote_identifier(column) + " IS NOT NULL AND " + quote_identifier(column) +
             " != 0";
  }
  if (!parts.empty()) {
    const std::string list = copied.empty() ? "" : ", " + join_quoted(copied);
    // New ids follow the order of the insert, so the log stays sorted by time under its new ids.
    // If row 3 has play 100 and stop 250 and row 4 has play 180, the order is play of 3, play of
    // 4, stop of 3. Equal times fall back on the old id, then on the rank of the action.
    c.run("INSERT INTO notify_log_temp (timestamp, notify_action" + list + ") SELECT ts, act" + list + " FROM (" +
          parts + ") ORDER BY ts, old_id, ord");
  }
  c.run("DROP TABLE notify_log");
  c.run("ALTER TABLE notify_log_temp RENAME TO notify_log");
  // The groups after this one have to see the columns of the new table, not those of the old one.
  c.forget("notify_log");
}

// The table of all column additions, built on the first call and shared by the check and
// dbcheck_added_columns. Groups apply from top to bottom and some rely on it: poster_url is added
// to notify_log before the fix that copies the log, so it is among the columns carried over. The
// fixes are plain function pointers, so their lambdas cannot capture anything.
const std::vector<std::pair<std::string, std::vector<Group>>>& group_sets() {
  static const std::vector<std::pair<std::string, std::vector<Group>>> all = {
      {"sessions",
       {{"started", {"started", "paused_counter", "state", "user", "machine_id"}},
        {"title", {"title", "parent_title", "grandparent_title", "friendly_name", "player", "user_id"}},
        {"ip_address",
         {"ip_address",
          "platform",
          "parent_rating_key",
          "grandparent_rating_key",
          "view_offset",
          "duration",
          "video_decision",
          "audio_decision",
          "width",
          "height",
          "container",
          "video_codec",
          "audio_codec",
          "bitrate",
          "video_resolution",
          "video_framerate",
          "aspect_ratio",
          "audio_channels",
          "transcode_protocol",
          "transcode_container",
          "transcode_video_codec",
          "transcode_audio_codec",
          "transcode_audio_channels",
          "transcode_width",
          "transcode_height"}},
        {"buffer_count", {"buffer_count", "buffer_last_triggered"}},
        {"last_paused", {"last_paused"}},
        {"section_id", {"section_id"}},
        {"stopped", {"stopped"}},
        {"transcode_key", {"transcode_key"}},
        {"write_attempts", {"write_attempts"}},
        {"transcode_decision",
         {"transcode_decision", "full_title", "media_index", "parent_media_index", "thumb", "parent_thumb",
          "grandparent_thumb", "year"}},
        {"raw_stream_info",
         {"product",
          "optimized_version",
          "optimized_version_profile",
          "synced_version",
          "video_bitrate",
          "video_width",
          "video_height",
          "audio_bitrate",
          "subtitle_codec",
          "stream_bitrate",
          "stream_video_resolution",
          "quality_profile",
          "stream_container_decision",
          "stream_container",
          "stream_video_decision",
          "stream_video_codec",
          "stream_video_bitrate",
          "stream_video_width",
          "stream_video_height",
          "stream_video_framerate",
          "stream_audio_decision",
          "stream_audio_codec",
          "stream_audio_bitrate",
          "stream_audio_channels",
          "subtitles",
          "stream_subtitle_decision",
          "stream_subtitle_codec",
          "raw_stream_info"}},
        {"video_height", {"video_height"}},
        {"subtitles", {"subtitles"}},
        {"synced_version_profile", {"synced_version_profile", "optimized_version_title"}},
        {"transcode_hw_decoding", {"transcode_hw_decoding", "transcode_hw_encoding"}},
        {"watched", {"watched"}},
        {"live", {"live", "live_uuid"}},
        {"session_id", {"session_id"}},
        {"original_title", {"original_title"}},
        {"secure", {"secure", "relayed"}},
        {"rating_key_websocket", {"rating_key_websocket"}},
        {"video_scan_type",
         {"video_scan_type", "video_full_resolution", "stream_video_scan_type", "stream_video_full_resolution"}},
        {"video_dynamic_range", {"video_dynamic_range", "stream_video_dynamic_range"}},
        {"channel_identifier", {"channel_call_sign", "channel_identifier", "channel_thumb"}},
        {"originally_available_at", {"originally_available_at", "added_at"}},
        {"guid", {"guid"}},
        {"bandwidth", {"bandwidth", "location"}},
        {"initial_stream", {"initial_stream"}},
        {"audio_language",
         {"audio_language", "audio_language_code", "stream_audio_language", "stream_audio_language_code"}},
        {"subtitle_language", {"subtitle_language", "stream_subtitle_language"}},
        {"subtitle_forced", {"subtitle_forced", "stream_subtitle_forced"}},
        {"intro", {"intro", "credits"}},
        {"commercial", {"commercial"}},
        {"marker", {"marker"}},
        {"channel_id", {"channel_id", "channel_title", "channel_vcn"}}}},
      {"session_history",
       {{"reference_id", {"reference_id"}, fix_reference_ids},
        {"bandwidth",
         {"platform_version", "product", "product_version", "profile", "bandwidth", "location", "quality_profile"}},
        {"secure", {"secure", "relayed"}}}},
      {"session_history_metadata",
       {{"full_title", {"full_title"}},
        {"tagline", {"tagline"}},
        {"labels", {"labels"}},
        {"original_title", {"original_title"}},
        {"live", {"live", "channel_call_sign", "channel_identifier", "channel_thumb"}},
        {"marker_credits_first", {"marker_credits_first", "marker_credits_final"}},
        {"channel_id", {"channel_id", "channel_title", "channel_vcn"}}}},
      {"session_history#2", {{"section_id", {"section_id"}, fix_history_section}}},
      {"users",
       {{"do_notify", {"do_notify"}},
        {"keep_history", {"keep_history"}},
        {"custom_avatar_url", {"custom_avatar_url"}},
        {"deleted_user", {"deleted_user"}},
        {"allow_guest", {"allow_guest", "user_token", "server_token"}},
        {"shared_libraries",
         {"shared_libraries", "filter_all", "filter_movies", "filter_tv", "filter_music", "filter_photos"}},
        {"is_admin", {"is_admin"}},
        {"is_active", {"is_active"}},
        {"title", {"title"}}}},
      {"notify_log",
       {{"poster_url", {"poster_url"}},
        {"timestamp", {}, fix_old_notify_log},
        {"notifier_id", {"notifier_id"}},
        {"success", {"success"}, [](Check& k) { k.run("UPDATE notify_log SET success = 1"); }},
        {"tag", {"tag"}}}},
      {"newsletter_log",
       {{"start_time", {"start_time", "end_time"}}, {"filename", {"filename"}}, {"email_msg_id", {"email_msg_id"}}}},
      {"newsletters", {{"id_name", {"id_name"}}}},
      {"library_sections",
       {{"agent", {"agent"}}, {"custom_art_url", {"custom_art_url"}}, {"is_active", {"is_active"}}}},
      {"mobile_devices",
       {{"last_seen", {"last_seen"}},
        {"official", {"official"}},
        {"onesignal_id", {"onesignal_id"}},
        {"platform",
         {"platform", "version"},
         [](Check& k) { k.run("UPDATE mobile_devices SET platform = 'android' WHERE official > 0"); }},
        {"push_token", {"push_token"}}}},
      {"notifiers",
       {{"custom_conditions", {"custom_conditions", "custom_conditions_logic"}},
        {"on_change", {"on_change", "on_change_subject", "on_change_body"}},
        {"on_vornixdbcorrupt", {"on_vornixdbcorrupt", "on_vornixdbcorrupt_subject", "on_vornixdbcorrupt_body"}},
        {"on_error", {"on_error", "on_error_subject", "on_error_body"}},
        {"on_intro",
         {"on_intro", "on_intro_subject", "on_intro_body", "on_credits", "on_credits_subject", "on_credits_body"}},
        {"on_commercial", {"on_commercial", "on_commercial_subject", "on_commercial_body"}},
        {"on_tokenexpired", {"on_tokenexpired", "on_tokenexpired_subject", "on_tokenexpired_body"}}}},
      {"tvmaze_lookup",
       {{"rating_key",
         {"rating_key"},
         [](Check& k) {
           // Runs just when rating_key was missing, so the two old indexes go once; the later step
           // for indexes creates those the catalog lists.
           k.run("DROP INDEX IF EXISTS idx_tvmaze_lookup_thetvdb_id");
           k.run("DROP INDEX IF EXISTS idx_tvmaze_lookup_imdb_id");
         }}}},
      {"themoviedb_lookup",
       {{"rating_key",
         {"rating_key"},
         [](Check& k) {
           k.run("DROP INDEX IF EXISTS idx_themoviedb_lookup_thetvdb_id");
           k.run("DROP INDEX IF EXISTS idx_themoviedb_lookup_imdb_id");
         }}}},
      {"user_login", {{"success", {"success"}}, {"expiry", {"expiry", "jwt_token"}}}},
      {"exports",
       {{"thumb_level",
         {"thumb_level"},
         [](Check& k) {
           // The old flag column is tested first, because an UPDATE that names a missing column is
           // an error and would fail the whole check.
           if (k.has("exports", "include_thumb")) k.run("UPDATE exports SET thumb_level = 9 WHERE include_thumb = 1");
         }},
        {"art_level",
         {"art_level"},
         [](Check& k) {
           if (k.has("exports", "include_art")) k.run("UPDATE exports SET art_level = 9 WHERE include_art = 1");
         }},
        {"title", {"title", "individual_files"}},
        {"total_items", {"exported_items", "total_items"}},
        {"logo_level", {"logo_level"}},
        {"squareArt_level", {"squareArt_level"}},
        {"theme_level", {"theme_level"}}}},
      {"session_history_media_info",
       {{"transcode_decision", {"transcode_decision"}, fix_transcode_decision},
        {"subtitles",
         {"video_bit_depth",
          "video_bitrate",
          "video_codec_level",
          "video_width",
          "video_height",
          "audio_bitrate",
          "transcode_hw_requested",
          "transcode_hw_full_pipeline",
          "transcode_hw_decode",
          "transcode_hw_encode",
          "transcode_hw_decode_title",
          "transcode_hw_encode_title",
          "stream_container",
          "stream_container_decision",
          "stream_bitrate",
          "stream_video_decision",
          "stream_video_bitrate",
          "stream_video_codec",
          "stream_video_codec_level",
          "stream_video_bit_depth",
          "stream_video_height",
          "stream_video_width",
          "stream_video_resolution",
          "stream_video_framerate",
          "stream_audio_decision",
          "stream_audio_codec",
          "stream_audio_bitrate",
          "stream_audio_channels",
          "stream_subtitle_decision",
          "stream_subtitle_codec",
          "stream_subtitle_container",
          "stream_subtitle_forced",
          "subtitles",
          "synced_version",
          "optimized_version",
          "optimized_version_profile"},
         fix_video_resolution},
        {"subtitle_codec", {"subtitle_codec"}},
        {"synced_version_profile", {"synced_version_profile", "optimized_version_title"}},
        {"transcode_hw_decoding", {"transcode_hw_decoding", "transcode_hw_encoding"}, fix_empty_subtitle_codec}}},
      {"session_history_media_info#2",
       {{"video_scan_type",
         {"video_scan_type", "video_full_resolution", "stream_video_scan_type", "stream_video_full_resolution"},
         fix_scan_type},
        {"video_dynamic_range", {"video_dynamic_range", "stream_video_dynamic_range"}}}},
      {"session_history_media_info#3",
       {{"audio_language",
         {"audio_language", "audio_language_code", "stream_audio_language", "stream_audio_language_code"}},
        {"subtitle_language", {"subtitle_language", "stream_subtitle_language"}},
        {"subtitle_forced", {"subtitle_forced"}}}},
  };
  return all;
}

// A group set is named after its table, with "#2", "#3" for the later sets of
// the same table.
void apply_set(Check& c, std::string_view key) {
  for (const auto& [name, groups] : group_sets()) {
    if (name != key) continue;
    // Without a '#' find gives npos and substr returns the whole name, so "users" stays "users"
    // while "session_history#2" becomes "session_history". A key that matches no set changes
    // nothing.
    apply_groups(c, name.substr(0, name.find('#')), groups);
    return;
  }
}

// Creates each of `triggers` that is missing or stored with other text;
// answers whether any was, so that what it keeps is known to be behind.
bool put_triggers_in_place(Check& c, const std::vector<schema::Trigger>& triggers) {
  bool changed = false;
  for (const auto& trigger : triggers) {
    const Json stored = c.rows("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                               Json::array({std::string(trigger.name)}));
    // The text is compared exactly, so even a change of spacing in a trigger's SQL replaces it and
    // makes the caller fill or empty the tables the trigger keeps.
    if (!stored.empty() && json::str(stored[0], "sql") == trigger.sql) continue;
    c.run("DROP TRIGGER IF EXISTS " + quote_identifier(trigger.name));
    c.run(trigger.sql);
    changed = true;
  }
  return changed;
}

// ---- The plan ---------------------------------------------------------------

using Step = std::pair<std::string, std::function<void(Check&)>>;

// Builds the steps without running them. A step's name goes to the before_step hook, the progress
// log and the error message, and dbcheck_steps lists the names in this order. A new step belongs
// after those that make what it reads and before those that derive something from what it writes.
std::vector<Step> plan() {
  std::vector<Step> steps;
  steps.emplace_back("create tables", [](Check& c) {
    // A table that is already there keeps its layout here; the steps after this one add its
    // missing columns or rebuild it.
    for (const auto& table : schema::tables()) c.run(schema::create_statement(table));
  });

  steps.emplace_back("sessions columns", [](Check& c) { apply_set(c, "sessions"); });

  steps.emplace_back("session_history columns", [](Check& c) { apply_set(c, "session_history"); });

  steps.emplace_back("history platform names", [](Check& c) {
    const std::pair<const char*, const char*> names[] = {{"windows", "Windows"}, {"macos", "macOS"}};
    for (const auto& [from, to] : names) {
      guarded(c, fmt::format("Unable to capitalize {} platform values in session_history table.", to), [&] {
        const Json after = c.checked_up_to();
        // The probe comes first so that a check with nothing to change neither logs nor writes.
        // Both statements are limited to rows after the last id looked at: with 500 recorded, a
        // 'windows' in row 501 is found and one in row 400 is not.
        if (!c.any("SELECT id FROM session_history WHERE id > ? AND platform = ? LIMIT 1", Json::array({after, from})))
          return;
        logger::debug("Altering database. Capitalizing {} platform values in session_history table.", to);
        c.run("UPDATE session_history SET platform = ? WHERE id > ? AND platform = ?", Json::array({to, after, from}));
      });
    }
  });

  steps.emplace_back("session_history_metadata columns", [](Check& c) { apply_set(c, "session_history_metadata"); });

  steps.emplace_back("session_history_media_info columns", [](Check& c) {
    // The three sets are applied apart because the statements between them need the columns of the
    // set before: the NULL removal needs stream_container from the first, and the correction of
    // the dynamic range needs both range columns from the second.
    apply_set(c, "session_history_media_info");
    guarded(c, "Unable to remove NULL values from session_history_media_info table.", [&] {
      const Json after = Json::array({c.checked_up_to()});
      // Only stream_container is probed. One NULL there starts the updates of all four columns,
      // each of which then touches just its own NULLs.
      if (!c.any("SELECT id FROM session_history_media_info WHERE id > ? AND stream_container IS NULL LIMIT 1", after))
        return;
      logger::debug("Altering database. Removing NULL values from session_history_media_info table.");
      for (const char* column :
           {"stream_container", "stream_video_codec", "stream_audio_codec", "stream_subtitle_codec"})
        c.run(fmt::format("UPDATE session_history_media_info SET {0} = '' WHERE id > ? AND {0} IS NULL", column),
              after);
    });
    apply_set(c, "session_history_media_info#2");
    // A source in SDR cannot have been sent as HDR, so the stream's value follows the source. This
    // statement is not guarded: an error here fails the whole check.
    c.run(
        "UPDATE session_history_media_info SET stream_video_dynamic_range = 'SDR' "
        "WHERE id > ? AND video_dynamic_range = 'SDR' AND stream_video_dynamic_range = 'HDR'",
        Json::array({c.checked_up_to()}));
    apply_set(c, "session_history_media_info#3");
  });

  steps.emplace_back("history section", [](Check& c) { apply_set(c, "session_history#2"); });

  steps.emplace_back("users columns", [](Check& c) {
    apply_set(c, "users");
    // With an empty warning a failure is undone without a log line, and the check goes on.
    guarded(c, "", [&] {
      // A NULL friendly name equals nothing, so rows reset by the update below are not found again
      // at the next check.
      if (!c.any("SELECT id FROM users WHERE friendly_name = username LIMIT 1")) return;
      logger::debug("Altering database. Resetting user friendly names equal to username.");
      c.run("UPDATE users SET friendly_name = NULL WHERE friendly_name = username");
    });
  });

  steps.emplace_back("notify_log columns", [](Check& c) { apply_set(c, "notify_log"); });

  steps.emplace_back("newsletter_log columns", [](Check& c) { apply_set(c, "newsletter_log"); });

  steps.emplace_back("newsletters layout", [](Check& c) {
    // The missing column goes in first, with its default of '', so that a rebuild finds a value to
    // copy for every row.
    apply_set(c, "newsletters");
    guarded(c, "Unable to update default cron value in newsletters table.", [&] {
      if (!has_old_layout(c, "newsletters")) return;
      logger::debug("Altering database. Updating default cron value in newsletters table.");
      rebuild_as_catalog(c, "newsletters");
    });
  });

  steps.emplace_back("library_sections layout", [](Check& c) {
    guarded(c, "Unable to remove section_id unique constraint from library_sections.", [&] {
      if (!has_old_layout(c, "library_sections")) return;
      logger::debug("Altering database. Removing unique constraint on section_id from library_sections table.");
      rebuild_as_catalog(c, "library_sections");
    });
    guarded(c, "Unable to remove duplicate libraries from library_sections table.", [&] {
      if (!c.any("SELECT id FROM library_sections WHERE server_id = '' LIMIT 1")) return;
      logger::debug("Altering database. Removing duplicate libraries from library_sections table.");
      c.run("DELETE FROM library_sections WHERE server_id = ''");
    });
    apply_set(c, "library_sections");
    guarded(c, "", [&] {
      Json rows = c.rows("SELECT thumb, art FROM library_sections WHERE section_id = ?",
                         Json::array({common::LIVE_TV_SECTION_ID}));
      if (rows.empty()) return;
      // Nothing is touched when both pictures are set. If one of them is empty, both are
      // overwritten with the defaults.
      if (!json::str(rows[0], "thumb").empty() && !json::str(rows[0], "art").empty()) return;
      logger::debug("Altering database. Updating database table library_sections.");
      c.run("UPDATE library_sections SET thumb = ?, art = ? WHERE section_id = ?",
            Json::array({std::string(common::DEFAULT_LIVE_TV_THUMB), std::string(common::DEFAULT_LIVE_TV_ART_FULL),
                         common::LIVE_TV_SECTION_ID}));
    });
  });

  steps.emplace_back("users layout", [](Check& c) {
    guarded(c, "Unable to remove username unique constraint from users.", [&] {
      if (!has_old_layout(c, "users")) return;
      logger::debug("Altering database. Removing unique constraint on username from users table.");
      rebuild_as_catalog(c, "users");
    });
  });

  steps.emplace_back("mobile_devices layout", [](Check& c) {
    guarded(c, "Failed to recreate mobile_devices table.", [&] {
      if (!has_old_layout(c, "mobile_devices")) return;
      logger::debug("Altering database. Dropping and recreating mobile_devices table.");
      rebuild_as_catalog(c, "mobile_devices");
    });
    // `official` stays 0 here: the device re-validation asks the push service
    // later, outside this transaction.
    apply_set(c, "mobile_devices");
  });

  steps.emplace_back("notifiers columns", [](Check& c) { apply_set(c, "notifiers"); });

  steps.emplace_back("lookup columns", [](Check& c) {
    apply_set(c, "tvmaze_lookup");
    apply_set(c, "themoviedb_lookup");
  });

  steps.emplace_back("user_login columns", [](Check& c) { apply_set(c, "user_login"); });

  // Login tokens are kept as their SHA-256. An older database holds them in
  // clear: hashing those keeps the logins that are open at the upgrade.
  steps.emplace_back("user_login tokens", [](Check& c) {
    // Values of exactly 64 lower-case hexadecimal digits, the form of a SHA-256 digest, are left
    // alone; everything else counts as clear text. The GLOB matches a text with at least one
    // character outside 0-9 and a-f, and it tells upper from lower case. The column itself comes
    // from the step before this one.
    const Json rows = c.rows(
        "SELECT id, jwt_token FROM user_login WHERE jwt_token IS NOT NULL AND "
        "(length(jwt_token) != 64 OR jwt_token GLOB '*[^0-9a-f]*')");
    if (rows.empty()) return;
    logger::debug("Altering database. Hashing login tokens in user_login table.");
    for (const auto& row : rows)
      c.run("UPDATE user_login SET jwt_token = ? WHERE id = ?",
            Json::array({hashing::sha256_hex(json::to_text(row["jwt_token"])), row["id"]}));
  });

  steps.emplace_back("notifier names", [](Check& c) {
    // One probe covers the three renames. Each update looks for an old name, so running them when
    // just one applies leaves the other rows alone.
    if (!c.any("SELECT id FROM notifiers WHERE agent_label = 'XBMC' OR agent_label = 'OSX Notify' "
               "OR agent_name = 'androidapp' LIMIT 1"))
      return;
    logger::debug("Altering database. Renaming notifiers.");
    c.run("UPDATE notifiers SET agent_label = 'Kodi' WHERE agent_label = 'XBMC'");
    c.run("UPDATE notifiers SET agent_label = 'macOS Notification Center' WHERE agent_label = 'OSX Notify'");
    c.run(
        "UPDATE notifiers SET agent_name = 'remoteapp', agent_label = 'Kestrune Remote App' "
        "WHERE agent_name = 'androidapp'");
  });

  steps.emplace_back("exports columns", [](Check& c) { apply_set(c, "exports"); });

  // Whatever a damaged upgrade history left out: every catalog column that
  // can still be added is, so the program never runs on a missing column.
  steps.emplace_back("remaining columns", [](Check& c) {
    for (const auto& table : schema::tables()) {
      const std::string name(table.name);
      for (const auto& column : table.columns) {
        if (c.has(name, column.name)) continue;
        const std::string decl = Check::added_declaration(name, column.name);
        // SQLite refuses ADD COLUMN for a UNIQUE or PRIMARY KEY column, and the error would fail
        // the check. Such a column can come in only by a rebuild.
        if (decl.find("UNIQUE") != std::string::npos || decl.find("PRIMARY KEY") != std::string::npos) continue;
        logger::debug("Altering database. Updating database table {}.", name);
        c.add_column(name, column.name);
      }
    }
  });

  steps.emplace_back("lookup clean-ups", [](Check& c) {
    guarded(c, "", [&] { c.run("DELETE FROM image_hash_lookup WHERE img LIKE 'http%'"); });
    // The column each table must hold at most once. This has to happen before the step for
    // indexes, where creating a unique index over duplicates would fail.
    const std::pair<const char*, const char*> keyed[] = {
        {"tvmaze_lookup", "rating_key"},   {"themoviedb_lookup", "rating_key"}, {"musicbrainz_lookup", "rating_key"},
        {"image_hash_lookup", "img_hash"}, {"cloudinary_lookup", "img_hash"},   {"imgur_lookup", "img_hash"}};
    for (const auto& [table, key] : keyed) {
      // Once its unique index exists a table holds no duplicates to remove.
      if (has_unique_index(c, table)) continue;
      guarded(c, "", [&] {
        // The row with the smallest id stays for each key: with ids 3, 7 and 9 under keys A, A and
        // B, rows 3 and 9 stay and 7 goes. GROUP BY puts NULL keys into one group, so just one of
        // those rows stays too.
        c.run(fmt::format("DELETE FROM {0} WHERE id NOT IN (SELECT MIN(id) FROM {0} GROUP BY {1})", table, key));
      });
    }
  });

  steps.emplace_back("local user", [](Check& c) {
    // Looked up by id and not by name, so a local user with another username is not added a second
    // time.
    if (c.any("SELECT id FROM users WHERE user_id = 0")) return;
    logger::debug("User 'Local' does not exist. Adding user.");
    c.run("INSERT INTO users (user_id, username) VALUES (0, 'Local')");
  });

  steps.emplace_back("indexes", [](Check& c) {
    logger::info("Creating database indices....");
    for (const auto& index : schema::indexes()) c.run(schema::create_index_statement(index));
    logger::info("Database indices created.");
  });

  steps.emplace_back("kept history totals", [](Check& c) {
    const schema::Table& table = schema::history_totals_table();
    const std::string name(table.name);
    // Asked before the CREATE, after which the table would be there in any case.
    bool refill = !c.any("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", Json::array({name}));
    c.run(schema::create_statement(table));
    if (put_triggers_in_place(c, schema::triggers())) refill = true;
    // Rows written while the triggers were away (a table replaced by an
    // import, a file from another program) leave the totals behind.
    if (!refill)
      refill = !c.any(
          "SELECT 1 FROM history_totals WHERE scope = 'all' AND scope_id = 0 AND row_count = "
          "(SELECT COUNT(*) FROM session_history)");
    if (!refill) return;
    logger::debug("Altering database. Filling the kept history totals.");
    fill_history_totals(c.db());
    // The step for the kept groups reads this flag and so has to come after this one.
    c.history_rewritten = true;
  });

  steps.emplace_back("kept month chart", [](Check& c) {
    bool stale = false;
    for (const auto& table : schema::chart_month_tables()) {
      // Asked before the table is created, like the totals table above. Once one table was missing
      // the others need no question, but all of them are still created.
      stale = stale || !c.any("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                              Json::array({std::string(table.name)}));
      c.run(schema::create_statement(table));
    }
    c.run(schema::create_index_statement(schema::chart_odd_rows_index()));
    if (put_triggers_in_place(c, schema::chart_month_triggers())) stale = true;
    // Counted while the triggers were away (a table replaced by an import):
    // the chart counts every month again.
    if (!stale) return;
    for (const auto& table : schema::chart_month_tables()) c.run("DELETE FROM " + quote_identifier(table.name));
  });

  steps.emplace_back("kept history groups", [](Check& c) {
    // A kept table that is missing or laid out otherwise is made afresh,
    // and then everything derived is filled again.
    bool refill = c.history_rewritten;
    const std::pair<std::string_view, std::string> layouts[] = {
        {schema::HISTORY_GROUPS, schema::create_statement(schema::history_groups_table())},
        {schema::HISTORY_VALUES, schema::create_statement(schema::history_values_table())},
        {schema::HISTORY_WHO, schema::create_statement(schema::history_who_table())},
        {schema::HISTORY_SEARCH, schema::history_search_create_statement()},
    };
    for (const auto& [name, create] : layouts) {
      const Json stored = c.rows("SELECT sql FROM sqlite_master WHERE name = ?", Json::array({std::string(name)}));
      std::string wanted = create;
      // SQLite keeps a CREATE statement without its IF NOT EXISTS. The 14 characters (a space,
      // "IF", a space, "NOT", a space, "EXISTS") are cut from the wanted text before comparing;
      // otherwise every start would take the layout for a changed one and fill everything again.
      if (const auto at = wanted.find(" IF NOT EXISTS"); at != std::string::npos) wanted.erase(at, 14);
      if (!stored.empty() && json::str(stored[0], "sql") == wanted) continue;
      refill = true;
      c.run("DROP TABLE IF EXISTS " + quote_identifier(name));
      c.run(create);
    }
    if (put_triggers_in_place(c, schema::history_groups_triggers())) refill = true;
    // An index of an earlier layout under the same name is made afresh.
    auto make_indexes = [&] {
      // Used in two places: handed to fill_history_groups, which calls it between its passes, or
      // called directly when nothing is refilled.
      for (const auto* list : {&schema::history_groups_indexes(), &schema::history_groups_sort_indexes()})
        for (const auto& index : *list) {
          std::string wanted = schema::create_index_statement(index);
          // Counts on each index statement having these words; there is no test for their absence
          // as there is for the tables above.
          wanted.erase(wanted.find(" IF NOT EXISTS"), 14);
          const Json stored = c.rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                     Json::array({std::string(index.name)}));
          // An index with other text is dropped, so the CREATE below makes it new. For one that
          // already matches, IF NOT EXISTS turns the CREATE into nothing.
          if (!stored.empty() && json::str(stored[0], "sql") != wanted)
            c.run("DROP INDEX IF EXISTS " + quote_identifier(index.name));
          c.run(schema::create_index_statement(index));
        }
    };
    if (refill) {
      // The rows go in before their indexes are made (one sort per index
      // instead of an insert into each for every group), and are counted
      // after (each value list's count read in the order of its column's
      // index).
      for (const auto* list : {&schema::history_groups_indexes(), &schema::history_groups_sort_indexes()})
        for (const auto& index : *list) c.run("DROP INDEX IF EXISTS " + quote_identifier(index.name));
      logger::info("Kestrune Database :: Filling the kept history groups and their search index...");
      fill_history_groups(c.db(), make_indexes);
    } else {
      make_indexes();
    }
    if (refill) logger::info("Kestrune Database :: Kept history groups filled.");
  });

  steps.emplace_back("version", [](Check& c) {
    // Recorded in the last step, after all data fixes have seen the rows. It is part of the same
    // transaction, so a failed check leaves the old mark and the next one looks at those rows
    // again.
    c.mark_history_checked();
    const std::string release(common::RELEASE);
    Json row = c.rows("SELECT value FROM version_info WHERE key = 'version'");
    if (row.empty()) {
      c.run("INSERT OR REPLACE INTO version_info (key, value) VALUES ('version', ?)", Json::array({release}));
    } else if (helpers::version_to_tuple(json::str(row[0], "value")) < helpers::version_to_tuple(release)) {
      c.run("UPDATE version_info SET value = ? WHERE key = 'version'", Json::array({release}));
    }
  });
  return steps;
}

}  // namespace

// Flattens the group sets into pairs of table and column, with the "#2" cut off. A pair can occur
// twice, as video_height of sessions does, because two groups name it. Columns that a fix creates,
// such as timestamp in notify_log, are not in the list.
std::vector<std::pair<std::string, std::string>> dbcheck_added_columns() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, groups] : group_sets())
    for (const auto& group : groups)
      for (auto column : group.columns) out.emplace_back(name.substr(0, name.find('#')), std::string(column));
  return out;
}

// Reads the names off a freshly built plan. No step runs and no database is needed.
std::vector<std::string> dbcheck_steps() {
  std::vector<std::string> names;
  for (const auto& step : plan()) names.push_back(step.first);
  return names;
}

bool move_legacy_posters(const std::string& path) {
  try {
    MonitorDatabase db(path);
    // Without the old table there is nothing to move, which counts as success.
    if (db.select("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'poster_urls'").empty()) return true;
    std::string uuid;
    // CONFIG may not be set when this runs; the hashes are then taken with an empty id.
    if (CONFIG) uuid = CONFIG->get_str("PMS_UUID");
    // The new rows and the DROP share one transaction, so a failure part of the way leaves the old
    // table complete for the next try.
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      const Json rows = tx.select("SELECT rating_key, poster_title, poster_url, delete_hash FROM poster_urls");
      logger::debug("Altering database. Updating database table imgur_lookup.");
      for (const auto& row : rows) {
        images::ImageRequest request;
        request.rating_key = json::str(row, "rating_key");
        request.width = 1000;
        request.height = 1500;
        request.fallback = "poster";
        // Comes before the hash and the lookup columns are taken, so that both describe the same
        // normalised request.
        images::normalise(request);
        const std::string hash = images::image_hash(uuid, request);
        (void)tx.upsert("image_hash_lookup", images::lookup_columns(request), Json{{"img_hash", hash}});
        (void)tx.upsert("imgur_lookup",
                        Json{{"imgur_title", row["poster_title"]},
                             {"imgur_url", row["poster_url"]},
                             {"delete_hash", row["delete_hash"]}},
                        Json{{"img_hash", hash}});
      }
      // Dropping the table also marks the work as done, since its absence is what the test above
      // looks for.
      tx.action("DROP TABLE poster_urls");
    });
    return true;
  } catch (const std::exception& e) {
    logger::error(
        "Kestrune Database :: Unable to move the legacy poster links: {}. They stay where they are and are moved at "
        "the next start.",
        e.what());
    return false;
  }
}

namespace {

// Logs the check's progress while a long statement runs (an index or a kept
// table built over a long history), so that a slow upgrade is not taken for
// a hung program.
struct Progress {
  using Clock = std::chrono::steady_clock;
  // Points at dbcheck's own string, which changes with each step, so a log line names the step
  // that is running at that moment.
  const std::string* step = nullptr;
  Clock::time_point started = Clock::now();
  Clock::time_point logged = Clock::now();
  std::chrono::milliseconds every{10000};

  // Called by SQLite from inside a running statement, so it must not use the connection. Returning
  // 0 lets the statement go on; any other value would interrupt it.
  static int tick(void* self) {
    auto& p = *static_cast<Progress*>(self);
    const auto now = Clock::now();
    // Measured from the last line logged, not from the start. With 10 s between lines and ticks at
    // 3, 11, 19 and 22 s, the lines come at 11 and 22. The seconds in the message count from the
    // start of the check, not of the step.
    if (now - p.logged >= p.every) {
      p.logged = now;
      logger::info("Kestrune Database :: Database upgrade in progress: step '{}', {} s so far...", *p.step,
                   std::chrono::duration_cast<std::chrono::seconds>(now - p.started).count());
    }
    return 0;
  }
};

// Sorts on the spare cores while the check runs: an upgrade that builds the
// kept tables over a long history sorts millions of rows for each index and
// grouping. SQLite's sorter hands a worker thread a sorted run each time it
// has gathered a page cache's worth of keys (the check's connection keeps
// SQLite's small default cache: the history is read in index order, and a
// larger cache gained nothing there), and merges the runs on them too.
void use_spare_cores(sqlite3* db) {
  // hardware_concurrency may answer 0 when it cannot tell. The clamp gives 1 helper thread for 0,
  // 1 or 2 cores, 2 for 3 cores and 3 from 4 cores up.
  const unsigned cores = std::thread::hardware_concurrency();
  execute(db, "PRAGMA threads = " + std::to_string(std::clamp(cores, 2u, 4u) - 1), nullptr);
}

// The check of a file in WAL mode that lacks the kept history groups (the
// first start of this release on an older file) runs under a rollback
// journal, and the file is put back in WAL mode after it, whatever its end:
// building the kept tables over a long history writes gigabytes of new
// pages, which a WAL would take first and the checkpoint write again into
// the file (with a WAL as large as them beside it for a while), where a
// rollback journal only keeps the few existing pages the check changes.
// Only while no other connection has the file open (at start); else, and on
// every other start (which then leaves the file as it was, byte for byte),
// the check runs in WAL mode as the file is.
class RollbackJournal {
 public:
  explicit RollbackJournal(const std::string& path) : path_(path) {
    const std::string kept = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('" +
                             std::string(schema::HISTORY_GROUPS) + "', '" + std::string(schema::HISTORY_VALUES) +
                             "', '" + std::string(schema::HISTORY_WHO) + "', '" + std::string(schema::HISTORY_SEARCH) +
                             "')";
    // The order of the three questions matters, because the last one changes the file and is
    // reached only in WAL mode with a kept table missing. SQLite answers it with the mode now in
    // force: anything but "delete" means the change did not happen, and the destructor then leaves
    // the file alone.
    active_ =
        ask("PRAGMA journal_mode") == "wal" && ask(kept) != "4" && ask("PRAGMA journal_mode = DELETE") == "delete";
  }
  // Needs the check's own connection closed first. dbcheck declares this object before its
  // connection, so C++ destroys it after.
  ~RollbackJournal() {
    if (active_) (void)ask("PRAGMA journal_mode = WAL");
  }
  // A copy would put the file back in WAL mode a second time, perhaps while the check is still
  // running.
  RollbackJournal(const RollbackJournal&) = delete;
  RollbackJournal& operator=(const RollbackJournal&) = delete;

 private:
  // The first value `sql` answers, on a connection of its own that waits
  // for nobody; "" when it cannot tell.
  std::string ask(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::string out;
    // Without SQLITE_OPEN_CREATE a missing file is an error and is not created. No busy timeout is
    // set, so a locked file gives "" at once.
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        if (const auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
      // A statement left open would make sqlite3_close refuse. Finalising a null statement does
      // nothing, so the failed cases come through here as well.
      sqlite3_finalize(stmt);
    }
    // Also needed after a failed open, since SQLite usually hands out a handle even then.
    sqlite3_close(db);
    return out;
  }

  std::string path_;
  bool active_ = false;
};

}  // namespace

void dbcheck(const std::string& db_file, const DbcheckOptions& options) {
  logger::info("Checking if the database upgrades are required...");
  std::string path;
  // Kept outside the try block so that the error message can name the step that failed. Until the
  // first statement runs it reads "open".
  std::string step = "open";
  try {
    path = db_filename(db_file);
    // Declared before the connection on purpose: the journal mode must change while the check has
    // no connection open, and change back after that connection is closed.
    const RollbackJournal journal(path);
    Connection conn = open_connection(path);
    use_spare_cores(conn.get());
    Check check(conn.get());
    Progress progress;
    progress.step = &step;
    if (options.progress_every.count() > 0) progress.every = options.progress_every;
    // SQLite calls tick about every 20000 instructions of its virtual machine; tick itself decides
    // whether enough time has passed for a line.
    sqlite3_progress_handler(conn.get(), 20000, &Progress::tick, &progress);
    try {
      step = "begin";
      // IMMEDIATE takes the write lock at once. No other writer can get in between a step's probe
      // and its update, and a locked database shows up here, before any step has run.
      check.run("BEGIN IMMEDIATE");
      for (const auto& [name, run] : plan()) {
        step = name;
        // Runs inside the transaction, so an exception from the hook rolls back the check like a
        // failing step.
        if (options.before_step) options.before_step(name);
        run(check);
      }
      step = "commit";
      check.run("COMMIT");
      sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
      logger::info("Database upgrade complete.");
    } catch (...) {
      // Some errors make SQLite roll back by itself, and a second ROLLBACK would then be an error.
      // sqlite3_exec is used because it does not throw, so the exception already under way is the
      // one that gets reported.
      if (!sqlite3_get_autocommit(conn.get())) sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    // The path is still empty when resolving the file name was what failed; the step then reads
    // "open".
    std::string message =
        fmt::format("Database check of '{}' failed at '{}': {}. Nothing was changed.", path, step, e.what());
    logger::error(message);
    throw DbcheckError(message);
  }
  (void)move_legacy_posters(path);
}

void fill_history_totals(sqlite3* db) {
  // Seconds played in one row: started 1000 and stopped 1600 give 600, and a row without a stop
  // time gives 0. The result is NULL only when a row has a stop time but no start.
  const std::string seconds = "(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END)";
  // COUNT over the seconds skips NULL, so played_rows leaves out rows without a start time but
  // includes those counted as 0. COUNT(DISTINCT reference_id) gives the number of groups and
  // ignores rows without a reference.
  const std::string sums = "COUNT(*), COUNT(DISTINCT reference_id), COALESCE(SUM(" + seconds + "), 0), COUNT(" +
                           seconds +
                           "), COALESCE(SUM(CASE WHEN paused_counter IS NULL THEN 0 ELSE paused_counter END), 0)";
  execute(db, "DELETE FROM history_totals", nullptr);
  // One scan for the whole history, one per user and one per section. On an empty history the
  // first SELECT still gives a row of zeros, as an aggregate without GROUP BY does, and that is
  // the row the totals step looks for at the next check.
  execute(db,
          "INSERT INTO history_totals (scope, scope_id, row_count, group_count, played_seconds, played_rows, "
          "paused_seconds) SELECT 'all', 0, " +
              sums + " FROM session_history UNION ALL SELECT 'user', user_id, " + sums +
              " FROM session_history WHERE user_id IS NOT NULL GROUP BY user_id UNION ALL SELECT 'section', "
              "section_id, " +
              sums + " FROM session_history WHERE section_id IS NOT NULL GROUP BY section_id",
          nullptr);
}

void fill_history_groups(sqlite3* db, const std::function<void()>& between) {
  // Filled in four passes, without the triggers that count each kept row's
  // values one by one (put back after).
  std::vector<const schema::Trigger*> row_by_row;
  // The triggers are picked by name, so renaming one of them in the catalog needs the same change
  // here. The others stay in place during the fill.
  for (const auto& trigger : schema::history_groups_triggers())
    if (trigger.name == "kept_history_values_insert" || trigger.name == "kept_history_values_delete" ||
        trigger.name == "kept_history_who_insert" || trigger.name == "kept_history_who_delete")
      row_by_row.push_back(&trigger);
  for (const auto* trigger : row_by_row)
    execute(db, "DROP TRIGGER IF EXISTS " + quote_identifier(trigger->name), nullptr);
  execute(db, "DELETE FROM " + quote_identifier(schema::HISTORY_GROUPS), nullptr);
  execute(db, "DELETE FROM " + quote_identifier(schema::HISTORY_VALUES), nullptr);
  execute(db, "DELETE FROM " + quote_identifier(schema::HISTORY_WHO), nullptr);
  // An FTS5 command written as an INSERT into the column named after the table: it empties the
  // search index as a whole.
  execute(db, "INSERT INTO kept_history_search (kept_history_search) VALUES ('delete-all')", nullptr);
  execute(db, schema::history_groups_fill_statement(), nullptr);
  // May be empty. The check makes the indexes here, when the groups are in and the counting passes
  // are still to come.
  if (between) between();
  execute(db, schema::history_values_fill_statement(), nullptr);
  execute(db, schema::history_who_fill_statement(), nullptr);
  execute(db, schema::history_search_fill_statement(), nullptr);
  // Put back after the passes have counted everything; with the triggers there during the fill,
  // rows would be counted twice. An error before this point leaves them missing, so the caller
  // needs a transaction it can roll back.
  for (const auto* trigger : row_by_row) execute(db, trigger->sql, nullptr);
}

void fill_reference_ids(sqlite3* db) {
  // A rating key as stored: integer, text, or null.
  struct Key {
    int type = SQLITE_NULL;
    std::int64_t number = 0;
    std::string text;
    // The type is part of the comparison, so the integer 5 and the text '5' are different keys.
    bool operator==(const Key& o) const { return type == o.type && number == o.number && text == o.text; }
  };
  // What is remembered about one user while the history is read in id order. Together the fields
  // tell where the user's present stretch of one rating key began, without looking back at earlier
  // rows.
  struct Run {
    std::int64_t first_id = 0;
    bool has_last = false;  // the latest row with a rating key
    Key last_key;
    std::optional<std::int64_t> after_last;  // the user's row just after it
    bool has_before = false;                 // the latest row with another key than last_key
    std::optional<std::int64_t> after_before;
  };
  auto read_key = [](sqlite3_stmt* stmt, int i) {
    Key k;
    k.type = sqlite3_column_type(stmt, i);
    if (k.type == SQLITE_INTEGER) {
      k.number = sqlite3_column_int64(stmt, i);
    } else if (k.type != SQLITE_NULL) {
      // Everything that is neither an integer nor NULL is read as text. sqlite3_column_bytes has
      // to come after sqlite3_column_text, because it then gives the length of the converted text.
      k.type = SQLITE_TEXT;
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      k.text.assign(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    return k;
  };

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> refs;
  {
    // The order by id is what makes "latest row" and "just after" mean something below. The
    // results are gathered first and the block closes the cursor, so the table is not updated
    // while it is being read.
    auto select = prepare(db, "SELECT id, user_id, rating_key FROM session_history ORDER BY id");
    std::unordered_map<std::int64_t, Run> by_number;
    std::unordered_map<std::string, Run> by_text;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(select.get(), 0);
      const Key user = read_key(select.get(), 1);
      // Rows without a user belong to no group: their reference becomes NULL and they do not
      // affect any user's state.
      if (user.type == SQLITE_NULL) {
        refs.emplace_back(id, std::nullopt);
        continue;
      }
      // Asked before the line below, where operator[] creates the missing entry and would make
      // every user look known.
      const bool fresh = user.type == SQLITE_INTEGER ? !by_number.count(user.number) : !by_text.count(user.text);
      Run& run = user.type == SQLITE_INTEGER ? by_number[user.number] : by_text[user.text];
      if (fresh) run.first_id = id;
      // Filled by the first row of the user after the latest one with a key. That may be the
      // present row itself, so after_last has a value whenever has_last is true, and the code
      // below relies on it.
      if (run.has_last && !run.after_last) run.after_last = id;
      if (run.has_before && !run.after_before) run.after_before = id;

      const Key key = read_key(select.get(), 2);
      // A user's consecutive rows with one key share the id where that stretch began. Keys A, A,
      // B, B, A in rows 1, 2, 3, 5, 6 give references 1, 1, 3, 3, 6. A row without a key gets the
      // user's first id, and a stretch that follows such a row starts at it: A, none, B in rows 1,
      // 2, 3 give 1, 1, 2.
      std::int64_t ref = run.first_id;
      if (key.type != SQLITE_NULL && run.has_last) {
        if (key == run.last_key) {
          if (run.has_before) ref = *run.after_before;
        } else {
          ref = *run.after_last;
        }
      }
      refs.emplace_back(id, ref);

      // Rows without a key leave this state alone, so A, none, A remains one stretch.
      if (key.type != SQLITE_NULL) {
        if (!run.has_last || !(key == run.last_key)) {
          if (run.has_last) {
            run.has_before = true;
            // On a change of key the start of the new stretch is kept; later rows with the same
            // key take their reference from it.
            run.after_before = run.after_last;
          }
          run.last_key = key;
          run.has_last = true;
        }
        // The latest row with a key is now this one, so the next row of this user becomes the one
        // just after it.
        run.after_last.reset();
      }
    }
    // The loop also ends on an error. Throwing here keeps references worked out from half a
    // history from being written.
    if (rc != SQLITE_DONE) throw DatabaseError(DatabaseError::Kind::operational, rc, sqlite3_errmsg(db));
  }

  auto update = prepare(db, "UPDATE session_history SET reference_id = ? WHERE id = ?");
  for (const auto& [id, ref] : refs) {
    if (ref)
      sqlite3_bind_int64(update.get(), 1, *ref);
    else
      sqlite3_bind_null(update.get(), 1);
    sqlite3_bind_int64(update.get(), 2, id);
    int rc = sqlite3_step(update.get());
    if (rc != SQLITE_DONE) throw DatabaseError(DatabaseError::Kind::operational, rc, sqlite3_errmsg(db));
    // A statement has to be reset before new values can be bound to it for the next row.
    sqlite3_reset(update.get());
  }
}

}  // namespace vornix::database
