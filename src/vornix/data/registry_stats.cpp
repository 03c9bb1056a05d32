/*
 * Computes the play figures of one user or section and builds SQL and row helpers for showing
 * them. A Scope picks the history column and the kept totals to read. All-time figures come from
 * history_totals while its table and triggers are in place, and otherwise from an equivalent count
 * over session_history, so both sources must yield the same columns. Recent plays are streamed
 * newest first and grouped in memory. The remaining helpers shape rows afterwards: masking them
 * for guests, selecting keys and converting stored values.
 */
#include "vornix/data/registry_stats.h"

#include <exception>
#include <set>
#include <utility>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/schema.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"

namespace vornix::registry_stats {

namespace {

constexpr std::int64_t kDefaultLimit = 10;

// Ends a walk once it has what it needs.
struct WalkDone {};

// The names come from schema::triggers(), so a trigger added there joins the check by itself. One
// missing name is enough to send the callers to the counted form.
bool kept_totals_in_place(MonitorDatabase& db) {
  std::vector<std::string> names = {std::string(schema::HISTORY_TOTALS)};
  for (const auto& trigger : schema::triggers()) names.emplace_back(trigger.name);
  return registry_internal::all_in_schema(db, names);
}

// `where` is a whole WHERE clause or empty. A play from 100 to 160 with 10 paused adds 60 to
// played_seconds and 10 to paused_seconds; the reader does the subtraction. Because of the GROUP
// BY, an id without history gives no row at all.
std::string counted_totals(const Scope& scope, std::string_view where) {
  const std::string column(scope.column);
  return "SELECT " + column +
         " AS scope_id, COUNT(*) AS row_count, COUNT(DISTINCT reference_id) AS group_count, "
         "SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) AS played_seconds, "
         "SUM(COALESCE(paused_counter, 0)) AS paused_seconds FROM session_history " +
         std::string(where) + " GROUP BY " + column;
}

// SUM over no rows is NULL in SQL, hence the null test. The plays follow the time: 0 seconds with
// 3 plays is reported as 0 and 0.
Json watch_row(std::int64_t days, const Json& seconds, const Json& plays) {
  const bool none = seconds.is_null() || (seconds.is_number() && seconds.get<double>() == 0);
  return {{"query_days", days}, {"total_time", none ? Json(0) : seconds}, {"total_plays", none ? Json(0) : plays}};
}

}  // namespace

bool grouping_or_setting(std::optional<bool> grouping) {
  if (grouping) return *grouping;
  // Without a loaded configuration, history counts as grouped.
  return CONFIG ? CONFIG->get_bool("GROUP_HISTORY_TABLES") : true;
}

std::vector<std::int64_t> periods_of(const std::string& query_days) {
  // The closing 0 stands for all time in watch_time, so a piece that is not a number also asks for
  // the all-time row.
  if (helpers::trim_blanks(query_days).empty()) return {1, 7, 30, 0};
  std::vector<std::int64_t> out;
  for (const auto& piece : helpers::split_string(query_days, ","))
    out.push_back(helpers::cast_to_int(Json(helpers::trim_blanks(piece))));
  return out;
}

std::int64_t limit_of(const std::string& limit) {
  // A minus sign is not a digit, so "-5" gives the default, while "0" passes and makes
  // recently_watched return nothing.
  if (!helpers::all_digits(limit)) return kDefaultLimit;
  return helpers::cast_to_int(Json(limit));
}

// The result has no parameters to bind, so a caller can embed it as a subquery without changing
// its own argument list.
std::string totals_source(MonitorDatabase& db, const Scope& scope) {
  if (kept_totals_in_place(db))
    return "SELECT scope_id, row_count, group_count, played_seconds, paused_seconds FROM history_totals WHERE "
           "scope = '" +
           std::string(scope.kept) + "'";
  return counted_totals(scope, "");
}

Json watch_time(MonitorDatabase& db, const Scope& scope, std::int64_t id, bool grouping,
                const std::vector<std::int64_t>& periods, std::string_view component) {
  const std::string column(scope.column);
  const char* plays = grouping ? "COUNT(DISTINCT reference_id)" : "COUNT(*)";
  Json rows = Json::array();
  std::optional<Json> all_time;  // read once however often 0 is asked for
  for (const std::int64_t days : periods) {
    // The try is inside the loop so that one failing period loses only its own row.
    try {
      if (days > 0) {
        // The window rolls back from now rather than from a local midnight: 7 days means stopped
        // at or after now minus 604800. Plays not yet stopped fall outside it.
        const Json row =
            db.select_single(std::string("SELECT ") + kPlayedSeconds + " AS total_time, " + plays +
                                 " AS total_plays FROM session_history WHERE " + column + " = ? AND stopped >= ?",
                             Json::array({id, clock::timestamp() - days * 86400}));
        rows.push_back(watch_row(days, json::field(row, "total_time"), json::field(row, "total_plays")));
        continue;
      }
      // Zero and negative periods both come here. If the query throws, all_time stays unset and a
      // later 0 tries again.
      if (!all_time) {
        const std::string source = kept_totals_in_place(db) ? "SELECT * FROM history_totals WHERE scope = '" +
                                                                  std::string(scope.kept) + "' AND scope_id = ?"
                                                            : counted_totals(scope, "WHERE " + column + " = ?");
        // Both sources take the id as their single parameter. Played minus paused is the same sum
        // as kPlayedSeconds, so all periods measure time alike.
        all_time = db.select_single("SELECT played_seconds - paused_seconds AS total_time, " +
                                        std::string(grouping ? "group_count" : "row_count") + " AS total_plays FROM (" +
                                        source + ")",
                                    Json::array({id}));
      }
      rows.push_back(watch_row(days, json::field(*all_time, "total_time"), json::field(*all_time, "total_plays")));
    } catch (const std::exception& e) {
      registry_internal::warn_query(component, "get_watch_time_stats", e);
    }
  }
  return rows;
}

Json recently_watched(MonitorDatabase& db, const Scope& scope, std::int64_t id, std::int64_t limit, bool albums) {
  Json rows = Json::array();
  // A negative limit would never equal the group count, and the walk would run through the whole
  // history.
  if (limit <= 0) return rows;
  std::set<std::string> groups;
  // The index on (column, started) gives the plays newest first; the walk
  // stops at the first play of the group after the last one it needs.
  const std::string query =
      "SELECT h.id AS row_id, m.media_type, m.rating_key, m.parent_rating_key, m.grandparent_rating_key, m.title, "
      "m.parent_title, m.grandparent_title, m.original_title, " +
      item_thumb_sql("m") +
      " AS thumb, m.media_index, m.parent_media_index, m.year, m.originally_available_at, m.live, m.guid, "
      "h.started AS time, h.user, h.user_id, h.section_id, m.content_rating, m.labels "
      "FROM session_history AS h JOIN session_history_metadata AS m ON m.id = h.id WHERE h." +
      std::string(scope.column) + " = ? ORDER BY h.started DESC, h.id DESC";
  try {
    db.stream(query, Json::array({id}), [&](const database::RowView& row) {
      // The indexes 1, 2 and 3 are media_type, rating_key and parent_rating_key by their place in
      // the select, so a column put before them shifts all three.
      const Json media_type = row.value(1);
      const bool album = albums && media_type == "track" && !row.is_null(3);
      // The prefixes keep an album and an item with the same key apart. A track without a parent
      // key is grouped as an item.
      const std::string key = album ? "album:" + std::string(row.text(3)) : "item:" + std::string(row.text(2));
      // With limit 2 and plays A, A, B, A, C, the repeats are skipped here and the walk ends at C
      // with the rows of A and B.
      if (groups.count(key)) return;
      if (static_cast<std::int64_t>(groups.size()) == limit) throw WalkDone{};
      groups.insert(key);
      Json out = Json::object();
      for (int i = 0; i < row.size(); ++i) out[row.name(i)] = row.value(i);
      rows.push_back(std::move(out));
    });
  } catch (const WalkDone&) {
  }
  return rows;
}

std::string item_thumb_sql(std::string_view m) {
  const std::string a(m);
  // COALESCE makes a NULL season thumb count like an empty one, so both fall through to the
  // show's.
  return "CASE WHEN " + a + ".media_type = 'episode' THEN (CASE WHEN COALESCE(" + a + ".parent_thumb, '') != '' THEN " +
         a + ".parent_thumb ELSE " + a + ".grandparent_thumb END) ELSE " + a + ".thumb END";
}

std::string friendly_name_sql(std::string_view u) {
  const std::string a(u);
  // TRIM serves the test only; a friendly name that is not blank is shown with its spaces as
  // stored.
  return "CASE WHEN TRIM(COALESCE(" + a + ".friendly_name, '')) = '' THEN " + a + ".username ELSE " + a +
         ".friendly_name END";
}

std::string chosen_image_sql(std::string_view custom, std::string_view stored, std::string_view fallback) {
  const std::string c(custom), s(stored);
  // IS NOT also compares with NULL. With a plain != a NULL stored image would make the condition
  // NULL, and the custom image would be passed over.
  return "CASE WHEN COALESCE(" + c + ", '') != '' AND " + c + " IS NOT " + s + " THEN " + c + " WHEN COALESCE(" + s +
         ", '') != '' THEN " + s + " ELSE " + std::string(fallback) + " END";
}

std::string literal(std::string_view text) {
  std::string out = "'";
  // A quote is doubled, as SQL requires inside a literal: it's becomes 'it''s'.
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

Json masked_for_viewer(Json rows, std::string_view played_key, bool keep_section) {
  if (!session::get_session_user_id() || !rows.is_array()) return rows;
  Json played = Json::array();
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!json::field(rows[i], played_key).is_null()) {
      // `at` remembers where each masked row belongs. If row 1 of three has no play, `at` is 0, 2
      // and played[1] goes back to row 2. This relies on the masking keeping the count and order
      // of rows.
      played.push_back(rows[i]);
      at.push_back(i);
    }
  played = session::mask_session_info(std::move(played));
  for (std::size_t i = 0; i < at.size(); ++i) {
    // The section must be copied before the next statement overwrites the original row.
    if (keep_section) played[i]["section_id"] = rows[at[i]]["section_id"];
    rows[at[i]] = std::move(played[i]);
  }
  return rows;
}

Json pick(const Json& row, const std::vector<std::string>& keys) {
  Json out = Json::object();
  for (const auto& key : keys) out[key] = json::field(row, key);
  return out;
}

// `keys` is taken by value, so a shared list such as recently_watched_keys() can be extended
// without being changed.
std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<const char*> more) {
  for (const char* key : more) keys.emplace_back(key);
  return keys;
}

const std::vector<std::string>& recently_watched_keys() {
  // Built on first use and kept for the life of the program, so the reference stays valid. The
  // names must match the column names of the select in recently_watched, since pick gives null for
  // one it cannot find.
  static const std::vector<std::string> keys = {"row_id",
                                                "media_type",
                                                "rating_key",
                                                "parent_rating_key",
                                                "grandparent_rating_key",
                                                "title",
                                                "parent_title",
                                                "grandparent_title",
                                                "original_title",
                                                "thumb",
                                                "media_index",
                                                "parent_media_index",
                                                "year",
                                                "originally_available_at",
                                                "live",
                                                "guid",
                                                "time",
                                                "user"};
  return keys;
}

Json label_list(const Json& stored) {
  // A list passes through unchanged, so converting a row twice does no harm; text "a;b" becomes
  // ["a", "b"].
  if (stored.is_array()) return stored;
  return registry_internal::split_ids(stored);
}

void show_platform(Json& row) {
  // The row is changed in place, and a missing or non-text platform is left as it is.
  if (row.contains("platform") && row["platform"].is_string())
    row["platform"] = common::platform_display_name(row["platform"].get<std::string>());
}

}  // namespace vornix::registry_stats
