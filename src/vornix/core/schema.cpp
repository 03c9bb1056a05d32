/*
 * Describes the SQLite schema as constant column lists and turns them into SQL text; nothing here
 * opens a database or runs a statement. The main tables and their indexes come from tables() and
 * indexes(), which create_statement and create_index_statement render and the find functions
 * search. Beside them stand two sets of derived tables, with triggers on the history tables: one
 * keeps running totals, the other notes the days whose plays changed so that monthly chart figures
 * can be kept apart from the raw rows. The lists are built on first use and then live until the
 * program ends, so references and pointers into them stay valid.
 */
#include "vornix/core/schema.h"

#include <algorithm>

namespace vornix::schema {

namespace {

// UNIQUE on key lets a name be stored once. SQLite treats NULLs as different from each other, so
// the rule holds only for keys that are not NULL.
constexpr Column k_version_info[] = {
    {"key", "TEXT UNIQUE"},
    {"value", "TEXT"},
};
// create_statement walks each list from top to bottom, so the order of entries is the column order
// of a newly created table. Reordering them changes what a `SELECT *` or an INSERT without column
// names means, and does so only for databases created afterwards. AUTOINCREMENT keeps SQLite from
// handing out the id of a deleted row again.
constexpr Column k_sessions[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_key", "INTEGER"},
    {"session_id", "TEXT"},
    {"transcode_key", "TEXT"},
    {"rating_key", "INTEGER"},
    {"section_id", "INTEGER"},
    {"media_type", "TEXT"},
    {"started", "INTEGER"},
    {"stopped", "INTEGER"},
    {"paused_counter", "INTEGER DEFAULT 0"},
    {"state", "TEXT"},
    {"user_id", "INTEGER"},
    {"user", "TEXT"},
    {"friendly_name", "TEXT"},
    {"ip_address", "TEXT"},
    {"machine_id", "TEXT"},
    {"bandwidth", "INTEGER"},
    {"location", "TEXT"},
    {"player", "TEXT"},
    {"product", "TEXT"},
    {"platform", "TEXT"},
    {"title", "TEXT"},
    {"parent_title", "TEXT"},
    {"grandparent_title", "TEXT"},
    {"original_title", "TEXT"},
    {"full_title", "TEXT"},
    {"media_index", "INTEGER"},
    {"parent_media_index", "INTEGER"},
    {"thumb", "TEXT"},
    {"parent_thumb", "TEXT"},
    {"grandparent_thumb", "TEXT"},
    {"year", "INTEGER"},
    {"parent_rating_key", "INTEGER"},
    {"grandparent_rating_key", "INTEGER"},
    {"originally_available_at", "TEXT"},
    {"added_at", "INTEGER"},
    {"guid", "TEXT"},
    {"view_offset", "INTEGER DEFAULT 0"},
    {"duration", "INTEGER"},
    {"video_decision", "TEXT"},
    {"audio_decision", "TEXT"},
    {"transcode_decision", "TEXT"},
    {"container", "TEXT"},
    {"bitrate", "INTEGER"},
    {"width", "INTEGER"},
    {"height", "INTEGER"},
    {"video_codec", "TEXT"},
    {"video_bitrate", "INTEGER"},
    {"video_resolution", "TEXT"},
    {"video_width", "INTEGER"},
    {"video_height", "INTEGER"},
    {"video_framerate", "TEXT"},
    {"video_scan_type", "TEXT"},
    {"video_full_resolution", "TEXT"},
    {"video_dynamic_range", "TEXT"},
    {"aspect_ratio", "TEXT"},
    {"audio_codec", "TEXT"},
    {"audio_bitrate", "INTEGER"},
    {"audio_channels", "INTEGER"},
    {"audio_language", "TEXT"},
    {"audio_language_code", "TEXT"},
    {"subtitle_codec", "TEXT"},
    {"subtitle_forced", "INTEGER"},
    {"subtitle_language", "TEXT"},
    {"stream_bitrate", "INTEGER"},
    {"stream_video_resolution", "TEXT"},
    {"quality_profile", "TEXT"},
    {"stream_container_decision", "TEXT"},
    {"stream_container", "TEXT"},
    {"stream_video_decision", "TEXT"},
    {"stream_video_codec", "TEXT"},
    {"stream_video_bitrate", "INTEGER"},
    {"stream_video_width", "INTEGER"},
    {"stream_video_height", "INTEGER"},
    {"stream_video_framerate", "TEXT"},
    {"stream_video_scan_type", "TEXT"},
    {"stream_video_full_resolution", "TEXT"},
    {"stream_video_dynamic_range", "TEXT"},
    {"stream_audio_decision", "TEXT"},
    {"stream_audio_codec", "TEXT"},
    {"stream_audio_bitrate", "INTEGER"},
    {"stream_audio_channels", "INTEGER"},
    {"stream_audio_language", "TEXT"},
    {"stream_audio_language_code", "TEXT"},
    {"subtitles", "INTEGER"},
    {"stream_subtitle_decision", "TEXT"},
    {"stream_subtitle_codec", "TEXT"},
    {"stream_subtitle_forced", "INTEGER"},
    {"stream_subtitle_language", "TEXT"},
    {"transcode_protocol", "TEXT"},
    {"transcode_container", "TEXT"},
    {"transcode_video_codec", "TEXT"},
    {"transcode_audio_codec", "TEXT"},
    {"transcode_audio_channels", "INTEGER"},
    {"transcode_width", "INTEGER"},
    {"transcode_height", "INTEGER"},
    {"transcode_hw_decoding", "INTEGER"},
    {"transcode_hw_encoding", "INTEGER"},
    {"optimized_version", "INTEGER"},
    {"optimized_version_profile", "TEXT"},
    {"optimized_version_title", "TEXT"},
    {"synced_version", "INTEGER"},
    {"synced_version_profile", "TEXT"},
    {"live", "INTEGER"},
    {"live_uuid", "TEXT"},
    {"channel_call_sign", "TEXT"},
    {"channel_id", "TEXT"},
    {"channel_identifier", "TEXT"},
    {"channel_title", "TEXT"},
    {"channel_thumb", "TEXT"},
    {"channel_vcn", "TEXT"},
    {"secure", "INTEGER"},
    {"relayed", "INTEGER"},
    {"buffer_count", "INTEGER DEFAULT 0"},
    {"buffer_last_triggered", "INTEGER"},
    {"last_paused", "INTEGER"},
    {"watched", "INTEGER DEFAULT 0"},
    {"intro", "INTEGER DEFAULT 0"},
    {"credits", "INTEGER DEFAULT 0"},
    {"commercial", "INTEGER DEFAULT 0"},
    {"marker", "INTEGER DEFAULT 0"},
    {"initial_stream", "INTEGER DEFAULT 1"},
    {"write_attempts", "INTEGER DEFAULT 0"},
    {"raw_stream_info", "TEXT"},
    {"rating_key_websocket", "TEXT"},
};
// The unique index idx_sessions_continued allows one row for each combination of user_id,
// machine_id and media_type. The rule lives in indexes(), not in this list, so creating the table
// alone does not enforce it.
constexpr Column k_sessions_continued[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"user_id", "INTEGER"},
    {"machine_id", "TEXT"},
    {"media_type", "TEXT"},
    {"stopped", "INTEGER"},
};
// The source of both derived sets. Rows with the same reference_id form one group in the totals,
// and a row can be its own group. The triggers, several indexes and chart_odd_rows_condition()
// name these columns inside SQL strings, where the compiler cannot notice a rename, so a changed
// column name has to be followed through all of them by hand.
constexpr Column k_session_history[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"reference_id", "INTEGER"},
    {"started", "INTEGER"},
    {"stopped", "INTEGER"},
    {"rating_key", "INTEGER"},
    {"user_id", "INTEGER"},
    {"user", "TEXT"},
    {"ip_address", "TEXT"},
    {"paused_counter", "INTEGER DEFAULT 0"},
    {"player", "TEXT"},
    {"product", "TEXT"},
    {"product_version", "TEXT"},
    {"platform", "TEXT"},
    {"platform_version", "TEXT"},
    {"profile", "TEXT"},
    {"machine_id", "TEXT"},
    {"bandwidth", "INTEGER"},
    {"location", "TEXT"},
    {"quality_profile", "TEXT"},
    {"secure", "INTEGER"},
    {"relayed", "INTEGER"},
    {"parent_rating_key", "INTEGER"},
    {"grandparent_rating_key", "INTEGER"},
    {"media_type", "TEXT"},
    {"section_id", "INTEGER"},
    {"view_offset", "INTEGER DEFAULT 0"},
};
// The id is a plain INTEGER PRIMARY KEY without AUTOINCREMENT, as in session_history_metadata and
// unlike session_history. It is an alias of the rowid, so SQLite picks a number by itself only
// when an INSERT leaves the id out.
constexpr Column k_session_history_media_info[] = {
    {"id", "INTEGER PRIMARY KEY"},
    {"rating_key", "INTEGER"},
    {"video_decision", "TEXT"},
    {"audio_decision", "TEXT"},
    {"transcode_decision", "TEXT"},
    {"duration", "INTEGER DEFAULT 0"},
    {"container", "TEXT"},
    {"bitrate", "INTEGER"},
    {"width", "INTEGER"},
    {"height", "INTEGER"},
    {"video_bitrate", "INTEGER"},
    {"video_bit_depth", "INTEGER"},
    {"video_codec", "TEXT"},
    {"video_codec_level", "TEXT"},
    {"video_width", "INTEGER"},
    {"video_height", "INTEGER"},
    {"video_resolution", "TEXT"},
    {"video_framerate", "TEXT"},
    {"video_scan_type", "TEXT"},
    {"video_full_resolution", "TEXT"},
    {"video_dynamic_range", "TEXT"},
    {"aspect_ratio", "TEXT"},
    {"audio_bitrate", "INTEGER"},
    {"audio_codec", "TEXT"},
    {"audio_channels", "INTEGER"},
    {"audio_language", "TEXT"},
    {"audio_language_code", "TEXT"},
    {"subtitles", "INTEGER"},
    {"subtitle_codec", "TEXT"},
    {"subtitle_forced", "INTEGER"},
    {"subtitle_language", "TEXT"},
    {"transcode_protocol", "TEXT"},
    {"transcode_container", "TEXT"},
    {"transcode_video_codec", "TEXT"},
    {"transcode_audio_codec", "TEXT"},
    {"transcode_audio_channels", "INTEGER"},
    {"transcode_width", "INTEGER"},
    {"transcode_height", "INTEGER"},
    {"transcode_hw_requested", "INTEGER"},
    {"transcode_hw_full_pipeline", "INTEGER"},
    {"transcode_hw_decode", "TEXT"},
    {"transcode_hw_decode_title", "TEXT"},
    {"transcode_hw_decoding", "INTEGER"},
    {"transcode_hw_encode", "TEXT"},
    {"transcode_hw_encode_title", "TEXT"},
    {"transcode_hw_encoding", "INTEGER"},
    {"stream_container", "TEXT"},
    {"stream_container_decision", "TEXT"},
    {"stream_bitrate", "INTEGER"},
    {"stream_video_decision", "TEXT"},
    {"stream_video_bitrate", "INTEGER"},
    {"stream_video_codec", "TEXT"},
    {"stream_video_codec_level", "TEXT"},
    {"stream_video_bit_depth", "INTEGER"},
    {"stream_video_height", "INTEGER"},
    {"stream_video_width", "INTEGER"},
    {"stream_video_resolution", "TEXT"},
    {"stream_video_framerate", "TEXT"},
    {"stream_video_scan_type", "TEXT"},
    {"stream_video_full_resolution", "TEXT"},
    {"stream_video_dynamic_range", "TEXT"},
    {"stream_audio_decision", "TEXT"},
    {"stream_audio_codec", "TEXT"},
    {"stream_audio_bitrate", "INTEGER"},
    {"stream_audio_channels", "INTEGER"},
    {"stream_audio_language", "TEXT"},
    {"stream_audio_language_code", "TEXT"},
    {"stream_subtitle_decision", "TEXT"},
    {"stream_subtitle_codec", "TEXT"},
    {"stream_subtitle_container", "TEXT"},
    {"stream_subtitle_forced", "INTEGER"},
    {"stream_subtitle_language", "TEXT"},
    {"synced_version", "INTEGER"},
    {"synced_version_profile", "TEXT"},
    {"optimized_version", "INTEGER"},
    {"optimized_version_profile", "TEXT"},
    {"optimized_version_title", "TEXT"},
};
// A row's id is the id of the session_history row it describes: note_day_of() relies on this to
// find the start time of a play from its metadata. A writer must therefore supply the id; one
// chosen by SQLite could point to another play. The live column is watched by the chart triggers,
// so changing it marks the play's day as changed.
constexpr Column k_session_history_metadata[] = {
    {"id", "INTEGER PRIMARY KEY"},
    {"rating_key", "INTEGER"},
    {"parent_rating_key", "INTEGER"},
    {"grandparent_rating_key", "INTEGER"},
    {"title", "TEXT"},
    {"parent_title", "TEXT"},
    {"grandparent_title", "TEXT"},
    {"original_title", "TEXT"},
    {"full_title", "TEXT"},
    {"media_index", "INTEGER"},
    {"parent_media_index", "INTEGER"},
    {"thumb", "TEXT"},
    {"parent_thumb", "TEXT"},
    {"grandparent_thumb", "TEXT"},
    {"art", "TEXT"},
    {"media_type", "TEXT"},
    {"year", "INTEGER"},
    {"originally_available_at", "TEXT"},
    {"added_at", "INTEGER"},
    {"updated_at", "INTEGER"},
    {"last_viewed_at", "INTEGER"},
    {"content_rating", "TEXT"},
    {"summary", "TEXT"},
    {"tagline", "TEXT"},
    {"rating", "TEXT"},
    {"duration", "INTEGER DEFAULT 0"},
    {"guid", "TEXT"},
    {"directors", "TEXT"},
    {"writers", "TEXT"},
    {"actors", "TEXT"},
    {"genres", "TEXT"},
    {"studio", "TEXT"},
    {"labels", "TEXT"},
    {"live", "INTEGER DEFAULT 0"},
    {"channel_call_sign", "TEXT"},
    {"channel_id", "TEXT"},
    {"channel_identifier", "TEXT"},
    {"channel_title", "TEXT"},
    {"channel_thumb", "TEXT"},
    {"channel_vcn", "TEXT"},
    {"marker_credits_first", "INTEGER DEFAULT NULL"},
    {"marker_credits_final", "INTEGER DEFAULT NULL"},
};
// user_id is UNIQUE but may be NULL, and SQLite accepts many NULLs in a unique column, so several
// users without an id can exist side by side. username is required but may repeat; the form in
// which it was unique is listed in old_layouts(). The kSecret flag on the two tokens has no effect
// on the SQL, since create_statement looks only at kAddedAfterCreate.
constexpr Column k_users[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"user_id", "INTEGER DEFAULT NULL UNIQUE"},
    {"username", "TEXT NOT NULL"},
    {"friendly_name", "TEXT"},
    {"thumb", "TEXT"},
    {"custom_avatar_url", "TEXT"},
    {"title", "TEXT"},
    {"email", "TEXT"},
    {"is_active", "INTEGER DEFAULT 1"},
    {"is_admin", "INTEGER DEFAULT 0"},
    {"is_home_user", "INTEGER DEFAULT NULL"},
    {"is_allow_sync", "INTEGER DEFAULT NULL"},
    {"is_restricted", "INTEGER DEFAULT NULL"},
    {"do_notify", "INTEGER DEFAULT 1"},
    {"keep_history", "INTEGER DEFAULT 1"},
    {"deleted_user", "INTEGER DEFAULT 0"},
    {"allow_guest", "INTEGER DEFAULT 0"},
    {"user_token", "TEXT", kSecret},
    {"server_token", "TEXT", kSecret},
    {"shared_libraries", "TEXT"},
    {"filter_all", "TEXT"},
    {"filter_movies", "TEXT"},
    {"filter_tv", "TEXT"},
    {"filter_music", "TEXT"},
    {"filter_photos", "TEXT"},
};
// section_id is not unique by itself: tables() adds UNIQUE (server_id, section_id), so section 1
// can be stored once for each of two servers. A row with a NULL server_id escapes that rule,
// because NULLs never count as equal in a unique constraint.
constexpr Column k_library_sections[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"server_id", "TEXT"},
    {"section_id", "INTEGER"},
    {"section_name", "TEXT"},
    {"section_type", "TEXT"},
    {"agent", "TEXT"},
    {"thumb", "TEXT"},
    {"custom_thumb_url", "TEXT"},
    {"art", "TEXT"},
    {"custom_art_url", "TEXT"},
    {"count", "INTEGER"},
    {"parent_count", "INTEGER"},
    {"child_count", "INTEGER"},
    {"is_active", "INTEGER DEFAULT 1"},
    {"do_notify", "INTEGER DEFAULT 1"},
    {"do_notify_created", "INTEGER DEFAULT 1"},
    {"keep_history", "INTEGER DEFAULT 1"},
    {"deleted_section", "INTEGER DEFAULT 0"},
};
// jwt_token has an index of its own because rows are looked up by it. It is not unique, so a
// lookup has to allow for more than one match.
constexpr Column k_user_login[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"timestamp", "INTEGER"},
    {"user_id", "INTEGER"},
    {"user", "TEXT"},
    {"user_group", "TEXT"},
    {"ip_address", "TEXT"},
    {"host", "TEXT"},
    {"user_agent", "TEXT"},
    {"success", "INTEGER DEFAULT 1"},
    {"expiry", "TEXT"},
    {"jwt_token", "TEXT", kSecret},
};
// Each event takes three columns: the on_ switch, its _subject and its _body. on_play, for
// example, goes with on_play_subject and on_play_body. The switches default to 0 and the texts to
// NULL. An event added here needs all three, or code that builds the column names from the event
// name will meet a column the table does not have.
constexpr Column k_notifiers[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"agent_id", "INTEGER"},
    {"agent_name", "TEXT"},
    {"agent_label", "TEXT"},
    {"friendly_name", "TEXT"},
    {"notifier_config", "TEXT", kSecret},
    {"on_play", "INTEGER DEFAULT 0"},
    {"on_stop", "INTEGER DEFAULT 0"},
    {"on_pause", "INTEGER DEFAULT 0"},
    {"on_resume", "INTEGER DEFAULT 0"},
    {"on_change", "INTEGER DEFAULT 0"},
    {"on_buffer", "INTEGER DEFAULT 0"},
    {"on_error", "INTEGER DEFAULT 0"},
    {"on_intro", "INTEGER DEFAULT 0"},
    {"on_credits", "INTEGER DEFAULT 0"},
    {"on_commercial", "INTEGER DEFAULT 0"},
    {"on_watched", "INTEGER DEFAULT 0"},
    {"on_created", "INTEGER DEFAULT 0"},
    {"on_extdown", "INTEGER DEFAULT 0"},
    {"on_intdown", "INTEGER DEFAULT 0"},
    {"on_extup", "INTEGER DEFAULT 0"},
    {"on_intup", "INTEGER DEFAULT 0"},
    {"on_pmsupdate", "INTEGER DEFAULT 0"},
    {"on_concurrent", "INTEGER DEFAULT 0"},
    {"on_newdevice", "INTEGER DEFAULT 0"},
    {"on_vornixupdate", "INTEGER DEFAULT 0"},
    {"on_vornixdbcorrupt", "INTEGER DEFAULT 0"},
    {"on_tokenexpired", "INTEGER DEFAULT 0"},
    {"on_play_subject", "TEXT"},
    {"on_stop_subject", "TEXT"},
    {"on_pause_subject", "TEXT"},
    {"on_resume_subject", "TEXT"},
    {"on_change_subject", "TEXT"},
    {"on_buffer_subject", "TEXT"},
    {"on_error_subject", "TEXT"},
    {"on_intro_subject", "TEXT"},
    {"on_credits_subject", "TEXT"},
    {"on_commercial_subject", "TEXT"},
    {"on_watched_subject", "TEXT"},
    {"on_created_subject", "TEXT"},
    {"on_extdown_subject", "TEXT"},
    {"on_intdown_subject", "TEXT"},
    {"on_extup_subject", "TEXT"},
    {"on_intup_subject", "TEXT"},
    {"on_pmsupdate_subject", "TEXT"},
    {"on_concurrent_subject", "TEXT"},
    {"on_newdevice_subject", "TEXT"},
    {"on_vornixupdate_subject", "TEXT"},
    {"on_vornixdbcorrupt_subject", "TEXT"},
    {"on_tokenexpired_subject", "TEXT"},
    {"on_play_body", "TEXT"},
    {"on_stop_body", "TEXT"},
    {"on_pause_body", "TEXT"},
    {"on_resume_body", "TEXT"},
    {"on_change_body", "TEXT"},
    {"on_buffer_body", "TEXT"},
    {"on_error_body", "TEXT"},
    {"on_intro_body", "TEXT"},
    {"on_credits_body", "TEXT"},
    {"on_commercial_body", "TEXT"},
    {"on_watched_body", "TEXT"},
    {"on_created_body", "TEXT"},
    {"on_extdown_body", "TEXT"},
    {"on_intdown_body", "TEXT"},
    {"on_extup_body", "TEXT"},
    {"on_intup_body", "TEXT"},
    {"on_pmsupdate_body", "TEXT"},
    {"on_concurrent_body", "TEXT"},
    {"on_newdevice_body", "TEXT"},
    {"on_vornixupdate_body", "TEXT"},
    {"on_vornixdbcorrupt_body", "TEXT"},
    {"on_tokenexpired_body", "TEXT"},
    {"custom_conditions", "TEXT"},
    {"custom_conditions_logic", "TEXT"},
};
// poster_url carries kAddedAfterCreate, so create_statement leaves it out and a table made from
// that statement alone does not have it; it has to be added in a separate step. find_column still
// finds it, so it counts as a known column throughout.
constexpr Column k_notify_log[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"timestamp", "INTEGER"},
    {"session_key", "INTEGER"},
    {"rating_key", "INTEGER"},
    {"parent_rating_key", "INTEGER"},
    {"grandparent_rating_key", "INTEGER"},
    {"user_id", "INTEGER"},
    {"user", "TEXT"},
    {"notifier_id", "INTEGER"},
    {"agent_id", "INTEGER"},
    {"agent_name", "TEXT"},
    {"notify_action", "TEXT"},
    {"subject_text", "TEXT"},
    {"body_text", "TEXT"},
    {"script_args", "TEXT"},
    {"success", "INTEGER DEFAULT 0"},
    {"tag", "TEXT"},
    {"poster_url", "TEXT", kAddedAfterCreate},
};
// id_name is NOT NULL and has no default, so an INSERT that omits it fails. The cron default,
// midnight on Sundays in cron notation, is written in single quotes, the SQL form for a string.
// The same default in double quotes is listed in old_layouts(), so changing the quotes here would
// make new tables look like old ones.
constexpr Column k_newsletters[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"agent_id", "INTEGER"},
    {"agent_name", "TEXT"},
    {"agent_label", "TEXT"},
    {"id_name", "TEXT NOT NULL"},
    {"friendly_name", "TEXT"},
    {"newsletter_config", "TEXT", kSecret},
    {"email_config", "TEXT", kSecret},
    {"subject", "TEXT"},
    {"body", "TEXT"},
    {"message", "TEXT"},
    {"cron", "TEXT NOT NULL DEFAULT '0 0 * * 0'"},
    {"active", "INTEGER DEFAULT 0"},
};
// The uuid is UNIQUE, so a second row with the same value is refused, while rows with a NULL uuid
// can repeat. The period is held twice in different types: start_date and end_date as text,
// start_time and end_time as integers.
constexpr Column k_newsletter_log[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"timestamp", "INTEGER"},
    {"newsletter_id", "INTEGER"},
    {"agent_id", "INTEGER"},
    {"agent_name", "TEXT"},
    {"notify_action", "TEXT"},
    {"subject_text", "TEXT"},
    {"body_text", "TEXT"},
    {"message_text", "TEXT"},
    {"start_date", "TEXT"},
    {"end_date", "TEXT"},
    {"start_time", "INTEGER"},
    {"end_time", "INTEGER"},
    {"uuid", "TEXT UNIQUE"},
    {"filename", "TEXT"},
    {"email_msg_id", "TEXT"},
    {"success", "INTEGER DEFAULT 0"},
};
// Only id is unique, and indexes() lists nothing for this table. The same rating_key can thus
// appear in several rows, and a search by it reads the whole table.
constexpr Column k_recently_added[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"added_at", "INTEGER"},
    {"pms_identifier", "TEXT"},
    {"section_id", "INTEGER"},
    {"rating_key", "INTEGER"},
    {"parent_rating_key", "INTEGER"},
    {"grandparent_rating_key", "INTEGER"},
    {"media_type", "TEXT"},
    {"media_info", "TEXT"},
};
// A device is identified by device_id, which is required and unique. device_token may be NULL or
// shared by several rows; its former NOT NULL UNIQUE declaration is listed in old_layouts().
constexpr Column k_mobile_devices[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"device_id", "TEXT NOT NULL UNIQUE"},
    {"device_token", "TEXT", kSecret},
    {"device_name", "TEXT"},
    {"platform", "TEXT"},
    {"version", "TEXT"},
    {"friendly_name", "TEXT"},
    {"onesignal_id", "TEXT"},
    {"push_token", "TEXT", kSecret},
    {"last_seen", "INTEGER"},
    {"official", "INTEGER DEFAULT 0"},
};
// In this table and the two that follow, the unique index on rating_key allows one lookup result
// per item. Storing a result again therefore has to replace or update the row; a plain second
// INSERT fails.
constexpr Column k_tvmaze_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"rating_key", "INTEGER"},
    {"thetvdb_id", "INTEGER"},
    {"imdb_id", "TEXT"},
    {"tvmaze_id", "INTEGER"},
    {"tvmaze_url", "TEXT"},
    {"tvmaze_json", "TEXT"},
};
constexpr Column k_themoviedb_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"rating_key", "INTEGER"},
    {"thetvdb_id", "INTEGER"},
    {"imdb_id", "TEXT"},
    {"themoviedb_id", "INTEGER"},
    {"themoviedb_url", "TEXT"},
    {"themoviedb_json", "TEXT"},
};
// INTEGER is only a preference in SQLite, not a check: a musicbrainz_id that does not look like a
// number is stored unchanged as text. Code reading the column should not count on getting an
// integer.
constexpr Column k_musicbrainz_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"rating_key", "INTEGER"},
    {"musicbrainz_id", "INTEGER"},
    {"musicbrainz_url", "TEXT"},
    {"musicbrainz_type", "TEXT"},
    {"musicbrainz_json", "TEXT"},
};
// The column itself is UNIQUE here, whereas imgur_lookup and cloudinary_lookup get the same rule
// for img_hash only from their unique indexes.
constexpr Column k_image_hash_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"img_hash", "TEXT UNIQUE"},
    {"img", "TEXT"},
    {"rating_key", "INTEGER"},
    {"width", "INTEGER"},
    {"height", "INTEGER"},
    {"opacity", "INTEGER"},
    {"background", "TEXT"},
    {"blur", "INTEGER"},
    {"fallback", "TEXT"},
};
// img_hash is the key a row is found by, one row per hash through idx_imgur_lookup. delete_hash is
// flagged kSecret, unlike the title and the link.
constexpr Column k_imgur_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"img_hash", "TEXT"},
    {"imgur_title", "TEXT"},
    {"imgur_url", "TEXT"},
    {"delete_hash", "TEXT", kSecret},
};
constexpr Column k_cloudinary_lookup[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"img_hash", "TEXT"},
    {"cloudinary_title", "TEXT"},
    {"cloudinary_url", "TEXT"},
};
// squareArt_level has a capital letter in its name. SQLite ignores case in column names but
// find_column does not, so `squareart_level` would work in a query and yet be reported by
// unknown_columns.
constexpr Column k_exports[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"timestamp", "INTEGER"},
    {"section_id", "INTEGER"},
    {"user_id", "INTEGER"},
    {"rating_key", "INTEGER"},
    {"media_type", "TEXT"},
    {"title", "TEXT"},
    {"file_format", "TEXT"},
    {"metadata_level", "INTEGER"},
    {"media_info_level", "INTEGER"},
    {"thumb_level", "INTEGER DEFAULT 0"},
    {"art_level", "INTEGER DEFAULT 0"},
    {"logo_level", "INTEGER DEFAULT 0"},
    {"squareArt_level", "INTEGER DEFAULT 0"},
    {"theme_level", "INTEGER DEFAULT 0"},
    {"custom_fields", "TEXT"},
    {"individual_files", "INTEGER DEFAULT 0"},
    {"file_size", "INTEGER DEFAULT 0"},
    {"complete", "INTEGER DEFAULT 0"},
    {"exported_items", "INTEGER DEFAULT 0"},
    {"total_items", "INTEGER DEFAULT 0"},
};

}  // namespace

// The third value is a table constraint that create_statement puts after the columns; an empty one
// adds nothing. The history totals and chart tables have their own functions and are absent here,
// so find_table does not find them and a loop over this list does not create them.
const std::vector<Table>& tables() {
  // A local static is initialised once even if several threads arrive together, and is not changed
  // afterwards, so the list can be read from any thread without a lock.
  static const std::vector<Table> all = {
      {"version_info", k_version_info, ""},
      {"sessions", k_sessions, ""},
      {"sessions_continued", k_sessions_continued, ""},
      {"session_history", k_session_history, ""},
      {"session_history_media_info", k_session_history_media_info, ""},
      {"session_history_metadata", k_session_history_metadata, ""},
      {"users", k_users, ""},
      {"library_sections", k_library_sections, "UNIQUE (server_id, section_id)"},
      {"user_login", k_user_login, ""},
      {"notifiers", k_notifiers, ""},
      {"notify_log", k_notify_log, ""},
      {"newsletters", k_newsletters, ""},
      {"newsletter_log", k_newsletter_log, ""},
      {"recently_added", k_recently_added, ""},
      {"mobile_devices", k_mobile_devices, ""},
      {"tvmaze_lookup", k_tvmaze_lookup, ""},
      {"themoviedb_lookup", k_themoviedb_lookup, ""},
      {"musicbrainz_lookup", k_musicbrainz_lookup, ""},
      {"image_hash_lookup", k_image_hash_lookup, ""},
      {"imgur_lookup", k_imgur_lookup, ""},
      {"cloudinary_lookup", k_cloudinary_lookup, ""},
      {"exports", k_exports, ""},
  };
  return all;
}

// Each entry gives the index name, its table, the column text and whether it is unique. The column
// text goes into the SQL as it stands, so it can hold several columns, a direction or a collation.
// The order of columns matters: `user_id, stopped ASC` finds one user's plays already sorted by
// stop time, but does not help a search by stop time alone. A unique entry is also a rule on the
// data, and creating it fails if the table already holds duplicates.
const std::vector<Index>& indexes() {
  static const std::vector<Index> all = {
      {"idx_session_history_started", "session_history", "started", false},
      {"idx_session_history_stopped", "session_history", "stopped", false},
      {"idx_session_history_media_type", "session_history", "media_type", false},
      {"idx_session_history_media_type_stopped", "session_history", "media_type, stopped ASC", false},
      {"idx_session_history_rating_key", "session_history", "rating_key", false},
      {"idx_session_history_parent_rating_key", "session_history", "parent_rating_key", false},
      {"idx_session_history_grandparent_rating_key", "session_history", "grandparent_rating_key", false},
      {"idx_session_history_user", "session_history", "user", false},
      {"idx_session_history_user_id", "session_history", "user_id", false},
      {"idx_session_history_user_id_stopped", "session_history", "user_id, stopped ASC", false},
      {"idx_session_history_user_id_rating_key", "session_history", "user_id, rating_key", false},
      {"idx_session_history_section_id", "session_history", "section_id", false},
      {"idx_session_history_section_id_stopped", "session_history", "section_id, stopped ASC", false},
      {"idx_session_history_reference_id", "session_history", "reference_id ASC", false},
      {"idx_session_history_metadata_rating_key", "session_history_metadata", "rating_key", false},
      {"idx_session_history_metadata_guid", "session_history_metadata", "guid", false},
      {"idx_session_history_metadata_live", "session_history_metadata", "live", false},
      {"idx_session_history_media_info_transcode_decision", "session_history_media_info", "transcode_decision", false},
      // The history table's search reads the distinct values of these columns
      // from their indexes (case-blind, as the search is) instead of scanning
      // every play.
      {"idx_session_history_player", "session_history", "player COLLATE NOCASE", false},
      {"idx_session_history_platform", "session_history", "platform COLLATE NOCASE", false},
      {"idx_session_history_product", "session_history", "product COLLATE NOCASE", false},
      {"idx_session_history_ip_address", "session_history", "ip_address COLLATE NOCASE", false},
      {"idx_session_history_metadata_full_title", "session_history_metadata", "full_title COLLATE NOCASE", false},
      {"idx_session_history_metadata_duration", "session_history_metadata", "duration", false},
      // The charts count a window's plays from this index alone: a year is a
      // quarter of a million rows, and reading each from the table cost
      // three times as much.
      {"idx_session_history_stopped_plays", "session_history",
       "stopped, started, reference_id, paused_counter, media_type", false},
      // A user's or a library's latest plays, walked in order.
      {"idx_session_history_user_id_started", "session_history", "user_id, started", false},
      {"idx_session_history_section_id_started", "session_history", "section_id, started", false},
      // Every request of a logged-in browser looks its token up.
      {"idx_user_login_jwt_token", "user_login", "jwt_token", false},
      {"idx_notify_log_session", "notify_log", "session_key, rating_key, user_id", false},
      {"idx_notify_log_timestamp", "notify_log", "timestamp", false},
      {"idx_notify_log_action_tag", "notify_log", "notify_action, tag", false},
      {"idx_tvmaze_lookup", "tvmaze_lookup", "rating_key", true},
      {"idx_themoviedb_lookup", "themoviedb_lookup", "rating_key", true},
      {"idx_musicbrainz_lookup", "musicbrainz_lookup", "rating_key", true},
      {"idx_image_hash_lookup", "image_hash_lookup", "img_hash", true},
      {"idx_cloudinary_lookup", "cloudinary_lookup", "img_hash", true},
      {"idx_imgur_lookup", "imgur_lookup", "img_hash", true},
      {"idx_sessions_continued", "sessions_continued", "user_id, machine_id, media_type", true},
  };
  return all;
}

namespace {

// Running totals of session_history, one row per scope and id: `all` with id 0, `user` with a
// user_id, `section` with a section_id. played_rows counts the rows whose playing time could be
// computed, so it can be lower than row_count. A row with a stop time but a NULL start adds 1 to
// row_count and nothing to played_rows.
constexpr Column k_history_totals[] = {
    {"scope", "TEXT NOT NULL"},
    {"scope_id", "INTEGER NOT NULL"},
    {"row_count", "INTEGER NOT NULL DEFAULT 0"},
    {"group_count", "INTEGER NOT NULL DEFAULT 0"},
    {"played_seconds", "INTEGER NOT NULL DEFAULT 0"},
    {"played_rows", "INTEGER NOT NULL DEFAULT 0"},
    {"paused_seconds", "INTEGER NOT NULL DEFAULT 0"},
};

// What one history row `row` (NEW or OLD) adds to (sign "+") or takes from
// (sign "-") the totals of one scope. A row adds a group when no other row of
// the scope has its reference_id; `others` excludes the row itself (both of
// its ids when an update changed the id).
std::string totals_change(std::string_view row, std::string_view sign, std::string_view scope,
                          std::string_view key_column, std::string_view others) {
  const std::string r(row);
  const std::string s(sign);
  // The `all` scope has no key column and uses the constant id 0. The other scopes take the id
  // from the row itself, for example NEW.user_id.
  const std::string key = key_column.empty() ? "0" : r + "." + std::string(key_column);
  // Inside a user or section scope, a group counts as already present only if another row of that
  // same user or section has it. The unary + in front of the column keeps SQLite from using an
  // index on it, so the search goes by reference_id, which matches a few rows, and not through
  // every play of a user.
  const std::string same_scope = key_column.empty() ? "" : " AND +other." + std::string(key_column) + " = " + key;
  // A row started at 1000 and stopped at 1600 gives 600 seconds; the pause is not taken off but
  // summed in its own column. A stop time of NULL or 0 falls to ELSE and gives 0, as NULL > 0 is
  // not true. A stop time with a NULL start gives NULL, which COALESCE turns into 0 seconds and
  // the IS NOT NULL test leaves out of played_rows.
  const std::string seconds = "(CASE WHEN " + r + ".stopped > 0 THEN " + r + ".stopped - " + r + ".started ELSE 0 END)";
  // An upsert: the first change of a scope inserts its row, later ones add to it. Suppose user 5
  // has a row with reference_id 7, and a second one arrives, 1000 to 1600 with 60 paused: the
  // user's totals grow by 1 row, 0 groups, 600 seconds, 1 played row and 60 paused seconds. The
  // WHERE is needed even as a bare `WHERE 1`, since without it SQLite reads ON CONFLICT after a
  // SELECT as a join condition. A NULL user or section is skipped there but still counts in `all`.
  return "INSERT INTO history_totals (scope, scope_id, row_count, group_count, played_seconds, played_rows, "
         "paused_seconds) SELECT '" +
         std::string(scope) + "', " + key + ", " + s + "1, " + s + "(" + r +
         ".reference_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM session_history AS other WHERE "
         "other.reference_id = " +
         r + ".reference_id" + same_scope + " AND " + std::string(others) + ")), " + s + "COALESCE(" + seconds +
         ", 0), " + s + "(" + seconds + " IS NOT NULL), " + s + "(CASE WHEN " + r +
         ".paused_counter IS NULL THEN 0 ELSE " + r + ".paused_counter END) WHERE " +
         (key_column.empty() ? std::string("1") : key + " IS NOT NULL") +
         " ON CONFLICT (scope, scope_id) DO UPDATE SET row_count = row_count + excluded.row_count, group_count = "
         "group_count + excluded.group_count, played_seconds = played_seconds + excluded.played_seconds, "
         "played_rows = played_rows + excluded.played_rows, paused_seconds = paused_seconds + "
         "excluded.paused_seconds; ";
}

// One change of a row becomes three statements, one per scope, and groups are counted separately
// in each. If users 3 and 4 both have rows with reference_id 7, that is one group in `all` and one
// for each user, so the users' group counts need not add up to the total.
std::string totals_changes(std::string_view row, std::string_view sign, std::string_view others) {
  return totals_change(row, sign, "all", "", others) + totals_change(row, sign, "user", "user_id", others) +
         totals_change(row, sign, "section", "section_id", others);
}

}  // namespace

// The primary key is what ON CONFLICT (scope, scope_id) in the triggers refers to. Without a
// unique rule on exactly these two columns the upsert fails, and with it the write to
// session_history that fired the trigger.
const Table& history_totals_table() {
  static const Table table{HISTORY_TOTALS, k_history_totals, "PRIMARY KEY (scope, scope_id)"};
  return table;
}

// The triggers add and subtract differences and never recount, so the totals are right only if the
// table matched the history when the triggers were created. The statements have no IF NOT EXISTS:
// running one while its trigger exists fails, so the caller has to check or drop by name first.
const std::vector<Trigger>& triggers() {
  // An update takes the old row out and adds the new one. These are AFTER triggers, so the table
  // already holds the new values, and the row must not be taken for another member of its group.
  // If reference_id goes from 7 to 9 and no other row has either, group 7 is subtracted and group
  // 9 added; without the exclusion the second step would find the row itself under 9 and add
  // nothing. Updates that set none of the listed columns cost nothing.
  static const std::vector<Trigger> all = {
      {"history_totals_insert", "CREATE TRIGGER history_totals_insert AFTER INSERT ON session_history BEGIN " +
                                    totals_changes("NEW", "+", "other.id != NEW.id") + "END"},
      {"history_totals_delete", "CREATE TRIGGER history_totals_delete AFTER DELETE ON session_history BEGIN " +
                                    totals_changes("OLD", "-", "other.id != OLD.id") + "END"},
      {"history_totals_update",
       "CREATE TRIGGER history_totals_update AFTER UPDATE OF id, reference_id, started, stopped, paused_counter, "
       "user_id, section_id ON session_history BEGIN " +
           totals_changes("OLD", "-", "other.id NOT IN (OLD.id, NEW.id)") +
           totals_changes("NEW", "+", "other.id NOT IN (OLD.id, NEW.id)") + "END"},
  };
  return all;
}

namespace {

// Counting months in one number makes neighbouring months differ by 1 even across a year's end.
// March 2024 is 2024 * 12 + 3 - 1 = 24290; dividing by 12 gives back 2024 with remainder 2, the
// third month.
constexpr Column k_chart_months[] = {
    {"month", "INTEGER PRIMARY KEY"},  // year * 12 + month - 1, local
    {"month_start", "INTEGER NOT NULL"},
    {"month_end", "INTEGER NOT NULL"},
};

// The primary key in chart_month_tables() allows one row per month, user and series. All three are
// NOT NULL because SQLite would otherwise accept NULLs in such a key, and rows with a NULL would
// never collide with each other. No trigger writes here; they only note days in chart_changes.
constexpr Column k_chart_month_plays[] = {
    {"month", "INTEGER NOT NULL"},
    {"user_id", "INTEGER NOT NULL"},
    {"series", "INTEGER NOT NULL"},
    {"plays", "INTEGER NOT NULL DEFAULT 0"},
    {"seconds", "INTEGER NOT NULL DEFAULT 0"},
    {"row_plays", "INTEGER NOT NULL DEFAULT 0"},
    {"row_seconds", "INTEGER NOT NULL DEFAULT 0"},
};

// The day is the primary key, so a day is noted once however many of its plays change. A start
// time of 1700000000 belongs to day 19675. Days are cut in UTC while chart months are local, so a
// day at the edge of a month can touch two months.
constexpr Column k_chart_changes[] = {
    {"day", "INTEGER PRIMARY KEY"},  // started / 86400 of a changed row
};

// Notes the UTC day of `started` (an expression) when it is there. CAST never
// fails, so no value of a written row can make the write itself fail.
std::string note_day(const std::string& started) {
  // The cast comes before the division so that both sides are integers and the day is a whole
  // number. A fractional day would be refused by the INTEGER PRIMARY KEY with a type error, which
  // OR IGNORE does not cover. Text that is not a number casts to 0 and notes day 0. OR IGNORE
  // handles the common case of a day that is already there.
  return "INSERT OR IGNORE INTO chart_changes (day) SELECT CAST(" + started + " AS INTEGER) / 86400 WHERE " + started +
         " IS NOT NULL; ";
}

// The same for the history row of a metadata row's id.
std::string note_day_of(const std::string& id) {
  // If the history row does not exist, the SELECT returns nothing and no day is noted. That loses
  // nothing when a play is deleted history row first: the delete trigger on session_history has
  // already noted the day from OLD.started.
  return "INSERT OR IGNORE INTO chart_changes (day) SELECT CAST(h.started AS INTEGER) / 86400 FROM session_history "
         "AS h WHERE h.id = " +
         id + " AND h.started IS NOT NULL; ";
}

}  // namespace

// The keys of the first and third tables are single integer columns declared in their lists; only
// the plays table needs a combined key as a table constraint.
const std::vector<Table>& chart_month_tables() {
  static const std::vector<Table> all = {
      {CHART_MONTHS, k_chart_months, ""},
      {CHART_MONTH_PLAYS, k_chart_month_plays, "PRIMARY KEY (month, user_id, series)"},
      {CHART_CHANGES, k_chart_changes, ""},
  };
  return all;
}

// These triggers only mark days and compute no figures, which keeps each write to the history
// cheap. Whoever refreshes the month figures has to read chart_changes and clear the days it has
// dealt with. As with triggers(), the statements fail if a trigger of that name exists.
const std::vector<Trigger>& chart_month_triggers() {
  static const std::vector<Trigger> all = [] {
    // What the month chart reads of a history row; a metadata row adds its
    // live flag.
    std::string changed;
    // Builds `OLD.id IS NOT NEW.id OR OLD.reference_id IS NOT NEW.reference_id` and so on. IS NOT
    // compares NULL like a value, so a stop time going from NULL to 1600 counts as a change, where
    // != would give NULL and miss it. The names must match the UPDATE OF list below: that list
    // fires on any assignment, and this test drops those that left the values as they were.
    for (const char* c : {"id", "reference_id", "started", "stopped", "paused_counter", "user_id", "media_type"})
      changed += std::string(changed.empty() ? "" : " OR ") + "OLD." + c + " IS NOT NEW." + c;
    // An update notes the days of both the old and the new start time, since moving a play from
    // one day to another changes the figures of both. Metadata has triggers of its own because it
    // is a separate write: its live flag can arrive or change when the history row's own trigger
    // has already run.
    return std::vector<Trigger>{
        {"chart_changes_insert", "CREATE TRIGGER chart_changes_insert AFTER INSERT ON session_history BEGIN " +
                                     note_day("NEW.started") + "END"},
        {"chart_changes_delete", "CREATE TRIGGER chart_changes_delete AFTER DELETE ON session_history BEGIN " +
                                     note_day("OLD.started") + "END"},
        {"chart_changes_update",
         "CREATE TRIGGER chart_changes_update AFTER UPDATE OF id, reference_id, started, stopped, paused_counter, "
         "user_id, media_type ON session_history WHEN " +
             changed + " BEGIN " + note_day("OLD.started") + note_day("NEW.started") + "END"},
        {"chart_changes_metadata_insert",
         "CREATE TRIGGER chart_changes_metadata_insert AFTER INSERT ON session_history_metadata BEGIN " +
             note_day_of("NEW.id") + "END"},
        {"chart_changes_metadata_delete",
         "CREATE TRIGGER chart_changes_metadata_delete AFTER DELETE ON session_history_metadata BEGIN " +
             note_day_of("OLD.id") + "END"},
        {"chart_changes_metadata_update",
         "CREATE TRIGGER chart_changes_metadata_update AFTER UPDATE OF id, live ON session_history_metadata WHEN "
         "OLD.id IS NOT NEW.id OR OLD.live IS NOT NEW.live BEGIN " +
             note_day_of("OLD.id") + note_day_of("NEW.id") + "END"},
    };
  }();
  return all;
}

// Picks out rows that do not fit plain integer arithmetic on times: a stop before the start, a
// start that is NULL or not an integer, a stop that is neither integer nor NULL, or a user_id of
// another type. Started 1000 and stopped 900 matches. A NULL stop with an integer start does not,
// because NULL < 1000 is not true.
std::string_view chart_odd_rows_condition() {
  return "stopped < started OR typeof(started) != 'integer' OR (stopped IS NOT NULL AND typeof(stopped) != "
         "'integer') OR typeof(user_id) NOT IN ('integer', 'null')";
}

// A partial index: it holds only the rows that meet the condition, so it stays small when few do.
// SQLite uses it only for queries whose WHERE implies that condition, so a query should take its
// text from chart_odd_rows_condition() and not write its own version. It is not part of indexes()
// and has to be created separately.
const Index& chart_odd_rows_index() {
  static const Index index{"idx_session_history_chart_odd", "session_history", "id", false, chart_odd_rows_condition()};
  return index;
}

// Each entry pairs a table with a piece of declaration that the current lists no longer produce,
// so finding it in a stored CREATE TABLE text shows a table made with the older layout. The pieces
// are written as create_statement writes columns: name, one space, declaration. IF NOT EXISTS
// never alters an existing table, and SQLite cannot drop such a constraint in place, so these
// tables need rebuilding.
const std::vector<OldLayout>& old_layouts() {
  static const std::vector<OldLayout> all = {
      {"newsletters", "TEXT NOT NULL DEFAULT \"0 0 * * 0\""},
      {"library_sections", "section_id INTEGER UNIQUE"},
      {"users", "username TEXT NOT NULL UNIQUE"},
      {"mobile_devices", "device_token TEXT NOT NULL UNIQUE"},
  };
  return all;
}

// Compares names exactly, including case. The pointer leads into the static list, so the caller
// must not free it and may keep it.
const Table* find_table(std::string_view name) {
  for (const auto& table : tables())
    if (table.name == name) return &table;
  return nullptr;
}

// Null means either an unknown table or an unknown column; a caller that must tell them apart
// calls find_table first.
const Column* find_column(std::string_view table, std::string_view column) {
  const Table* t = find_table(table);
  if (!t) return nullptr;
  for (const auto& c : t->columns)
    if (c.name == column) return &c;
  return nullptr;
}

// With `as_name` the same layout is created under another name, which lets rows be copied into a
// fresh table before it takes the old one's place. For version_info the result is `CREATE TABLE IF
// NOT EXISTS version_info (key TEXT UNIQUE, value TEXT)`. Names are not quoted, so they have to be
// plain identifiers.
std::string create_statement(const Table& table, std::string_view as_name) {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += as_name.empty() ? table.name : as_name;
  sql += " (";
  bool first = true;
  for (const auto& column : table.columns) {
    // The skip comes before the comma is written, so a left-out column leaves no stray separator,
    // wherever it stands in the list.
    if (column.flags & kAddedAfterCreate) continue;
    if (!first) sql += ", ";
    first = false;
    sql += column.name;
    sql += ' ';
    sql += column.declaration;
  }
  // The comma assumes that at least one column was written before it. SQLite also requires table
  // constraints to follow all columns.
  if (!table.constraints.empty()) {
    sql += ", ";
    sql += table.constraints;
  }
  sql += ")";
  return sql;
}

// For chart_odd_rows_index() this gives `CREATE INDEX IF NOT EXISTS idx_session_history_chart_odd
// ON session_history (id) WHERE` and then the condition. IF NOT EXISTS looks at the name alone, so
// an index whose columns were changed here keeps its old form in existing databases until it is
// dropped or renamed.
std::string create_index_statement(const Index& index) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += index.name;
  sql += " ON ";
  sql += index.table;
  sql += " (";
  sql += index.columns;
  sql += ")";
  if (!index.where.empty()) {
    sql += " WHERE ";
    sql += index.where;
  }
  return sql;
}

// Returns the names in the order given, repeats included. An unknown table makes every name
// unknown, and an empty input gives an empty result, so an empty answer does not prove that the
// table exists.
std::vector<std::string> unknown_columns(std::string_view table, const std::vector<std::string>& columns) {
  std::vector<std::string> unknown;
  for (const auto& name : columns)
    if (!find_column(table, name)) unknown.push_back(name);
  return unknown;
}

}  // namespace vornix::schema
