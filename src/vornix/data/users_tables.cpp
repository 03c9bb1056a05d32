// The users table, a user's IP addresses and a user's statistics.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datatables.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/registry_stats.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"

namespace vornix {

namespace {

using registry_stats::kUser;
using registry_stats::pick;

// The component name that warn and get_watch_time_stats hand to the shared registry helpers.
constexpr const char* kComponent = "Users";

void warn(std::string_view operation, const std::exception& e) {
  registry_internal::warn_query(kComponent, operation, e);
}

// A user id from outside as it is bound: a number when all digits.
Json bound_user_id(const Json& user_id) {
  // "42" is bound as the number 42, while "abc" stays text and equals no numeric id, so a bad id
  // gives an empty table and not an error. The id may come as a JSON number or as text, hence the
  // detour through text_of.
  const std::string text = registry_internal::text_of(user_id);
  return helpers::all_digits(text) ? Json(helpers::cast_to_int(Json(text))) : Json(text);
}

// The newest play of each user: the latest start, ties to the greatest id,
// found through the index on (user_id, started).
constexpr const char* kNewestPlay =
    "(SELECT id FROM session_history WHERE session_history.user_id = users.user_id ORDER BY started DESC, id DESC "
    "LIMIT 1)";

// The rows as shown, and the columns the queries select: a play's section,
// rating and labels decide what a guest may see of it.
const std::vector<std::string> kUserRow = {"row_id",       "user_id",
                                           "username",     "friendly_name",
                                           "title",        "email",
                                           "user_thumb",   "plays",
                                           "duration",     "last_seen",
                                           "last_played",  "history_row_id",
                                           "ip_address",   "platform",
                                           "player",       "rating_key",
                                           "media_type",   "thumb",
                                           "parent_title", "year",
                                           "media_index",  "parent_media_index",
                                           "live",         "originally_available_at",
                                           "guid",         "transcode_decision",
                                           "keep_history", "allow_guest",
                                           "is_active"};
// The columns of one address row as it leaves get_datatables_unique_ips. That method also selects
// `user` and the columns that masking needs, and pick drops them again, so a column added here
// must be in its SELECT as well.
const std::vector<std::string> kAddressRow = {"history_row_id",
                                              "last_seen",
                                              "first_seen",
                                              "ip_address",
                                              "play_count",
                                              "platform",
                                              "player",
                                              "last_played",
                                              "rating_key",
                                              "thumb",
                                              "media_type",
                                              "parent_title",
                                              "year",
                                              "media_index",
                                              "parent_media_index",
                                              "live",
                                              "originally_available_at",
                                              "guid",
                                              "transcode_decision",
                                              "friendly_name",
                                              "user_id"};

// What a guest may see of his own rows: the item values of plays outside his
// shared sections or his filters are masked like everywhere else.
Json masked(Json rows) { return registry_stats::masked_for_viewer(std::move(rows), "rating_key"); }

}  // namespace

// The innermost SELECT picks the users and finds the id of each one's newest play; totals,
// history, metadata and media info are then joined to that. These are LEFT JOINs, so a user who
// has not played anything keeps his row, with 0 plays, 0 duration and null play columns.
// `grouping` only decides which kept count is shown as plays, group_count or row_count; the
// duration is the same either way.
std::optional<Json> Users::get_datatables_list(const Json& kwargs, std::optional<bool> grouping) {
  const bool grouped = registry_stats::grouping_or_setting(grouping);
  try {
    DataTables tables;
    // Goes into the innermost SELECT, which reads `users` alone, so the bare column names are
    // unambiguous there and users are filtered out before the joins.
    std::string where = "deleted_user = 0";
    Json args = Json::array();
    // The guest's condition is added to the requested one below and does not replace it. Guest 42
    // asking for user 7 gets `user_id = 42 AND user_id = 7`, which no row meets.
    if (const auto guest = session::get_session_user_id()) {
      where += " AND user_id = ?";
      args.push_back(bound_user_id(*guest));
    }
    // Null and "" both mean no narrowing. The value is appended after the guest's, in the order of
    // the two placeholders.
    if (const Json& wanted = json::field(kwargs, "user_id"); !wanted.is_null() && wanted != "") {
      where += " AND user_id = ?";
      args.push_back(bound_user_id(wanted));
    }
    // The play totals are kept per user; only the newest play of each user is
    // read from the history, by the index.
    const std::string main =
        "SELECT u.id AS row_id, u.user_id, u.username, " + registry_stats::friendly_name_sql("u") +
        " AS friendly_name, u.title, u.email, " +
        registry_stats::chosen_image_sql("u.custom_avatar_url", "u.thumb",
                                         registry_stats::literal(common::DEFAULT_USER_THUMB)) +
        " AS user_thumb, COALESCE(t." + (grouped ? "group_count" : "row_count") +
        ", 0) AS plays, COALESCE(t.played_seconds - t.paused_seconds, 0) AS duration, h.started AS last_seen, "
        "m.full_title AS last_played, "
        "(SELECT MAX(id) FROM session_history WHERE session_history.user_id = u.user_id) AS history_row_id, "
        "h.ip_address, h.platform, h.player, h.rating_key, m.media_type, " +
        registry_stats::item_thumb_sql("m") +
        " AS thumb, m.parent_title, m.year, m.media_index, m.parent_media_index, m.live, "
        "m.originally_available_at, m.guid, mi.transcode_decision, u.keep_history, u.allow_guest, u.is_active, "
        "h.section_id, m.content_rating, m.labels "
        "FROM (SELECT users.*, " +
        std::string(kNewestPlay) + " AS newest_id FROM users WHERE " + where + ") AS u LEFT JOIN (" +
        registry_stats::totals_source(tables.ssp_db(), kUser) +
        ") AS t ON t.scope_id = u.user_id "
        "LEFT JOIN session_history AS h ON h.id = u.newest_id "
        "LEFT JOIN session_history_metadata AS m ON m.id = u.newest_id "
        "LEFT JOIN session_history_media_info AS mi ON mi.id = u.newest_id";
    datatables::SspQuery query;
    query.table_name = "users";
    // The three extra columns are there for masked(), which needs a play's section, rating and
    // labels; they do not reach the page.
    query.columns = registry_stats::with(kUserRow, {"section_id", "content_rating", "labels"});
    // args holds the values of `where` and nothing else, so a new placeholder in another part of
    // the statement would shift them. The default image is written into the text by literal() for
    // that reason.
    query.main_query = datatables::SqlClause{main, args};
    // user_id settles ties, for example among the many users with 0 plays, so that a row keeps its
    // place between pages.
    query.tie_break = {{"user_id", false}};
    const auto result = tables.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    // Masking comes before pick: it reads the section, rating and labels that pick then removes.
    // In the other order it would have nothing to judge a play by.
    Json rows = masked(result->result);
    Json data = Json::array();
    for (auto& row : rows) {
      registry_stats::show_platform(row);
      data.push_back(pick(row, kUserRow));
    }
    // Works on the finished rows and so must come before they are moved into the page.
    session::friendly_name_to_username(data);
    return datatables::table_page(*result, std::move(data));
  } catch (const std::exception& e) {
    warn("get_list", e);
    return std::nullopt;
  }
}

// Groups the user's history by address, then finds the newest play of each group by its start,
// ties going to the greatest id. With plays 4 at 100 and 9 and 10 at 200 from one address,
// play_count is 3, first_seen 100, last_seen 200 and history_row_id 10. The address is compared
// with IS because `=` is not true for NULL and would lose the group of plays without an address.
// The joins are inner ones: an address whose user, metadata or media info row is missing is left
// out.
std::optional<Json> Users::get_datatables_unique_ips(const Json& kwargs, const std::string& user_id) {
  if (!session::allow_session_user(user_id.empty() ? Json() : Json(user_id))) return datatables::empty_table_page();
  try {
    DataTables tables;
    // Each address's figures come from the user's rows by the index; the
    // newest play of each is then looked up by its start.
    const std::string main =
        "SELECT h.id AS history_row_id, a.last_seen, a.first_seen, a.ip_address, a.play_count, h.platform, h.player, "
        "m.full_title AS last_played, m.rating_key, " +
        registry_stats::item_thumb_sql("m") +
        " AS thumb, m.media_type, m.parent_title, m.year, m.media_index, m.parent_media_index, m.live, "
        "m.originally_available_at, m.guid, mi.transcode_decision, " +
        registry_stats::friendly_name_sql("u") +
        " AS friendly_name, u.user_id, h.user, h.section_id, m.content_rating, m.labels "
        "FROM (SELECT ip_address, MIN(started) AS first_seen, MAX(started) AS last_seen, COUNT(*) AS play_count "
        "FROM session_history WHERE user_id = ? GROUP BY ip_address) AS a "
        "JOIN users AS u ON u.user_id = ? "
        "JOIN session_history AS h ON h.id = (SELECT id FROM session_history AS n WHERE n.user_id = u.user_id AND "
        "n.started = a.last_seen AND n.ip_address IS a.ip_address ORDER BY n.id DESC LIMIT 1) "
        "JOIN session_history_metadata AS m ON m.id = h.id "
        "JOIN session_history_media_info AS mi ON mi.id = h.id";
    // Bound twice below: once for the history rows that are grouped and once for the row in
    // `users`. Both must be the same user, as the newest play is looked up through the latter.
    const Json id = bound_user_id(user_id);
    datatables::SspQuery query;
    query.table_name = "session_history";
    query.columns = registry_stats::with(kAddressRow, {"user", "section_id", "content_rating", "labels"});
    query.main_query = datatables::SqlClause{main, Json::array({id, id})};
    // The grouping leaves one row per address, so the address is enough to settle ties.
    query.tie_break = {{"ip_address", false}};
    // The table's total is the row count of the whole history, read from the single kept row with
    // scope 'all' so that the history itself need not be counted.
    const Json all =
        tables.ssp_db().select_single("SELECT row_count FROM history_totals WHERE scope = 'all' AND scope_id = 0");
    // Without that kept row total_count is left as the query object set it.
    if (json::has(all, "row_count")) query.total_count = json::integer(all, "row_count");
    const auto result = tables.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    // As in get_datatables_list, masking has to see the extra columns before pick drops them.
    Json rows = masked(result->result);
    Json data = Json::array();
    for (auto& row : rows) {
      registry_stats::show_platform(row);
      data.push_back(pick(row, kAddressRow));
    }
    session::friendly_name_to_username(data);
    return datatables::table_page(*result, std::move(data));
  } catch (const std::exception& e) {
    warn("get_unique_ips", e);
    return std::nullopt;
  }
}

Json Users::get_watch_time_stats(const std::string& user_id, std::optional<bool> grouping,
                                 const std::string& query_days) {
  // A user the viewer may not see and an id that is not digits get the same empty list, so the
  // answer does not tell them apart. Past this line the cast to a number has only digits to work
  // on.
  if (!session::allow_session_user(user_id.empty() ? Json() : Json(user_id)) || !helpers::all_digits(user_id))
    return Json::array();
  try {
    MonitorDatabase db;
    // The period text is parsed inside the try, so an exception over query_days ends in the
    // warning and the empty list like a database error.
    return registry_stats::watch_time(db, kUser, helpers::cast_to_int(Json(user_id)),
                                      registry_stats::grouping_or_setting(grouping),
                                      registry_stats::periods_of(query_days), kComponent);
  } catch (const std::exception& e) {
    warn("get_watch_time_stats", e);
    return Json::array();
  }
}

// One query groups the user's history by player, and the loop then adds the display names and a
// running number. A player seen with several platforms shows the one that is last in text order,
// because of MAX(platform).
Json Users::get_player_stats(const std::string& user_id, std::optional<bool> grouping) {
  if (!session::allow_session_user(user_id.empty() ? Json() : Json(user_id)) || !helpers::all_digits(user_id))
    return Json::array();
  try {
    MonitorDatabase db;
    const bool grouped = registry_stats::grouping_or_setting(grouping);
    // Rows that share a reference_id are one play when grouped: rows with reference ids 5, 5 and 8
    // count as 2 plays grouped and as 3 otherwise. The time uses the same expression in both
    // cases. The player name as last sort key gives players with equal plays and time a fixed
    // order.
    const Json rows = db.select(std::string("SELECT player AS player_name, MAX(platform) AS platform, ") +
                                    (grouped ? "COUNT(DISTINCT reference_id)" : "COUNT(*)") + " AS total_plays, " +
                                    registry_stats::kPlayedSeconds +
                                    " AS total_time FROM session_history WHERE user_id = ? GROUP BY player "
                                    "ORDER BY total_plays DESC, total_time DESC, player_name",
                                Json::array({helpers::cast_to_int(Json(user_id))}));
    Json out = Json::array();
    // Counts from 0 in the sorted order. It names a position in this answer and not a player, so
    // it can change as soon as the plays do.
    std::int64_t result_id = 0;
    for (const auto& row : rows) {
      // The icon is looked up by the display name and not by the stored platform text, so this
      // conversion has to come first.
      const std::string platform = common::platform_display_name(json::str(row, "platform"));
      out.push_back({{"player_name", json::field(row, "player_name")},
                     {"platform", platform},
                     {"platform_name", common::platform_icon(platform)},
                     {"total_plays", json::field(row, "total_plays")},
                     {"total_time", json::field(row, "total_time")},
                     {"result_id", result_id++}});
    }
    return out;
  } catch (const std::exception& e) {
    warn("get_player_stats", e);
    return Json::array();
  }
}

Json Users::get_recently_watched(const std::string& user_id, const std::string& limit) {
  // The same gate as in the two statistics methods above, passed before a connection is opened.
  if (!session::allow_session_user(user_id.empty() ? Json() : Json(user_id)) || !helpers::all_digits(user_id))
    return Json::array();
  try {
    MonitorDatabase db;
    // The whole rows are masked first and cut down to the published keys afterwards, so masking
    // can still use fields that do not appear in the answer. The limit is text from outside, which
    // limit_of turns into a number before the query is made.
    Json rows = masked(registry_stats::recently_watched(db, kUser, helpers::cast_to_int(Json(user_id)),
                                                        registry_stats::limit_of(limit), true));
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(pick(row, registry_stats::recently_watched_keys()));
    return out;
  } catch (const std::exception& e) {
    warn("get_recently_watched", e);
    return Json::array();
  }
}

}  // namespace vornix
