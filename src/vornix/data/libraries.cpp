/*
 * Keeps the library_sections table in step with the media server, and reads, edits, marks as
 * deleted and restores its rows. A refresh fetches the server's sections, upserts them and clears
 * the active flag of the rest in one transaction, then updates the Live TV row and the home cards.
 * A lookup that finds no row can start such a refresh, within a limit that all lookups share. Rows
 * belong to a server, so most operations need the configured server identifier. Database errors
 * end as a warning in the log and a fallback result.
 */
#include "vornix/data/libraries.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/registry_internal.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

using registry_internal::placeholders;
using registry_internal::text_of;

// A static inside the function is created on first use, and that is thread-safe in C++. All
// callers of refresh_libraries thus share one object.
registry_internal::SingleFlight& refresh_flight() {
  static registry_internal::SingleFlight flight;
  return flight;
}

registry_internal::RefreshLimit& refresh_limit() {
  static registry_internal::RefreshLimit limit;
  return limit;
}

void warn_query(std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune Libraries :: Unable to execute database query for {}: {}.", operation, e.what());
}

// Empty when there is no configuration yet or no server is set. Callers that would touch rows of
// other servers on an empty value must test for it, as refresh_now and delete_duplicate_libraries
// do.
std::string identifier() { return CONFIG ? CONFIG->get_str("PMS_IDENTIFIER") : std::string(); }

// A count of the media server (text) as stored: a number, or null.
Json count_value(const Json& value) {
  // "42" is stored as the number 42, while "12a" becomes null, so a count that cannot be read is
  // not mistaken for zero.
  const std::string text = text_of(value);
  return helpers::all_digits(text) ? Json(helpers::cast_to_int(Json(text))) : Json();
}

// Shapes a row of the query in get_library_details into the record handed to callers. The two
// custom image columns do not appear themselves; they are folded into `library_thumb` and
// `library_art`.
Json library_record(const Json& row, const Json& last_accessed) {
  Json record = Json::object();
  for (const char* key : {"row_id", "server_id", "section_id", "section_name", "section_type"})
    record[key] = json::field(row, key);
  // The custom address, the server's own picture and a fallback are passed in that order. For the
  // art the fallback is the section's own art again, so no default picture is named there.
  record["library_thumb"] = registry_internal::chosen_image(
      json::field(row, "custom_thumb_url"), json::field(row, "thumb"), std::string(common::DEFAULT_COVER_THUMB));
  record["library_art"] = registry_internal::chosen_image(json::field(row, "custom_art_url"), json::field(row, "art"),
                                                          json::field(row, "art"));
  for (const char* key : {"count", "parent_count", "child_count", "is_active", "keep_history", "deleted_section"})
    record[key] = json::field(row, key);
  record["last_accessed"] = last_accessed;
  return record;
}

// Appends the ids to HOME_LIBRARY_CARDS (each once) and saves the settings.
void add_home_cards(const std::vector<std::string>& ids) {
  if (ids.empty() || !CONFIG) return;
  std::vector<std::string> cards = CONFIG->get_list("HOME_LIBRARY_CARDS");
  bool changed = false;
  // The search runs on the growing list, so an id that occurs twice in `ids` is also added once.
  for (const auto& id : ids)
    if (std::find(cards.begin(), cards.end(), id) == cards.end()) {
      cards.push_back(id);
      changed = true;
    }
  // Leaves the settings unwritten when all the ids were there already.
  if (!changed) return;
  CONFIG->set_setting("HOME_LIBRARY_CARDS", Json(cards));
  CONFIG->write();
}

// Nullopt means that no server is configured and nothing was asked, false that the server or the
// database failed, true that the list is stored. A non-empty identifier also proves that CONFIG is
// set, which the token lookup relies on.
std::optional<bool> refresh_now() {
  logger::info("Kestrune Libraries :: Requesting libraries list refresh...");
  const std::string server_id = identifier();
  if (server_id.empty()) {
    logger::error("Kestrune Libraries :: No PMS identifier, cannot refresh libraries. Verify server in settings.");
    return std::nullopt;
  }
  // The administrator's token, whoever's request ran into the miss.
  const Json sections = PmsConnect("", CONFIG->get_str("PMS_TOKEN")).get_library_details();
  // An empty answer counts as a failure. Going on with it would let the final UPDATE mark each
  // library except Live TV as inactive.
  if (!sections.is_array() || sections.empty()) {
    logger::warn("Kestrune Libraries :: Unable to refresh libraries list.");
    return false;
  }

  std::vector<std::string> new_ids;
  try {
    MonitorDatabase db;
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      // The list is filled inside the lambda, so it starts afresh each time the lambda runs and
      // cannot carry ids over from an earlier attempt.
      new_ids.clear();
      // The server's list need not name the Live TV section, so its id is put in first; otherwise
      // the UPDATE below would switch it off at every refresh.
      Json active = Json::array({common::LIVE_TV_SECTION_ID});
      for (const auto& section : sections) {
        const std::string section_id = text_of(json::field(section, "section_id"));
        // A section without a numeric id is passed over: it is not stored, and it does not count
        // as active.
        if (!helpers::all_digits(section_id)) continue;
        const std::int64_t id = helpers::cast_to_int(Json(section_id));
        active.push_back(id);
        Json values = Json::object();
        for (const char* key : {"section_name", "section_type", "agent", "thumb", "art"})
          values[key] = json::field(section, key);
        for (const char* key : {"count", "parent_count", "child_count"})
          values[key] = count_value(json::field(section, key));
        values["is_active"] = 1;
        // `deleted_section` and `keep_history` are left out of the values, as they are the user's
        // choices and not the server's. Only inserted rows are collected, so known libraries are
        // not put back on the home page.
        if (tx.upsert("library_sections", values, Json{{"server_id", server_id}, {"section_id", id}}) ==
            UpsertOutcome::insert)
          new_ids.push_back(section_id);
      }
      // The order must match the placeholders: the server first, then the ids. Three sections give
      // four ids with Live TV, hence five arguments.
      Json args = Json::array({server_id});
      for (const auto& id : active) args.push_back(id);
      // `IS NOT` also holds for a row whose server_id is null, where `!=` would give null and
      // leave the row active.
      tx.action("UPDATE library_sections SET is_active = 0 WHERE server_id IS NOT ? OR section_id NOT IN (" +
                    placeholders(active.size()) + ")",
                args);
    });
  } catch (const std::exception& e) {
    warn_query("refresh_libraries", e);
    return false;
  }
  // Comes after the commit, since it opens its own database access. With true it updates an
  // existing Live TV row but does not create one.
  libraries::add_live_tv_library(true);
  // Runs only once the new rows are committed, so a failed refresh adds no cards.
  add_home_cards(new_ids);
  logger::info("Kestrune Libraries :: Libraries list refreshed.");
  return true;
}

}  // namespace

namespace libraries {

// Hands refresh_now to the shared SingleFlight object, so calls should come through here and not
// go to refresh_now directly.
std::optional<bool> refresh_libraries() { return refresh_flight().run(refresh_now); }

// With false it adds the row if it is missing, with true it renews the row if it is present.
void add_live_tv_library(bool refresh) {
  // Two live sessions that start together add the row (and its log line) once.
  static std::mutex mu;
  // Held over both the check and the write; without it two threads could each find the row
  // missing.
  std::lock_guard lock(mu);
  const std::string server_id = identifier();
  if (server_id.empty()) return;
  try {
    MonitorDatabase db;
    const Json key = {{"server_id", server_id}, {"section_id", common::LIVE_TV_SECTION_ID}};
    const bool stored = !db.select_single("SELECT id FROM library_sections WHERE server_id = ? AND section_id = ?",
                                          Json::array({server_id, common::LIVE_TV_SECTION_ID}))
                             .empty();
    // Goes on only when the two agree: stored with refresh, or missing without it. The other two
    // cases, a refresh with no row and an addition with the row in place, return without a change.
    if (stored != refresh) return;
    if (!refresh) logger::info("Kestrune Libraries :: Adding Live TV library to the database.");
    const Json values = {{"section_name", std::string(common::LIVE_TV_SECTION_NAME)},
                         {"section_type", "live"},
                         {"thumb", std::string(common::DEFAULT_LIVE_TV_THUMB)},
                         {"art", std::string(common::DEFAULT_LIVE_TV_ART_FULL)},
                         {"is_active", 1}};
    (void)db.upsert("library_sections", values, key);
  } catch (const std::exception& e) {
    warn_query("add_live_tv_library", e);
  }
}

// A failed query also answers false, so a caller cannot tell it from a type that has no library.
bool has_library_type(const std::string& section_type) {
  try {
    MonitorDatabase db;
    return !db.select_single("SELECT id FROM library_sections WHERE section_type = ? AND deleted_section = 0 LIMIT 1",
                             Json::array({section_type}))
                .empty();
  } catch (const std::exception& e) {
    warn_query("has_library_type", e);
    return false;
  }
}

void reset_refresh_limits() { refresh_limit().reset(); }

}  // namespace libraries

// Changes just the fields that are set in `config`; an absent one keeps its stored value. The call
// reports nothing back, and a failure shows in the log.
void Libraries::set_config(const std::string& section_id, const LibraryConfig& config) {
  if (!helpers::all_digits(section_id)) return;
  std::string sets;
  Json args = Json::array();
  // Keeps the text and the arguments in step. With custom_art and keep_history set, the text is
  // "custom_art_url = ?, keep_history = ?". The column names are literals from the lines below,
  // and the values are bound.
  const auto set = [&](const char* column, Json value) {
    sets += (sets.empty() ? "" : ", ") + std::string(column) + " = ?";
    args.push_back(std::move(value));
  };
  if (config.custom_thumb) set("custom_thumb_url", *config.custom_thumb);
  if (config.custom_art) set("custom_art_url", *config.custom_art);
  if (config.keep_history) set("keep_history", helpers::bool_true(*config.keep_history) ? 1 : 0);
  if (sets.empty()) return;
  // Added last because the WHERE clause follows the assignments in the statement.
  args.push_back(identifier());
  args.push_back(helpers::cast_to_int(Json(section_id)));
  try {
    MonitorDatabase db;
    db.action("UPDATE library_sections SET " + sets + " WHERE server_id = ? AND section_id = ?", args);
  } catch (const std::exception& e) {
    warn_query("set_config", e);
  }
}

// Gives a record in each case: the stored one, the one found after a refresh, or the default. An
// empty id or "0" gets the default at once, with no query and no refresh.
Json Libraries::get_details(const std::string& section_id, const std::string& server_id, bool include_last_accessed) {
  if (section_id.empty() || section_id == "0") return pms::default_library_record();
  // Passes the query and the refresh as callables, so that the query can be repeated after a miss.
  // An empty object from get_library_details is what marks the miss.
  return registry_internal::find_or_refresh(
      [&] { return get_library_details(section_id, server_id, include_last_accessed); },
      [] { (void)libraries::refresh_libraries(); }, refresh_limit(), "section:" + section_id,
      helpers::all_digits(section_id),
      "Kestrune Libraries :: Unable to retrieve library " + section_id +
          " from database. Requesting library list refresh.",
      "Kestrune Libraries :: Unable to retrieve library " + section_id + " from database. Returning 'Local' library.",
      pms::default_library_record());
}

Json Libraries::get_library_details(const std::string& section_id, const std::string& server_id,
                                    bool include_last_accessed) {
  try {
    // Thrown inside the try block, so a bad id ends like a database error: a warning and an empty
    // object.
    if (!helpers::all_digits(section_id)) throw std::invalid_argument("Missing section_id");
    const Json id = helpers::cast_to_int(Json(section_id));
    MonitorDatabase db;
    const Json rows = db.select(
        "SELECT id AS row_id, server_id, section_id, section_name, section_type, thumb, custom_thumb_url, art, "
        "custom_art_url, count, parent_count, child_count, is_active, keep_history, deleted_section "
        "FROM library_sections WHERE server_id = ? AND section_id = ?",
        Json::array({server_id.empty() ? identifier() : server_id, id}));
    if (rows.empty()) return Json::object();
    // Stays null when the caller did not ask for it, which saves the query on the play history.
    Json last_accessed;
    if (include_last_accessed)
      last_accessed =
          json::field(db.select_single("SELECT MAX(started) AS last_accessed FROM session_history WHERE section_id = ?",
                                       Json::array({id})),
                      "last_accessed");
    return library_record(rows.back(), last_accessed);
  } catch (const std::exception& e) {
    warn_query("get_library_details", e);
    return Json::object();
  }
}

// Nullopt stands for a failed query, while an empty array means that there are no libraries.
// Inactive ones are included, as the query leaves out just the deleted ones.
std::optional<Json> Libraries::get_sections() {
  try {
    MonitorDatabase db;
    return db.select(
        "SELECT section_id, section_name, section_type, agent FROM library_sections WHERE deleted_section = 0");
  } catch (const std::exception& e) {
    warn_query("get_sections", e);
    return std::nullopt;
  }
}

// With `row_ids` the other two identifiers are ignored: the ids are resolved to server and
// section, and the method calls itself for each. Those calls pass an empty `row_ids`, so the
// recursion is one level deep.
bool Libraries::delete_library(const std::string& server_id, const std::string& section_id, const std::string& row_ids,
                               bool purge_only) {
  if (!row_ids.empty()) {
    Json rows;
    try {
      const auto ids = registry_internal::row_id_list(row_ids);
      MonitorDatabase db;
      rows =
          db.select("SELECT server_id, section_id FROM library_sections WHERE id IN (" + placeholders(ids.size()) + ")",
                    Json(ids));
    } catch (const std::exception& e) {
      warn_query("delete", e);
      return false;
    }
    // The call stands before `&& all`, so a failure does not keep the remaining rows from being
    // tried. Ids that match no row leave the result at true.
    bool all = true;
    for (const auto& row : rows)
      all = delete_library(text_of(row["server_id"]), text_of(row["section_id"]), "", purge_only) && all;
    return all;
  }
  if (!helpers::all_digits(section_id)) return false;
  const std::string current = identifier();
  const std::string server = server_id.empty() ? current : server_id;
  bool deleted = true;
  // The history is deleted by section id alone, without a server. Section ids of another server
  // may coincide with those of this one, so its libraries must not reach this call.
  if (server == current) {
    deleted = database::delete_library_history(section_id).value_or(false);
  } else {
    logger::warn(
        "Kestrune Libraries :: Library history not deleted for library section_id {} because library server_id {} "
        "does not match Plex server identifier {}.",
        section_id, server, current);
  }
  // A purge ends here and leaves the library row untouched.
  if (purge_only) return deleted;
  logger::info("Kestrune Libraries :: Deleting library with server_id {} and section_id {} from database.", server,
               section_id);
  try {
    // The row is marked and not removed. This step runs even when deleting the history failed, and
    // the return value below then still reports that failure.
    MonitorDatabase db;
    db.action(
        "UPDATE library_sections SET deleted_section = 1, keep_history = 0 WHERE server_id = ? AND section_id = ?",
        Json::array({server, helpers::cast_to_int(Json(section_id))}));
  } catch (const std::exception& e) {
    warn_query("delete", e);
    return false;
  }
  return deleted;
}

// A numeric id takes precedence over the name. Nullopt means that neither was usable, false that
// no row matched or the database failed.
std::optional<bool> Libraries::undelete(const std::string& section_id, const std::string& section_name) {
  std::string column, shown;
  Json value;
  if (!section_id.empty() && helpers::all_digits(section_id)) {
    // The column is one of two literals, so it can be joined into the SQL text, while the value
    // given by the caller is bound.
    column = "section_id";
    value = helpers::cast_to_int(Json(section_id));
    shown = "Kestrune Libraries :: Restoring library with id " + section_id + " to database.";
  } else if (!section_name.empty()) {
    column = "section_name";
    value = section_name;
    shown = "Kestrune Libraries :: Restoring library with name " + section_name + " to database.";
  } else {
    return std::nullopt;
  }
  try {
    MonitorDatabase db;
    // An UPDATE that matches no row is not an error, so the row is looked up first in order to
    // report an unknown library as false.
    if (db.select_single("SELECT id FROM library_sections WHERE " + column + " = ?", Json::array({value})).empty())
      return false;
    logger::info("{}", shown);
    db.action("UPDATE library_sections SET deleted_section = 0, keep_history = 1 WHERE " + column + " = ?",
              Json::array({value}));
    return true;
  } catch (const std::exception& e) {
    warn_query("undelete", e);
    return false;
  }
}

std::optional<std::string> Libraries::delete_duplicate_libraries() {
  try {
    // Called before the identifier is read, so that the deletion uses the value that holds after
    // this call.
    plextv::get_server_resources();
    const std::string current = identifier();
    // Without an identifier every row would count as another server's.
    if (current.empty()) throw std::runtime_error("no PMS identifier");
    logger::debug("Kestrune Libraries :: Deleting libraries where server_id does not match {}.", current);
    MonitorDatabase db;
    // Removes the rows outright, unlike delete_library, which marks them. `IS NOT` includes rows
    // without a server_id.
    db.action("DELETE FROM library_sections WHERE server_id IS NOT ?", Json::array({current}));
    return std::string("Deleted duplicate libraries from the database.");
  } catch (const std::exception& e) {
    logger::warn("Kestrune Libraries :: Unable to delete duplicate libraries: {}.", e.what());
    return std::nullopt;
  }
}

}  // namespace vornix
