// The newsletter and companion-device routes (routes/newsletters.h).
#include "vornix/web/routes/newsletters.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/newsletter.h"
#include "vornix/notify/newsletter_handler.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/notify/newsletters.h"
#include "vornix/pms/http_handler.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/images.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webstatic.h"

namespace vornix::web::routes {

namespace {

// Answers the requests for companion devices and newsletters: handlers read arguments from the
// Call, leave storage to the data layer and return JSON, a rendered template or a full Response.
// newsletter_routes binds the handlers to names with access level and output kind. The public page
// goes through newsletter, which picks by NEWSLETTER_AUTH between a redirect, a password check and
// direct serving; serve_newsletter then finds the image or saved text, also for newsletter_auth.
// The password check shares a map of wrong guesses under g_guess_mu: guess_locked is asked before
// the key is compared, count_guess called after a mismatch.
constexpr const char* kNoCache = "max-age=0,no-cache,no-store";

// Builds the plain form of a route, which has no API name. The access level is an argument here
// because the two public newsletter pages need other levels than admin.
Route row(std::string name, Access access, Output output, Handler handler, bool post_only = false) {
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.post_only = post_only;
  r.handler = std::move(handler);
  return r;
}

// An admin route that is also offered to the HTTP API under the same name. The API name is copied
// from r.name, since the name argument has already been moved away by then.
Route api_row(std::string name, Output output, bool post_only, std::string help, Handler handler) {
  Route r = row(std::move(name), Access::admin, output, std::move(handler), post_only);
  r.api_names = {r.name};
  r.api_help = std::move(help);
  return r;
}

// A whole-number id argument: nothing when absent, empty or not all digits
// (the data layer then answers its own failure, as for an unknown id).
std::optional<std::string> digits_arg(const Call& call, std::string_view name) {
  // "12" is passed on as text, while "-1", "1a" and "" give nothing. Callers test the result
  // first, so the data layer never gets such an id from them.
  auto value = call.arg(name);
  if (!value || value->empty() || !helpers::all_digits(*value)) return std::nullopt;
  return value;
}

// ---- Companion devices ----

Reply get_mobile_devices_table(const Call&) {
  // The page never needs a device's keys.
  Json devices = mobile_app::get_mobile_devices();
  // The erasing works on this function's own list. A row that is not an object goes to the
  // template as it is.
  for (auto& device : devices)
    if (device.is_object()) {
      device.erase("device_token");
      device.erase("push_token");
    }
  return Json(serve_template("mobile_devices_table.html", {{"devices_list", devices}}));
}

// Tells the registration dialog whether a device has confirmed its temporary token. Cancelling is
// looked at first, so it drops the token even when a device has verified it in the meantime.
Reply verify_mobile_device(const Call& call) {
  const std::string token = text_arg(call, "device_token");
  if (helpers::bool_true(Json(text_arg(call, "cancel")))) {
    mobile_app::set_temp_device_token(token, /*remove=*/true);
    return action_result(false, "", "Device registration cancelled.");
  }
  if (mobile_app::get_temp_device_token(token) == mobile_app::TempToken::verified) {
    // A verified token is reported once: it is removed here, so unless it is set again a second
    // request with it ends in "Device not registered."
    mobile_app::set_temp_device_token(token, /*remove=*/true);
    Json out = action_result(true, "Device registered successfully.", "");
    out["data"] = true;
    return out;
  }
  return action_result(false, "", "Device not registered.");
}

// The template is rendered in every case; its device is null when the id is absent, is not a
// number or has no record.
Reply get_mobile_device_config_modal(const Call& call) {
  Json device = nullptr;
  if (const auto id = digits_arg(call, "mobile_device_id"))
    if (auto found = mobile_app::get_mobile_device_config(*id)) device = std::move(*found);
  return Json(serve_template("mobile_device_config.html", {{"device", device}}));
}

// The && keeps the data layer from being called without an id, so a bad id and a failed save give
// the same failure answer.
Reply set_mobile_device_config(const Call& call) {
  const auto id = digits_arg(call, "mobile_device_id");
  const bool ok = id && mobile_app::set_mobile_device_config(*id, text_arg(call, "friendly_name"));
  return action_result(ok, "Saved mobile device.", "Failed to save mobile device.");
}

// Either identifier is enough, and both are handed on when both are given. An empty device_id
// counts as absent; otherwise a form with two blank fields would start a delete for the device
// named "".
Reply delete_mobile_device(const Call& call) {
  const auto row_id = digits_arg(call, "mobile_device_id");
  auto device_id = call.arg("device_id");
  if (device_id && device_id->empty()) device_id.reset();
  const bool ok = (row_id || device_id) && mobile_app::delete_mobile_device(row_id, device_id);
  return action_result(ok, "Deleted mobile device.", "Failed to delete device.");
}

// ---- Newsletters ----

Reply get_newsletters(const Call&) { return newsletters::get_newsletters(); }

Reply get_newsletters_table(const Call&) {
  // The agents a new newsletter may be of, for the tab's picker.
  return Json(serve_template("newsletters_table.html",
                             {{"newsletters_list", newsletters::get_newsletters()},
                              {"agents_json", json_text(newsletters::available_newsletter_agents())}}));
}

Reply delete_newsletter(const Call& call) {
  const auto id = digits_arg(call, "newsletter_id");
  const bool ok = id && newsletters::delete_newsletter(*id);
  return action_result(ok, "Newsletter deleted successfully.", "Failed to delete newsletter.");
}

// The settings as the browser may see them, with passwords masked, for both the JSON route and the
// dialog. An unknown id gives null, which the JSON route returns as its answer. Sending and
// previewing read the configuration without the mask, because they need the real values.
Json masked_config(const Call& call) {
  const std::string id = text_arg(call, "newsletter_id");
  if (auto found = newsletters::get_newsletter_config(id, /*mask_passwords=*/true)) return std::move(*found);
  return nullptr;
}

Reply get_newsletter_config(const Call& call) { return masked_config(call); }

Reply get_newsletter_config_modal(const Call& call) {
  return Json(serve_template("newsletter_config.html", {{"newsletter", masked_config(call)}}));
}

// The new id is part of the answer only after a successful add, so a caller can take the presence
// of newsletter_id as proof that the record exists.
Reply add_newsletter_config(const Call& call) {
  const auto id = newsletters::add_newsletter_config(text_arg(call, "agent_id"));
  Json out = action_result(id.has_value(), "Added newsletter.", "Failed to add newsletter.");
  if (id) out["newsletter_id"] = *id;
  return out;
}

// Hands all form values but the id to the data layer as settings. The id is removed because it
// travels as an argument of its own, and an empty id fails before anything is stored.
Reply set_newsletter_config(const Call& call) {
  const std::string id = text_arg(call, "newsletter_id");
  Json values = call.kwargs.is_object() ? call.kwargs : Json::object();
  values.erase("newsletter_id");
  const bool ok = !id.empty() && newsletters::set_newsletter_config(id, values);
  return action_result(ok, "Saved newsletter.", "Failed to save newsletter.");
}

// Queues a newsletter and answers at once; success means that it was queued, not that it was
// delivered. The route is raw because the handler builds the whole Response itself, which lets it
// add the Cache-Control header.
Reply send_newsletter(const Call& call) {
  Response out;
  out.content_type = "application/json";
  out.headers.emplace_back("Cache-Control", kNoCache);
  const std::string action = text_arg(call, "notify_action");
  // The blank belongs to the word, so the log reads "Sending test Recently Added newsletter." for
  // a test and has no double blank for other actions.
  const std::string word = action == "test" ? "test " : "";
  const std::string id = text_arg(call, "newsletter_id");
  Json answer;
  // Declared outside the branches because the middle condition assigns it and the last branch
  // reads it. Reaching the last branch therefore means that config holds a record.
  std::optional<Json> config;
  if (id.empty()) {
    logger::debug("Unable to send {}notification, no newsletter_id received.", word);
    answer = action_result(false, "", "No newsletter id received.");
  } else if (!(config = newsletters::get_newsletter_config(id))) {
    logger::debug("Unable to send {}newsletter, invalid newsletter_id {}.", word, id);
    answer = action_result(false, "", "Invalid newsletter id " + id + ".");
  } else {
    logger::debug("Sending {}{} newsletter.", word, json::str(*config, "agent_label"));
    // The remaining form values travel with the queued job. The three texts are set whether or not
    // the form sent them, so the receiver finds these keys in any case; the id and the action are
    // taken out because they are passed as arguments.
    Json further = call.kwargs.is_object() ? call.kwargs : Json::object();
    for (const char* name : {"subject", "body", "message"}) further[name] = text_arg(call, name);
    further.erase("newsletter_id");
    further.erase("notify_action");
    // The id comes from the stored record as a number, not from the text of the request.
    newsletter_handler::add_newsletter_each(json::integer(*config, "id"), action, further);
    answer = action_result(true, "Newsletter queued.", "");
  }
  out.body = json_text(answer);
  return out;
}

// ---- The public newsletter page ----

Response html_answer(std::string body) {
  Response out;
  out.content_type = "text/html;charset=utf-8";
  out.body = std::move(body);
  return out;
}

// What newsletter_auth serves for its path segments.
Response serve_newsletter(const Call& call) {
  // The segments after the route name choose the answer: "image/images/..." a static file,
  // "image/<name>" a public image, "id/<name>" a newsletter by its second key, and any other first
  // segment a newsletter by its first key. Whatever cannot be found gives an empty HTML body
  // instead of an error page.
  const auto& args = call.args;
  if (args.empty()) return html_answer("");
  if (args[0] == "image" && args.size() >= 3 && args[1] == "images") {
    // Only the leading "image" is dropped: "image/images/a/b.png" becomes {"images", "a",
    // "b.png"}, so the path looked up below PROG_DIR begins with the images folder.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const auto file = resolve_static(PROG_DIR, rest);
    if (!file) return html_answer("");
    Response out;
    out.file = file->path;
    out.content_type = file->content_type;
    return out;
  }
  if (args[0] == "image" && args.size() == 2) {
    // The image handler expects the image name as its first segment, so it gets a Call of its own
    // with just that one. A reply that is not a full Response ends as an empty page.
    const std::vector<std::string> one{args[1]};
    const Call image_call{call.request, call.kwargs, one};
    Reply reply = public_image(image_call);
    if (auto* res = std::get_if<Response>(&reply)) return std::move(*res);
    return html_answer("");
  }
  // Catches what the two image forms above left over, such as "image" alone or "image/x/y".
  // Without it "image" would be looked up as the key of a newsletter.
  if (args[0] == "image") return html_answer("");
  // "id" without a second segment leaves this empty, as an unknown newsletter does, and both come
  // out as an empty body.
  std::optional<std::string> text;
  if (args[0] == "id")
    text = args.size() > 1 ? newsletter_handler::get_newsletter("", args[1]) : std::nullopt;
  else
    text = newsletter_handler::get_newsletter(args[0]);
  return html_answer(text.value_or(""));
}

// Keeps the browser from sending the page's address as the Referer when a reader follows a link or
// loads a remote picture. The address can hold the newsletter's key and the password, so each
// return of both public handlers goes through here.
Response with_page_headers(Response out) {
  out.headers.emplace_back("Referrer-Policy", "no-referrer");
  return out;
}

// ---- Wrong newsletter passwords per client address ----

struct Guesses {
  // Wrong keys counted since the time below.
  int count = 0;
  // The time of the first wrong key in the window. Later wrong keys do not move it, so the window
  // ends a fixed time after the first one.
  clock::MonoTime since{};
};

// Guards g_guesses; both functions below and the reset hold it for their whole run.
std::mutex g_guess_mu;
// Keyed by client address. No timer clears it: an expired entry goes when its address is seen
// again or when a new address needs the room.
std::map<std::string, Guesses> g_guesses;

// Seconds until the address may guess again; nothing when it may now.
std::optional<std::int64_t> guess_locked(const std::string& address) {
  std::lock_guard g(g_guess_mu);
  const auto it = g_guesses.find(address);
  if (it == g_guesses.end()) return std::nullopt;
  const auto elapsed = clock::monotonic() - it->second.since;
  // The window is over, so the entry is dropped and the address starts again from zero.
  if (elapsed >= kNewsletterKeyWindow) {
    g_guesses.erase(it);
    return std::nullopt;
  }
  if (it->second.count < kNewsletterKeyGuesses) return std::nullopt;
  // The cast cuts off fractions, so one is added to keep the wait from ending early or being zero:
  // with 0.5 seconds left it gives 0 + 1 = 1, with 100.2 left 101.
  return std::chrono::duration_cast<std::chrono::seconds>(kNewsletterKeyWindow - elapsed).count() + 1;
}

// Counts one wrong key and opens a window when the address has none running. The tenth wrong key
// brings the count to 10, so guess_locked holds back the next attempt.
void count_guess(const std::string& address) {
  std::lock_guard g(g_guess_mu);
  const auto now = clock::monotonic();
  auto it = g_guesses.find(address);
  // An expired entry must go before the count is raised; otherwise old guesses would be added to
  // the new ones under a start time that has already passed.
  if (it != g_guesses.end() && now - it->second.since >= kNewsletterKeyWindow) {
    g_guesses.erase(it);
    it = g_guesses.end();
  }
  if (it == g_guesses.end()) {
    // Makes room only when a new address is about to be added, so the map never grows past its
    // limit. The search goes through the whole map for the earliest start, which is affordable at
    // this size.
    if (g_guesses.size() >= kNewsletterKeyAddresses) {
      auto oldest = g_guesses.begin();
      for (auto i = g_guesses.begin(); i != g_guesses.end(); ++i)
        if (i->second.since < oldest->second.since) oldest = i;
      g_guesses.erase(oldest);
    }
    it = g_guesses.emplace(address, Guesses{0, now}).first;
  }
  ++it->second.count;
}

// The open entrance to saved newsletters. Mode 2 sends the reader to the route behind the web
// login, mode 1 with a password set asks for the key, and otherwise the newsletter is served
// directly.
Reply newsletter(const Call& call) {
  const Request& request = call.request;
  const auto mode = CONFIG->get_int("NEWSLETTER_AUTH");
  if (mode == 2) {
    // The segments and the query are carried over, so after the login the reader lands on the
    // newsletter first asked for.
    return with_page_headers(
        redirect(request, newsletter_auth_location(get_http_root(), request.segments, request.query)));
  }
  const std::string password = CONFIG->get_str("NEWSLETTER_PASSWORD");
  if (mode == 1 && !password.empty()) {
    const auto& args = call.args;
    // The key is asked for pages, not for image addresses of two or more segments. A lone "image"
    // segment still goes through the check.
    const bool image = args.size() >= 2 && args[0] == "image";
    if (!image) {
      const RequestContext* ctx = current_request();
      // Without a current request the address is empty, and such calls share one count.
      const std::string address = ctx ? ctx->client_address : std::string();
      const auto key = call.arg("key");
      if (key) {
        // Asked before the comparison, so during the lock even the right password is answered 429.
        // A request without a key skips this and still gets the login form.
        if (const auto wait = guess_locked(address)) {
          logger::debug("Too many wrong newsletter passwords from '{}'.", address);
          Response out = error_page(429, "Too many wrong newsletter passwords.");
          out.headers.emplace_back("Retry-After", std::to_string(*wait));
          return with_page_headers(std::move(out));
        }
      }
      if (!key || !hashing::equals(*key, password)) {
        // Opening the page without a key is no guess and is not counted; only a key that was sent
        // and did not match is.
        if (key) count_guess(address);
        // The form posts back to the same newsletter. The query is left out, so a key that came in
        // it does not end up in the form's address.
        const std::string uri = newsletter_location(get_http_root(), "newsletter", request.segments, "");
        return with_page_headers(html_answer(serve_template(
            "newsletter_auth.html", {{"title", "Newsletter Login"}, {"uri", uri}, {"wrong_key", key.has_value()}})));
      }
      // The password has done its work and is taken out of the arguments before they are handed
      // on, since serve_newsletter passes them to the image handler.
      Json kwargs = call.kwargs;
      kwargs.erase("key");
      const Call served{request, kwargs, call.args};
      return with_page_headers(serve_newsletter(served));
    }
  }
  return with_page_headers(serve_newsletter(call));
}

Reply newsletter_auth(const Call& call) { return with_page_headers(serve_newsletter(call)); }

// ---- Previews ----

Reply newsletter_preview(const Call& call) {
  // The page is only a frame: it gets the caller's values and the same values as an encoded query
  // for the real newsletter. Setting preview here overrides whatever the caller sent, so the
  // framed request is built as a preview.
  Json values = call.kwargs.is_object() ? call.kwargs : Json::object();
  values["preview"] = "true";
  HttpFields fields;
  for (const auto& [k, v] : values.items()) fields.emplace_back(k, json::to_text(v));
  return Json(serve_template("newsletter_preview.html", {{"title", "Newsletter"},
                                                         {"request_values", values},
                                                         {"real_newsletter_query", http_handler::urlencode(fields)}}));
}

// Error texts and finished newsletters both leave through here, so the content type is HTML even
// for a one-line message.
Response plain(std::string text) {
  Response out;
  out.content_type = "text/html;charset=utf-8";
  out.body = std::move(text);
  return out;
}

// Builds a newsletter afresh from its stored settings and the dates of the request, where the
// public page reads a saved one. Failures are logged and answered as a short text in place of the
// newsletter.
Reply real_newsletter(const Call& call) {
  const std::string id = text_arg(call, "newsletter_id");
  // A page can send the text "None" for an id it does not have; it is treated like an absent one.
  if (id.empty() || id == "None") {
    logger::error("Failed to retrieve newsletter: Missing newsletter_id parameter.");
    return plain("Failed to retrieve newsletter: missing newsletter_id parameter");
  }
  const auto config = newsletters::get_newsletter_config(id);
  if (!config) {
    logger::error("Failed to retrieve newsletter: Invalid newsletter_id {}", id);
    return plain("Failed to retrieve newsletter: invalid newsletter_id parameter");
  }
  const bool preview = helpers::bool_true(Json(text_arg(call, "preview")));
  const bool raw = helpers::bool_true(Json(text_arg(call, "raw")));
  // The texts and settings come from the stored record, so unsaved edits in the dialog do not show
  // here. Only the two dates and the preview and raw flags are taken from the request.
  NewsletterArgs args;
  args.newsletter_id = json::field(*config, "id");
  args.id_name = json::str(*config, "id_name");
  args.config = json::field(*config, "config");
  args.start_date = text_arg(call, "start_date");
  args.end_date = text_arg(call, "end_date");
  args.subject = json::str(*config, "subject");
  args.body = json::str(*config, "body");
  args.message = json::str(*config, "message");
  auto built = newsletters::get_agent_class(json::str(*config, "agent_id"), args);
  // A record whose agent type cannot be built is answered like an unknown id.
  if (!built) {
    logger::error("Failed to retrieve newsletter: Invalid newsletter_id {}", id);
    return plain("Failed to retrieve newsletter: invalid newsletter_id parameter");
  }
  // The raw form returns the data behind the newsletter as JSON and skips the rendering.
  if (raw) {
    Response out;
    out.content_type = "application/json;charset=UTF-8";
    out.body = json_text(built->raw_data(preview));
    return out;
  }
  return plain(built->generate_newsletter(preview));
}

// Help text shared by the API routes whose one argument is the newsletter id.
std::string id_help(const char* summary, const char* returns) {
  return api2::help_text(summary, {"newsletter_id (int):    The newsletter id"}, {}, returns);
}

}  // namespace

void reset_newsletter_key_guesses() {
  // Takes the same lock as the handlers, so it may run while requests are being answered.
  std::lock_guard g(g_guess_mu);
  g_guesses.clear();
}

std::string newsletter_auth_location(const std::string& http_root, const std::vector<std::string>& segments,
                                     const std::string& query) {
  return newsletter_location(http_root, "newsletter_auth", segments, query);
}

std::string newsletter_location(const std::string& http_root, std::string_view route,
                                const std::vector<std::string>& segments, const std::string& query) {
  // With root "/root/", route "newsletter_auth", segments {"newsletter", "id", "a b"} and query
  // "x=1" the result is "/root/newsletter_auth/id/a%20b?x=1". An empty root counts as "/", and a
  // missing final slash is added.
  std::string out = http_root.empty() ? "/" : http_root;
  if (out.back() != '/') out += '/';
  out += route;
  // Starts at 1 because segment 0 is the name of the route that was called, which `route`
  // replaces.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    out += '/';
    // The byte must be unsigned: isalnum is undefined for negative values, and a byte of a UTF-8
    // letter such as 0xC3 has to come out as "%C3". A slash inside a segment becomes "%2F" and
    // cannot split it in two.
    for (const unsigned char c : segments[i]) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
  }
  // The query is appended as received, without encoding it a second time.
  if (!query.empty()) out += "?" + query;
  return safe_location(out);
}

// The table through which the handlers become reachable. Routes that change, send or register
// something are marked post_only, so a plain link cannot set them off; a new route of that kind
// needs the same mark.
std::vector<Route> newsletter_routes() {
  std::vector<Route> out;
  out.push_back(row("get_mobile_devices_table", Access::admin, Output::page, get_mobile_devices_table));
  out.push_back(row("verify_mobile_device", Access::admin, Output::json, verify_mobile_device, true));
  out.push_back(row("get_mobile_device_config_modal", Access::admin, Output::page, get_mobile_device_config_modal));
  out.push_back(
      api_row("set_mobile_device_config", Output::json, true,
              api2::help_text("Configure an existing mobile device agent.",
                              {"mobile_device_id (int):        The mobile device config to update"},
                              {"friendly_name (str):           A friendly name to identify the mobile device"},
                              "json:\n    {\"result\": \"success\", \"message\": \"Saved mobile device.\"}"),
              set_mobile_device_config));
  out.push_back(
      api_row("delete_mobile_device", Output::json, true,
              api2::help_text("Remove a mobile device from the database.",
                              {"mobile_device_id (int):        The mobile device database id to delete, OR",
                               "device_id (str):               The unique device identifier for the mobile device"},
                              {}, "json:\n    {\"result\": \"success\", \"message\": \"Deleted mobile device.\"}"),
              delete_mobile_device));
  out.push_back(
      api_row("get_newsletters", Output::json, false,
              api2::help_text("Get a list of configured newsletters.", {}, {},
                              "json:\n    [{\"id\": 1,\n      \"agent_id\": 0,\n      \"agent_name\": "
                              "\"recently_added\",\n      \"agent_label\": \"Recently Added\",\n      "
                              "\"friendly_name\": \"\",\n      \"cron\": \"0 0 * * 1\",\n      \"active\": 1\n"
                              "      }\n     ]"),
              get_newsletters));
  out.push_back(row("get_newsletters_table", Access::admin, Output::page, get_newsletters_table));
  out.push_back(
      api_row("delete_newsletter", Output::json, true,
              id_help("Remove a newsletter from the database.",
                      "json:\n    {\"result\": \"success\", \"message\": \"Newsletter deleted successfully.\"}"),
              delete_newsletter));
  out.push_back(api_row("get_newsletter_config", Output::json, false,
                        id_help("Get the configuration for an existing newsletter agent.",
                                "json:\n    {\"id\": 1,\n     \"agent_id\": 0,\n     \"agent_name\": "
                                "\"recently_added\",\n     \"agent_label\": \"Recently Added\",\n     \"config\": "
                                "{...},\n     \"config_options\": [...],\n     \"email_config\": {...},\n     "
                                "\"email_config_options\": [...],\n     \"subject\": \"...\",\n     \"body\": "
                                "\"...\",\n     \"message\": \"...\"\n     }"),
                        get_newsletter_config));
  out.push_back(row("get_newsletter_config_modal", Access::admin, Output::page, get_newsletter_config_modal));
  out.push_back(api_row(
      "add_newsletter_config", Output::json, true,
      api2::help_text("Add a new newsletter agent.", {"agent_id (int):           The newsletter type to add"}, {},
                      "json:\n    {\"result\": \"success\", \"message\": \"Added newsletter.\", \"newsletter_id\": 1}"),
      add_newsletter_config));
  out.push_back(api_row(
      "set_newsletter_config", Output::json, true,
      api2::help_text("Configure an existing newsletter agent.",
                      {"newsletter_id (int):    The newsletter config to update"},
                      {"id_name (str):              The name of the newsletter's public address",
                       "friendly_name (str):        A name for the newsletter",
                       "cron (str):                 The schedule as a cron text", "active (int):               0 or 1",
                       "subject (str):              The subject text", "body (str):                 The body text",
                       "message (str):              The message text",
                       "newsletter_config_time_frame (int):  An agent setting; every setting goes",
                       "                                     with the prefix newsletter_config_",
                       "newsletter_email_to (str):  An e-mail setting; every e-mail setting goes",
                       "                            with the prefix newsletter_email_"},
                      "json:\n    {\"result\": \"success\", \"message\": \"Saved newsletter.\"}"),
      set_newsletter_config));
  out.push_back(row("send_newsletter", Access::admin, Output::raw, send_newsletter, true));

  // Both newsletter pages take their target from the path, so they are marked positional to get
  // the segments in call.args. They are the only routes here that are open to others than the
  // administrator.
  Route page = row("newsletter", Access::public_route, Output::raw, newsletter);
  page.positional = true;
  out.push_back(std::move(page));
  Route behind_login = row("newsletter_auth", Access::any_login, Output::raw, newsletter_auth);
  behind_login.positional = true;
  out.push_back(std::move(behind_login));
  out.push_back(row("newsletter_preview", Access::admin, Output::page, newsletter_preview));
  out.push_back(row("real_newsletter", Access::admin, Output::raw, real_newsletter));
  return out;
}

}  // namespace vornix::web::routes
