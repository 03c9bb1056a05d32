// What the user and library pages share of their figures: the kept history
// totals of one user or section, the watch time by period, the walk over the
// newest plays for recently watched, and the SQL of the shown names and
// images. Not for other modules.
//
// Thread safety: free functions over a gateway the caller owns.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix {

class MonitorDatabase;

namespace registry_stats {

// Which figures: a user's (`session_history.user_id`, kept scope "user") or a
// section's (`section_id`, scope "section").
struct Scope {
  std::string_view column;  // column of session_history
  std::string_view kept;    // scope of history_totals
};
inline constexpr Scope kUser{"user_id", "user"};
inline constexpr Scope kSection{"section_id", "section"};

// The argument, else the setting GROUP_HISTORY_TABLES.
bool grouping_or_setting(std::optional<bool> grouping);

// The periods of a watch-time request: comma-separated whole numbers (a piece
// that is not one counts 0); "" gives 1, 7, 30, 0.
std::vector<std::int64_t> periods_of(const std::string& query_days);

// A limit of digits, else 10.
std::int64_t limit_of(const std::string& limit);

// The seconds of the rows a select covers: stop minus start of the stopped
// rows less the paused seconds (null counts 0).
inline constexpr const char* kPlayedSeconds =
    "SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) - SUM(COALESCE(paused_counter, 0))";

// The totals of every user or section, one row per `scope_id` with
// row_count, group_count, played_seconds and paused_seconds: the kept table
// while its triggers keep it, else the same figures counted from the history.
std::string totals_source(MonitorDatabase& db, const Scope& scope);

// The watch-time rows (query_days, total_time, total_plays) of the user or
// section `id`, one per period in order. The all-time period reads the kept
// totals; a period whose time is null or 0 reports 0 and 0. A period whose
// query fails gives no row and the warning of `operation` under `component`.
Json watch_time(MonitorDatabase& db, const Scope& scope, std::int64_t id, bool grouping,
                const std::vector<std::int64_t>& periods, std::string_view component);

// The newest play of each of the first `limit` groups of the user's or
// section's plays, newest first: plays of one item form a group, and with
// `albums` the tracks of one album. Each row: row_id, media_type,
// rating_key, parent_rating_key, grandparent_rating_key, title,
// parent_title, grandparent_title, original_title, thumb (item thumb rule),
// media_index, parent_media_index, year, originally_available_at, live, guid,
// time, user, user_id, section_id, content_rating, labels (as stored).
Json recently_watched(MonitorDatabase& db, const Scope& scope, std::int64_t id, std::int64_t limit, bool albums);

// SQL of the item thumb of metadata alias `m`: an episode's season thumb,
// else its show thumb; any other item's own.
std::string item_thumb_sql(std::string_view m);
// SQL of the shown name of users alias `u`: the friendly name unless blank,
// else the user name.
std::string friendly_name_sql(std::string_view u);
// SQL of a chosen image: `custom` when set and not `stored`, else `stored`
// when set, else `fallback` (SQL too).
std::string chosen_image_sql(std::string_view custom, std::string_view stored, std::string_view fallback);
// A text of the program's own as an SQL literal.
std::string literal(std::string_view text);

// For a guest, the rows with what he may not see masked (session's
// mask_session_info), leaving alone rows without a play (`played_key` null)
// and, with `keep_section`, each row's own section_id. Other viewers: as
// they are.
Json masked_for_viewer(Json rows, std::string_view played_key, bool keep_section = false);

// The row with only `keys`, in that order (null for a key it lacks).
Json pick(const Json& row, const std::vector<std::string>& keys);
// `keys` followed by `more`.
std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<const char*> more);

// The keys of a user's recently-watched row; a library's adds section_id,
// content_rating and labels.
const std::vector<std::string>& recently_watched_keys();
// The labels as stored (joined with ";") as a list; [] when none.
Json label_list(const Json& stored);
// The platform as shown (PLATFORM_NAME_OVERRIDES) in place of the stored one.
void show_platform(Json& row);

}  // namespace registry_stats
}  // namespace vornix
