// The notification agents tab: the notifier list, the settings dialog with
// its parameter help and text preview, add, save, delete, the test send, the
// browser notifications poll and the agent actions (Facebook authorization,
// macOS bundle registration, Zapier test).
#include <algorithm>

#include "vornix/core/common.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notification_handler.h"
#include "vornix/notify/notifier_actions.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notify_text.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

namespace {

// Serves the notification agents tab: small handlers take the form values, call the notifier
// functions and turn the outcome into JSON, a rendered template or a page that must not be cached.
// notifier_routes builds the route table, with the short handlers written in place and the longer
// ones as functions above it. Handlers keep no state of their own here. The Facebook authorization
// is spread over three routes used in order: facebook_auth gives the address to open,
// facebook_redirect receives the returned code, and facebook_retrieve_token is polled for the
// token.
constexpr const char* kNoCache = "max-age=0,no-cache,no-store";

// The common outcome object. The text's key is an argument because the Facebook and Zapier answers
// carry it as "msg", the others as "message"; the page scripts depend on that name.
Json answer(bool success, const std::string& message, const char* key = "message") {
  return {{"result", success ? "success" : "error"}, {key, message}};
}

// For raw routes, which build the whole Response themselves. It holds the outcome of one action,
// so a browser must not show a stored copy for the next one.
Response no_cache(std::string body, const char* content_type) {
  Response out;
  out.content_type = content_type;
  out.body = std::move(body);
  out.headers.emplace_back("Cache-Control", kNoCache);
  return out;
}
Response no_cache_json(const Json& value) { return no_cache(json_text(value), "application/json"); }

// Access is fixed to admin here, so no route of this tab can be opened to others by a forgotten
// argument.
Route row(std::string name, Output output, Handler handler, bool post_only = false) {
  Route r;
  r.name = std::move(name);
  r.access = Access::admin;
  r.output = output;
  r.post_only = post_only;
  r.handler = std::move(handler);
  return r;
}

Route api_row(std::string name, Output output, std::string help, Handler handler, bool post_only = false) {
  Route r = row(std::move(name), output, std::move(handler), post_only);
  r.api_names = {r.name};
  r.api_help = std::move(help);
  return r;
}

// The parameter help of the dialog: every parameter in table order, with
// its category for the grouped list.
Json parameter_rows() {
  // Flattens the categories into one list; the template can still group it, because each row
  // repeats the name of its category.
  Json out = Json::array();
  for (const auto& category : common::NOTIFICATION_PARAMETERS())
    for (const auto& p : category["parameters"])
      out.push_back(
          {{"name", p["name"]}, {"type", p["type"]}, {"value", p["value"]}, {"category", category["category"]}});
  return out;
}

// Returns a pointer into the action table, which the caller does not own, or null for an unknown
// name. Callers test for null, so an action name that is no longer in the table is passed over.
const notifiers::ActionDescriptor* find_action(std::string_view name) {
  for (const auto& action : notifiers::NOTIFY_ACTIONS)
    if (action.name == name) return &action;
  return nullptr;
}

// A row of the notifier list: its enabled actions by label, and the
// outcome of its newest log row (null when it never sent).
void list_row(Json& row) {
  // The labels are collected before actions_on is erased, since the loop reads that very field. It
  // then holds display labels in place of action names, and names without a descriptor are left
  // out.
  Json labels = Json::array();
  for (const auto& name : json::field(row, "actions_on"))
    if (const auto* action = find_action(json::to_text(name))) labels.push_back(std::string(action->label));
  row.erase("actions_on");
  row["actions_on"] = std::move(labels);
  const Json& when = json::field(row, "last_triggered");
  // A missing time and a time of 0 both mean that nothing was sent. last_send is then set to null,
  // so the template finds the key in every row.
  if (when.is_null() || helpers::cast_to_int(when) == 0) {
    row["last_send"] = nullptr;
    return;
  }
  // Only a last_success that reads as 1 counts as sent; any other value is shown as "Failed".
  const bool sent = helpers::cast_to_int(json::field(row, "last_success")) == 1;
  row["last_send"] = {
      {"timestamp", helpers::cast_to_int(when)}, {"success", sent}, {"outcome", sent ? "Sent" : "Failed"}};
}

// The form values as one flat map: a repeated name gives its last value.
Json flat_values(const Json& kwargs) {
  Json out = Json::object();
  if (!kwargs.is_object()) return out;
  // A name sent twice arrives as a list: {"on_play": ["0", "1"]} becomes {"on_play": "1"}. An
  // empty list becomes an empty text, because back() on it would be undefined, and single values
  // pass unchanged.
  for (const auto& [k, v] : kwargs.items()) out[k] = v.is_array() ? (v.empty() ? Json("") : v.back()) : v;
  return out;
}

// Renders the subject and body that are in the dialog now, saved or not, once for each media type
// the action applies to. An unknown action gives an empty list and still a page.
Json text_preview(const Call& call) {
  const std::string action = call.arg("notify_action").value_or("");
  const std::string subject = call.arg("subject").value_or("");
  const std::string body = call.arg("body").value_or("");
  const std::string agent_text = call.arg("agent_id").value_or("0");
  // At most eight digits are converted, so the largest value is 99999999 and fits an int.
  // "123456789" has nine and falls back to 0, as does a text that is not all digits.
  const int agent_id =
      helpers::all_digits(agent_text) && agent_text.size() < 9 ? static_cast<int>(std::stol(agent_text)) : 0;
  Json text = Json::array();
  if (const auto* descriptor = find_action(action))
    for (const auto media_type : descriptor->media_types) {
      // An empty entry in the descriptor's list names no media type and gets no preview.
      if (media_type.empty()) continue;
      const auto parameters =
          NotifyParameters::from_json(Json{{"media_type", std::string(media_type)}}, NotifyParameters::Missing::absent);
      // The parameters hold nothing but the media type, as no real playback stands behind a
      // preview. Parameters without a value are marked absent instead of being made up.
      const auto built = notify_text::build_notify_text(Json(subject), Json(body), action, parameters, agent_id, true);
      text.push_back({{"media_type", std::string(media_type)}, {"subject", built.subject}, {"body", built.body}});
    }
  return Json(serve_template("notifier_text_preview.html",
                             {{"text", std::move(text)}, {"agent", call.arg("agent_name").value_or("")}}));
}

// Queues a notification set off by hand. The answer says that it was queued; whether the agent
// delivers it shows only later in the log.
Reply send_test(const Call& call) {
  const std::string action = call.arg("notify_action").value_or("");
  // Carries its own blank, so log lines read correctly both with and without the word.
  const std::string word = action == "test" ? "test " : "";
  const auto notifier_id = call.arg("notifier_id");
  if (!notifier_id || notifier_id->empty()) {
    logger::debug("Unable to send {}notification, no notifier_id received.", word);
    return no_cache_json(answer(false, "No notifier id received."));
  }
  // Read only to prove that the notifier exists and to get its label for the log. The event
  // carries the id, not this record.
  const auto notifier = notifiers::get_notifier_config(*notifier_id);
  if (!notifier) {
    logger::debug("Unable to send {}notification, invalid notifier_id {}.", word, *notifier_id);
    return no_cache_json(answer(false, "Invalid notifier id " + *notifier_id + "."));
  }
  logger::debug("Sending {}{} notification.", word, json::str(*notifier, "agent_label"));
  // Only the documented values go into the event: an agent keyword (the
  // Script agent's arguments) never comes from the form.
  Json event = {{"notifier_id", helpers::cast_to_int(Json(*notifier_id))},
                {"notify_action", action},
                {"subject", call.arg("subject").value_or("Kestrune")},
                {"body", call.arg("body").value_or("Test notification")},
                {"manual_trigger", true}};
  notification_handler::add_notifier_each(event);
  return no_cache_json(answer(true, "Notification queued."));
}

}  // namespace

std::vector<Route> notifier_routes() {
  using api2::help_text;
  // Handlers that change, send or register something are registered with post_only set to true,
  // the last argument of row and api_row. Keep that for new ones, so that opening a link cannot
  // trigger them.
  std::vector<Route> out;

  out.push_back(api_row(
      "get_notifiers", Output::json,
      help_text("Get a list of configured notifiers.", {},
                {"notify_action (str):        The notification action to filter out"},
                "json:\n    [{\"id\": 1,\n      \"agent_id\": 13,\n      \"agent_name\": \"telegram\",\n      "
                "\"agent_label\": \"Telegram\",\n      \"friendly_name\": \"\",\n      \"active\": 1\n      }\n     ]"),
      [](const Call& call) -> Reply { return notifiers::get_notifiers(std::nullopt, call.arg("notify_action")); }));

  out.push_back(row("get_notifiers_table", Output::page, [](const Call&) -> Reply {
    // The agent picker of the add button: every agent offered here.
    Json agents = Json::array();
    // Only the id and the label of each agent go to the page, as the picker needs no more.
    for (const auto& agent : notifiers::available_notification_agents())
      agents.push_back({{"id", agent.id}, {"label", std::string(agent.label)}});
    Json rows = notifiers::get_notifiers(std::nullopt, std::nullopt, true);
    // Each row is changed in place, so this has to run before the list is moved into the
    // template's values.
    for (auto& r : rows) list_row(r);
    return Json(
        serve_template("notifiers_table.html", {{"notifiers_list", std::move(rows)}, {"agents", std::move(agents)}}));
  }));

  out.push_back(api_row(
      "delete_notifier", Output::json,
      help_text("Remove a notifier from the database.", {"notifier_id (int):        The notifier to delete"}, {},
                "json:\n    {\"result\": \"success\", \"message\": \"Notifier deleted successfully.\"}"),
      [](const Call& call) -> Reply {
        // A missing id becomes an empty text and is left to the data layer, whose failure gives
        // the same answer as any other failed delete.
        if (notifiers::delete_notifier(call.arg("notifier_id").value_or("")))
          return answer(true, "Notifier deleted successfully.");
        return answer(false, "Failed to delete notifier.");
      },
      true));

  out.push_back(api_row(
      "get_notifier_config", Output::json,
      help_text("Get the configuration for an existing notification agent.",
                {"notifier_id (int):        The notifier config to retrieve"}, {},
                "json:\n    {\"id\": 1,\n     \"agent_id\": 13,\n     \"agent_name\": \"telegram\",\n     "
                "\"agent_label\": \"Telegram\",\n     \"friendly_name\": \"\",\n     \"config\": {...},\n     "
                "\"config_options\": [{...}, ...],\n     \"actions\": {...},\n     \"notify_text\": {...}\n     }"),
      [](const Call& call) -> Reply {
        auto config = notifiers::get_notifier_config(call.arg("notifier_id").value_or(""), true);
        // An unknown notifier is answered with null, not with an error object.
        return config ? std::move(*config) : Json();
      }));

  out.push_back(row("get_notifier_config_modal", Output::page, [](const Call& call) -> Reply {
    // The dialog is rendered even without a record; notifier is then null and the three JSON texts
    // below are not added.
    auto config = notifiers::get_notifier_config(call.arg("notifier_id").value_or(""), true, true);
    Json parameters = parameter_rows();
    Json notifier = config ? std::move(*config) : Json();
    // The dialog's script builds the form from the same records, carried as
    // JSON text in attributes (escaped by the template).
    if (notifier.is_object()) {
      // The record is turned into text before the new key is added to it, so notifier_json does
      // not contain itself or the two texts that follow.
      notifier["notifier_json"] = json_text(notifier);
      notifier["parameters_json"] = json_text(parameters);
      Json actions = Json::array();
      // The actions on offer depend on the agent, so the list is asked for with the agent_id of
      // the stored record and not with one from the request.
      for (const auto& action : notifiers::available_notification_actions(json::to_text(notifier["agent_id"])))
        actions.push_back(notifiers::action_record(action));
      notifier["actions_json"] = json_text(actions);
    }
    return Json(serve_template("notifier_config.html", {{"notifier", notifier}, {"parameters", parameters}}));
  }));

  out.push_back(api_row(
      "add_notifier_config", Output::json,
      help_text("Add a new notification agent.", {"agent_id (int):           The notification agent to add"}, {},
                "json:\n    {\"result\": \"success\", \"message\": \"Added notification agent.\", \"notifier_id\": 1}"),
      [](const Call& call) -> Reply {
        const auto id = notifiers::add_notifier_config(call.arg("agent_id").value_or(""));
        if (!id) return answer(false, "Failed to add notification agent.");
        // The id is added only on this path; a failed add has returned above without one.
        Json result = answer(true, "Added notification agent.");
        result["notifier_id"] = *id;
        return result;
      },
      true));

  out.push_back(api_row(
      "set_notifier_config", Output::json,
      help_text("Configure an existing notification agent.",
                {"notifier_id (int):        The notifier config to update",
                 "agent_id (int):           The agent of the notifier"},
                {"friendly_name (str):      A name for the notifier",
                 "custom_conditions (str):  The custom conditions as JSON text",
                 "custom_conditions_logic (str): The logic of the custom conditions, e.g. \"{1} or {2}\"",
                 "on_play (int):            1 to send on playback start, 0 not to (likewise every action)",
                 "on_play_subject (str):    The subject of the action (likewise every action)",
                 "on_play_body (str):       The body of the action (likewise every action)",
                 "telegram_bot_token (str): The agent's settings, named by the agent and the setting"},
                "json:\n    {\"result\": \"success\", \"message\": \"Saved notification agent.\"}"),
      [](const Call& call) -> Reply {
        // Repeated form names are reduced to their last value first, so each setting reaches the
        // data layer as one value. The id is passed separately and must not be stored among the
        // settings.
        Json values = flat_values(call.kwargs);
        const std::string id = call.arg("notifier_id").value_or("");
        values.erase("notifier_id");
        if (notifiers::set_notifier_config(id, values)) return answer(true, "Saved notification agent.");
        return answer(false, "Failed to save notification agent.");
      },
      true));

  out.push_back(
      row("get_notify_text_preview", Output::page, [](const Call& call) -> Reply { return text_preview(call); }));

  out.push_back(api_row("get_notifier_parameters", Output::json,
                        help_text("Get the list of available notification parameters.", {}, {},
                                  "json:\n    [{\"name\": \"Server Name\",\n      \"type\": \"str\",\n      "
                                  "\"value\": \"server_name\"\n      }\n     ]"),
                        [](const Call&) -> Reply { return parameter_rows(); }));

  out.push_back(row("send_notification", Output::raw, send_test, true));

  out.push_back(row("get_browser_notifications", Output::json, [](const Call&) -> Reply {
    const Json result = notifiers::get_browser_notifications();
    // An answer of another shape means that the lookup failed, which is logged. An empty list is
    // the normal case between notifications and stays silent.
    if (!result.is_object()) {
      logger::warning("Unable to retrieve browser notifications.");
      return Json();
    }
    const Json& list = json::field(result, "notifications");
    // An empty list is also sent as null, so the polling script has one value to test for "nothing
    // new".
    return list.is_array() && !list.empty() ? list : Json();
  }));

  out.push_back(row(
      "facebook_auth", Output::raw,
      [](const Call& call) -> Reply {
        // First step of the authorization. Missing fields are handed on as empty texts, and an
        // empty address in the result is the sign of failure.
        const auto start =
            notifiers::facebook_authorize(call.arg("app_id").value_or(""), call.arg("app_secret").value_or(""),
                                          call.arg("redirect_uri").value_or(""));
        if (start.url.empty()) return no_cache_json(answer(false, "Failed to retrieve authorization url.", "msg"));
        Json result = answer(true, "Confirm Authorization. Check pop-up blocker if no response.", "msg");
        result["url"] = start.url;
        return no_cache_json(result);
      },
      true));

  out.push_back(row("facebook_redirect", Output::raw, [](const Call& call) -> Reply {
    // Second step: the browser comes back from Facebook with a code and the state. The page shown
    // tells only success or failure and leaves the token out; the dialog fetches it through the
    // next route.
    const auto token = notifiers::facebook_credentials(call.arg("code").value_or(""), call.arg("state").value_or(""));
    if (token && !token->empty())
      return no_cache(
          "Facebook authorization successful. Kestrune can send notification to Facebook. "
          "<br /><br />You may close this page.",
          "text/html; charset=utf-8");
    return no_cache(
        "Failed to request authorization from Facebook. Check the Kestrune logs for details.<br />You may close this "
        "page.",
        "text/html; charset=utf-8");
  }));

  out.push_back(row("facebook_retrieve_token", Output::json, [](const Call&) -> Reply {
    const std::string token = notifiers::facebook_collect_token();
    // "temp" stands for an authorization still under way. It has to be tested before the success
    // answer, or the dialog would take this word for the access token.
    if (token == "temp") return Json{{"result", "waiting"}};
    // An empty token is the failure case, so the dialog can stop polling.
    if (token.empty()) return answer(false, "Failed to request authorization.", "msg");
    Json result = answer(true, "Authorization successful.", "msg");
    result["access_token"] = token;
    return result;
  }));

  Route osx = row(
      "osxnotifyregister", Output::raw,
      [](const Call& call) -> Reply {
        const auto reg = notifiers::osx_register(call.arg("app").value_or(""));
        // The message goes out as an HTML page, so it is escaped first; a "<" in it is shown as a
        // character and not read as a tag.
        return no_cache(helpers::escape_html(reg.message, helpers::HtmlQuotes::double_only),
                        "text/html; charset=utf-8");
      },
      true);
  // The handler cannot do its work without app, so the argument is declared as required on the
  // route. This needs the Route as a variable, which is why it is not added in one expression.
  osx.required = {"app"};
  out.push_back(std::move(osx));

  out.push_back(row(
      "zapier_test_hook", Output::json,
      [](const Call& call) -> Reply {
        // Reports how the test call itself went, unlike send_notification, which only queues.
        if (notifiers::zapier_test(call.arg("zapier_hook").value_or("")))
          return answer(true, "Test Zapier webhook sent.", "msg");
        return answer(false, "Failed to send test Zapier webhook.", "msg");
      },
      true));

  return out;
}

}  // namespace vornix::web::routes
