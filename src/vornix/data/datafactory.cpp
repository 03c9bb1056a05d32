#include "vornix/data/datafactory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/viewer.h"

namespace vornix {

namespace {

using datatables::CustomWhere;

// Table qualifiers of the history tables, longest first so that
// "session_history_metadata." is not cut as "session_history.".
constexpr std::string_view kQualifiers[] = {"session_history_metadata.", "session_history_media_info.",
                                            "session_history.", "users."};

constexpr std::string_view kDerivedType = "media_type_live";
constexpr std::string_view kHistoryDerivedType =
    "(CASE WHEN session_history_metadata.live = 1 THEN 'live' ELSE session_history.media_type END)";
constexpr std::string_view kLiveDerivedType = "(CASE WHEN live = 1 THEN 'live' ELSE media_type END)";

// Play seconds of the grouped history rows: stopped rows only, less the
// paused seconds.
constexpr std::string_view kPlaySeconds =
    "SUM(CASE WHEN session_history.stopped > 0 THEN (session_history.stopped - session_history.started) ELSE 0 END) "
    "- SUM(CASE WHEN session_history.paused_counter IS NULL THEN 0 ELSE session_history.paused_counter END)";

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `text` with every whole-word `word` replaced; a word preceded by "." is a
// qualified column of that name and stays.
std::string replace_word(std::string_view text, std::string_view word, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
    const bool starts = at == 0 || (!identifier_char(text[at - 1]) && text[at - 1] != '.');
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || !identifier_char(text[end]);
    if (!starts || !ends) continue;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// A filter spec for the sessions table: every known history table qualifier
// removed wherever it stands, so that an expression around a qualified
// column stays whole.
std::string strip_qualifiers(std::string_view spec) {
  std::string out;
  for (std::size_t i = 0; i < spec.size();) {
    bool cut = false;
    if (i == 0 || !identifier_char(spec[i - 1])) {
      for (std::string_view qualifier : kQualifiers) {
        if (spec.substr(i, qualifier.size()) == qualifier) {
          i += qualifier.size();
          cut = true;
          break;
        }
      }
    }
    if (!cut) out += spec[i++];
  }
  return out;
}

// The filters with the derived media type spelled out, so that the counts
// and totals (which select no such column) read it too.
CustomWhere with_derived_type(const CustomWhere& filters, std::string_view expression) {
  CustomWhere out;
  out.reserve(filters.size());
  for (const auto& [spec, value] : filters) out.emplace_back(replace_word(spec, kDerivedType, expression), value);
  return out;
}

bool names(const CustomWhere& filters, std::string_view text) {
  for (const auto& [spec, value] : filters)
    if (spec.find(text) != std::string::npos) return true;
  return false;
}

// The joins that the history filters need (and only those), for the counts
// and totals that read session_history alone otherwise.
std::string filter_joins(const CustomWhere& filters) {
  std::string joins;
  if (names(filters, "users.")) joins += " LEFT OUTER JOIN users ON session_history.user_id = users.user_id";
  if (names(filters, "session_history_metadata.") || names(filters, kDerivedType))
    joins += " JOIN session_history_metadata ON session_history_metadata.id = session_history.id";
  if (names(filters, "session_history_media_info."))
    joins += " JOIN session_history_media_info ON session_history_media_info.id = session_history.id";
  return joins;
}

void append_args(Json& into, const Json& args) {
  for (const auto& value : args) into.push_back(value);
}

// One column of the history table: its spec over the joined history tables,
// its spec over the sessions table, and whether it is a value of one row of
// the group (rather than an aggregate over the group).
struct HistoryColumn {
  std::string history;
  std::string live;
  bool single = true;
};

std::vector<HistoryColumn> history_columns(std::int64_t now) {
  const std::string progress =
      "MAX(CASE WHEN session_history_metadata.duration IS NULL OR session_history_metadata.duration = '' OR "
      "session_history_metadata.duration = 0 THEN 0 ELSE (CASE WHEN session_history.view_offset IS NULL OR "
      "session_history.view_offset = '' THEN 0.1 ELSE session_history.view_offset END) * 100.0 / "
      "session_history_metadata.duration END) AS percent_complete";
  const std::string live_progress =
      "MAX(CASE WHEN duration IS NULL OR duration = '' OR duration = 0 THEN 0 ELSE (CASE WHEN view_offset IS NULL OR "
      "view_offset = '' THEN 0.1 ELSE view_offset END) * 100.0 / duration END) AS percent_complete";
  std::vector<HistoryColumn> columns = {
      {"session_history.reference_id", "NULL AS reference_id", false},
      {"session_history.id AS row_id", "NULL AS row_id"},
      {"MAX(session_history.started) AS date", "started AS date", false},
      {"MIN(session_history.started) AS started", "started", false},
      {"MAX(session_history.stopped) AS stopped", "stopped", false},
      {std::string(kPlaySeconds) + " AS play_duration",
       "(CASE WHEN stopped > 0 THEN (stopped - started) ELSE (" + std::to_string(now) +
           " - started) END) - (CASE WHEN paused_counter IS NULL THEN 0 ELSE paused_counter END) AS play_duration",
       false},
      {"SUM(CASE WHEN session_history.paused_counter IS NULL THEN 0 ELSE session_history.paused_counter END) AS "
       "paused_counter",
       "(CASE WHEN paused_counter IS NULL THEN 0 ELSE paused_counter END) AS paused_counter", false},
      {"session_history.view_offset", "view_offset"},
      {"session_history.user_id", "user_id"},
      {"session_history.user", "user"},
      {"(CASE WHEN users.friendly_name IS NULL OR TRIM(users.friendly_name) = '' THEN users.username ELSE "
       "users.friendly_name END) AS friendly_name",
       "(CASE WHEN friendly_name IS NULL OR TRIM(friendly_name) = '' THEN user ELSE friendly_name END) AS "
       "friendly_name"},
      {"users.thumb AS user_thumb", "NULL AS user_thumb"},
      {"users.custom_avatar_url AS custom_thumb", "NULL AS custom_thumb"},
  };
  for (std::string_view name :
       {"platform", "product", "player", "ip_address", "machine_id", "location", "secure", "relayed", "media_type"})
    columns.push_back({"session_history." + std::string(name), std::string(name)});
  columns.push_back({std::string(kHistoryDerivedType) + " AS media_type_live",
                     std::string(kLiveDerivedType) + " AS media_type_live"});
  for (std::string_view name :
       {"rating_key", "parent_rating_key", "grandparent_rating_key", "full_title", "title", "parent_title",
        "grandparent_title", "original_title", "year", "media_index", "parent_media_index", "thumb", "parent_thumb",
        "grandparent_thumb", "live", "added_at", "originally_available_at", "guid"})
    columns.push_back({"session_history_metadata." + std::string(name), std::string(name)});
  columns.push_back({progress, live_progress, false});
  columns.push_back({"session_history_metadata.duration", "duration"});
  columns.push_back({"session_history_metadata.marker_credits_first", "NULL AS marker_credits_first"});
  columns.push_back({"session_history_metadata.marker_credits_final", "NULL AS marker_credits_final"});
  columns.push_back({"session_history_media_info.transcode_decision", "transcode_decision"});
  columns.push_back({"COUNT(session_history.id) AS group_count", "NULL AS group_count", false});
  columns.push_back({"GROUP_CONCAT(session_history.id) AS group_ids", "NULL AS group_ids", false});
  columns.push_back({"NULL AS state", "state", false});
  columns.push_back({"NULL AS session_key", "session_key", false});
  return columns;
}

constexpr std::string_view kHistoryJoins =
    " LEFT OUTER JOIN users ON session_history.user_id = users.user_id"
    " JOIN session_history_metadata ON session_history_metadata.id = session_history.id"
    " JOIN session_history_media_info ON session_history_media_info.id = session_history.id";

std::vector<std::int64_t> ids_of(const Json& group_ids) {
  std::vector<std::int64_t> ids;
  const std::string text = json::to_text(group_ids);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(from, comma - from);
    if (!part.empty() && helpers::all_digits(part)) ids.push_back(std::stoll(part));
    from = comma + 1;
  }
  return ids;
}

// SQLite picks the single values of a group from an unspecified row; the
// page shows those of the group's latest start (ties: the greatest id), so
// they are read again for the page's groups of more than one row.
void take_latest_rows(MonitorDatabase& db, const std::vector<HistoryColumn>& columns, Json& rows) {
  std::vector<std::int64_t> wanted;
  for (const auto& row : rows)
    if (json::integer(row, "group_count") > 1)
      for (std::int64_t id : ids_of(json::field(row, "group_ids"))) wanted.push_back(id);
  if (wanted.empty()) return;

  std::string select = "SELECT session_history.id AS _id, session_history.started AS _started";
  for (const auto& column : columns)
    if (column.single) select += ", " + column.history;
  select += " FROM session_history" + std::string(kHistoryJoins) + " WHERE session_history.id IN (";

  std::unordered_map<std::int64_t, Json> by_id;
  constexpr std::size_t kChunk = 500;
  for (std::size_t first = 0; first < wanted.size(); first += kChunk) {
    const std::size_t last = std::min(wanted.size(), first + kChunk);
    std::string marks;
    Json args = Json::array();
    for (std::size_t i = first; i < last; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(wanted[i]);
    }
    for (auto& found : db.select(select + marks + ")", args))
      by_id.emplace(json::integer(found, "_id"), std::move(found));
  }

  for (auto& row : rows) {
    if (json::integer(row, "group_count") <= 1) continue;
    const Json* latest = nullptr;
    for (std::int64_t id : ids_of(json::field(row, "group_ids"))) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      const Json& candidate = it->second;
      if (latest == nullptr) {
        latest = &candidate;
        continue;
      }
      const auto started = json::integer(candidate, "_started");
      const auto best = json::integer(*latest, "_started");
      if (started > best || (started == best && id > json::integer(*latest, "_id"))) latest = &candidate;
    }
    if (latest == nullptr) continue;
    for (const auto& [key, value] : latest->items())
      if (!key.starts_with("_")) row[key] = value;
  }
}

std::string user_thumb(const Json& thumb, const Json& custom) {
  const std::string custom_text = json::to_text(custom);
  const std::string thumb_text = json::to_text(thumb);
  if (!custom_text.empty() && custom_text != thumb_text) return custom_text;
  if (!thumb_text.empty()) return thumb_text;
  return std::string(common::DEFAULT_USER_THUMB);
}

// Thumbnails of the stored users by user id, for the live rows that carry
// none of their own.
std::map<std::string, std::string> user_thumbs(MonitorDatabase& db) {
  std::map<std::string, std::string> thumbs;
  for (const auto& user : db.select("SELECT user_id, thumb, custom_avatar_url FROM users"))
    thumbs[json::to_text(json::field(user, "user_id"))] =
        user_thumb(json::field(user, "thumb"), json::field(user, "custom_avatar_url"));
  return thumbs;
}

std::int64_t watched_percent(const std::string& media_type) {
  if (media_type == "movie") return CONFIG->get_int("MOVIE_WATCHED_PERCENT");
  if (media_type == "episode" || media_type == "clip") return CONFIG->get_int("TV_WATCHED_PERCENT");
  if (media_type == "track") return CONFIG->get_int("MUSIC_WATCHED_PERCENT");
  return 0;
}

// 1 and 0 as whole numbers, the quarters in between as fractions.
Json watched_status(const Json& row, double progress, bool live) {
  const std::string media_type = json::str(row, "media_type");
  if (live ||
      helpers::check_watched(media_type, json::field(row, "view_offset"), json::field(row, "duration"),
                             json::field(row, "marker_credits_first"), json::field(row, "marker_credits_final")))
    return 1;
  const double base = static_cast<double>(watched_percent(media_type)) / 4;
  if (progress >= base * 3) return 0.75;
  if (progress >= base * 2) return 0.5;
  if (progress >= base) return 0.25;
  return 0;
}

Json history_row(const Json& item, bool is_live, const std::map<std::string, std::string>* live_thumbs) {
  const bool live_tv = json::integer(item, "live") == 1;
  const Json& raw_progress = json::field(item, "percent_complete");
  const double progress = live_tv ? 100.0 : (raw_progress.is_number() ? raw_progress.get<double>() : 0.0);

  std::string thumb = json::to_text(json::field(item, "thumb"));
  if (json::str(item, "media_type") == "episode") {
    thumb = json::to_text(json::field(item, "parent_thumb"));
    if (thumb.empty()) thumb = json::to_text(json::field(item, "grandparent_thumb"));
  }
  std::string avatar;
  if (is_live) {
    const auto it = live_thumbs->find(json::to_text(json::field(item, "user_id")));
    avatar = it == live_thumbs->end() ? std::string(common::DEFAULT_USER_THUMB) : it->second;
  } else {
    avatar = user_thumb(json::field(item, "user_thumb"), json::field(item, "custom_thumb"));
  }
  Json platform = json::field(item, "platform");
  if (platform.is_string())
    if (auto shown = common::find_in(common::PLATFORM_NAME_OVERRIDES, platform.get_ref<const std::string&>()))
      platform = std::string(*shown);

  Json row = Json::object();
  auto copy = [&](std::string_view key) { row[std::string(key)] = json::field(item, key); };
  copy("reference_id");
  copy("row_id");
  row["id"] = json::field(item, "row_id");
  for (std::string_view key : {"date", "started", "stopped", "play_duration"}) copy(key);
  row["duration"] = json::field(item, "play_duration");
  for (std::string_view key : {"paused_counter", "user_id", "user", "friendly_name"}) copy(key);
  row["user_thumb"] = avatar;
  row["platform"] = platform;
  for (std::string_view key : {"product",
                               "player",
                               "ip_address",
                               "machine_id",
                               "location",
                               "secure",
                               "relayed",
                               "media_type",
                               "live",
                               "rating_key",
                               "parent_rating_key",
                               "grandparent_rating_key",
                               "full_title",
                               "title",
                               "parent_title",
                               "grandparent_title",
                               "original_title",
                               "year",
                               "media_index",
                               "parent_media_index",
                               "originally_available_at",
                               "guid"})
    copy(key);
  row["thumb"] = thumb;
  copy("transcode_decision");
  row["percent_complete"] = static_cast<std::int64_t>(std::lround(progress));
  row["watched_status"] = watched_status(item, progress, live_tv);
  for (std::string_view key : {"group_count", "group_ids", "state", "session_key"}) copy(key);
  return row;
}

}  // namespace

std::optional<Json> DataFactory::get_datatables_history(const Json& kwargs, const CustomWhere& custom_where,
                                                        std::optional<bool> grouping,
                                                        std::optional<bool> include_activity) {
  const bool grouped = grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES"));
  bool with_live = include_activity.value_or(CONFIG->get_bool("HISTORY_TABLE_ACTIVITY"));

  CustomWhere filters = custom_where;
  for (const auto& [spec, value] : filters)
    if (spec.starts_with("session_history.reference_id")) with_live = false;
  if (auto guest = viewer::get_session_user_id()) filters.emplace_back("session_history.user_id", *guest);

  try {
    const auto columns = history_columns(clock::timestamp());
    datatables::SspQuery query;
    query.table_name = "session_history";
    for (const auto& column : columns) query.columns.push_back(column.history);
    query.custom_where = with_derived_type(filters, kHistoryDerivedType);
    query.group_by = {grouped ? "session_history.reference_id" : "session_history.id"};
    query.join_types = {"LEFT OUTER JOIN", "JOIN", "JOIN"};
    query.join_tables = {"users", "session_history_metadata", "session_history_media_info"};
    query.join_evals = {{"session_history.user_id", "users.user_id"},
                        {"session_history_metadata.id", "session_history.id"},
                        {"session_history_media_info.id", "session_history.id"}};

    // The filtered count without a search text: distinct group keys over the
    // history alone (joined only where a filter needs it), plus the live
    // sessions that pass the same filters.
    const CustomWhere count_filters = with_derived_type(filters, kHistoryDerivedType);
    const auto count_where = DataTables::build_custom_where(count_filters);
    query.filtered_count_query = "SELECT (SELECT COUNT(DISTINCT " +
                                 std::string(grouped ? "session_history.reference_id" : "session_history.id") +
                                 ") FROM session_history" + filter_joins(count_filters) +
                                 (count_where.clause.empty() ? "" : " " + count_where.clause) + ")";
    query.filtered_count_args = count_where.args;

    if (with_live) {
      query.table_name_union = "sessions";
      for (const auto& column : columns) query.columns_union.push_back(column.live);
      CustomWhere live_filters;
      for (const auto& [spec, value] : filters) live_filters.emplace_back(strip_qualifiers(spec), value);
      live_filters = with_derived_type(live_filters, kLiveDerivedType);
      query.custom_where_union = live_filters;
      query.group_by_union = {"session_key"};
      const auto live_where = DataTables::build_custom_where(live_filters);
      query.filtered_count_query += " + (SELECT COUNT(DISTINCT session_key) FROM sessions" +
                                    (live_where.clause.empty() ? "" : " " + live_where.clause) + ")";
      append_args(query.filtered_count_args, live_where.args);
    }
    query.filtered_count_query += " AS filtered_count";

    DataTables engine;
    const auto result = engine.ssp_query(query, kwargs);
    if (!result) return std::nullopt;

    Json found = result->result;
    if (grouped) take_latest_rows(engine.ssp_db(), columns, found);

    std::optional<std::map<std::string, std::string>> live_thumbs;
    Json rows = Json::array();
    std::int64_t page_seconds = 0;
    for (const auto& item : found) {
      const bool is_live = !json::to_text(json::field(item, "state")).empty();
      if (is_live && !live_thumbs) live_thumbs = user_thumbs(engine.ssp_db());
      Json row = history_row(item, is_live, live_thumbs ? &*live_thumbs : nullptr);
      page_seconds += helpers::cast_to_int(json::field(row, "play_duration"));
      rows.push_back(std::move(row));
    }

    // A failed total is logged there and shows as "0"; the page stands.
    const auto total = get_total_duration(filters);

    if (const viewer::Login* login = viewer::current(); login && viewer::get_session_user_id()) {
      const Json name = login->user ? Json(*login->user) : Json();
      for (auto& row : rows)
        if (row.contains("friendly_name")) row["friendly_name"] = name;
    }

    Json page = datatables::table_page(*result, std::move(rows));
    page["filter_duration"] = helpers::human_duration(page_seconds, "dhm", "s");
    page["total_duration"] = helpers::human_duration(total.value_or(Json()), "dhm", "s");
    return page;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_history: {}.", e.what());
    return std::nullopt;
  }
}

std::optional<Json> DataFactory::get_total_duration(const CustomWhere& custom_where) {
  try {
    const CustomWhere filters = with_derived_type(custom_where, kHistoryDerivedType);
    const auto where = DataTables::build_custom_where(filters);
    MonitorDatabase db;
    const Json row =
        db.select_single("SELECT " + std::string(kPlaySeconds) + " AS total_duration FROM session_history" +
                             filter_joins(filters) + (where.clause.empty() ? "" : " " + where.clause),
                         where.args);
    return json::field(row, "total_duration");
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_total_duration: {}.", e.what());
    return std::nullopt;
  }
}

}  // namespace vornix
