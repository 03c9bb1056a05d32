/*
 * Keeps the users table in step with the account service and answers questions about its rows. A
 * refresh fetches the account's users, writes them in one transaction and marks those without
 * access inactive. Lookups go through get_details, which can start such a refresh when a user is
 * not found and otherwise falls back to a default record. Deleting only flags a row, so undelete
 * can bring it back. Database errors are caught within each method and turned into an empty, false
 * or default answer.
 */
#include "vornix/data/users.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"
#include "vornix/pms/plextv.h"

namespace vornix {

namespace {

using registry_internal::placeholders;
using registry_internal::text_of;

// These names serve as keys of an account entry, as table columns and as the keys that
// session::get_session_library_filters_type looks up, so a rename must reach all three.
constexpr const char* kFilterColumns[] = {"filter_all", "filter_movies", "filter_tv", "filter_music", "filter_photos"};

// The columns user_record reads, tokens left out. A new field of the record has to be added both
// here and there.
constexpr const char* kRecordColumns =
    "id AS row_id, user_id, username, friendly_name, thumb, custom_avatar_url, email, is_active, is_admin, "
    "is_home_user, is_allow_sync, is_restricted, keep_history, deleted_user, allow_guest, shared_libraries";

// One object for the whole process, made on first use, so that all callers of users::refresh_users
// meet in the same flight.
registry_internal::SingleFlight& refresh_flight() {
  static registry_internal::SingleFlight flight;
  return flight;
}

registry_internal::RefreshLimit& refresh_limit() {
  static registry_internal::RefreshLimit limit;
  return limit;
}

void warn_query(std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune Users :: Unable to execute database query for {}: {}.", operation, e.what());
}

std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool blank(const Json& value) { return helpers::trim_blanks(text_of(value)).empty(); }

// A flag of the account service ("1", "0", "") as stored: a number, or null.
Json flag_value(const Json& value) {
  if (value.is_number()) return value;
  // Text of digits becomes a number, so "1" is stored as 1; other text such as "yes" becomes null.
  const std::string text = text_of(value);
  return helpers::all_digits(text) ? Json(helpers::cast_to_int(Json(text))) : Json();
}

Json user_record(const Json& row, const Json& last_seen) {
  Json record = {{"row_id", json::field(row, "row_id")},
                 {"user_id", json::field(row, "user_id")},
                 {"username", json::field(row, "username")}};
  // A friendly name that is empty or only blanks counts as not set, and the username stands in for
  // it.
  record["friendly_name"] =
      blank(json::field(row, "friendly_name")) ? json::field(row, "username") : json::field(row, "friendly_name");
  record["user_thumb"] = registry_internal::chosen_image(
      json::field(row, "custom_avatar_url"), json::field(row, "thumb"), std::string(common::DEFAULT_USER_THUMB));
  for (const char* key : {"email", "is_active", "is_admin", "is_home_user", "is_allow_sync", "is_restricted",
                          "keep_history", "deleted_user", "allow_guest"})
    record[key] = json::field(row, key);
  record["shared_libraries"] = registry_internal::split_ids(json::field(row, "shared_libraries"));
  record["last_seen"] = last_seen;
  return record;
}

// Splits a filter value on ","; empty pieces dropped.
Json list_of(const std::string& text) {
  Json out = Json::array();
  for (auto& piece : helpers::split_string(text, ","))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// One filter text of the account service: parts joined by "|", each a query
// text such as "contentRating=G%2CPG&label=Kids". Exclusions ("label!=x")
// are kept apart: a guest must not see what the media server hides from him.
Json parse_filter(const std::string& text) {
  Json map = Json::object();
  std::string ratings, labels, excluded_ratings, excluded_labels;
  for (const auto& part : helpers::split_string(text, "|")) {
    // "contentRating!=" does not contain "contentRating=", so a part with nothing but exclusions
    // is recognised only by the second test. Parts with neither are skipped.
    const bool includes = part.find("contentRating=") != std::string::npos || part.find("label=") != std::string::npos;
    const bool excludes =
        part.find("contentRating!=") != std::string::npos || part.find("label!=") != std::string::npos;
    if (!includes && !excludes) continue;
    // Splitting comes before decoding, so an encoded "&" or "=" inside a value cannot cut it. In
    // "contentRating=G%2CPG&label=Kids" the first piece decodes to "G,PG", which list_of later
    // splits into "G" and "PG"; the labels become "Kids".
    for (const auto& piece : helpers::split_string(part, "&")) {
      // "!=" has to be looked for first: "label!=x" also contains "=", and the split below would
      // give the key "label!", which matches nothing.
      if (const auto ne = piece.find("!="); ne != std::string::npos) {
        const std::string key = helpers::url_decode(piece.substr(0, ne));
        const std::string value = helpers::url_decode(piece.substr(ne + 2));
        if (key == "contentRating") excluded_ratings = value;
        if (key == "label") excluded_labels = value;
        continue;
      }
      const auto eq = piece.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = helpers::url_decode(piece.substr(0, eq));
      const std::string value = helpers::url_decode(piece.substr(eq + 1));
      if (key == "contentRating")
        ratings = value;
      else if (key == "label")
        labels = value;
      else
        map[key] = value;
    }
  }
  // Written after the loop, so a stray key of the same name cannot replace them. All four lists
  // exist even for an empty text, and four empty lists restrict nothing.
  map["content_rating"] = list_of(ratings);
  map["labels"] = list_of(labels);
  map["excluded_content_rating"] = list_of(excluded_ratings);
  map["excluded_labels"] = list_of(excluded_labels);
  return map;
}

// Answers nothing when no server is configured, false when the fetch or the database fails, and
// true once the table is up to date.
std::optional<bool> refresh_now() {
  logger::info("Kestrune Users :: Requesting users list refresh...");
  if (setting("PMS_IDENTIFIER").empty()) {
    logger::error("Kestrune Users :: No PMS identifier, cannot refresh users. Verify server in settings.");
    return std::nullopt;
  }
  // The administrator's token, whoever's request ran into the miss.
  const Json list = PlexTV(setting("PMS_TOKEN")).get_full_users_list();
  // An empty list counts as a failure. If it went on, the closing update would mark every user but
  // id 0 inactive.
  if (!list.is_array() || list.empty()) {
    logger::warn("Kestrune Users :: Unable to refresh users list.");
    return false;
  }

  // Lives outside the transaction because the names are needed after it, when the log filter
  // learns them.
  std::vector<std::string> new_users;
  try {
    MonitorDatabase db;
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      // Starts the list afresh, so that names would not pile up if the body were run more than
      // once.
      new_users.clear();
      // Sections that are not deleted, joined by ";": the ids 1, 2 and 5 give "1;2;5". It is used
      // for accounts that have a server token but no list of shared sections.
      std::string all_sections;
      for (const auto& row : tx.select("SELECT section_id FROM library_sections WHERE deleted_section = 0"))
        all_sections += (all_sections.empty() ? "" : ";") + text_of(json::field(row, "section_id"));

      // Begins with 0, so the user with id 0 is never marked inactive by the closing update and
      // the NOT IN list always has at least one entry.
      Json active = Json::array({0});
      for (const auto& account : list) {
        const std::string user_id = text_of(json::field(account, "user_id"));
        if (!helpers::all_digits(user_id)) {
          logger::warn("Kestrune Users :: Skipping an account user without a user id.");
          continue;
        }
        const std::int64_t id = helpers::cast_to_int(Json(user_id));
        Json values = Json::object();
        const Json& shared = json::field(account, "shared_libraries");
        // A list of sections is stored as it comes, and a server token without a list stands for
        // all sections. With neither, the stored shared_libraries stay untouched and the id is
        // missing from `active`, so the closing update sets is_active to 0 whatever the account
        // reported.
        if (shared.is_array() && !shared.empty()) {
          std::string joined;
          for (const auto& section : shared) joined += (joined.empty() ? "" : ";") + text_of(section);
          values["shared_libraries"] = joined;
          active.push_back(id);
        } else if (!json::str(account, "server_token").empty()) {
          values["shared_libraries"] = all_sections;
          active.push_back(id);
        }

        // The old thumb must be read before the upsert replaces it. A custom picture equal to it
        // was not chosen separately and follows the account: thumb "a" and custom "a" both become
        // "b". A custom "c" differs from "a" and stays.
        const Json stored =
            tx.select_single("SELECT thumb, custom_avatar_url FROM users WHERE user_id = ?", Json::array({id}));
        const std::string custom = text_of(json::field(stored, "custom_avatar_url"));
        if (stored.empty() || custom.empty() || custom == text_of(json::field(stored, "thumb")))
          values["custom_avatar_url"] = json::field(account, "thumb");

        std::string username = json::str(account, "username");
        const std::string title = json::str(account, "title");
        if (username.empty()) username = title;
        values["username"] = username;
        // The title is stored only when it says something the username does not, otherwise null.
        // An account without a username uses its title as username, so its title is null too.
        values["title"] = title == username ? Json() : Json(title);
        values["thumb"] = json::field(account, "thumb");
        values["email"] = json::field(account, "email");
        values["is_active"] = flag_value(json::field(account, "is_active"));
        for (const char* key : {"is_admin", "is_home_user", "is_allow_sync", "is_restricted"})
          values[key] = flag_value(json::field(account, key));
        // A filter the account no longer sends is written as empty text, which lifts the
        // restriction on the next refresh.
        for (const char* key : kFilterColumns) values[key] = json::str(account, key);
        // Tokens are written only when the account entry has the key; otherwise the stored ones
        // are kept.
        for (const char* key : {"user_token", "server_token"})
          if (json::has(account, key)) values[key] = json::field(account, key);

        // Only inserted users are collected, since just their names are new to the log filter.
        if (tx.upsert("users", values, Json{{"user_id", id}}) == UpsertOutcome::insert) new_users.push_back(username);
      }
      // Runs after the loop because it needs the full list of ids with access. It also reaches
      // users who have left the account and so were not visited above.
      tx.action("UPDATE users SET is_active = 0 WHERE user_id NOT IN (" + placeholders(active.size()) + ")", active);
    });
  } catch (const std::exception& e) {
    warn_query("refresh_users", e);
    return false;
  }
  logger::filter_usernames(new_users);
  logger::info("Kestrune Users :: Users list refreshed.");
  return true;
}

}  // namespace

namespace users {

// Goes through the shared flight, so call this instead of refresh_now.
std::optional<bool> refresh_users() { return refresh_flight().run(refresh_now); }

void reset_refresh_limits() { refresh_limit().reset(); }

}  // namespace users

// Changes only the fields that `config` sets. An id that is not all digits is ignored, and an id
// without a row changes nothing, as the UPDATE then matches no row.
void Users::set_config(const std::string& user_id, const UserConfig& config) {
  if (!helpers::all_digits(user_id)) return;
  try {
    MonitorDatabase db;
    const Json id = helpers::cast_to_int(Json(user_id));
    Json values = Json::object();
    if (config.friendly_name) {
      const Json stored = db.select_single("SELECT username FROM users WHERE user_id = ?", Json::array({id}));
      if (*config.friendly_name != json::str(stored, "username")) values["friendly_name"] = *config.friendly_name;
    }
    if (config.custom_thumb) values["custom_avatar_url"] = *config.custom_thumb;
    if (config.keep_history) values["keep_history"] = helpers::bool_true(*config.keep_history) ? 1 : 0;
    if (config.allow_guest) values["allow_guest"] = helpers::bool_true(*config.allow_guest) ? 1 : 0;
    // Without this return the statement would have an empty SET clause, which is not valid SQL.
    if (values.empty()) return;
    std::string sets;
    Json args = Json::array();
    // One pass builds both the text and the arguments, so their order agrees: custom_avatar_url
    // and keep_history give "custom_avatar_url = ?, keep_history = ?". The column names are the
    // literals above; only values are bound.
    for (const auto& [column, value] : values.items()) {
      sets += (sets.empty() ? "" : ", ") + column + " = ?";
      args.push_back(value);
    }
    // Goes last, to match the placeholder of the WHERE clause.
    args.push_back(id);
    db.action("UPDATE users SET " + sets + " WHERE user_id = ?", args);
  } catch (const std::exception& e) {
    warn_query("set_config", e);
  }
}

Json Users::get_details(const UserKey& key, bool include_last_seen) {
  // Without any key there is nothing to look up, so the default record comes back without a query
  // or a refresh.
  if (key.user_id.empty() && key.user.empty() && key.email.empty()) return pms::default_user_record();
  const std::string shown = !key.user_id.empty() ? key.user_id : !key.user.empty() ? key.user : key.email;
  const bool by_id = helpers::all_digits(key.user_id);
  // The prefix keeps user id 12 apart from a user named "12". Names and emails are lowered because
  // the lookup ignores case, so "Bob" and "bob" share one entry in the limit.
  const std::string limit_key = by_id               ? "id:" + key.user_id
                                : !key.user.empty() ? "name:" + lower(key.user)
                                                    : "email:" + lower(key.email);
  // False only for a user_id that is not digits with no name or email beside it, which
  // get_user_details cannot look up either.
  const bool can_refresh = by_id || !key.user.empty() || !key.email.empty();
  // The lookup reports a miss as an empty object, which is also what it gives after a database
  // error.
  return registry_internal::find_or_refresh(
      [&] { return get_user_details(key, include_last_seen); }, [] { (void)users::refresh_users(); }, refresh_limit(),
      limit_key, can_refresh,
      "Kestrune Users :: Unable to retrieve user " + shown + " from database. Requesting user list refresh.",
      "Kestrune Users :: Unable to retrieve user " + shown + " from database. Returning 'Local' user.",
      pms::default_user_record());
}

Json Users::get_user_details(const UserKey& key, bool include_last_seen) {
  try {
    std::string where;
    Json value;
    // The first usable key wins: numeric id, then name, then email. The others are not used to
    // narrow the match, nor tried when the first finds nothing.
    if (helpers::all_digits(key.user_id)) {
      where = "user_id = ?";
      value = helpers::cast_to_int(Json(key.user_id));
    } else if (!key.user.empty()) {
      where = "username = ? COLLATE NOCASE";
      value = key.user;
    } else if (!key.email.empty()) {
      where = "email = ? COLLATE NOCASE";
      value = key.email;
    } else {
      // Thrown inside the try block, so the caller gets the logged warning and an empty object,
      // not an exception.
      throw std::invalid_argument("Missing user_id, username, or email");
    }
    MonitorDatabase db;
    const Json rows =
        db.select(std::string("SELECT ") + kRecordColumns + " FROM users WHERE " + where, Json::array({value}));
    if (rows.empty()) return Json::object();
    // Names and emails can match several rows, since case is ignored; the last row returned is
    // taken.
    const Json& row = rows.back();
    Json last_seen;
    // The history is searched only on request; otherwise last_seen stays null.
    if (include_last_seen)
      last_seen =
          json::field(db.select_single("SELECT MAX(started) AS last_seen FROM session_history WHERE user_id = ?",
                                       Json::array({json::field(row, "user_id")})),
                      "last_seen");
    // Wrapped in a list because the session function works on rows. For a guest it replaces the
    // friendly name in place, and the single entry is then taken out again.
    Json list = Json::array({user_record(row, last_seen)});
    session::friendly_name_to_username(list);
    return list[0];
  } catch (const std::exception& e) {
    warn_query("get_user_details", e);
    return Json::object();
  }
}

// Gives the stored values with no guest masking, unlike get_user_details. The filter columns stay
// raw text here; get_filters is the one that parses them.
Json Users::get_users(bool include_deleted) {
  try {
    MonitorDatabase db;
    const Json rows = db.select(
        "SELECT id AS row_id, user_id, username, friendly_name, thumb, custom_avatar_url, email, is_active, "
        "is_admin, is_home_user, is_allow_sync, is_restricted, keep_history, allow_guest, shared_libraries, "
        "filter_all, filter_movies, filter_tv, filter_music, filter_photos FROM users" +
        std::string(include_deleted ? "" : " WHERE deleted_user = 0"));
    Json out = Json::array();
    for (const auto& row : rows) {
      Json entry = {{"row_id", row["row_id"]}, {"user_id", row["user_id"]}, {"username", row["username"]}};
      entry["friendly_name"] = blank(row["friendly_name"]) ? row["username"] : row["friendly_name"];
      // A custom picture wins over the account's thumb, but no default image is filled in when
      // both are blank.
      entry["thumb"] = blank(row["custom_avatar_url"]) ? row["thumb"] : row["custom_avatar_url"];
      for (const char* key : {"email", "is_active", "is_admin", "is_home_user", "is_allow_sync", "is_restricted",
                              "keep_history", "allow_guest"})
        entry[key] = row[key];
      entry["shared_libraries"] = registry_internal::split_ids(row["shared_libraries"]);
      for (const char* key : kFilterColumns) entry[key] = row[key];
      out.push_back(std::move(entry));
    }
    return out;
  } catch (const std::exception& e) {
    warn_query("get_users", e);
    return Json::array();
  }
}

bool Users::delete_user(const std::string& user_id, const std::string& row_ids, bool purge_only) {
  // Row ids take precedence over user_id. They are resolved to user ids first, and each is then
  // deleted by a call with empty row_ids, which takes the single-user path below.
  if (!row_ids.empty()) {
    Json rows;
    try {
      const auto ids = registry_internal::row_id_list(row_ids);
      MonitorDatabase db;
      rows = db.select("SELECT user_id FROM users WHERE id IN (" + placeholders(ids.size()) + ")", Json(ids));
    } catch (const std::exception& e) {
      warn_query("delete", e);
      return false;
    }
    bool all = true;
    // The call stands left of &&, so every user is processed even after one has failed; the other
    // way round, the first failure would skip the rest.
    for (const auto& row : rows) all = delete_user(text_of(row["user_id"]), "", purge_only) && all;
    return all;
  }
  if (!helpers::all_digits(user_id)) return false;
  // An answer without a value counts as failure. The history goes first, and with purge_only it is
  // all that goes.
  const bool deleted = database::delete_user_history(user_id).value_or(false);
  if (purge_only) return deleted;
  logger::info("Kestrune Users :: Deleting user with user_id {} from database.", user_id);
  try {
    MonitorDatabase db;
    // The row stays and is only flagged, which undelete depends on. This happens even if the
    // history could not be deleted; the return value then still reports that failure.
    db.action("UPDATE users SET deleted_user = 1, keep_history = 0 WHERE user_id = ?",
              Json::array({helpers::cast_to_int(Json(user_id))}));
  } catch (const std::exception& e) {
    warn_query("delete", e);
    return false;
  }
  return deleted;
}

// No value means that neither key was usable; false means that no such user is stored or that the
// database failed.
std::optional<bool> Users::undelete(const std::string& user_id, const std::string& username) {
  std::string column, shown;
  Json value;
  if (helpers::all_digits(user_id)) {
    column = "user_id";
    value = helpers::cast_to_int(Json(user_id));
    shown = "Kestrune Users :: Restoring user with id " + user_id + " to database.";
  } else if (!username.empty()) {
    // Without COLLATE NOCASE this comparison is case-sensitive, unlike the lookup by name in
    // get_user_details.
    column = "username";
    value = username;
    shown = "Kestrune Users :: Restoring user with username " + username + " to database.";
  } else {
    return std::nullopt;
  }
  try {
    MonitorDatabase db;
    if (db.select_single("SELECT id FROM users WHERE " + column + " = ?", Json::array({value})).empty()) return false;
    logger::info("{}", shown);
    // Turns history keeping on whatever it was before the deletion. Plays that were deleted are
    // not brought back.
    db.action("UPDATE users SET deleted_user = 0, keep_history = 1 WHERE " + column + " = ?", Json::array({value}));
    return true;
  } catch (const std::exception& e) {
    warn_query("undelete", e);
    return false;
  }
}

std::optional<std::int64_t> Users::get_user_id(const std::string& user) {
  if (user.empty()) return std::nullopt;
  try {
    MonitorDatabase db;
    const Json row = db.select_single("SELECT user_id FROM users WHERE username = ?", Json::array({user}));
    // Covers both a missing row and a null id, so the get below reads only an integer.
    if (!json::field(row, "user_id").is_number_integer()) return std::nullopt;
    return row["user_id"].get<std::int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A guest gets at most his own row. A failed query gives no value, which tells it apart from an
// empty list.
std::optional<Json> Users::get_user_names() {
  try {
    const auto guest = session::get_session_user_id();
    std::string query = "SELECT user_id, username, friendly_name FROM users WHERE deleted_user = 0";
    Json args = Json::array();
    if (guest) {
      query += " AND user_id = ?";
      args.push_back(helpers::cast_to_int(Json(*guest)));
    }
    MonitorDatabase db;
    Json out = Json::array();
    for (const auto& row : db.select(query, args)) {
      Json name = blank(row["friendly_name"]) ? row["username"] : row["friendly_name"];
      // A guest reads his login name, or the stored username if the login has none, in place of
      // the friendly name chosen for him.
      if (guest) name = session::get_session_user() ? Json(*session::get_session_user()) : row["username"];
      out.push_back({{"user_id", row["user_id"]}, {"friendly_name", std::move(name)}});
    }
    return out;
  } catch (const std::exception& e) {
    warn_query("get_user_names", e);
    return std::nullopt;
  }
}

// Deleted users count as unknown, so their stored tokens are not handed out. Unknown ids and
// database errors both give default tokens, the latter without a warning in the log.
pms::UserTokens Users::get_tokens(const std::string& user_id) {
  if (!helpers::all_digits(user_id)) return {};
  try {
    MonitorDatabase db;
    const Json row = db.select_single(
        "SELECT allow_guest, user_token, server_token FROM users WHERE user_id = ? AND deleted_user = 0",
        Json::array({helpers::cast_to_int(Json(user_id))}));
    if (row.empty()) return {};
    return {json::integer(row, "allow_guest"), json::str(row, "user_token"), json::str(row, "server_token")};
  } catch (const std::exception&) {
    return {};
  }
}

Json Users::get_filters(const std::string& user_id) {
  if (user_id.empty()) return Json::object();
  try {
    MonitorDatabase db;
    const Json key = helpers::all_digits(user_id) ? Json(helpers::cast_to_int(Json(user_id))) : Json(user_id);
    const Json row = db.select_single(
        "SELECT filter_all, filter_movies, filter_tv, filter_music, filter_photos FROM users WHERE user_id = ?",
        Json::array({key}));
    Json filters = Json::object();
    // Each column becomes one entry under its own name, holding the four lists of parse_filter
    // that passes_filter finally tests.
    for (const char* column : kFilterColumns) filters[column] = parse_filter(json::str(row, column));
    return filters;
  } catch (const std::exception& e) {
    warn_query("get_filters", e);
    return Json::object();
  }
}

}  // namespace vornix
