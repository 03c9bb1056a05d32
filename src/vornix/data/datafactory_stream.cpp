// DataFactory: the reads of single plays that the history and item pages
// show: a play's stream data, the item record the history keeps, the address
// of a stream playing now and the devices of a user.
#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/session.h"

namespace vornix {

namespace {

// The stream data keys in the order they are answered, with where a play's
// value is kept: the media info row unless noted.
struct StreamKey {
  std::string_view key;
  // The letter doubles as the table alias in the history query of stream_select, so the joins
  // there have to keep the names i, h and m. It is ignored for a live stream, whose values all
  // come from the sessions table.
  char table = 'i';  // 'i' session_history_media_info, 'h' session_history, 'm' session_history_metadata
};
// A key listed here is selected by stream_select and answered by get_stream_details with no
// further code. It therefore has to exist as a column both in its history table and in sessions.
constexpr StreamKey kStreamKeys[] = {
    {"bitrate"},
    {"video_full_resolution"},
    {"optimized_version"},
    {"optimized_version_profile"},
    {"optimized_version_title"},
    {"synced_version"},
    {"synced_version_profile"},
    {"container"},
    {"video_codec"},
    {"video_bitrate"},
    {"video_width"},
    {"video_height"},
    {"video_framerate"},
    {"video_dynamic_range"},
    {"aspect_ratio"},
    {"audio_codec"},
    {"audio_bitrate"},
    {"audio_channels"},
    {"audio_language"},
    {"audio_language_code"},
    {"subtitle_codec"},
    {"subtitle_forced"},
    {"subtitle_language"},
    {"stream_bitrate"},
    {"stream_video_full_resolution"},
    {"quality_profile", 'h'},
    {"stream_container_decision"},
    {"stream_container"},
    {"stream_video_decision"},
    {"stream_video_codec"},
    {"stream_video_bitrate"},
    {"stream_video_width"},
    {"stream_video_height"},
    {"stream_video_framerate"},
    {"stream_video_dynamic_range"},
    {"stream_audio_decision"},
    {"stream_audio_codec"},
    {"stream_audio_bitrate"},
    {"stream_audio_channels"},
    {"stream_audio_language"},
    {"stream_audio_language_code"},
    {"subtitles"},
    {"stream_subtitle_decision"},
    {"stream_subtitle_codec"},
    {"stream_subtitle_forced"},
    {"stream_subtitle_language"},
    {"transcode_hw_decoding"},
    {"transcode_hw_encoding"},
    {"video_decision"},
    {"audio_decision"},
    {"media_type", 'm'},
    {"title", 'm'},
    {"grandparent_title", 'm'},
    {"original_title", 'm'},
};
// What the delivered values of an old play are derived from.
constexpr std::string_view kSourceKeys[] = {"transcode_container",
                                            "transcode_video_codec",
                                            "transcode_width",
                                            "transcode_height",
                                            "transcode_audio_codec",
                                            "width",
                                            "height",
                                            "transcode_audio_channels"};

// Builds the query for one play, from the three history tables or from sessions. With history the
// entry {"quality_profile", 'h'} becomes "h.quality_profile, ", otherwise "quality_profile, ". The
// text ends inside the WHERE clause with a single placeholder for the id, so the caller can append
// further conditions with AND.
std::string stream_select(bool history) {
  std::string sql = "SELECT ";
  const auto column = [&](char table, std::string_view key) {
    if (history) sql += std::string(1, table) + ".";
    // Each name leaves a trailing comma, which is why the scope columns have to come last in the
    // select list.
    sql += std::string(key) + ", ";
  };
  for (const auto& k : kStreamKeys) column(k.table, k.key);
  for (auto key : kSourceKeys) column('i', key);
  // What the guest's section and filter checks read.
  sql += history ? "h.section_id AS scope_section, m.content_rating AS scope_rating, m.labels AS scope_labels"
                 : "section_id AS scope_section, raw_stream_info AS scope_record";
  if (history)
    return sql +
           " FROM session_history_media_info AS i JOIN session_history AS h ON h.id = i.id "
           "JOIN session_history_metadata AS m ON m.id = i.id WHERE i.id = ?";
  return sql + " FROM sessions WHERE session_key = ?";
}

// Null, false, 0, 0.0, empty text and an empty array or object are blank. The text "0" is not, so
// a number stored as text counts as set.
bool is_blank(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

// The first of the values that is not blank, else the last.
Json first_set(const Json& row, std::string_view preferred, std::string_view fallback) {
  const Json& value = json::field(row, preferred);
  return is_blank(value) ? json::field(row, fallback) : value;
}

// A value that is not text passes through unchanged, so a null stays null and is turned into empty
// text later in get_stream_details.
Json resolution(const Json& value) {
  return value.is_string() ? Json(common::video_resolution_display(value.get<std::string>())) : value;
}

// An integer becomes its decimal text and text stays as it is; null and any other type give empty
// text.
std::string key_text(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.is_string() ? value.get<std::string>() : "";
}

// The smallest text above every text that begins with `prefix`; nothing when
// there is none (a prefix of 0xFF bytes only).
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  // The last byte left is below 0xFF, so adding one cannot wrap to zero. "ab5" gives "ab6", and
  // "ab" followed by a 0xFF byte gives "ac".
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// "A;;B" gives ["A", "B"]; null or any other value that is not text gives an empty list, so the
// caller gets an array in every case.
Json split_list(const Json& stored) {
  Json list = Json::array();
  if (!stored.is_string()) return list;
  for (auto& piece : helpers::split_string(stored.get<std::string>(), ";"))
    if (!piece.empty()) list.push_back(std::move(piece));
  return list;
}

// Drives both item_select, which reads these from the metadata table, and item_record, which
// answers them under the same names. Adding a name here is enough to carry a column through.
constexpr std::string_view kItemColumns[] = {"media_type",
                                             "rating_key",
                                             "parent_rating_key",
                                             "grandparent_rating_key",
                                             "grandparent_title",
                                             "original_title",
                                             "parent_media_index",
                                             "parent_title",
                                             "media_index",
                                             "studio",
                                             "title",
                                             "full_title",
                                             "content_rating",
                                             "summary",
                                             "tagline",
                                             "rating",
                                             "duration",
                                             "year",
                                             "thumb",
                                             "parent_thumb",
                                             "grandparent_thumb",
                                             "art",
                                             "originally_available_at",
                                             "added_at",
                                             "updated_at",
                                             "last_viewed_at",
                                             "guid",
                                             "directors",
                                             "writers",
                                             "actors",
                                             "genres",
                                             "labels"};
// The columns whose stored text is answered as an array. A name here has an effect only if it is
// in kItemColumns too.
constexpr std::string_view kItemLists[] = {"directors", "writers", "actors", "genres", "labels"};
constexpr std::string_view kItemMediaColumns[] = {
    "container",       "bitrate",     "video_codec",   "video_resolution", "video_full_resolution",
    "video_framerate", "audio_codec", "audio_channels"};
constexpr std::string_view kChannelColumns[] = {"channel_call_sign", "channel_id",    "channel_identifier",
                                                "channel_title",     "channel_thumb", "channel_vcn"};

// Turns a row of item_select into the nested item record. It reads the columns by the names that
// query gives them, so the two have to change together.
Json item_record(const Json& row) {
  Json record = Json::object();
  for (auto column : kItemColumns) {
    const std::string key(column);
    const bool list = std::find(std::begin(kItemLists), std::end(kItemLists), column) != std::end(kItemLists);
    record[key] = list ? split_list(json::field(row, key)) : json::field(row, key);
  }
  record["library_name"] = json::field(row, "library_name");
  record["section_id"] = json::field(row, "section_id");
  record["live"] = json::field(row, "live");
  Json media = Json::object();
  // The mi_ prefix keeps the media info columns apart from metadata columns of the same name; it
  // is dropped here, so mi_container is answered as container inside media_info.
  for (auto column : kItemMediaColumns) media[std::string(column)] = json::field(row, "mi_" + std::string(column));
  media["video_full_resolution"] = resolution(media["video_full_resolution"]);
  for (auto column : kChannelColumns) media[std::string(column)] = json::field(row, std::string(column));
  record["media_info"] = Json::array({std::move(media)});
  return record;
}

// Stops before the WHERE clause, which the caller adds. The server id placeholder in the subquery
// comes first in the text, so its argument has to be first in the list. The comparison with the
// server id yields 1 for a match and so sorts it to the top; without a match the highest section
// row id wins, and with no section row the name is null. The inner joins leave out a play that
// lacks a row in any of the three tables.
std::string item_select() {
  std::string sql = "SELECT ";
  for (auto column : kItemColumns) sql += "m." + std::string(column) + ", ";
  for (auto column : kChannelColumns) sql += "m." + std::string(column) + ", ";
  for (auto column : kItemMediaColumns) sql += "i." + std::string(column) + " AS mi_" + std::string(column) + ", ";
  // A section id may be stored for several servers: the current one's name
  // first.
  return sql +
         "m.live, h.section_id, (SELECT s.section_name FROM library_sections AS s WHERE s.section_id = "
         "h.section_id ORDER BY s.server_id = ? DESC, s.id DESC LIMIT 1) AS library_name "
         "FROM session_history_metadata AS m JOIN session_history AS h ON h.id = m.id "
         "JOIN session_history_media_info AS i ON i.id = m.id ";
}

}  // namespace

// Nothing is returned only when both ids are empty. An id that is not all digits, a missing play
// and, for a guest, a play of another user all give an empty object. When both ids are given,
// row_id decides which play is read.
std::optional<Json> DataFactory::get_stream_details(const std::string& row_id, const std::string& session_key) {
  if (row_id.empty() && session_key.empty()) return std::nullopt;
  const bool history = !row_id.empty();
  const std::string& id = history ? row_id : session_key;
  if (!helpers::all_digits(id)) return Json::object();
  std::string sql = stream_select(history);
  Json args = Json::array({helpers::cast_to_int(Json(id))});
  // The owner check is part of the query, so for a guest another user's play looks the same as one
  // that does not exist. The user id is appended after the play id because arguments are bound in
  // placeholder order.
  if (auto guest = session::get_session_user_id()) {
    sql += history ? " AND h.user_id = ?" : " AND user_id = ?";
    args.push_back(*guest);
  }
  const Json row = MonitorDatabase().select_single(sql, args);
  if (row.empty()) return Json::object();

  Json out = Json::object();
  for (const auto& k : kStreamKeys) out[std::string(k.key)] = json::field(row, k.key);
  // A blank stream_container marks a play stored without delivered values. Those are then filled
  // from the transcode columns, or from the source columns where the transcode value is blank.
  const bool pre = is_blank(json::field(row, "stream_container"));
  if (pre) {
    out["stream_video_full_resolution"] = json::field(row, "video_full_resolution");
    out["stream_container"] = first_set(row, "transcode_container", "container");
    out["stream_video_decision"] = json::field(row, "video_decision");
    out["stream_video_codec"] = first_set(row, "transcode_video_codec", "video_codec");
    // With transcode_width 0 and width 1920 this gives 1920; with transcode_width 1280 it gives
    // 1280.
    out["stream_video_width"] = first_set(row, "transcode_width", "width");
    out["stream_video_height"] = first_set(row, "transcode_height", "height");
    out["stream_audio_decision"] = json::field(row, "audio_decision");
    out["stream_audio_codec"] = first_set(row, "transcode_audio_codec", "audio_codec");
    out["stream_audio_channels"] = first_set(row, "transcode_audio_channels", "audio_channels");
    // The source size of such a play is taken from width and height, replacing what the loop above
    // copied from video_width and video_height.
    out["video_width"] = json::field(row, "width");
    out["video_height"] = json::field(row, "height");
  }
  // Converted only after the block above, which copies the raw source resolution into the stream
  // field; both fields then get the display form.
  out["video_full_resolution"] = resolution(out["video_full_resolution"]);
  out["stream_video_full_resolution"] = resolution(out["stream_video_full_resolution"]);
  out["current_session"] = session_key.empty() ? 0 : 1;
  out["pre_kestrune"] = pre ? 1 : 0;
  // Runs after the two flags are set, so a current_session or pre_kestrune of 0 is answered as
  // empty text too, just like a zero bitrate or a null title.
  for (auto& [key, value] : out.items())
    if (is_blank(value)) value = "";
  if (auto guest = session::get_session_user_id()) {
    // His own play of an item outside his sections or filters shows no
    // titles, as in his history.
    Json probe = out;
    // Only the sessions query selects scope_record. A history play takes its rating and labels
    // from the metadata row instead.
    const Json record = json::parse_or_null(json::str(row, "scope_record"));
    probe["user_id"] = *guest;
    probe["section_id"] = json::field(row, "scope_section");
    probe["content_rating"] = history ? json::field(row, "scope_rating") : json::field(record, "content_rating");
    probe["labels"] = history ? json::field(row, "scope_labels") : json::field(record, "labels");
    const Json masked = session::mask_session_info(Json::array({std::move(probe)}));
    // Only keys already in the answer are copied back, so the user id, section, rating and labels
    // added to the probe stay out of it.
    for (auto& [key, value] : out.items()) value = masked[0][key];
  }
  return out;
}

// Returns the record of the play with the highest id that matches, by guid when one is given, else
// by rating key. Only that one play is put to the guest's filters: if it is filtered out, no older
// play is tried. Nothing is returned for an unusable key, no match or a filtered item, so the
// caller cannot tell these apart.
std::optional<Json> DataFactory::get_metadata_details(const std::string& rating_key, const std::string& guid) {
  std::string sql = item_select();
  // Fills the server id placeholder inside item_select, so it has to stay ahead of the arguments
  // for the WHERE clause.
  Json args = Json::array({CONFIG ? CONFIG->get_str("PMS_IDENTIFIER") : std::string()});
  if (!guid.empty()) {
    // An exact prefix, as a range over the guid index: "_" and "%" are plain
    // characters and case counts.
    const std::string prefix = guid.substr(0, guid.find('?'));
    // A guid that starts with "?" leaves an empty prefix, and a range from empty text would match
    // every stored guid.
    if (prefix.empty()) return std::nullopt;
    sql += "WHERE m.guid >= ?";
    args.push_back(prefix);
    // For "abc/5?x=1" the prefix is "abc/5" and the range runs from "abc/5" up to, but not
    // including, "abc/6". When no upper end exists the lower bound alone is exact.
    if (auto end = prefix_end(prefix)) {
      sql += " AND m.guid < ?";
      args.push_back(*end);
    }
  } else {
    if (!helpers::all_digits(rating_key)) return std::nullopt;
    sql += "WHERE m.rating_key = ?";
    args.push_back(helpers::cast_to_int(Json(rating_key)));
  }
  sql += " ORDER BY m.id DESC LIMIT 1";
  Json rows = MonitorDatabase().select(sql, args);
  if (rows.empty()) return std::nullopt;
  Json records = Json::array({item_record(rows[0])});
  // The filter works on a list and drops entries, so the record is wrapped in an array of one and
  // an empty result means the viewer may not see it.
  records = session::filter_session_info(std::move(records), "section_id");
  if (records.empty()) return std::nullopt;
  return std::move(records[0]);
}

// Answers "N/A" for a key that is not all digits once trimmed, for a session that is not found,
// for another user's session when a guest asks, and for a failed query. Database errors are caught
// and logged here, whereas the two reads above let them pass to the caller.
std::string DataFactory::get_session_ip(const std::string& session_key) {
  const std::string key(helpers::trim_blanks(session_key));
  if (!helpers::all_digits(key)) return "N/A";
  try {
    std::string sql = "SELECT ip_address FROM sessions WHERE session_key = ?";
    Json args = Json::array({helpers::cast_to_int(Json(key))});
    if (auto guest = session::get_session_user_id()) {
      sql += " AND user_id = ?";
      args.push_back(*guest);
    }
    // LIMIT is added only now because the guest condition has to come before it in the statement.
    const Json row = MonitorDatabase().select_single(sql + " LIMIT 1", args);
    const std::string ip = key_text(json::field(row, "ip_address"));
    // A session that exists without a stored address gives empty text, not "N/A"; the row decides
    // between the two.
    return row.empty() ? "N/A" : ip;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_session_ip: {}.", e.what());
    return "N/A";
  }
}

// A malformed id, a user the viewer may not see and a failed query all give an empty array, the
// same answer as for a user without devices.
Json DataFactory::get_user_devices(const std::string& user_id, bool history_only) {
  if (!helpers::all_digits(user_id) || !session::allow_session_user(Json(user_id))) return Json::array();
  try {
    // Without history_only, plays in sessions_continued count as well. The union is built before
    // the user condition is applied, so one placeholder serves both tables, and the outer DISTINCT
    // lists a device found in both only once.
    const std::string sql =
        history_only ? "SELECT DISTINCT machine_id FROM session_history WHERE user_id = ?"
                     : "SELECT DISTINCT machine_id FROM (SELECT user_id, machine_id FROM session_history UNION "
                       "SELECT user_id, machine_id FROM sessions_continued) WHERE user_id = ?";
    Json devices = Json::array();
    for (const auto& row : MonitorDatabase().select(sql, Json::array({helpers::cast_to_int(Json(user_id))})))
      devices.push_back(json::field(row, "machine_id"));
    return devices;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_user_devices: {}.", e.what());
    return Json::array();
  }
}

}  // namespace vornix
