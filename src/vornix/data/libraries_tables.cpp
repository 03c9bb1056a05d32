// The libraries table and a library's statistics.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/registry_stats.h"
#include "vornix/data/session.h"

namespace vornix {

namespace {

using registry_stats::kSection;
using registry_stats::pick;

constexpr const char* kComponent = "Libraries";

void warn(std::string_view operation, const std::exception& e) {
  registry_internal::warn_query(kComponent, operation, e);
}

// Guards the three per-section methods before they open a database. The digit test comes first and
// short-circuits, so text such as "12a" or "-3" is refused without asking the session, and the
// callers can cast the id to an integer afterwards.
bool may_see(const std::string& section_id) {
  return helpers::all_digits(section_id) && session::allow_session_library(Json(section_id));
}

// Used twice by the list method: as the columns handed to the table query and as the keys picked
// for each output row. A name added here needs a matching alias in that method's SELECT.
const std::vector<std::string> kLibraryColumns = {"row_id",         "server_id",
                                                  "section_id",     "section_name",
                                                  "section_type",   "count",
                                                  "parent_count",   "child_count",
                                                  "library_thumb",  "library_art",
                                                  "plays",          "duration",
                                                  "last_accessed",  "history_row_id",
                                                  "last_played",    "rating_key",
                                                  "media_type",     "thumb",
                                                  "parent_title",   "year",
                                                  "media_index",    "parent_media_index",
                                                  "content_rating", "labels",
                                                  "live",           "originally_available_at",
                                                  "guid",           "keep_history",
                                                  "is_active"};

// The shared recently watched keys plus three that this file's rows also carry. It is built during
// static initialisation, so the functions called here must not depend on namespace-scope objects
// of other source files.
const std::vector<std::string> kRecentlyWatchedRow =
    registry_stats::with(registry_stats::recently_watched_keys(), {"section_id", "content_rating", "labels"});

}  // namespace

// Failure gives nullopt, so the caller can tell it from a page with no rows. The per-section
// methods below return an empty array in both cases.
std::optional<Json> Libraries::get_datatables_list(const Json& kwargs, std::optional<bool> grouping) {
  // Decides whether plays is read from group_count or row_count. The duration expression is the
  // same either way.
  const bool grouped = registry_stats::grouping_or_setting(grouping);
  try {
    DataTables tables;
    // Applies to every viewer, and gives the session conditions below something to extend with
    // AND.
    std::string where = "deleted_section = 0";
    Json args = Json::array();
    // Without a session user id no section filter is added, and all sections that are not deleted
    // are listed.
    if (session::get_session_user_id()) {
      const auto shared = session::get_session_shared_libraries();
      std::vector<std::int64_t> ids;
      // Ids that are not all digits are dropped before the placeholders are counted, so the number
      // of placeholders follows the ids really bound.
      for (const auto& id : shared)
        if (helpers::all_digits(id)) ids.push_back(helpers::cast_to_int(Json(id)));
      // A user with no usable shared section must get no rows. The constant false condition does
      // that; leaving the filter out would list every section.
      if (ids.empty()) {
        where += " AND 0";
      } else {
        where += " AND section_id IN (" + registry_internal::placeholders(ids.size()) + ")";
        // One value per placeholder: ids 3 and 7 add two placeholders and make args [3, 7].
        // Binding is positional, so another bound value in the main query must enter args in the
        // order its placeholder appears in the text.
        for (const auto id : ids) args.push_back(id);
      }
    }
    // The play totals are kept per section; only the newest play of each
    // section is read from the history, by the index on (section_id, started).
    const std::string main =
        "SELECT ls.id AS row_id, ls.server_id, ls.section_id, ls.section_name, ls.section_type, ls.count, "
        "ls.parent_count, ls.child_count, " +
        registry_stats::chosen_image_sql("ls.custom_thumb_url", "ls.thumb",
                                         registry_stats::literal(common::DEFAULT_COVER_THUMB)) +
        " AS library_thumb, " + registry_stats::chosen_image_sql("ls.custom_art_url", "ls.art", "ls.art") +
        " AS library_art, COALESCE(t." + (grouped ? "group_count" : "row_count") +
        ", 0) AS plays, COALESCE(t.played_seconds - t.paused_seconds, 0) AS duration, h.started AS last_accessed, "
        "(SELECT MAX(id) FROM session_history WHERE session_history.section_id = ls.section_id) AS history_row_id, "
        "m.full_title AS last_played, m.rating_key, m.media_type, " +
        registry_stats::item_thumb_sql("m") +
        " AS thumb, m.parent_title, m.year, m.media_index, m.parent_media_index, m.content_rating, m.labels, "
        "m.live, m.originally_available_at, m.guid, ls.keep_history, ls.is_active "
        "FROM (SELECT library_sections.*, (SELECT id FROM session_history WHERE session_history.section_id = "
        "library_sections.section_id ORDER BY started DESC, id DESC LIMIT 1) AS newest_id FROM library_sections "
        "WHERE " +
        where + ") AS ls LEFT JOIN (" + registry_stats::totals_source(tables.ssp_db(), kSection) +
        ") AS t ON t.scope_id = ls.section_id "
        "LEFT JOIN session_history AS h ON h.id = ls.newest_id "
        "LEFT JOIN session_history_metadata AS m ON m.id = ls.newest_id";
    datatables::SspQuery query;
    query.table_name = "library_sections";
    query.columns = kLibraryColumns;
    // The joins in main are LEFT joins, so a section that was never played keeps its row, with
    // plays and duration 0 and null play details. If two plays share the newest start time, the
    // higher id supplies those details.
    query.main_query = datatables::SqlClause{main, args};
    // Sections with equal sort values, such as several with 0 plays, are ordered by their row id,
    // which keeps them in a settled order from page to page.
    query.tie_break = {{"row_id", false}};
    const auto result = tables.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    // The section is his to see even where its last play is not: masking
    // hides the play's values and keeps the section's own.
    Json rows = registry_stats::masked_for_viewer(result->result, "history_row_id", true);
    Json data = Json::array();
    for (auto& row : rows) {
      // The rows are taken by reference because labels is rewritten in place; this has to happen
      // before pick copies the value into the output.
      row["labels"] = registry_stats::label_list(json::field(row, "labels"));
      data.push_back(pick(row, kLibraryColumns));
    }
    return datatables::table_page(*result, std::move(data));
  } catch (const std::exception& e) {
    // The warning says get_list, not the method's full name, so search the log for that.
    warn("get_list", e);
    return std::nullopt;
  }
}

// An empty array comes back both when the section may not be seen and when the query throws; only
// the second leaves a warning.
Json Libraries::get_watch_time_stats(const std::string& section_id, std::optional<bool> grouping,
                                     const std::string& query_days) {
  if (!may_see(section_id)) return Json::array();
  try {
    MonitorDatabase db;
    return registry_stats::watch_time(db, kSection, helpers::cast_to_int(Json(section_id)),
                                      registry_stats::grouping_or_setting(grouping),
                                      registry_stats::periods_of(query_days), kComponent);
  } catch (const std::exception& e) {
    warn("get_watch_time_stats", e);
    return Json::array();
  }
}

// Plays are totalled per user inside the subquery before names are joined. The join to users is an
// inner one, so plays whose user_id has no users row do not appear. Ties on plays are ordered by
// time, then by user_id.
Json Libraries::get_user_stats(const std::string& section_id, std::optional<bool> grouping) {
  if (!may_see(section_id)) return Json::array();
  try {
    MonitorDatabase db;
    // Changes only how plays are counted: three rows with reference_id 5, 5 and 8 count as 2 when
    // grouped and 3 when not. The time is summed over all the rows in both cases.
    const bool grouped = registry_stats::grouping_or_setting(grouping);
    // Each user's figures from the section's rows by the index, then the
    // users' names for the few rows left.
    Json rows = db.select(
        "SELECT " + registry_stats::friendly_name_sql("u") + " AS friendly_name, u.user_id, " +
            registry_stats::chosen_image_sql("u.custom_avatar_url", "u.thumb",
                                             registry_stats::literal(common::DEFAULT_USER_THUMB)) +
            " AS user_thumb, u.username, a.total_plays, a.total_time FROM (SELECT user_id, " +
            (grouped ? "COUNT(DISTINCT reference_id)" : "COUNT(*)") + " AS total_plays, " +
            registry_stats::kPlayedSeconds +
            " AS total_time FROM session_history WHERE section_id = ? GROUP BY user_id) AS a "
            "JOIN users AS u ON u.user_id = a.user_id ORDER BY a.total_plays DESC, a.total_time DESC, u.user_id",
        Json::array({helpers::cast_to_int(Json(section_id))}));
    return session::mask_session_info(std::move(rows), false);
  } catch (const std::exception& e) {
    warn("get_user_stats", e);
    return Json::array();
  }
}

Json Libraries::get_recently_watched(const std::string& section_id, const std::string& limit) {
  if (!may_see(section_id)) return Json::array();
  try {
    MonitorDatabase db;
    // Here the masking key is row_id, since each row is itself a play. In the libraries table
    // row_id belongs to the section, which is why that method passes history_row_id.
    Json rows = registry_stats::masked_for_viewer(
        registry_stats::recently_watched(db, kSection, helpers::cast_to_int(Json(section_id)),
                                         registry_stats::limit_of(limit), false),
        "row_id");
    Json out = Json::array();
    for (auto& row : rows) {
      row["labels"] = registry_stats::label_list(json::field(row, "labels"));
      // Picking comes last, after masking and the label conversion, so the output holds the
      // finished values and only the listed keys.
      out.push_back(pick(row, kRecentlyWatchedRow));
    }
    return out;
  } catch (const std::exception& e) {
    warn("get_recently_watched", e);
    return Json::array();
  }
}

}  // namespace vornix
