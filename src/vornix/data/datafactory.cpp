#include "vornix/data/datafactory.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory_scope.h"
#include "vornix/data/registry_internal.h"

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

// The joins of the history tables that `text` (SQL over them) reads.
std::string joins_read_by(const std::string& text) {
  std::string joins;
  if (text.find("users.") != std::string::npos)
    joins += " LEFT OUTER JOIN users ON session_history.user_id = users.user_id";
  if (text.find("session_history_metadata.") != std::string::npos)
    joins += " JOIN session_history_metadata ON session_history_metadata.id = session_history.id";
  if (text.find("session_history_media_info.") != std::string::npos)
    joins += " JOIN session_history_media_info ON session_history_media_info.id = session_history.id";
  return joins;
}

// The joins that the history filters need (and only those), for the counts
// and totals that read session_history alone otherwise.
std::string filter_joins(const CustomWhere& filters) {
  std::string specs;
  for (const auto& [spec, value] : filters) specs += " " + spec;
  if (names(filters, kDerivedType)) specs += " session_history_metadata.";
  return joins_read_by(specs);
}

void append_args(Json& into, const Json& args) {
  for (const auto& value : args) into.push_back(value);
}

// " " + clause, or nothing for an empty clause.
std::string spaced(const std::string& clause) { return clause.empty() ? "" : " " + clause; }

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

// ---- The page's main query ----------------------------------------------------

// A WHERE clause with `extra` (a condition of our own) added by AND.
std::string and_where(const std::string& clause, std::string_view extra) {
  if (extra.empty()) return clause;
  return (clause.empty() ? "WHERE " : clause + " AND ") + std::string(extra);
}

// The history part of the page: one row per group (reference_id, or id with
// grouping off) of the rows that pass `where`; with `keys` (a list of group
// keys, null for the group of rows without a reference_id) only those groups,
// found through the key's index whatever the filters are. A group's
// aggregates run over its rows; its single values come from its row with the
// latest start (ties: the greatest id) among them, whatever row SQLite would
// pick, so that sorting and searching see the values the page shows.
datatables::SqlClause history_main_query(const std::vector<HistoryColumn>& columns, const datatables::SqlClause& where,
                                         bool grouped, const std::optional<Json>& keys = std::nullopt) {
  datatables::SqlClause out;
  const std::string key_column = grouped ? "session_history.reference_id" : "session_history.id";
  // The listed keys drive the query (CROSS JOIN keeps them outermost) and
  // the filters are tested as one value, which no index serves, so that the
  // key's index finds the rows and a filter's own index never makes each key
  // read every row of the filter.
  const std::string rows = keys ? " FROM json_each(?) AS wanted CROSS JOIN session_history" : " FROM session_history";
  // The same holds for the search of each group's latest row, which the
  // group's key must drive.
  const std::string opaque =
      where.clause.empty() ? "" : "WHERE (CASE WHEN " + where.clause.substr(6) + " THEN 1 ELSE 0 END) = 1";
  const std::string filters = keys ? opaque : where.clause;
  const std::string keyed = keys ? and_where(filters, key_column + " IS wanted.value") : filters;
  if (keys) out.args.push_back(keys->dump());
  if (!grouped) {
    std::string select;
    for (const auto& column : columns) select += (select.empty() ? "" : ", ") + column.history;
    out.clause =
        "SELECT " + select + rows + std::string(kHistoryJoins) + spaced(keyed) + " GROUP BY session_history.id";
    append_args(out.args, where.args);
    return out;
  }
  std::string outer;
  std::string aggregates;
  for (const auto& column : columns) {
    const std::string name = datatables::output_name(column.history);
    if (column.single) {
      outer += (outer.empty() ? "" : ", ") + column.history;
    } else {
      outer += (outer.empty() ? "" : ", ") + std::string("history_groups.") + name + " AS " + name;
      aggregates += ", " + column.history;
    }
  }
  out.clause = "SELECT " + outer + " FROM (SELECT session_history.reference_id AS _group_key" + aggregates + rows +
               std::string(kHistoryJoins) + spaced(keyed) +
               " GROUP BY session_history.reference_id) AS history_groups JOIN session_history ON session_history.id = "
               "(SELECT session_history.id FROM session_history" +
               std::string(kHistoryJoins) + " " +
               and_where(opaque, "session_history.reference_id IS history_groups._group_key") +
               " ORDER BY session_history.started DESC, session_history.id DESC LIMIT 1)" + std::string(kHistoryJoins);
  append_args(out.args, where.args);
  append_args(out.args, where.args);
  return out;
}

// ---- Kept totals ----------------------------------------------------------------

// What the kept history totals hold for one scope.
struct KeptTotals {
  std::int64_t rows = 0;        // every history row (of all scopes: the table's total)
  std::int64_t groups = 0;      // distinct reference_ids of the scope
  std::int64_t scope_rows = 0;  // rows of the scope
  Json seconds;                 // play seconds of the scope, null with no played row
};

// The scope of the kept totals that `filters` select exactly: none, or only
// equality with one and the same value on user_id or on section_id.
std::optional<std::pair<std::string, Json>> kept_scope(const CustomWhere& filters) {
  if (filters.empty()) return std::pair<std::string, Json>{"all", 0};
  std::string column;
  Json value;
  for (const auto& [spec, given] : filters) {
    std::string_view name = spec;
    if (name.ends_with(" IN")) name.remove_suffix(3);
    std::string scope;
    if (name == "session_history.user_id")
      scope = "user";
    else if (name == "session_history.section_id")
      scope = "section";
    else
      return std::nullopt;
    Json one = given;
    if (one.is_array()) {
      if (one.size() != 1) return std::nullopt;
      one = Json(one[0]);
    }
    if (!one.is_string() && !one.is_number_integer()) return std::nullopt;
    if (!column.empty() && (column != scope || json::to_text(one) != json::to_text(value))) return std::nullopt;
    column = scope;
    value = one;
  }
  return std::pair<std::string, Json>{column, value};
}

// The kept totals for `filters`, or nothing when they do not cover them or
// the database has none to vouch for (no table, or its triggers gone).
std::optional<KeptTotals> read_kept_totals(MonitorDatabase& db, const CustomWhere& filters) {
  const auto scope = kept_scope(filters);
  if (!scope) return std::nullopt;
  std::vector<std::string> names = {std::string(schema::HISTORY_TOTALS)};
  for (const auto& trigger : schema::triggers()) names.emplace_back(trigger.name);
  if (!registry_internal::all_in_schema(db, names)) return std::nullopt;
  const Json rows = db.select(
      "SELECT scope, row_count, group_count, played_seconds, played_rows, paused_seconds FROM history_totals "
      "WHERE (scope = 'all' AND scope_id = 0) OR (scope = ? AND scope_id = ?)",
      Json::array({scope->first, scope->second}));
  KeptTotals kept;
  bool all_found = false;
  for (const auto& row : rows) {
    if (json::str(row, "scope") == "all") {
      kept.rows = json::integer(row, "row_count");
      all_found = true;
    }
    if (json::str(row, "scope") != scope->first) continue;
    kept.groups = json::integer(row, "group_count");
    kept.scope_rows = json::integer(row, "row_count");
    if (kept.scope_rows > 0 && json::integer(row, "played_rows") > 0)
      kept.seconds = json::integer(row, "played_seconds") - json::integer(row, "paused_seconds");
  }
  if (!all_found) return std::nullopt;
  return kept;
}

// ---- The default page without building every group -----------------------------

// A page row's place in the order by date (descending), then row id and
// session key (descending, nulls last).
struct PagePlace {
  std::int64_t date = 0;
  std::optional<std::int64_t> row_id;       // history rows
  std::optional<std::int64_t> session_key;  // live rows
  Json group_key;                           // history rows: reference_id (or id)
  std::size_t live_index = 0;               // live rows: index among the live rows
};

bool comes_first(const PagePlace& a, const PagePlace& b) {
  if (a.date != b.date) return a.date > b.date;
  if (a.row_id.has_value() != b.row_id.has_value()) return a.row_id.has_value();
  if (a.row_id && *a.row_id != *b.row_id) return *a.row_id > *b.row_id;
  if (a.session_key.has_value() != b.session_key.has_value()) return a.session_key.has_value();
  return a.session_key && b.session_key && *a.session_key > *b.session_key;
}

// Thrown where the quick page meets values it cannot order the way SQLite
// would (text in a time column); the exact query answers instead.
struct NotQuick {};

std::int64_t whole(const database::RowView& row, int i) {
  if (row.type(i) != database::ColumnType::integer) throw NotQuick{};
  return row.integer(i);
}

// The first `wanted` groups in the page's order, walked from the latest row
// down: a group first meets the walk at its latest row, so its date and row
// id are that row's. Reads only as many rows as it needs.
std::vector<PagePlace> walk_groups(MonitorDatabase& db, const CustomWhere& filters, bool grouped, std::size_t wanted) {
  const auto where = DataTables::build_custom_where(filters);
  std::string joins;
  if (names(filters, "users.")) joins += " LEFT OUTER JOIN users ON session_history.user_id = users.user_id";
  joins +=
      " JOIN session_history_metadata ON session_history_metadata.id = session_history.id"
      " JOIN session_history_media_info ON session_history_media_info.id = session_history.id";
  const std::string sql = "SELECT session_history.id, session_history.started, " +
                          std::string(grouped ? "session_history.reference_id" : "session_history.id") +
                          " FROM session_history" + joins + spaced(where.clause) +
                          " ORDER BY session_history.started DESC, session_history.id DESC LIMIT ? OFFSET ?";
  std::vector<PagePlace> found;
  std::unordered_set<std::string> seen;
  std::size_t offset = 0;
  std::size_t chunk = std::max<std::size_t>(64, wanted * 2);
  while (found.size() < wanted) {
    Json args = where.args;
    args.push_back(chunk);
    args.push_back(offset);
    const std::size_t read = db.stream(sql, args, [&](const database::RowView& row) {
      if (found.size() >= wanted) return;
      const bool null_key = row.is_null(2);
      const std::string key = null_key ? std::string("null") : "=" + std::string(row.text(2));
      if (!seen.insert(key).second) return;
      PagePlace place;
      place.date = whole(row, 1);
      place.row_id = row.integer(0);
      place.group_key = null_key ? Json() : row.value(2);
      found.push_back(std::move(place));
    });
    if (read < chunk) break;
    offset += chunk;
    chunk *= 2;
  }
  return found;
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

namespace {

// The parts of one history page request that both ways of answering it read.
struct HistoryRequest {
  std::vector<HistoryColumn> columns;
  CustomWhere history_filters;  // the derived media type spelled out
  datatables::SqlClause where;  // of history_filters
  bool grouped = true;
  bool with_live = true;
  std::string live_select;  // the live streams' part, "" without them
  std::string live_where;   // its WHERE clause, with live_args
  Json live_args = Json::array();
};

// The page's live streams in full, by the session keys its places hold
// (`live_keys`); a stream that ended since it was placed leaves the page.
Json take_live_rows(MonitorDatabase& db, const HistoryRequest& history, const std::vector<Json>& live_keys,
                    std::vector<PagePlace>& places) {
  Json live_rows = Json::array();
  if (live_keys.empty()) return live_rows;
  std::unordered_map<std::string, Json> by_key;
  for (auto& row : db.select(history.live_select, history.live_args))
    by_key.emplace(json::field(row, "session_key").dump(), std::move(row));
  std::vector<PagePlace> found;
  for (auto& place : places) {
    if (!place.row_id) {
      const auto it = by_key.find(live_keys[place.live_index].dump());
      if (it == by_key.end()) continue;  // ended since
      place.live_index = live_rows.size();
      live_rows.push_back(it->second);
    }
    found.push_back(std::move(place));
  }
  places = std::move(found);
  return live_rows;
}

// The rows of a page in its order: each history group read in full by its
// key (a group gone since it was placed is left out), each live stream taken
// from `live_rows` under the page's column names, which the union takes from
// the history part.
Json full_rows(MonitorDatabase& db, const HistoryRequest& history, const std::vector<std::string>& names,
               const std::vector<PagePlace>& places, const Json& live_rows) {
  Json keys = Json::array();
  for (const auto& place : places)
    if (place.row_id) keys.push_back(place.group_key);
  std::unordered_map<std::string, Json> by_key;
  if (!keys.empty()) {
    const std::string key_name = history.grouped ? "reference_id" : "row_id";
    const auto groups = history_main_query(history.columns, history.where, history.grouped, keys);
    for (auto& row : db.select(groups.clause, groups.args))
      by_key.emplace(json::field(row, key_name).dump(), std::move(row));
  }
  Json out = Json::array();
  for (const auto& place : places) {
    if (place.row_id) {
      const auto it = by_key.find(place.group_key.dump());
      if (it != by_key.end()) out.push_back(it->second);
      continue;
    }
    const Json& live = live_rows[place.live_index];
    Json row = Json::object();
    std::size_t i = 0;
    for (const auto& [key, value] : live.items()) {
      if (i < names.size()) row[names[i]] = value;
      ++i;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The table request of kwargs, or nothing when the engine would refuse it
// (the engine then reports why).
std::optional<datatables::TableRequest> read_request(const Json& kwargs) {
  const Json& json_data = json::field(kwargs, "json_data");
  if (!json_data.is_string() && !json_data.is_object()) return std::nullopt;
  try {
    return json_data.is_string() ? datatables::TableRequest::parse(json_data.get_ref<const std::string&>())
                                 : datatables::TableRequest::from_json(json_data);
  } catch (const datatables::TableRequestError&) {
    return std::nullopt;
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The output names the request's order entries sort by; nothing when the
// engine would refuse the request.
std::optional<std::vector<std::string>> ordered_names(const datatables::TableRequest& request,
                                                      const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& entry : request.order) {
    if (entry.column >= request.columns.size()) return std::nullopt;
    const std::string& data = request.columns[entry.column].data;
    if (data.empty()) {
      if (entry.column >= names.size()) return std::nullopt;
      out.push_back(names[entry.column]);
      continue;
    }
    for (const auto& name : names)
      if (same_name(name, data)) {
        out.push_back(name);
        break;
      }
  }
  return out;
}

// The output name the request's one order entry sorts by, or "".
std::string order_name(const datatables::TableRequest& request, const std::vector<std::string>& names) {
  if (request.order.size() != 1) return "";
  const auto ordered = ordered_names(request, names);
  return ordered && ordered->size() == 1 ? ordered->front() : "";
}

// The page the engine would answer for the usual request (no search text,
// latest first, a bounded page), built without forming every group: the
// page's groups are found by walking the rows from the latest, merged with the
// live streams, and only those groups are read in full. Nothing when the
// request is another kind (the engine answers it, with the same rows).
std::optional<datatables::EngineResult> quick_page(DataTables& engine, const datatables::SspQuery& query,
                                                   const HistoryRequest& history, const Json& kwargs) {
  const auto read = read_request(kwargs);
  if (!read) return std::nullopt;
  const datatables::TableRequest& request = *read;
  const auto names = DataTables::extract_columns(query.columns).column_named;
  if (!request.search.empty() || request.length < 0 || order_name(request, names) != "date" || !request.order[0].desc)
    return std::nullopt;

  MonitorDatabase& db = engine.ssp_db();
  const auto start = static_cast<std::size_t>(request.start);
  const auto length = static_cast<std::size_t>(request.length);
  try {
    std::vector<PagePlace> places = walk_groups(db, history.history_filters, history.grouped, start + length);

    Json live_rows = Json::array();
    if (history.with_live) {
      live_rows = db.select(history.live_select, history.live_args);
      std::vector<PagePlace> live;
      for (std::size_t i = 0; i < live_rows.size(); ++i) {
        const Json& date = json::field(live_rows[i], "date");
        const Json& key = json::field(live_rows[i], "session_key");
        if (!date.is_number_integer() || !(key.is_null() || key.is_number_integer())) return std::nullopt;
        PagePlace place;
        place.date = date.get<std::int64_t>();
        if (key.is_number_integer()) place.session_key = key.get<std::int64_t>();
        place.live_index = i;
        live.push_back(std::move(place));
      }
      std::stable_sort(live.begin(), live.end(), comes_first);
      std::vector<PagePlace> merged;
      merged.reserve(places.size() + live.size());
      std::merge(places.begin(), places.end(), live.begin(), live.end(), std::back_inserter(merged), comes_first);
      places = std::move(merged);
    }
    if (start >= places.size())
      places.clear();
    else
      places =
          std::vector<PagePlace>(places.begin() + static_cast<std::ptrdiff_t>(start),
                                 places.begin() + static_cast<std::ptrdiff_t>(std::min(places.size(), start + length)));

    datatables::EngineResult out;
    out.draw = request.draw;
    out.result = full_rows(db, history, names, places, live_rows);
    out.filteredCount =
        json::integer(db.select_single(query.filtered_count_query, query.filtered_count_args), "filtered_count");
    out.totalCount = query.total_count ? *query.total_count
                                       : json::integer(db.select_single("SELECT COUNT(*) AS total_count FROM "
                                                                        "session_history"),
                                                       "total_count");
    return out;
  } catch (const NotQuick&) {
    return std::nullopt;
  }
}

// ---- Searches without forming every group -----------------------------------------

// Groups a search may gather before the exact query is the cheaper way.
constexpr std::size_t kSearchGroupCap = 20000;
// Distinct values of one column a search may read before giving up likewise.
constexpr std::int64_t kSearchValueCap = 50000;

// True when some text form of a number (digits, sign, point, exponent,
// "Inf", the commas of a list of ids) could hold the search text, so that the
// group's times, sums and counts might match it.
bool could_be_numeric(std::string_view search) {
  for (char c : search)
    if (c != '%' && c != '_' && !std::isdigit(static_cast<unsigned char>(c)) &&
        std::string_view(".,+-eEiInNfF").find(c) == std::string_view::npos)
      return false;
  return true;
}

// Where the value of a page column that comes from one history row lives: an
// indexed column of one of the history tables (the index in `collation`), or
// an expression over the users table.
struct SearchSource {
  std::string_view table;
  std::string_view column;
  std::string_view collation;  // the index's: "" (binary) or "NOCASE"
  bool users = false;          // `column` is an expression over users
};

std::optional<SearchSource> search_source(std::string_view name) {
  static const std::map<std::string_view, SearchSource, std::less<>> sources = {
      {"reference_id", {"session_history", "reference_id", ""}},
      {"user_id", {"session_history", "user_id", ""}},
      {"user", {"session_history", "user", ""}},
      {"media_type", {"session_history", "media_type", ""}},
      {"platform", {"session_history", "platform", "NOCASE"}},
      {"product", {"session_history", "product", "NOCASE"}},
      {"player", {"session_history", "player", "NOCASE"}},
      {"ip_address", {"session_history", "ip_address", "NOCASE"}},
      {"rating_key", {"session_history_metadata", "rating_key", ""}},
      {"full_title", {"session_history_metadata", "full_title", "NOCASE"}},
      {"live", {"session_history_metadata", "live", ""}},
      {"guid", {"session_history_metadata", "guid", ""}},
      {"duration", {"session_history_metadata", "duration", ""}},
      {"transcode_decision", {"session_history_media_info", "transcode_decision", ""}},
      {"friendly_name",
       {"users",
        "(CASE WHEN users.friendly_name IS NULL OR TRIM(users.friendly_name) = '' THEN users.username ELSE "
        "users.friendly_name END)",
        "", true}},
      {"user_thumb", {"users", "users.thumb", "", true}},
      {"custom_thumb", {"users", "users.custom_avatar_url", "", true}},
  };
  const auto it = sources.find(name);
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

// True when the indexed column of `source` holds numbers and nulls only,
// which a search that is not numeric never matches: the index's last entry is
// its greatest value, and texts and blobs sort above every number.
bool numbers_only(MonitorDatabase& db, const SearchSource& source) {
  const std::string column = std::string(source.table) + "." + std::string(source.column);
  const std::string collated = column + (source.collation.empty() ? "" : " COLLATE " + std::string(source.collation));
  const Json greatest = db.select("SELECT typeof(" + column + ") AS kind FROM " + std::string(source.table) +
                                  " ORDER BY " + collated + " DESC LIMIT 1");
  if (greatest.empty()) return true;
  const std::string kind = json::str(greatest[0], "kind");
  return kind == "null" || kind == "integer" || kind == "real";
}

// The group keys of every history row whose `source` value matches
// `pattern`, gathered as the page's candidate groups. False when there
// are more than the cap allows.
class SearchKeys {
 public:
  SearchKeys(MonitorDatabase& db, std::string pattern, bool grouped)
      : db_(db), pattern_(std::move(pattern)), key_(grouped ? "reference_id" : "id") {}

  bool add(const SearchSource& source) {
    if (source.users) return add_users(source);
    const std::string table(source.table);
    const std::string column = table + "." + std::string(source.column);
    const std::string collated = column + (source.collation.empty() ? "" : " COLLATE " + std::string(source.collation));
    if (numbers_only(db_, source)) return true;

    // One value per class of equal values, read by seeking the index from
    // value to value; the search ignores ASCII case as the NOCASE index does,
    // so one value answers for its whole class.
    const Json found = db_.select(
        "WITH RECURSIVE seen(value, n) AS (SELECT MIN(" + collated + "), 1 FROM " + table +
            " UNION ALL SELECT (SELECT MIN(" + collated + ") FROM " + table + " WHERE " + collated +
            " > seen.value), n + 1 FROM seen WHERE seen.value IS NOT NULL AND n < ?) SELECT value, value IS NULL AS "
            "done FROM seen WHERE value IS NULL OR value LIKE ?",
        Json::array({kSearchValueCap, pattern_}));
    Json values = Json::array();
    bool done = false;
    for (const auto& row : found) {
      if (json::integer(row, "done") == 1) {
        done = true;
        continue;
      }
      const Json& value = json::field(row, "value");
      if (!value.is_string() && !value.is_number()) throw NotQuick{};
      values.push_back(value);
    }
    if (!done) return false;
    if (values.empty()) return true;
    const std::string rows = table == "session_history"
                                 ? std::string(" FROM session_history")
                                 : " FROM " + table + " JOIN session_history ON session_history.id = " + table + ".id";
    return collect(rows + " WHERE " + collated + " IN (SELECT value FROM json_each(?))", values);
  }

  // Rows of Live TV items, whose derived media type is "live".
  bool add_live_items() {
    if (json::integer(db_.select_single("SELECT 'live' LIKE ? AS hit", Json::array({pattern_})), "hit") != 1)
      return true;
    return collect(
        " FROM session_history_metadata JOIN session_history ON session_history.id = session_history_metadata.id "
        "WHERE session_history_metadata.live = 1",
        Json());
  }

  // The keys found, null among them for the rows without a reference_id.
  Json keys() const {
    Json out = Json::array();
    for (std::int64_t key : keys_) out.push_back(key);
    if (null_key_) out.push_back(nullptr);
    return out;
  }

 private:
  bool add_users(const SearchSource& source) {
    Json ids = Json::array();
    for (const auto& row :
         db_.select("SELECT user_id FROM users WHERE user_id IS NOT NULL AND " + std::string(source.column) + " LIKE ?",
                    Json::array({pattern_}))) {
      const Json& id = json::field(row, "user_id");
      if (!id.is_number_integer()) throw NotQuick{};
      ids.push_back(id);
    }
    if (ids.empty()) return true;
    return collect(" FROM session_history WHERE session_history.user_id IN (SELECT value FROM json_each(?))", ids);
  }

  // Adds the keys of `rows_sql` (a FROM ... WHERE ... over session_history),
  // reading at most one more than the cap leaves room for.
  bool collect(const std::string& rows_sql, const Json& values) {
    Json args = Json::array();
    try {
      if (!values.is_null()) args.push_back(values.dump());
    } catch (const Json::exception&) {
      throw NotQuick{};  // text that is not UTF-8
    }
    const std::size_t room = kSearchGroupCap - std::min(kSearchGroupCap, keys_.size());
    args.push_back(static_cast<std::int64_t>(room + 1));
    std::size_t read = 0;
    db_.stream("SELECT DISTINCT session_history." + key_ + rows_sql + " LIMIT ?", args,
               [&](const database::RowView& row) {
                 ++read;
                 if (row.is_null(0)) {
                   null_key_ = true;
                   return;
                 }
                 if (row.type(0) != database::ColumnType::integer) throw NotQuick{};
                 keys_.insert(row.integer(0));
               });
    return read <= room && keys_.size() <= kSearchGroupCap;
  }

  MonitorDatabase& db_;
  std::string pattern_;
  std::string key_;
  std::unordered_set<std::int64_t> keys_;
  bool null_key_ = false;
};

// The output names the search clause of `request` looks at, as the engine
// picks them; nothing when the engine would refuse the request.
std::optional<std::vector<std::string>> searched_names(const datatables::TableRequest& request,
                                                       const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < request.columns.size(); ++i) {
    const auto& column = request.columns[i];
    if (!column.searchable) continue;
    if (column.data.empty()) {
      if (i >= names.size()) return std::nullopt;
      out.push_back(names[i]);
      continue;
    }
    for (const auto& name : names)
      if (same_name(name, column.data)) {
        out.push_back(name);
        break;
      }
  }
  return out;
}

// A page with a search text, built without forming every group: a group is
// on it only when its latest row matches in a column of its own (its times,
// sums and counts are numbers, which a search of letters never matches), so
// the indexes give every group that can match, and the exact query runs over
// those groups alone. Nothing when the search could match numbers, names a
// column no index serves, or gathers too many groups (the exact query over
// every group answers then).
std::optional<datatables::EngineResult> quick_search(DataTables& engine, const datatables::SspQuery& query,
                                                     const HistoryRequest& history, const Json& kwargs) {
  const auto read = read_request(kwargs);
  if (!read) return std::nullopt;
  const datatables::TableRequest& request = *read;
  if (request.search.empty() || could_be_numeric(request.search)) return std::nullopt;
  const auto names = DataTables::extract_columns(query.columns).column_named;
  const auto searched = searched_names(request, names);
  // With no column to search, the engine keeps every row.
  if (!searched || searched->empty()) return std::nullopt;

  MonitorDatabase& db = engine.ssp_db();
  try {
    SearchKeys keys(db, "%" + request.search + "%", history.grouped);
    bool numbers_checked = false;
    for (const auto& name : *searched) {
      const auto column = std::find_if(history.columns.begin(), history.columns.end(), [&](const HistoryColumn& c) {
        return datatables::output_name(c.history) == name;
      });
      if (column == history.columns.end()) return std::nullopt;
      if (const auto source = search_source(name)) {
        if (!keys.add(*source)) return std::nullopt;
      } else if (name == kDerivedType) {
        if (!keys.add(*search_source("media_type")) || !keys.add_live_items()) return std::nullopt;
      } else if (name == "row_id" || column->history.starts_with("NULL AS")) {
        // A whole number, or nothing.
      } else if (!column->single) {
        // Sums, counts and percentages are numbers; the times are the
        // started and stopped values, numbers when their indexes hold no text.
        if (!numbers_checked) {
          for (std::string_view time : {"started", "stopped"})
            if (!numbers_only(db, {"session_history", time, ""})) return std::nullopt;
          numbers_checked = true;
        }
      } else {
        return std::nullopt;
      }
    }

    datatables::SspQuery restricted = query;
    restricted.main_query = history_main_query(history.columns, history.where, history.grouped, keys.keys());
    return engine.ssp_query(restricted, kwargs);
  } catch (const NotQuick&) {
    return std::nullopt;
  }
}

// ---- Every other page, ranked on a narrow pass ------------------------------------

// A group's latest row (latest start, then greatest id) as the greatest of
// one number per row, which orders the rows that way while every start is
// whole seconds from 1970 to 2038 and every id is below 2^32; the low 32 bits
// are the row's id.
constexpr std::string_view kLatestOfGroup = "MAX(session_history.started * 4294967296 + session_history.id)";

bool latest_of_group_holds(MonitorDatabase& db) {
  const Json row = db.select_single(
      "SELECT (SELECT MIN(id) FROM session_history) AS low, (SELECT MAX(id) FROM session_history) AS high, EXISTS "
      "(SELECT 1 FROM session_history WHERE typeof(started) != 'integer' OR started < 0 OR started > 2147483647) AS "
      "odd");
  if (json::integer(row, "odd") != 0) return false;
  const Json& low = json::field(row, "low");
  const Json& high = json::field(row, "high");
  if (low.is_null()) return true;
  return low.is_number_integer() && high.is_number_integer() && low.get<std::int64_t>() >= 0 &&
         high.get<std::int64_t>() <= 4294967295;
}

// Whether a history group matches a search.
struct NarrowHit {
  datatables::SqlClause condition;   // over the group's latest row and its aggregates ("history_groups.name")
  std::set<std::string> aggregates;  // the aggregates it reads
  std::string reads;                 // the expressions it reads of the latest row's tables
};

// The history part of the narrow pass: the `shown` columns of every group (or
// row) that passes the filters, and with a search whether it matches (`_hit`;
// its values first among the arguments). The rows joined are the full
// query's; a group's single values are read from its latest row, found by its
// rank in the same pass rather than by a search per group.
datatables::SqlClause narrow_history(const HistoryRequest& history, const std::set<std::string>& shown,
                                     const std::optional<NarrowHit>& hit) {
  std::string outer;
  std::string aggregates;
  std::string singles = hit ? hit->reads : "";
  for (const auto& column : history.columns) {
    const std::string name = datatables::output_name(column.history);
    if (history.grouped && !column.single && (shown.count(name) || (hit && hit->aggregates.count(name))))
      aggregates += ", " + column.history;
    if (!shown.count(name)) continue;
    if (!history.grouped || column.single) {
      outer += (outer.empty() ? "" : ", ") + column.history;
      singles += " " + column.history;
    } else {
      outer += (outer.empty() ? "" : ", ") + std::string("history_groups.") + name + " AS " + name;
    }
  }
  datatables::SqlClause out;
  if (hit) {
    outer += ", (" + hit->condition.clause + ") AS _hit";
    out.args = hit->condition.args;
  }
  append_args(out.args, history.where.args);

  // Every row the full query reads has its metadata and media info rows.
  std::string filters;
  for (const auto& [spec, value] : history.history_filters) filters += " " + spec;
  const std::string row_joins = joins_read_by(filters + " session_history_metadata. session_history_media_info." +
                                              (history.grouped ? "" : singles));
  if (!history.grouped) {
    out.clause = "SELECT " + outer + " FROM session_history" + row_joins + spaced(history.where.clause) +
                 " GROUP BY session_history.id";
    return out;
  }
  out.clause = "SELECT " + outer + " FROM (SELECT session_history.reference_id AS _group_key, " +
               std::string(kLatestOfGroup) + " AS _latest" + aggregates + " FROM session_history" + row_joins +
               spaced(history.where.clause) +
               " GROUP BY session_history.reference_id) AS history_groups JOIN session_history ON session_history.id "
               "= history_groups._latest % 4294967296" +
               joins_read_by(singles);
  return out;
}

// Whether a column of the history part shows numbers and nulls only in this
// database, so that a search text no number holds never matches it: row ids,
// sums, counts, percentages and id lists always; the group's times and the
// indexed columns when their index holds no text.
bool shows_numbers_only(MonitorDatabase& db, const HistoryColumn& column, const std::string& name) {
  if (name == "row_id" || column.history.starts_with("NULL AS")) return true;
  if (const auto source = search_source(name)) return !source->users && numbers_only(db, *source);
  if (name == "date" || name == "started") return numbers_only(db, {"session_history", "started", ""});
  if (name == "stopped") return numbers_only(db, {"session_history", "stopped", ""});
  return !column.single;
}

// Any other bounded page (another order, a search the indexes cannot
// answer): one narrow pass ranks every group on only the columns the order
// reads and whether it matches the search, with the full query's search,
// order and count, and only the page's groups are then read in full. A
// search text no number holds skips the history columns that show numbers
// only. Nothing when the starts or ids fall outside what the group's rank
// holds, or the request is unbounded (the exact query answers then).
std::optional<datatables::EngineResult> quick_narrow(DataTables& engine, const datatables::SspQuery& query,
                                                     const HistoryRequest& history, const Json& kwargs) {
  const auto read = read_request(kwargs);
  // A search is counted in the pass itself, over its rows kept once.
  constexpr int kMaterializedFrom = 3035000;
  if (!read || read->length < 0 || (!read->search.empty() && sqlite3_libversion_number() < kMaterializedFrom))
    return std::nullopt;
  const datatables::TableRequest& request = *read;
  const auto names = DataTables::extract_columns(query.columns).column_named;
  const auto searched = searched_names(request, names);
  const auto ordered = ordered_names(request, names);
  if (!searched || !ordered) return std::nullopt;
  // With no column to search, the engine keeps every row.
  const bool search = !request.search.empty() && !searched->empty();
  std::string order;
  try {
    order = DataTables::build_order(request.order, names, request.columns);
  } catch (const datatables::TableRequestError&) {
    return std::nullopt;  // the engine reports it
  }
  for (const auto& [name, desc] : query.tie_break)
    order += (order.empty() ? "ORDER BY " : ", ") + datatables::quote_name(name) + (desc ? " DESC" : "");

  MonitorDatabase& db = engine.ssp_db();
  if (history.grouped && !latest_of_group_holds(db)) return std::nullopt;

  // The columns the pass keeps: the order's, the tie breaks and the keys.
  const std::string key_name = history.grouped ? "reference_id" : "row_id";
  std::set<std::string> shown(ordered->begin(), ordered->end());
  for (const auto& [name, desc] : query.tie_break) shown.insert(name);
  shown.insert({key_name, std::string("row_id"), std::string("session_key")});

  // The search as one condition per part: on a history group over the
  // columns that can match (a user's names through the users that match), on
  // a live stream over every searched column.
  std::optional<NarrowHit> history_hit;
  std::optional<datatables::SqlClause> live_hit;
  if (search) {
    const std::string pattern = "%" + request.search + "%";
    const bool numeric = could_be_numeric(request.search);
    history_hit.emplace();
    live_hit.emplace();
    auto add = [&](datatables::SqlClause& hit, const std::string& term) {
      hit.clause += (hit.clause.empty() ? "" : " OR ") + term;
      hit.args.push_back(pattern);
    };
    for (const auto& name : *searched) {
      const auto column = std::find_if(history.columns.begin(), history.columns.end(), [&](const HistoryColumn& c) {
        return datatables::output_name(c.history) == name;
      });
      if (column == history.columns.end()) continue;
      add(*live_hit, datatables::output_expression(column->live) + " LIKE ?");
      if (!numeric && shows_numbers_only(db, *column, name)) continue;
      const auto source = search_source(name);
      if (source && source->users) {
        add(history_hit->condition, "session_history.user_id IN (SELECT users.user_id FROM users WHERE " +
                                        std::string(source->column) + " LIKE ?)");
      } else if (history.grouped && !column->single) {
        add(history_hit->condition, "history_groups." + name + " LIKE ?");
        history_hit->aggregates.insert(name);
      } else {
        const std::string expression = datatables::output_expression(column->history);
        add(history_hit->condition, expression + " LIKE ?");
        history_hit->reads += " " + expression;
      }
    }
    for (auto* hit : {&history_hit->condition, &*live_hit})
      if (hit->clause.empty()) hit->clause = "0";
  }

  std::string selected;
  std::string live_columns;
  for (const auto& column : history.columns) {
    const std::string name = datatables::output_name(column.history);
    if (!shown.count(name)) continue;
    selected += (selected.empty() ? "" : ", ") + datatables::quote_name(name);
    live_columns += (live_columns.empty() ? "" : ", ") + column.live;
  }
  datatables::SqlClause rows = narrow_history(history, shown, history_hit);
  if (history.with_live) {
    rows.clause += " UNION ALL SELECT " + live_columns + (live_hit ? ", (" + live_hit->clause + ") AS _hit" : "") +
                   " FROM sessions" + spaced(history.live_where) + " GROUP BY session_key";
    if (live_hit) append_args(rows.args, live_hit->args);
    append_args(rows.args, history.live_args);
  }

  const std::string matched = "SELECT " + selected + " FROM (" + rows.clause + ")" + (search ? " WHERE _hit" : "");
  const std::string page_sql = !search ? matched + " " + order + " LIMIT ? OFFSET ?"
                                       : "WITH dt_rows AS MATERIALIZED (" + matched + ") SELECT " + selected +
                                             ", (SELECT COUNT(*) FROM dt_rows) AS _narrow_count FROM dt_rows " + order +
                                             " LIMIT ? OFFSET ?";
  Json page_args = rows.args;
  page_args.push_back(request.length);
  page_args.push_back(request.start);

  std::vector<PagePlace> places;
  std::vector<Json> live_keys;
  std::optional<std::int64_t> counted;
  db.stream(page_sql, page_args, [&](const database::RowView& row) {
    int row_id = -1, key = -1, session_key = -1;
    for (int i = 0; i < row.size(); ++i) {
      const std::string_view name = row.name(i);
      if (name == "row_id") row_id = i;
      if (name == key_name) key = i;
      if (name == "session_key") session_key = i;
      if (name == "_narrow_count") counted = row.integer(i);
    }
    PagePlace place;
    if (!row.is_null(row_id)) {
      place.row_id = row.integer(row_id);
      place.group_key = row.value(key);
    } else {
      place.live_index = live_keys.size();
      live_keys.push_back(row.value(session_key));
    }
    places.push_back(std::move(place));
  });

  // The page's live streams, in full.
  const Json live_rows = take_live_rows(db, history, live_keys, places);

  datatables::EngineResult out;
  out.draw = request.draw;
  out.result = full_rows(db, history, names, places, live_rows);
  if (!search)
    out.filteredCount =
        json::integer(db.select_single(query.filtered_count_query, query.filtered_count_args), "filtered_count");
  else if (counted)
    out.filteredCount = *counted;
  else if (request.start > 0 || request.length == 0)
    out.filteredCount = json::integer(db.select_single("SELECT COUNT(*) AS n FROM (" + matched + ")", rows.args), "n");
  out.totalCount = query.total_count ? *query.total_count
                                     : json::integer(db.select_single("SELECT COUNT(*) AS total_count FROM "
                                                                      "session_history"),
                                                     "total_count");
  return out;
}

// ---- Pages from the kept history groups --------------------------------------------

// Whether the kept groups and their search index are there with every
// trigger that keeps them.
bool kept_groups_ready(MonitorDatabase& db) {
  std::vector<std::string> names = {std::string(schema::HISTORY_GROUPS), std::string(schema::HISTORY_SEARCH),
                                    std::string(schema::HISTORY_WHO)};
  for (const auto& trigger : schema::history_groups_triggers()) names.emplace_back(trigger.name);
  return registry_internal::all_in_schema(db, names);
}

// The condition on the kept groups that selects exactly the groups of the
// page's filters, with its value; nothing when the kept groups cannot answer
// them: only none, or one user or one library, and then only while every
// group lies within one user and one library.
std::optional<datatables::SqlClause> kept_groups_scope(MonitorDatabase& db, const CustomWhere& filters) {
  const auto scope = kept_scope(filters);
  if (!scope) return std::nullopt;
  datatables::SqlClause out;
  if (scope->first == "all") return out;
  std::int64_t id = 0;
  const Json& value = scope->second;
  if (value.is_number_integer()) {
    id = value.get<std::int64_t>();
  } else {
    const std::string text = json::to_text(value);
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    id = std::stoll(text);
  }
  if (!db.select("SELECT 1 AS mixed FROM kept_history_groups WHERE uniform = 0 LIMIT 1").empty()) return std::nullopt;
  out.clause = (scope->first == "user" ? "user_id" : "section_id") + std::string(" = ?");
  out.args.push_back(id);
  return out;
}

// Code points of a UTF-8 text.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The search index's query for a search text: every run of three or more
// characters between its wildcards as one phrase, all of them required. It
// finds every listed value that holds the text as LIKE matches it (and some
// more: the index folds the case of every letter, LIKE only of ASCII ones);
// nothing when no run is long enough to look up.
std::optional<std::string> search_index_query(const std::string& search) {
  std::vector<std::string> runs;
  std::string run;
  auto close = [&] {
    if (code_points(run) >= 3) runs.push_back(run);
    run.clear();
  };
  for (char c : search) {
    if (c == '%' || c == '_')
      close();
    else
      run += c;
  }
  close();
  if (runs.empty()) return std::nullopt;
  std::string phrases;
  for (const auto& text : runs) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrases += (phrases.empty() ? "" : " AND ") + quoted + "\"";
  }
  return phrases;
}

// The number of kept groups (of every user and library) that a search finds,
// without reading every group it finds: a group is found by its title or by
// its combination of the other searched values, so the groups found are
// those of the combinations found (kept with their number of groups) and
// those of the titles found (listed with theirs) less the groups found both
// ways, which only the titles' groups are read for (from an index that holds
// their other values). `columns` are the searched columns, `values` the
// listed values of each that the search finds and `shown` their groups.
std::int64_t count_found_groups(MonitorDatabase& db, const std::vector<std::string>& columns,
                                const std::string& pattern, const std::map<std::string, Json>& values,
                                const std::map<std::string, std::int64_t>& shown) {
  std::string who;
  Json who_args = Json::array();
  for (const auto& column : columns) {
    // A column none of whose listed values holds the text finds no group
    // (one test fewer on each group read below).
    if (column == "full_title" || !values.contains(column)) continue;
    who += (who.empty() ? "" : " OR ") + datatables::quote_name(column) + " LIKE ?";
    who_args.push_back(pattern);
  }
  std::int64_t by_who = 0;
  if (!who.empty())
    by_who = json::integer(
        db.select_single("SELECT IFNULL(SUM(groups), 0) AS n FROM kept_history_who WHERE " + who, who_args), "n");
  const auto titles = values.find("full_title");
  if (titles == values.end()) return by_who;
  const std::int64_t by_title = shown.at("full_title");
  if (by_who == 0 || by_title == 0) return by_who + by_title;
  Json both_args = Json::array({titles->second.dump()});
  append_args(both_args, who_args);
  const std::int64_t both = json::integer(
      db.select_single("SELECT COUNT(*) AS n FROM kept_history_groups INDEXED BY idx_kept_history_groups_full_title "
                       "WHERE full_title COLLATE NOCASE IN (SELECT value FROM json_each(?)) AND (" +
                           who + ")",
                       both_args),
      "n");
  return by_who + by_title - both;
}

// A page of the grouped history read from the kept groups: the order's
// index walks the groups (of one user or library, when the page is), the
// search index or one pass over the kept rows finds a search's groups (with
// LIKE on the kept values as the page's search has it), the live streams
// are merged in the same order, and only the page's groups are read in full.
// Nothing when the page asks for what the kept groups do not hold (another
// filter, order or searched column, grouping off, no bounded page).
std::optional<datatables::EngineResult> quick_kept(DataTables& engine, const datatables::SspQuery& query,
                                                   const HistoryRequest& history, const CustomWhere& filters,
                                                   const Json& kwargs) {
  const auto read = read_request(kwargs);
  if (!read || !history.grouped || read->length < 0) return std::nullopt;
  const datatables::TableRequest& request = *read;
  const auto names = DataTables::extract_columns(query.columns).column_named;
  const auto searched = searched_names(request, names);
  const auto ordered = ordered_names(request, names);
  if (!searched || !ordered) return std::nullopt;
  const auto& sorted = schema::history_groups_sorted_columns();
  for (const auto& name : *ordered)
    if (std::find(sorted.begin(), sorted.end(), name) == sorted.end()) return std::nullopt;

  MonitorDatabase& db = engine.ssp_db();
  if (!kept_groups_ready(db)) return std::nullopt;
  // Rows without a reference_id form a group the kept groups leave out.
  if (!db.select("SELECT 1 AS loose FROM session_history WHERE reference_id IS NULL LIMIT 1").empty())
    return std::nullopt;
  const auto scope = kept_groups_scope(db, filters);
  if (!scope) return std::nullopt;

  // The searched columns the kept groups hold; any other must be one that
  // shows numbers only, for a text no number holds.
  const auto text_columns = schema::history_search_columns();
  std::vector<std::string> matched_columns;
  const bool search = !request.search.empty() && !searched->empty();
  if (search) {
    const bool numeric = could_be_numeric(request.search);
    for (const auto& name : *searched) {
      if (std::find(text_columns.begin(), text_columns.end(), name) != text_columns.end()) {
        if (std::find(matched_columns.begin(), matched_columns.end(), name) == matched_columns.end())
          matched_columns.push_back(name);
        continue;
      }
      const auto column = std::find_if(history.columns.begin(), history.columns.end(), [&](const HistoryColumn& c) {
        return datatables::output_name(c.history) == name;
      });
      if (column == history.columns.end() || numeric || !shows_numbers_only(db, *column, name)) return std::nullopt;
    }
  }

  std::string order;
  std::string outer_order;
  for (std::size_t i = 0; i < request.order.size() && i < ordered->size(); ++i) {
    const std::string key = datatables::quote_name((*ordered)[i]) + " COLLATE NOCASE";
    const bool desc = request.order[i].desc;
    order += (order.empty() ? "" : ", ") + key + (desc ? " DESC" : "");
  }
  // The tie breaks: the kept rows have no session key.
  order += std::string(order.empty() ? "" : ", ") + "row_id DESC";
  outer_order = order + ", session_key DESC";

  std::string selected = "row_id, group_key AS reference_id, NULL AS session_key";
  std::string live_selected = "NULL AS row_id, NULL AS reference_id, session_key";
  for (const auto& name : std::set<std::string>(ordered->begin(), ordered->end())) {
    selected += ", " + datatables::quote_name(name);
    const auto column = std::find_if(history.columns.begin(), history.columns.end(), [&](const HistoryColumn& c) {
      return datatables::output_name(c.history) == name;
    });
    live_selected += ", " + datatables::output_expression(column->live) + " AS " + datatables::quote_name(name);
  }

  std::optional<std::int64_t> counted;
  // The kept groups of the page's scope and search: a search finds the
  // listed values of each searched column that hold its text (through the
  // search index when it has a run of three characters to look up), and
  // the groups through those values.
  datatables::SqlClause groups;
  groups.clause = scope->clause;
  groups.args = scope->args;
  const std::string pattern = "%" + request.search + "%";
  if (search) {
    std::string sql =
        "SELECT column_name, value, groups FROM kept_history_values WHERE column_name IN (SELECT value FROM "
        "json_each(?)) "
        "AND value LIKE ?";
    Json args = Json::array({Json(matched_columns).dump(), pattern});
    std::optional<std::string> lookup = search_index_query(request.search);
    if (lookup) {
      try {
        db.action(schema::history_search_catch_up_statement());
      } catch (const DatabaseError&) {
        lookup.reset();  // the list is read through without the index
      }
    }
    if (lookup) {
      sql += " AND rowid IN (SELECT rowid FROM kept_history_search WHERE kept_history_search MATCH ?)";
      args.push_back(*lookup);
    }
    std::map<std::string, Json> values;
    std::map<std::string, std::int64_t> shown;
    for (auto& row : db.select(sql, args)) {
      const std::string column = json::str(row, "column_name");
      shown[column] += json::integer(row, "groups");
      Json& list = values[column];
      if (list.is_null()) list = Json::array();
      list.push_back(std::move(row["value"]));
    }
    if (scope->clause.empty()) counted = count_found_groups(db, matched_columns, pattern, values, shown);
    std::string any;
    try {
      for (auto& [column, list] : values) {
        any += (any.empty() ? "" : " OR ") + datatables::quote_name(column) +
               " COLLATE NOCASE IN (SELECT value FROM json_each(?))";
        groups.args.push_back(list.dump());
      }
    } catch (const Json::exception&) {
      return std::nullopt;  // a value that is not UTF-8 text
    }
    if (any.empty()) any = "0";
    groups.clause += std::string(groups.clause.empty() ? "" : " AND ") + "(" + any + ")";
  }
  std::string kept_where = groups.clause.empty() ? "" : " WHERE " + groups.clause;

  // The live streams that pass the filters and the search.
  std::string live_where = history.live_where;
  Json live_args = history.live_args;
  if (history.with_live && search) {
    std::string like;
    for (const auto& name : *searched) {
      const auto column = std::find_if(history.columns.begin(), history.columns.end(), [&](const HistoryColumn& c) {
        return datatables::output_name(c.history) == name;
      });
      like += (like.empty() ? "" : " OR ") + datatables::output_expression(column->live) + " LIKE ?";
      live_args.push_back(pattern);
    }
    live_where = live_where.empty() ? "WHERE (" + like + ")" : live_where + " AND (" + like + ")";
  }

  const auto start = request.start;
  const auto length = request.length;
  // A search's groups are counted first. Its page walks the order's index
  // while the matches lie thick enough on it; else the matches are sorted.
  std::string kept_order = order;
  std::string indexed_by;
  if (search) {
    if (!counted)
      counted = json::integer(
          db.select_single("SELECT COUNT(*) AS n FROM kept_history_groups" + kept_where, groups.args), "n");
    const std::int64_t all =
        json::integer(db.select_single(query.filtered_count_query, query.filtered_count_args), "filtered_count");
    const double walked = static_cast<double>(all) / static_cast<double>(std::max<std::int64_t>(*counted, 1)) *
                          static_cast<double>(start + length);
    const bool walk = walked < static_cast<double>(*counted);
    // Matches too thin on the order's index to test each one the walk meets
    // on its row (a few titles of many), but thick enough to walk it testing
    // only the row_id it holds against theirs, gathered first from the
    // indexes of the searched values: a few more index entries than matches
    // instead of reading and sorting every match, the same as the history
    // grows (the walk is as long as the matches are thin).
    constexpr double kIdsWalk = 16;
    const bool ids_walk = !walk && !ordered->empty() && walked < kIdsWalk * static_cast<double>(*counted);
    if (ids_walk) {
      groups.clause = "row_id IN (SELECT row_id FROM kept_history_groups WHERE " + groups.clause + ")";
      kept_where = " WHERE " + groups.clause;
    }
    if ((walk || ids_walk) && !ordered->empty()) {
      indexed_by = " INDEXED BY " + datatables::quote_name("idx_kept_history_groups_" + ordered->front());
    } else if (!walk) {
      // Every key as an expression, so that no index walk is taken for it.
      kept_order.clear();
      for (std::size_t i = 0; i < request.order.size() && i < ordered->size(); ++i)
        kept_order += (kept_order.empty() ? "" : ", ") + std::string("+") + datatables::quote_name((*ordered)[i]) +
                      " COLLATE NOCASE" + (request.order[i].desc ? " DESC" : "");
      kept_order += std::string(kept_order.empty() ? "" : ", ") + "+row_id DESC";
    }
  }
  std::string page_sql = "SELECT * FROM (SELECT * FROM (SELECT " + selected + " FROM kept_history_groups" + indexed_by +
                         kept_where + " ORDER BY " + kept_order + " LIMIT ?)";
  Json page_args = groups.args;
  page_args.push_back(start + length);
  // The title's index holds the other searched values after the title, so
  // its ties do not run by id either way.
  const bool desc = !request.order.empty() && request.order[0].desc;
  if ((!search || !indexed_by.empty()) && request.order.size() == 1 && ordered->size() == 1 &&
      (!desc || ordered->front() == "full_title")) {
    // Ascending with the ties latest first, which the index (whose ties run
    // by ascending id) cannot give in one walk, and SQLite would sort whole
    // runs of equal values (most plays were never paused), reading every
    // group of the run: the groups before the value the wanted rows end on,
    // and as many as are still wanted of that value's, latest first, each
    // read from the index (a search's matches as the walk meets them). The
    // same for the titles in descending order.
    const std::string column = datatables::quote_name(ordered->front());
    const std::string within = groups.clause.empty() ? "" : groups.clause + " AND ";
    const std::string walked = "SELECT row_id, " + column + " AS v FROM kept_history_groups" + indexed_by + kept_where +
                               " ORDER BY " + column + " COLLATE NOCASE" + (desc ? " DESC" : "") + " LIMIT ?";
    Json args = groups.args;
    args.push_back(start + length);
    const Json first = db.select(walked, args);
    if (!first.empty() && static_cast<std::int64_t>(first.size()) == start + length) {
      const Json& end = json::field(first.back(), "v");
      Json keys = Json::array();
      // Null comes first ascending and last descending.
      if (!end.is_null() || desc) {
        Json before = args;
        if (!end.is_null()) before.push_back(end);
        const std::string earlier = !desc           ? "v IS NULL OR v COLLATE NOCASE < ?"
                                    : end.is_null() ? "v IS NOT NULL"
                                                    : "v COLLATE NOCASE > ?";
        for (const auto& row : db.select("SELECT row_id FROM (" + walked + ") WHERE " + earlier, before))
          keys.push_back(json::field(row, "row_id"));
      }
      Json tied = groups.args;
      std::string tie = column + " IS NULL";
      if (!end.is_null()) {
        tie = column + " COLLATE NOCASE = ?";
        tied.push_back(end);
      }
      tied.push_back(start + length - static_cast<std::int64_t>(keys.size()));
      for (const auto& row : db.select("SELECT row_id FROM kept_history_groups" + indexed_by + " WHERE " + within +
                                           tie + " ORDER BY row_id DESC LIMIT ?",
                                       tied))
        keys.push_back(json::field(row, "row_id"));
      page_sql = "SELECT * FROM (SELECT " + selected +
                 " FROM kept_history_groups WHERE row_id IN (SELECT value FROM json_each(?))";
      page_args = Json::array({keys.dump()});
    }
  }
  if (history.with_live) {
    page_sql += " UNION ALL SELECT " + live_selected + " FROM sessions" + spaced(live_where) + " GROUP BY session_key";
    append_args(page_args, live_args);
  }
  page_sql += ") ORDER BY " + outer_order + " LIMIT ? OFFSET ?";
  page_args.push_back(length);
  page_args.push_back(start);

  std::vector<PagePlace> places;
  std::vector<Json> live_keys;
  db.stream(page_sql, page_args, [&](const database::RowView& row) {
    PagePlace place;
    if (!row.is_null(0)) {
      place.row_id = row.integer(0);
      place.group_key = row.value(1);
    } else {
      place.live_index = live_keys.size();
      live_keys.push_back(row.value(2));
    }
    places.push_back(std::move(place));
  });

  const Json live_rows = take_live_rows(db, history, live_keys, places);

  datatables::EngineResult out;
  out.draw = request.draw;
  out.result = full_rows(db, history, names, places, live_rows);
  if (!search) {
    out.filteredCount =
        json::integer(db.select_single(query.filtered_count_query, query.filtered_count_args), "filtered_count");
  } else {
    std::int64_t live_count = 0;
    if (history.with_live)
      live_count = json::integer(
          db.select_single("SELECT COUNT(DISTINCT session_key) AS n FROM sessions" + spaced(live_where), live_args),
          "n");
    out.filteredCount = *counted + live_count;
  }
  out.totalCount = query.total_count ? *query.total_count
                                     : json::integer(db.select_single("SELECT COUNT(*) AS total_count FROM "
                                                                      "session_history"),
                                                     "total_count");
  return out;
}
}  // namespace

std::atomic<DataFactory::HistoryPath> DataFactory::HISTORY_PATH{DataFactory::HistoryPath::quick};

std::optional<Json> DataFactory::get_datatables_history(const Json& kwargs, const CustomWhere& custom_where,
                                                        std::optional<bool> grouping,
                                                        std::optional<bool> include_activity) {
  HistoryRequest history;
  history.grouped = grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES"));
  history.with_live = include_activity.value_or(CONFIG->get_bool("HISTORY_TABLE_ACTIVITY"));

  CustomWhere filters = custom_where;
  for (const auto& [spec, value] : filters)
    if (spec.starts_with("session_history.reference_id")) history.with_live = false;
  if (auto guest = viewer::get_session_user_id()) filters.emplace_back("session_history.user_id", *guest);

  try {
    history.columns = history_columns(clock::timestamp());
    history.history_filters = with_derived_type(filters, kHistoryDerivedType);
    history.where = DataTables::build_custom_where(history.history_filters);

    DataTables engine;
    const HistoryPath path = HISTORY_PATH.load();
    const bool quick = path != HistoryPath::exact;
    const std::optional<KeptTotals> kept = quick ? read_kept_totals(engine.ssp_db(), filters) : std::nullopt;

    datatables::SspQuery query;
    query.table_name = "session_history";
    for (const auto& column : history.columns) query.columns.push_back(column.history);
    query.main_query = history_main_query(history.columns, history.where, history.grouped);
    query.tie_break = {{"row_id", true}, {"session_key", true}};
    if (kept) query.total_count = kept->rows;

    // The filtered count without a search text: distinct group keys over the
    // history alone (joined only where a filter needs it, or kept), plus the
    // live sessions that pass the same filters.
    if (kept) {
      query.filtered_count_query = "SELECT (SELECT ?)";
      query.filtered_count_args.push_back(history.grouped ? kept->groups : kept->scope_rows);
    } else {
      query.filtered_count_query =
          "SELECT (SELECT COUNT(DISTINCT " +
          std::string(history.grouped ? "session_history.reference_id" : "session_history.id") +
          ") FROM session_history" + filter_joins(history.history_filters) + spaced(history.where.clause) + ")";
      query.filtered_count_args = history.where.args;
    }

    if (history.with_live) {
      query.table_name_union = "sessions";
      for (const auto& column : history.columns) query.columns_union.push_back(column.live);
      CustomWhere live_filters;
      for (const auto& [spec, value] : filters) live_filters.emplace_back(strip_qualifiers(spec), value);
      live_filters = with_derived_type(live_filters, kLiveDerivedType);
      query.custom_where_union = live_filters;
      query.group_by_union = {"session_key"};
      const auto live_where = DataTables::build_custom_where(live_filters);
      query.filtered_count_query +=
          " + (SELECT COUNT(DISTINCT session_key) FROM sessions" + spaced(live_where.clause) + ")";
      append_args(query.filtered_count_args, live_where.args);
      history.live_select = "SELECT " + DataTables::extract_columns(query.columns_union).column_string +
                            " FROM sessions" + spaced(live_where.clause) + " GROUP BY session_key";
      history.live_where = live_where.clause;
      history.live_args = live_where.args;
    }
    query.filtered_count_query += " AS filtered_count";

    std::optional<datatables::EngineResult> result;
    if (path == HistoryPath::quick) result = quick_kept(engine, query, history, filters, kwargs);
    if (path == HistoryPath::quick && !result) result = quick_page(engine, query, history, kwargs);
    if (path == HistoryPath::quick && !result) result = quick_search(engine, query, history, kwargs);
    if (quick && !result) result = quick_narrow(engine, query, history, kwargs);
    if (!result) result = engine.ssp_query(query, kwargs);
    if (!result) return std::nullopt;

    std::optional<std::map<std::string, std::string>> live_thumbs;
    Json rows = Json::array();
    std::int64_t page_seconds = 0;
    for (const auto& item : result->result) {
      const bool is_live = !json::to_text(json::field(item, "state")).empty();
      if (is_live && !live_thumbs) live_thumbs = user_thumbs(engine.ssp_db());
      Json row = history_row(item, is_live, live_thumbs ? &*live_thumbs : nullptr);
      page_seconds += helpers::cast_to_int(json::field(row, "play_duration"));
      rows.push_back(std::move(row));
    }

    // A failed total is logged there and shows as "0"; the page stands.
    const std::optional<Json> total = kept ? std::optional<Json>(kept->seconds) : get_total_duration(filters);

    datafactory_scope::mask_history_rows(rows);

    Json page = datatables::table_page(*result, std::move(rows));
    page["filter_duration"] = helpers::human_duration(page_seconds, "dhm", "s");
    page["total_duration"] = helpers::human_duration(total.value_or(Json()), "dhm", "s");
    return page;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_history: {}.", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> DataFactory::history_column_names() {
  std::vector<std::string> names;
  for (const auto& column : history_columns(0)) names.push_back(datatables::output_name(column.history));
  return names;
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
