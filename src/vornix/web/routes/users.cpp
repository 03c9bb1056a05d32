// The user routes: the users page and the page of one user with its
// fragments and edit dialog, the users, addresses and logins tables, one
// user's record and figures, and the administrator's actions on users and
// their web logins.
#include "vornix/data/users.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/session.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webcontext.h"

namespace vornix::web::routes {

namespace {

using datatables::TableRequest;

// Fills the four fields every route here needs. Everything else keeps its default, so callers set
// post_only or sanitize_out on the returned route before they add it to the list.
Route row(std::string name, Access access, Output output, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.handler = std::move(handler);
  return r;
}

// Adds the HTTP API name and its help text to a plain row. Without an api_name the API uses the
// route's own name; get_user_list passes "get_users_table" and so has a different name in each
// place.
Route api_row(std::string name, Access access, Output output, std::string help, Handler handler,
              std::string api_name = "") {
  Route r = row(std::move(name), access, output, std::move(handler));
  // The fallback reads r.name because the name parameter has already been moved from.
  r.api_names = {api_name.empty() ? r.name : std::move(api_name)};
  r.api_help = std::move(help);
  return r;
}

// Turns a missing id into JSON null, so the session check sees "no user" rather than an empty
// string.
Json user_arg(const std::optional<std::string>& user_id) { return user_id ? Json(*user_id) : Json(); }

// Renders one user fragment. A result without data is logged under name and handed to the template
// as null, so the template has a single empty case to handle.
std::string fragment(const std::string& template_name, const char* title, const char* name, const Json& result) {
  const bool empty = !has_data(result);
  if (empty) logger::warn("Unable to retrieve data for {}.", name);
  return serve_template(template_name, {{"title", title}, {"data", empty ? Json() : result}});
}

// Gives the template the same null data as an empty result, so a refused caller sees the same
// fragment as for a user without data. Nothing is logged here.
std::string refused_fragment(const std::string& template_name, const char* title) {
  return serve_template(template_name, {{"title", title}, {"data", nullptr}});
}

// The JSON counterpart of fragment: a result without data is logged, but it is returned unchanged
// and not replaced by null.
Json checked_answer(const Json& result, const char* name) {
  if (!has_data(result)) logger::warn("Unable to retrieve data for {}.", name);
  return result;
}

// Rows carry more keys than the table has columns, such as user_id, guid and media_type. The list
// is built on first use and then shared by all requests, so it must stay constant.
const std::vector<std::string>& row_keys_of_users() {
  static const std::vector<std::string> keys = {"row_id",
                                                "user_id",
                                                "username",
                                                "friendly_name",
                                                "title",
                                                "email",
                                                "user_thumb",
                                                "is_active",
                                                "keep_history",
                                                "allow_guest",
                                                "plays",
                                                "duration",
                                                "last_seen",
                                                "ip_address",
                                                "platform",
                                                "player",
                                                "history_row_id",
                                                "last_played",
                                                "rating_key",
                                                "media_type",
                                                "thumb",
                                                "parent_title",
                                                "year",
                                                "media_index",
                                                "parent_media_index",
                                                "originally_available_at",
                                                "guid",
                                                "transcode_decision",
                                                "live"};
  return keys;
}

// Each column named here also appears among the row keys; keep the two lists in step when a column
// is added or renamed. The shape is built once and shared between requests.
const TableShape& user_list_shape() {
  static const TableShape shape{{{"user_thumb", false, false},
                                 {"friendly_name", true, true},
                                 {"username", true, true},
                                 {"title", true, true},
                                 {"email", true, true},
                                 {"last_seen", true, false},
                                 {"ip_address", true, true},
                                 {"platform", true, true},
                                 {"player", true, true},
                                 {"last_played", true, false},
                                 {"plays", true, false},
                                 {"duration", true, false}},
                                "friendly_name",
                                row_keys_of_users(),
                                TableRequest::Use::engine};
  return shape;
}

// Here the play total is called play_count, where the users table calls it plays, so the column
// names of the two tables are not interchangeable. Each column again has its entry among the row
// keys.
const TableShape& user_ips_shape() {
  static const TableShape shape{{{"last_seen", true, false},
                                 {"first_seen", true, false},
                                 {"ip_address", true, true},
                                 {"platform", true, true},
                                 {"player", true, true},
                                 {"last_played", true, true},
                                 {"play_count", true, true}},
                                "last_seen",
                                {"history_row_id",
                                 "user_id",
                                 "friendly_name",
                                 "ip_address",
                                 "first_seen",
                                 "last_seen",
                                 "play_count",
                                 "platform",
                                 "player",
                                 "last_played",
                                 "rating_key",
                                 "media_type",
                                 "thumb",
                                 "parent_title",
                                 "year",
                                 "media_index",
                                 "parent_media_index",
                                 "originally_available_at",
                                 "guid",
                                 "transcode_decision",
                                 "live"},
                                TableRequest::Use::engine};
  return shape;
}

// The five columns are a subset of the row keys; success, expiry, current and the raw user_agent
// travel with each row without being columns.
const TableShape& user_logins_shape() {
  static const TableShape shape{{{"timestamp", true, false},
                                 {"ip_address", true, true},
                                 {"host", true, true},
                                 {"os", true, true},
                                 {"browser", true, true}},
                                "timestamp",
                                {"row_id", "timestamp", "user_id", "user_group", "friendly_name", "ip_address", "host",
                                 "user_agent", "os", "browser", "success", "expiry", "current"},
                                TableRequest::Use::engine};
  return shape;
}

// Used where an answer needs its own HTTP status, which a handler returning a Json value does not
// set.
Response plain_text(int status, const std::string& text) {
  Response out;
  out.status = status;
  out.content_type = "text/plain;charset=utf-8";
  out.body = text;
  return out;
}

// The caller's own login token: the web login the check accepted for this
// request; none under the HTTP API or without form login.
std::string own_login_token() {
  // Both a missing request context and a login that is not an object give the empty string, so
  // callers can pass the result on without testing it.
  const RequestContext* ctx = current_request();
  if (!ctx || !ctx->login.is_object()) return "";
  return ctx->login_token;
}

// ---- Handlers ----------------------------------------------------------------------

Reply user_page(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  // There is no return after the redirect, so this relies on redirect_to_root not coming back;
  // otherwise the details of a refused user would be loaded below.
  if (!session::allow_session_user(user_arg(user_id))) redirect_to_root();
  Json data;
  if (user_id) {
    // A failed lookup is logged and the page is still rendered with null data. A missing id ends
    // with the same null data but only a debug line, so user.html has to cope with having no user.
    try {
      data = Users().get_details({.user_id = *user_id});
    } catch (const std::exception&) {
      logger::warn("Unable to retrieve user details for user_id {} ", *user_id);
      data = nullptr;
    }
  } else {
    logger::debug("User page requested but no user_id received.");
  }
  return Json(serve_template("user.html", {{"title", "User"}, {"data", data}}));
}

// Without an id the dialog is still rendered, with null data and an error in status_message; with
// an id that message is empty. Unlike in user_page, an exception from the lookup is not caught
// here.
Reply edit_user_dialog(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  Json data;
  std::string status;
  if (user_id)
    data = Users().get_details({.user_id = *user_id});
  else
    status = "An error occurred.";
  return Json(serve_template("edit_user.html", {{"title", "Edit User"}, {"data", data}, {"status_message", status}}));
}

// Changes one user's settings and answers in four ways: null when the id is missing or empty, a
// 400 in plain text when it is not an id, and otherwise a sentence for failure or success. The
// last two do not set an HTTP status here, so a client has to read the text.
Reply edit_user(const Call& call) {
  const auto user_id = call.arg("user_id");
  if (!user_id || user_id->empty()) return Json();
  if (!helpers::is_id(*user_id)) return plain_text(400, "Failed to update user.");
  UserConfig config;
  // These two are copied as optionals, which keeps "not sent" apart from "sent empty":
  // friendly_name= arrives as an empty string, while a missing parameter arrives as no value.
  config.friendly_name = call.arg("friendly_name");
  config.custom_thumb = call.arg("custom_thumb");
  // The two flags are assigned only when they were sent, so a form that leaves one out does not
  // change it. The value is stored as JSON text: keep_history=0 becomes the string "0", not the
  // number 0.
  if (auto keep = call.arg("keep_history")) config.keep_history = Json(*keep);
  if (auto guest = call.arg("allow_guest")) config.allow_guest = Json(*guest);
  try {
    Users().set_config(*user_id, config);
  } catch (const std::exception& e) {
    logger::warn("Unable to update user {}: {}", *user_id, e.what());
    return Json("Failed to update user.");
  }
  return Json("Successfully updated user.");
}

// A user fragment: the data layer is asked with the user id only, so a user
// name alone gives the empty list.
template <class Read>
Reply user_fragment(const Call& call, const char* template_name, const char* title, const char* name, Read read) {
  // The permission check comes before read is called, so nothing is loaded for a refused user.
  const auto user_id = id_arg(call, "user_id");
  if (!session::allow_session_user(user_arg(user_id))) return Json(refused_fragment(template_name, title));
  Json result;
  // With a user name but no id, read runs with an empty id. With neither, it is not called and the
  // null result goes through fragment, which logs it and renders the empty template.
  if (user_id || call.arg("user")) result = read(user_id.value_or(""));
  return Json(fragment(template_name, title, name, result));
}

// Answers one page of the users table. The user_id is not passed on to the data layer, so it does
// not narrow the list.
Reply get_user_list(const Call& call) {
  id_arg(call, "user_id");
  const Json kwargs = table_kwargs(call, user_list_shape());
  // The grouping flag stays optional on its way down, so the data layer can tell "not sent" from
  // 0. The returned page is optional as well, and no value means the query failed, which is
  // different from a page with no rows.
  auto page = Users().get_datatables_list(kwargs, flag_arg(call, "grouping"));
  if (!page) return table_failure("Unable to retrieve user list.");
  return std::move(*page);
}

Reply refresh_users_list(const Call&) {
  logger::info("Manual users list refresh requested.");
  // A refresh that returns no value counts as failed, just like one that returns false.
  const bool done = users::refresh_users().value_or(false);
  return action_result(done, "Users list refreshed.", "Unable to refresh users list.");
}

// The shape limits what the table request may contain, and the user id travels separately. A
// missing id becomes an empty string, so the data layer decides what that selects.
Reply get_user_ips(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  const Json kwargs = table_kwargs(call, user_ips_shape());
  auto page = Users().get_datatables_unique_ips(kwargs, user_id.value_or(""));
  if (!page) return table_failure("Unable to retrieve user IP history.");
  return std::move(*page);
}

Reply get_user_logins(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  const Json kwargs = table_kwargs(call, user_logins_shape());
  // The caller's own login token goes along with the user id. It is an empty string when the
  // request has no accepted web login, for example under the HTTP API.
  auto page = Users().get_datatables_user_login(user_id.value_or(""), own_login_token(), kwargs);
  if (!page) return table_failure("Unable to retrieve user login history.");
  return std::move(*page);
}

// Signs out by login row only, which is why the user id argument is empty. Without usable row ids
// the && stops before the data layer is called, and the answer is the failure message.
Reply logout_user_session(const Call& call) {
  const auto row_ids = row_ids_arg(call);
  const bool done = row_ids && Users().clear_user_login_token("", *row_ids);
  return action_result(done, "Users session logged out.", "Unable to logout user session.");
}

// A missing id is answered with JSON null and a warning, before any lookup. The last_seen value is
// fetched only on request, since the flag defaults to false.
Reply get_user(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  if (!user_id) {
    logger::warn("User details requested but no user_id received.");
    return Json();
  }
  const bool last_seen = flag_arg(call, "include_last_seen").value_or(false);
  return checked_answer(Users().get_details({.user_id = *user_id}, last_seen), "get_user");
}

// The grouping flag and the day list are optional. query_days is handed on as the text that was
// sent, for example "1,7,30,0", and is not split or checked here.
Reply get_user_watch_time_stats(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  if (!user_id) {
    logger::warn("User watch time stats requested but no user_id received.");
    return Json();
  }
  return checked_answer(
      Users().get_watch_time_stats(*user_id, flag_arg(call, "grouping"), text_arg(call, "query_days")),
      "get_user_watch_time_stats");
}

// Follows the same pattern as the watch time figures: null for a missing id, otherwise the data
// layer's answer, with a warning when it holds nothing.
Reply get_user_player_stats(const Call& call) {
  const auto user_id = id_arg(call, "user_id");
  if (!user_id) {
    logger::warn("User player stats requested but no user_id received.");
    return Json();
  }
  return checked_answer(Users().get_player_stats(*user_id, flag_arg(call, "grouping")), "get_user_player_stats");
}

// Shared by delete_all_user_history and delete_user, which differ in purge_only and in their
// messages: true removes the history alone, false removes the user too. Either selector is enough.
// With row_ids=2,3,8 and no user id the call becomes delete_user("", "2,3,8", purge_only).
Json delete_users(const Call& call, bool purge_only, const char* done, const char* failed) {
  const auto user_id = id_arg(call, "user_id");
  const auto row_ids = row_ids_arg(call);
  // With neither selector the request is refused here, so the data layer is never asked to delete
  // with both of them empty.
  if (!user_id && !row_ids) return action_result(false, "", "No user id or row ids received.");
  const bool ok = Users().delete_user(user_id.value_or(""), row_ids.value_or(""), purge_only);
  return action_result(ok, done, failed);
}

Reply undelete_user(const Call& call) {
  // A user id that is not a number names nobody: the user name decides.
  std::string user_id = text_arg(call, "user_id");
  // For example, user_id=12a with username=jon is cleared to an empty id and the lookup goes by
  // "jon", whereas user_id=133788 is kept and both values are passed on.
  if (!helpers::all_digits(user_id)) user_id.clear();
  const std::string username = text_arg(call, "username");
  if (Users().undelete(user_id, username).value_or(false)) {
    // The message names the id whenever one was kept, even if a user name was sent too; the name
    // appears only when the id is empty.
    const std::string named = user_id.empty() ? "username " + username : "user_id " + user_id;
    return action_result(true, "Restored user with " + named + ".", "");
  }
  return action_result(false, "", "Unable to restore user. Invalid user_id or username.");
}

// Help lines shared by the three table routes. The numbers in them describe defaults that are
// applied elsewhere, so a change there needs a change of this text.
const char* const kTableOptional[] = {
    "order_column (str):     The column to sort by, one of the table's columns",
    "order_dir (str):        \"desc\" or \"asc\"",
    "start (int):            Row to start from, 0",
    "length (int):           Number of items to return, 25",
    "search (str):           A string to search for",
};

// Puts a table's own help lines before the shared ones. The users table passes its grouping line
// and gets six lines; the other two tables pass nothing and get five.
std::vector<std::string> table_optional(std::vector<std::string> first = {}) {
  for (const char* line : kTableOptional) first.emplace_back(line);
  return first;
}

}  // namespace

// Builds the routes by value, and each is moved into the list once its extra flags are set; a flag
// set after the push_back would change only the moved-from local. Routes that change something are
// POST-only, because a GET is not covered by the CSRF check.
std::vector<Route> user_routes() {
  std::vector<Route> out;
  // The page gets only its title; no user data is read while it is rendered.
  out.push_back(row("users", Access::any_login, Output::page, [](const Call&) -> Reply {
    return Json(serve_template("users.html", {{"title", "Users"}}));
  }));

  Route list =
      api_row("get_user_list", Access::any_login, Output::json,
              api2::help_text(
                  "Get the data on the Kestrune users table.", {}, table_optional({"grouping (int):         0 or 1"}),
                  "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 10,\n     \"recordsFiltered\": 10,\n     "
                  "\"data\":\n        [{\"user_id\": 133788, \"username\": \"LordCommanderSnow\", \"friendly_name\":"
                  " \"Jon Snow\",\n          \"plays\": 487, \"duration\": 2013014, ...},\n         {...}\n        ]"
                  "\n     }"),
              get_user_list, "get_users_table");
  // The three table routes, open to any logged-in user, set this flag; the JSON routes reserved
  // for administrators do not.
  list.sanitize_out = true;
  out.push_back(std::move(list));

  // Built with row rather than api_row, so it has no API name or help text here and is reached as
  // a web route only.
  Route refresh = row("refresh_users_list", Access::admin, Output::json, refresh_users_list);
  refresh.post_only = true;
  out.push_back(std::move(refresh));

  out.push_back(row("user", Access::any_login, Output::page, user_page));
  // The dialog only reads, so it may be fetched with GET; the change itself goes through
  // edit_user, which is POST-only.
  out.push_back(row("edit_user_dialog", Access::admin, Output::page, edit_user_dialog));

  // The output kind is page although the route also has an API name, because the handler answers
  // with a sentence and not with a result object.
  Route edit =
      api_row("edit_user", Access::admin, Output::page,
              api2::help_text("Update a user on Kestrune.", {"user_id (str):          The user id of the user"},
                              {"friendly_name (str):    The friendly name of the user",
                               "custom_thumb (str):     The URL for the custom user thumbnail",
                               "keep_history (int):     0 or 1; a value not sent stays as it is",
                               "allow_guest (int):      0 or 1; a value not sent stays as it is"},
                              "string:\n    \"Successfully updated user.\""),
              edit_user);
  edit.post_only = true;
  out.push_back(std::move(edit));

  // The web fragments call the data layer with the id alone, so grouping and query_days have no
  // effect on them. Only the administrator's get_user_watch_time_stats passes those on.
  out.push_back(row("user_watch_time_stats", Access::any_login, Output::page, [](const Call& call) {
    return user_fragment(call, "user_watch_time_stats.html", "Watch Stats", "user_watch_time_stats",
                         [](const std::string& id) { return Users().get_watch_time_stats(id); });
  }));
  out.push_back(row("user_player_stats", Access::any_login, Output::page, [](const Call& call) {
    return user_fragment(call, "user_player_stats.html", "Player Stats", "user_player_stats",
                         [](const std::string& id) { return Users().get_player_stats(id); });
  }));
  out.push_back(row("get_user_recently_watched", Access::any_login, Output::page, [](const Call& call) {
    // The limit stays text and is not checked here; without one the fragment asks for "10". The
    // inner lambda may capture it by reference because user_fragment calls it before returning.
    const std::string limit = call.arg("limit").value_or("10");
    return user_fragment(call, "user_recently_watched.html", "Recently Watched", "get_user_recently_watched",
                         [&](const std::string& id) { return Users().get_recently_watched(id, limit); });
  }));

  // No api_name is given, so the web route and the API command are both get_user_ips. The table
  // has no grouping option, hence table_optional without arguments.
  Route ips =
      api_row("get_user_ips", Access::any_login, Output::json,
              api2::help_text("Get the data on the Kestrune IP table of a user.",
                              {"user_id (str):          The id of the user"}, table_optional(),
                              "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 2,\n     \"recordsFiltered\": 2,\n     "
                              "\"data\":\n        [{\"ip_address\": \"10.10.10.1\", \"play_count\": 16, \"last_seen\": "
                              "1462591869, ...},\n         {...}\n        ]\n     }"),
              get_user_ips);
  ips.sanitize_out = true;
  out.push_back(std::move(ips));

  // Open to any logged-in user, while ending a login through logout_user_session is left to
  // administrators.
  Route logins =
      api_row("get_user_logins", Access::any_login, Output::json,
              api2::help_text("Get the data on the Kestrune login table of a user.",
                              {"user_id (str):          The id of the user"}, table_optional(),
                              "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 2,\n     \"recordsFiltered\": 2,\n     "
                              "\"data\":\n        [{\"browser\": \"Safari 7.0.3\", \"current\": false, \"host\": "
                              "\"http://kestrune.local:8181\", ...},\n         {...}\n        ]\n     }"),
              get_user_logins);
  logins.sanitize_out = true;
  out.push_back(std::move(logins));

  Route logout =
      api_row("logout_user_session", Access::admin, Output::json,
              api2::help_text("Logout web logins of users.",
                              {"row_ids (str):          Comma separated row ids to sign out, e.g. \"2,3,8\""}, {},
                              "json:\n    {\"result\": \"success\", \"message\": \"Users session logged out.\"}"),
              logout_user_session);
  logout.post_only = true;
  out.push_back(std::move(logout));

  // Returned as raw details for administrators; other logged-in users get a user's details through
  // the rendered user page, which checks the session first.
  out.push_back(api_row(
      "get_user", Access::admin, Output::json,
      api2::help_text("Get a user's details.", {"user_id (str):          The id of the user"},
                      {"include_last_seen (bool):   True to include the last_seen value for the user"},
                      "json:\n    {\"row_id\": 1, \"user_id\": 133788, \"username\": \"LordCommanderSnow\",\n     "
                      "\"friendly_name\": \"Jon Snow\", \"shared_libraries\": [\"10\", \"1\"], ...\n     }"),
      get_user));

  out.push_back(
      api_row("get_user_watch_time_stats", Access::admin, Output::json,
              api2::help_text(
                  "Get a user's watch time statistics.", {"user_id (str):          The id of the user"},
                  {"grouping (int):         0 or 1", "query_days (str):       Comma separated days, e.g. \"1,7,30,0\""},
                  "json:\n    [{\"query_days\": 1, \"total_plays\": 0, \"total_time\": 0},\n     {...}\n     ]"),
              get_user_watch_time_stats));

  // The administrator's JSON form of the user_player_stats fragment. It accepts any user id
  // without a session check in the handler, so its access level must stay admin.
  out.push_back(api_row(
      "get_user_player_stats", Access::admin, Output::json,
      api2::help_text("Get a user's player statistics.", {"user_id (str):          The id of the user"},
                      {"grouping (int):         0 or 1"},
                      "json:\n    [{\"platform\": \"Chrome\", \"platform_name\": \"chrome\", \"player_name\": "
                      "\"Plex Web (Chrome)\",\n      \"result_id\": 1, \"total_plays\": 170, \"total_time\": 349618},\n"
                      "     {...}\n     ]"),
      get_user_player_stats));

  Route purge = api_row("delete_all_user_history", Access::admin, Output::json,
                        api2::help_text("Delete all Kestrune history for a specific user.",
                                        {"user_id (str):          The id of the user"},
                                        {"row_ids (str):          Comma separated row ids to delete, e.g. \"2,3,8\""},
                                        "json:\n    {\"result\": \"success\", \"message\": \"Deleted user history.\"}"),
                        [](const Call& call) -> Reply {
                          // The true makes this the history-only variant: the user record is kept.
                          return delete_users(call, true, "Deleted user history.", "Failed to delete user(s) history.");
                        });
  purge.post_only = true;
  out.push_back(std::move(purge));

  Route remove = api_row("delete_user", Access::admin, Output::json,
                         api2::help_text("Delete a user from Kestrune. Also erases all history for the user.",
                                         {"user_id (str):          The id of the user, OR",
                                          "row_ids (str):          Comma separated row ids to delete, e.g. \"2,3,8\""},
                                         {}, "json:\n    {\"result\": \"success\", \"message\": \"Deleted user.\"}"),
                         [](const Call& call) -> Reply {
                           // The false removes the user together with the history. Swapping this
                           // flag with the one above would make the milder action delete users.
                           return delete_users(call, false, "Deleted user.", "Failed to delete user(s).");
                         });
  remove.post_only = true;
  out.push_back(std::move(remove));

  // The help lists the two selectors as alternatives, but the handler takes both and passes them
  // on together, dropping only an id that is not all digits.
  Route restore = api_row(
      "undelete_user", Access::admin, Output::json,
      api2::help_text(
          "Restore a deleted user to Kestrune.",
          {"user_id (str):          The id of the user, OR", "username (str):         The user name of the user"}, {},
          "json:\n    {\"result\": \"success\", \"message\": \"Restored user with "
          "user_id 133788.\"}"),
      undelete_user);
  restore.post_only = true;
  out.push_back(std::move(restore));
  return out;
}

}  // namespace vornix::web::routes
