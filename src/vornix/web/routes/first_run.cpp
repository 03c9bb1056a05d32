// The web root's landing routes of a fresh install: the index that leads to
// the wizard or the home page, the wizard's welcome page, and the two routes
// the wizard calls (the server picker and the token save).
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"
#include "vornix/pms/plextv.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/settings.h"

namespace vornix::web::settings {

// Builds the routes that carry a fresh install from its first visit to the home page, and returns
// them for registration. The configuration key FIRST_RUN_COMPLETE steers the flow: index and
// welcome both read it on each request, and since index leads to welcome only while it is off and
// welcome leads on to home only while it is on, the two cannot redirect in a circle. The discover
// route looks up servers and changes no setting here, while save_pms_token stores its values and
// writes the configuration.
std::vector<Route> first_run_rows() {
  std::vector<Route> out;

  Route index;
  index.name = "index";
  index.access = Access::any_login;
  index.handler = [](const Call&) -> Reply {
    // The redirect is thrown, not returned, so this handler has no Reply of its own; the same
    // holds for the finished branch of welcome.
    throw HttpRedirect(get_http_root() + (CONFIG->get_bool("FIRST_RUN_COMPLETE") ? "home" : "welcome"));
  };
  out.push_back(std::move(index));

  Route welcome;
  welcome.name = "welcome";
  welcome.handler = [](const Call&) -> Reply {
    if (CONFIG->get_bool("FIRST_RUN_COMPLETE")) {
      // The hook must run before the throw, which ends the handler.
      services::call(save_hooks().initialize_scheduler);
      throw HttpRedirect(get_http_root() + "home");
    }
    const Json config{{"pms_identifier", CONFIG->get_setting("PMS_IDENTIFIER")},
                      {"pms_ip", CONFIG->get_setting("PMS_IP")},
                      {"pms_port", CONFIG->get_setting("PMS_PORT")},
                      {"pms_ssl", CONFIG->get_setting("PMS_SSL")},
                      {"pms_name", helpers::pms_name()},
                      {"logging_ignore_interval", CONFIG->get_setting("LOGGING_IGNORE_INTERVAL")},
                      {"system_analytics", CONFIG->get_setting("SYSTEM_ANALYTICS")}};
    // The wizard's save switches off every check box its form leaves out:
    // the form keeps each one that is on now as a hidden field.
    Json checked = Json::array();
    // The names go out in lower case, so a key such as PMS_SSL would reach the template as
    // pms_ssl.
    for (const auto& name : config::checked_settings_keys())
      if (helpers::bool_true(CONFIG->get_setting(name))) checked.push_back(helpers::lower_ascii(name));
    return Json(serve_template("welcome.html", {{"title", "Welcome"},
                                                {"config", config},
                                                {"checked_settings", std::move(checked)},
                                                {"plex_account_url", service_urls::base(Service::account)},
                                                {"plex_auth_url", service_urls::base(Service::plex_auth)}}));
  };
  out.push_back(std::move(welcome));

  Route token;
  token.name = "save_pms_token";
  token.post_only = true;
  token.output = Output::json;
  token.handler = [](const Call& call) -> Reply {
    // Each argument is optional: a missing one leaves its setting as it was. The configuration is
    // written once, after both.
    if (auto value = call.arg("token")) CONFIG->set_setting("PMS_TOKEN", *value);
    if (auto value = call.arg("client_id")) CONFIG->set_setting("PMS_CLIENT_ID", *value);
    CONFIG->write();
    return Json();
  };
  out.push_back(std::move(token));

  Route discover;
  discover.name = "discover";
  discover.output = Output::json;
  discover.handler = [](const Call& call) -> Reply {
    // Only the exact text "false" narrows the search; "0" or "False" still counts as true, as does
    // a missing argument.
    const bool all_servers = call.arg("all_servers").value_or("true") != "false";
    Json servers = PlexTV().discover(all_servers);
    // An answer that is not an array and an empty array both become null, so the caller has one
    // case for "no servers".
    if (!servers.is_array() || servers.empty()) return Json();
    return servers;
  };
  // The API command differs from the route's name. The route get_server_list in getters.cpp gives
  // another answer and has no API command, so the two do not collide.
  discover.api_names = {"get_server_list"};
  discover.api_help = api2::help_text("Get all your servers that are published to Plex.tv.", {}, {},
                                      "json:\n    [{\"clientIdentifier\": \"ds48g4r354a8v9byrrtr697g3g79w\",\n"
                                      "      \"httpsRequired\": \"0\",\n      \"ip\": \"xxx.xxx.xxx.xxx\",\n"
                                      "      \"label\": \"Media-Server\",\n      \"local\": \"1\",\n"
                                      "      \"port\": \"32400\",\n      \"value\": \"xxx.xxx.xxx.xxx\"\n"
                                      "      },\n     {...},\n     {...}\n     ]");
  out.push_back(std::move(discover));

  return out;
}

}  // namespace vornix::web::settings
