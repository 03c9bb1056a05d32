// The home page and the fragments it loads: current activity, one activity
// card, home statistics, library cards and recently added items; the date
// formats every page's scripts use, stream termination and the address
// shortcut to a raw media server or account-service document.
#include <fmt/format.h>

#include <exception>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/session.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/routes/sources.h"

namespace vornix::web::routes {

namespace {

// The remaining fields keep the defaults of Route; a route that needs API names, help text or the
// POST restriction sets them on the returned value before it is added to the list.
Route row(std::string name, Access access, Output output, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.handler = std::move(handler);
  return r;
}

Json page(const std::string& template_name, const Json& values) { return Json(serve_template(template_name, values)); }

// The live sessions read with the administrator's token, so that a guest
// sees them too; the client masks the list for his viewer scope.
std::optional<Json> current_activity() { return PmsConnect("", CONFIG->get_str("PMS_TOKEN")).get_current_activity(); }

Json home(const Call&) {
  // The settings are read from CONFIG on each request, so the page follows a changed setting at
  // its next load.
  Json config = {{"home_sections", CONFIG->get_setting("HOME_SECTIONS")},
                 {"home_refresh_interval", CONFIG->get_setting("HOME_REFRESH_INTERVAL")},
                 {"pms_name", helpers::pms_name()},
                 {"update_show_changelog", CONFIG->get_setting("UPDATE_SHOW_CHANGELOG")},
                 {"first_run_complete", CONFIG->get_setting("FIRST_RUN_COMPLETE")}};
  return page("index.html", {{"title", "Home"}, {"config", std::move(config)}});
}

Json date_formats(const Call&) {
  std::string date_format = CONFIG->get_str("DATE_FORMAT");
  std::string time_format = CONFIG->get_str("TIME_FORMAT");
  // An empty setting falls back to a fixed format, so the scripts always receive a usable text:
  // with both settings empty the answer is "YYYY-MM-DD" and "HH:mm".
  return {{"date_format", date_format.empty() ? "YYYY-MM-DD" : date_format},
          {"time_format", time_format.empty() ? "HH:mm" : time_format}};
}

Json activity_fragment(const Call&) {
  std::optional<Json> result = current_activity();
  // No result is logged and rendered as null data. That differs from a result without sessions,
  // which is passed to the template as it is.
  if (!result) warn_no_data("get_current_activity");
  return page("current_activity.html", {{"data", result ? std::move(*result) : Json()}});
}

Json activity_instance(const Call& call) {
  const auto key = digits_arg(call, "session_key");
  Json session;
  // Without a usable session_key the server is not asked, and the template gets a null session,
  // just as when no session has that key.
  if (key) {
    if (std::optional<Json> result = current_activity()) {
      for (const auto& s : json::field(*result, "sessions"))
        if (json::str(s, "session_key") == *key) {
          // The session is copied because `result` ends with this block, while the template is
          // rendered after it.
          session = s;
          break;
        }
    }
  }
  return page("current_activity_instance.html", {{"session", std::move(session)}});
}

Json terminate(const Call& call) {
  const std::string key = call.arg("session_key").value_or("");
  const std::string id = call.arg("session_id").value_or("");
  const std::string message = call.arg("message").value_or("");
  PmsConnect::Termination done;
  // An empty key is let through, since the session may be named by session_id alone. A key that is
  // not all digits never reaches the client.
  if (!key.empty() && !helpers::all_digits(key)) {
    // The client's own answer for such a key, without asking anyone.
    done.failure = "Invalid session_key (" + key + ") or session_id (" + id + ")";
  } else {
    done = PmsConnect().terminate_session(key, id, message);
  }
  // Only the failed outcome shows the client's reason to the caller. A refusal leaves the switch
  // and gets the general message below, so the text in `failure` is not shown for it.
  switch (done.outcome) {
    case PmsConnect::Termination::Outcome::accepted:
      return {{"result", "success"}, {"message", "Session terminated."}};
    case PmsConnect::Termination::Outcome::failed:
      return {{"result", "error"}, {"message", fmt::format("Failed to terminate session: {}.", done.failure)}};
    case PmsConnect::Termination::Outcome::refused:
      break;
  }
  return {{"result", "error"}, {"message", "Failed to terminate session."}};
}

Json plex_xml(const Call& call) {
  std::string base;
  if (helpers::bool_true(json::field(call.kwargs, "plextv"))) {
    base = service_urls::base(Service::account);
  } else {
    // The override address wins over the ordinary server address when it is set; the account
    // service is used only when plextv is true.
    base = CONFIG->get_str("PMS_URL_OVERRIDE");
    if (base.empty()) base = CONFIG->get_str("PMS_URL");
  }
  std::string endpoint = call.arg("endpoint").value_or("");
  const std::string placeholder = "{machine_id}";
  for (auto at = endpoint.find(placeholder); at != std::string::npos; at = endpoint.find(placeholder, at)) {
    const std::string machine_id = CONFIG->get_str("PMS_IDENTIFIER");
    endpoint.replace(at, placeholder.size(), machine_id);
    // The search goes on behind the inserted text, so an identifier is never scanned again and the
    // loop ends whatever it contains. For "/servers/{machine_id}" and the identifier "abc", `at`
    // moves from 9 to 12.
    at += machine_id.size();
  }
  std::string query;
  auto add = [&](const std::string& name, const Json& value) {
    // Name and value are quoted separately, so an "&" or "=" inside them cannot split the pair.
    // The separator is left out before the first pair.
    query +=
        (query.empty() ? "" : "&") + http_transport::quote(name) + "=" + http_transport::quote(json::to_text(value));
  };
  for (const auto& [name, value] : call.kwargs.items()) {
    // These two steer this handler and are not part of the target's query; the other request
    // values are passed on. An array becomes repeated pairs: type with 1 and 2 gives
    // "type=1&type=2".
    if (name == "endpoint" || name == "plextv") continue;
    if (value.is_array()) {
      for (const auto& v : value) add(name, v);
    } else {
      add(name, value);
    }
  }
  std::string url = base + endpoint;
  if (!query.empty()) url += "?" + query;
  // Nothing is fetched here: the finished address is handed to the template.
  return page("xml_shortcut.html", {{"title", "Plex XML"}, {"url", url}});
}

Json home_stats(const Call& call) {
  HomeStatsQuery query;
  // A value that is not given leaves the default of HomeStatsQuery in place, so the defaults live
  // in that type and not here.
  if (auto v = call.arg("time_range")) query.time_range = *v;
  if (auto v = call.arg("stats_type")) query.stats_type = *v;
  if (auto v = call.arg("stats_count")) query.stats_count = *v;
  // A function set in sources() takes the place of the database query; with none set, DataFactory
  // answers. The reference avoids copying the function object, and library_stats chooses its
  // source in the same way.
  auto& source = sources().get_home_stats;
  std::optional<Json> cards = source ? source(query) : DataFactory().get_home_stats(query);
  return page("home_stats.html", {{"title", "Stats"}, {"data", cards ? std::move(*cards) : Json()}});
}

Json library_stats(const Call&) {
  // The configured card list is handed to the source, so the choice of libraries comes from the
  // settings and not from the request.
  const std::vector<std::string> library_cards = CONFIG->get_list("HOME_LIBRARY_CARDS");
  auto& source = sources().get_library_stats;
  std::optional<Json> cards = source ? source(library_cards) : DataFactory().get_library_stats(library_cards);
  return page("library_stats.html", {{"title", "Library Stats"}, {"data", cards ? std::move(*cards) : Json()}});
}

Json recently_added(const Call& call) {
  const std::string count = call.arg("count").value_or("0");
  const std::string media_type = call.arg("media_type").value_or("");
  Json result;
  try {
    auto& source = sources().get_recently_added_details;
    result =
        source ? source("0", count, media_type, "") : PmsConnect().get_recently_added_details("0", count, media_type);
  } catch (const std::exception& e) {
    // The server could not be read: an empty card, and no warning (the
    // client has logged why).
    logger::debug("get_recently_added: {}", e.what());
    return page("recently_added.html", {{"data", nullptr}});
  }
  // This is a reference into `result`, which therefore has to stay alive and unchanged until the
  // page is rendered.
  const Json& list = json::field(result, "recently_added");
  // A missing list is null and is logged; an empty list is a valid answer and goes on to the
  // checks below.
  if (list.is_null()) {
    warn_no_data("get_recently_added");
    return page("recently_added.html", {{"data", nullptr}});
  }
  // An empty list from a server that is down says nothing about what was
  // added: the card says the items could not be read.
  if (list.empty() && PLEX_SERVER_UP.load() == ServerUp::down) return page("recently_added.html", {{"data", nullptr}});
  // A guest sees, and is led to, the items of his own libraries only.
  if (session::get_session_user_id()) {
    // The guest's list starts as an empty array, so if none of the items lie in his libraries the
    // card shows an empty list and not the null that stands for unreadable data.
    Json mine = Json::array();
    for (const auto& item : list)
      if (session::allow_session_library(json::field(item, "section_id"))) mine.push_back(item);
    return page("recently_added.html", {{"data", std::move(mine)}});
  }
  return page("recently_added.html", {{"data", list}});
}

}  // namespace

std::vector<Route> home_routes() {
  std::vector<Route> out;
  out.push_back(row("home", Access::any_login, Output::page, home));

  Route formats = row("get_date_formats", Access::any_login, Output::json, date_formats);
  formats.api_names = {"get_date_formats"};
  formats.api_help = api2::help_text("Get the date and time formats used by Kestrune.", {}, {},
                                     "json:\n"
                                     "    {\"date_format\": \"YYYY-MM-DD\",\n"
                                     "     \"time_format\": \"HH:mm\",\n"
                                     "     }");
  out.push_back(std::move(formats));

  out.push_back(row("get_current_activity", Access::any_login, Output::page, activity_fragment));
  out.push_back(row("get_current_activity_instance", Access::any_login, Output::page, activity_instance));

  // Ending a session is kept to administrators and POST requests, like the deletion of history
  // rows.
  Route kill = row("terminate_session", Access::admin, Output::json, terminate);
  kill.post_only = true;
  kill.api_names = {"terminate_session"};
  kill.api_help =
      api2::help_text("Stop a streaming session.",
                      {"session_key (int):          The session key of the session to terminate, OR",
                       "session_id (str):           The session id of the session to terminate"},
                      {"message (str):              A custom message to send to the client"}, "string:\n    None");
  out.push_back(std::move(kill));

  // Limited to administrators, since the page is built with the server's configured address and
  // identifier.
  out.push_back(row("open_plex_xml", Access::admin, Output::page, plex_xml));
  out.push_back(row("home_stats", Access::any_login, Output::page, home_stats));
  out.push_back(row("library_stats", Access::any_login, Output::page, library_stats));
  out.push_back(row("get_recently_added", Access::any_login, Output::page, recently_added));
  return out;
}

}  // namespace vornix::web::routes
