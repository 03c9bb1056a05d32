// The statistics of one item: its watch time per window and its plays per
// user. An item is matched by rating key at its own, its parent's or its
// grandparent's level (so a show counts its episodes), the children of a
// collection or playlist by theirs, else by guid.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datafactory_stats_internal.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

using registry_internal::placeholders;
using registry_internal::text_of;

// The condition that picks an item's history rows (over session_history AS h
// joined with session_history_metadata AS m), or nothing when the item names
// no rows at all.
struct ItemMatch {
  bool valid = false;  // a key or guid to look for
  bool empty = false;  // a collection without readable children: no rows
  std::string where;
  Json args = Json::array();
};

ItemMatch match_item(const std::string& rating_key, const std::string& guid, const std::string& media_type) {
  ItemMatch match;
  if (helpers::all_digits(rating_key)) {
    match.valid = true;
    std::vector<std::string> keys;
    if (media_type == "collection" || media_type == "playlist") {
      const Json children = PmsConnect().get_item_children(rating_key, media_type);
      for (const auto& child : json::field(children, "children_list")) {
        const std::string key = text_of(json::field(child, "rating_key"));
        if (helpers::all_digits(key)) keys.push_back(key);
      }
    } else {
      keys.push_back(rating_key);
    }
    if (keys.empty()) {
      match.empty = true;
      return match;
    }
    const std::string in = " IN (" + placeholders(keys.size()) + ")";
    match.where = "(h.grandparent_rating_key" + in + " OR h.parent_rating_key" + in + " OR h.rating_key" + in + ")";
    for (int level = 0; level < 3; ++level)
      for (const auto& key : keys) match.args.push_back(key);
  } else if (!guid.empty()) {
    match.valid = true;
    match.where = "m.guid = ?";
    match.args.push_back(guid);
  }
  return match;
}

// False for a guest when a section of the item's plays (a "," list; empty
// when it was never played) is not shared with him.
bool sections_allowed(const Json& sections) {
  if (!session::get_session_user_id()) return true;
  const auto ids = helpers::split_strip(text_of(sections), ",");
  if (ids.empty()) return session::allow_session_library(nullptr);
  // One read of his shares for the whole list: it holds a section per user
  // row, and each read asks the database.
  const std::vector<std::string> shared = session::get_session_shared_libraries();
  for (const auto& id : ids)
    if (std::find(shared.begin(), shared.end(), id) == shared.end()) return false;
  return true;
}

constexpr std::string_view kRowSeconds =
    "CASE WHEN h.stopped > 0 THEN h.stopped - h.started - COALESCE(h.paused_counter, 0) ELSE 0 END";

}  // namespace

Json DataFactory::get_watch_time_stats(const std::string& rating_key, const std::string& guid,
                                       const std::string& media_type, std::optional<bool> grouping,
                                       const std::string& query_days) {
  if (rating_key.empty() && guid.empty()) return Json::array();
  std::vector<std::int64_t> days;
  for (const auto& part : helpers::split_strip(query_days, ",")) days.push_back(datafactory_stats::request_int(part));
  if (days.empty()) days = {1, 7, 30, 0};
  const bool grouped = grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES"));
  const ItemMatch match = match_item(rating_key, guid, media_type);
  if (!match.valid) return Json::array();

  std::vector<std::int64_t> times(days.size(), 0), plays(days.size(), 0);
  Json sections;
  if (!match.empty) {
    // Every window in one pass over the item's rows.
    const std::int64_t now = clock::timestamp();
    const char* key = grouped ? "h.reference_id" : "h.id";
    std::string columns;
    Json args = Json::array();
    for (std::size_t i = 0; i < days.size(); ++i) {
      const std::string inside = days[i] > 0 ? "h.stopped >= ?" : "1";
      columns += ", SUM(CASE WHEN " + inside + " THEN " + std::string(kRowSeconds) +
                 " END), COUNT(DISTINCT CASE WHEN " + inside + " THEN " + key + " END)";
      if (days[i] > 0) {
        const std::int64_t since = datafactory_stats::days_before(now, days[i]);
        args.push_back(since);
        args.push_back(since);
      }
    }
    for (const auto& a : match.args) args.push_back(a);
    try {
      MonitorDatabase db;
      db.stream("SELECT GROUP_CONCAT(DISTINCT h.section_id)" + columns +
                    " FROM session_history h JOIN session_history_metadata m ON m.id = h.id WHERE " + match.where,
                args, [&](const database::RowView& v) {
                  sections = v.value(0);
                  for (std::size_t i = 0; i < days.size(); ++i) {
                    times[i] = v.integer(static_cast<int>(1 + 2 * i));
                    plays[i] = v.integer(static_cast<int>(2 + 2 * i));
                  }
                });
    } catch (const std::exception& e) {
      datafactory_stats::warn_query("get_watch_time_stats", e);
      return Json::array();
    }
  }
  if (!sections_allowed(sections)) return Json::array();
  Json out = Json::array();
  for (std::size_t i = 0; i < days.size(); ++i) {
    const bool none = times[i] == 0;
    out.push_back({{"query_days", days[i]}, {"total_time", none ? 0 : times[i]}, {"total_plays", none ? 0 : plays[i]}});
  }
  return out;
}

Json DataFactory::get_user_stats(const std::string& rating_key, const std::string& guid, const std::string& media_type,
                                 std::optional<bool> grouping) {
  if (rating_key.empty() && guid.empty()) return Json::array();
  const bool grouped = grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES"));
  const ItemMatch match = match_item(rating_key, guid, media_type);
  if (!match.valid) return Json::array();
  Json rows = Json::array();
  if (!match.empty) {
    try {
      MonitorDatabase db;
      rows = db.select(std::string("SELECT u.user_id, u.username, u.friendly_name, u.thumb, u.custom_avatar_url, "
                                   "COUNT(DISTINCT ") +
                           (grouped ? "h.reference_id" : "h.id") + ") AS total_plays, SUM(" + std::string(kRowSeconds) +
                           ") AS total_time, GROUP_CONCAT(DISTINCT h.section_id) AS sections "
                           "FROM session_history h JOIN session_history_metadata m ON m.id = h.id "
                           "JOIN users u ON u.user_id = h.user_id WHERE " +
                           match.where + " GROUP BY h.user_id ORDER BY total_plays DESC, total_time DESC, h.user_id",
                       match.args);
    } catch (const std::exception& e) {
      datafactory_stats::warn_query("get_user_stats", e);
      return Json::array();
    }
  }
  Json sections;
  for (const auto& row : rows)
    sections = text_of(sections).empty() ? row["sections"] : Json(text_of(sections) + "," + text_of(row["sections"]));
  if (!sections_allowed(sections)) return Json::array();
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back({{"friendly_name", datafactory_stats::friendly_or_username(row["friendly_name"], row["username"])},
                   {"user_id", row["user_id"]},
                   {"user_thumb", datafactory_stats::user_thumb(row["custom_avatar_url"], row["thumb"])},
                   {"username", row["username"]},
                   {"total_plays", row["total_plays"]},
                   {"total_time", row["total_time"]}});
  return session::mask_session_info(std::move(out), false);
}

}  // namespace vornix
