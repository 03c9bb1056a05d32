// The endpoint, the command table, validation and the run of one call.
#include "vornix/web/api2.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/logger_mask.h"
#include "vornix/web/api2_internal.h"
#include "vornix/web/webcontext.h"

namespace vornix::web::api2 {

namespace {

constexpr const char* kAllowedMethods[] = {"GET", "POST", "OPTIONS"};
constexpr const char* kAllowedHeaders[] = {"content-type", "x-api-key"};
constexpr const char* kPreflightMaxAge = "86400";

// Guards g_hooks, which is replaced as a whole and read by copy.
std::mutex g_hooks_mu;
CompanionHooks g_hooks;

// The parameter as text (the last of a repeated one); nothing when absent.
std::optional<std::string> param_text(const Json& params, std::string_view name) {
  const Json& v = json::field(params, name);
  if (v.is_null()) return std::nullopt;
  if (v.is_array()) return v.empty() ? std::nullopt : std::optional(json::to_text(v.back()));
  return json::to_text(v);
}

// Reads the parameter and removes it, so that what is left at the end belongs to the command. A
// repeated parameter goes with all its values, though only the last is returned.
std::optional<std::string> take(Json& params, std::string_view name) {
  auto value = param_text(params, name);
  if (params.is_object()) params.erase(std::string(name));
  return value;
}

// The size test comes first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Its running time does not depend on where they differ.
bool equal_constant_time(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t utf8_length(std::string_view text) {
  // Counts the bytes that do not continue a character, those whose top bits are not 10. "é" is C3
  // A9: C3 counts and A9 does not, so its length is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool valid_callback(std::string_view name) {
  // Letters, "_" and "$" may start a name; digits and dots may only follow. "app.cb1" passes,
  // "1cb" and the empty name do not.
  auto first = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  auto rest = [&](char c) { return first(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
  return !name.empty() && first(name.front()) && std::all_of(name.begin() + 1, name.end(), rest);
}

// Text data of a command: JSON text parsed, else XML text as a map
// (attributes as plain members), else the text itself.
Json normalise_text(const std::string& text) {
  if (std::optional<Json> parsed = json::parse(text)) return std::move(*parsed);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '<') {
    // An empty map or another kind of result is not taken as XML, and the text is then returned
    // unchanged.
    Json xml = helpers::convert_xml_to_dict(text);
    if (xml.is_object() && !xml.empty()) {
      // Attributes come first as "@name": they become plain members unless
      // a child element of that name exists.
      std::function<void(Json&)> plain = [&](Json& node) {
        if (node.is_array()) {
          for (auto& item : node) plain(item);
          return;
        }
        if (!node.is_object()) return;
        Json out = Json::object();
        for (auto& [k, v] : node.items()) {
          // Children are converted first, then moved into the new map. Moving a value leaves its
          // key in node, so the contains test below still sees all names. {"@id", "name"} becomes
          // {"id", "name"}, while {"@id", "id"} keeps both keys, as renaming would overwrite one
          // value.
          plain(v);
          const bool attribute = !k.empty() && k.front() == '@';
          out[attribute && !node.contains(k.substr(1)) ? k.substr(1) : k] = std::move(v);
        }
        node = std::move(out);
      };
      plain(xml);
      return xml;
    }
  }
  return text;
}

Response preflight(const Request& request) {
  Response out;
  out.status = 204;
  const std::string origin = header_value(request.headers, "Origin");
  const std::string method =
      helpers::upper_ascii(helpers::trim_blanks(header_value(request.headers, "Access-Control-Request-Method")));
  const std::string requested = header_value(request.headers, "Access-Control-Request-Headers");
  // The method was trimmed and put in upper case above, so " post " matches "POST".
  bool valid = !origin.empty() &&
               std::find(std::begin(kAllowedMethods), std::end(kAllowedMethods), method) != std::end(kAllowedMethods);
  // One unlisted header name fails the whole request, while blank entries, as in "x-api-key, ,",
  // are skipped. A failed check still answers 204 but without the Access-Control headers, and the
  // browser then blocks the real call.
  for (const auto& name : helpers::split_string(requested, ",")) {
    const std::string lower = helpers::lower_ascii(helpers::trim_blanks(name));
    if (lower.empty()) continue;
    if (std::find(std::begin(kAllowedHeaders), std::end(kAllowedHeaders), lower) == std::end(kAllowedHeaders))
      valid = false;
  }
  if (!valid) return out;
  out.headers.emplace_back("Access-Control-Allow-Origin", origin);
  out.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  out.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  out.headers.emplace_back("Access-Control-Max-Age", kPreflightMaxAge);
  if (!helpers::trim_blanks(requested).empty()) out.headers.emplace_back("Access-Control-Allow-Headers", requested);
  return out;
}

Json loggable(const Json& parameters) {
  if (!parameters.is_object()) return parameters;
  // Works on a copy, because the caller still needs the real ids to run the command.
  Json out = parameters;
  // A device's ids become mask words only once it has registered; until
  // then the lines that show the call must not show them.
  for (const char* name : {"device_id", "onesignal_id", "push_token"})
    if (json::has(out, name)) out[name] = std::string(logger_mask::WORD_MASK);
  return out;
}

}  // namespace

// Decides whether a route's "message" or "result" member is worth lifting out. Null, "", false and
// empty lists or maps count as empty; a number does not, not even 0.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

// The index maps each name to a position in commands_, so the list must not be reordered
// afterwards. An empty name, a leading underscore or a duplicate throws, so a bad table is never
// built. names_ keeps the order of registration and sorted_ the alphabetical one; validate uses
// one in each of its two messages.
CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const auto& name = commands_[i].name;
    if (name.empty() || name.front() == '_') throw std::invalid_argument("no command may be named '" + name + "'");
    if (!index_.emplace(name, i).second) throw std::invalid_argument("two commands named " + name);
    names_.push_back(name);
  }
  sorted_ = names_;
  std::sort(sorted_.begin(), sorted_.end());
}

// The pointer leads into the table's own list and is good only as long as the table lives.
const Command* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::vector<Command> route_commands(const RouteTable& routes) {
  std::vector<Command> out;
  for (const auto& route : routes.routes()) {
    for (const auto& name : route.api_names) {
      // The lambda holds its own copy of the handler, so the commands do not depend on the route
      // table staying alive. A route with several API names yields one command for each, and one
      // with none yields nothing.
      const Handler handler = route.handler;
      out.push_back(
          {name, route.api_help, [handler](API2&, const Call& call) -> Reply { return handler(call); }, false});
    }
  }
  return out;
}

// The order sets the order of names(). A name used in two of the three sources makes the
// constructor throw instead of one hiding the other.
CommandTable build_commands(const RouteTable& routes, std::vector<Command> extra) {
  std::vector<Command> all = own_commands();
  for (auto& c : route_commands(routes)) all.push_back(std::move(c));
  for (auto& c : extra) all.push_back(std::move(c));
  return CommandTable(std::move(all));
}

const CommandTable& commands() {
  // Built on the first call and shared from then on; the language makes that first construction
  // thread-safe.
  static const CommandTable table = build_commands(web_interface(), api_only_commands());
  return table;
}

void set_companion_hooks(CompanionHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

// Returns a copy, so the hooks run without the lock, and a hook may itself call
// set_companion_hooks without a deadlock.
CompanionHooks companion_hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

API2::API2(const CommandTable& table, const Request& request) : table_(table), request_(request) {}

// Relies on companion_ being set already, so validate reads "app" first. An ordinary caller must
// match API_KEY, and an empty API_KEY matches nothing. A companion app needs a known device token
// instead; only register_device also accepts a pending temporary token, since the device has no
// token of its own yet.
bool API2::check_key(const std::string& key) {
  if (!companion_) {
    const std::string api_key = CONFIG->get_str("API_KEY");
    return !api_key.empty() && equal_constant_time(key, api_key);
  }
  if (key.empty()) return false;
  const CompanionHooks hooks = companion_hooks();
  if (cmd_ == "register_device" && hooks.is_pending_temp_token && hooks.is_pending_temp_token(key)) return true;
  if (hooks.device_by_token && hooks.device_by_token(key)) {
    // Only a device that was recognised is marked as seen; a pending temporary token returns
    // before this.
    if (hooks.set_last_seen) hooks.set_last_seen(key);
    return true;
  }
  return false;
}

// Finds the first reason to refuse, takes the call's own options out of the parameters, then
// checks the key. On success the rest of p moves into params_; on a refusal params_ is not filled.
// The result is left in authenticated_, message and status_, which run reads.
void API2::validate(Json& p) {
  const bool api_enabled = CONFIG->get_bool("API_ENABLED");
  const std::string api_key = CONFIG->get_str("API_KEY");
  const std::string header_key = header_value(request_.headers, "X-Api-Key");
  // Only looked at here, not removed: the checks below need it before take removes it into cmd_.
  const auto cmd = param_text(p, "cmd");
  auto fail = [&](std::string text, int status) {
    message = std::move(text);
    status_ = status;
  };
  if (!api_enabled)
    fail("API not enabled", 404);
  else if (api_key.empty())
    fail("API key not generated", 401);
  else if (utf8_length(api_key) != 32)
    fail("API key not generated correctly", 401);
  else if (!json::has(p, "apikey") && header_key.empty())
    fail("Parameter apikey is required or X-Api-Key header is required", 401);
  else if (!cmd)
    fail(fmt::format("Parameter cmd is required. Possible commands are: {}", fmt::join(table_.names(), ", ")), 400);
  else if (!table_.find(*cmd))
    fail(fmt::format("Unknown command: {}. Possible commands are: {}", *cmd, fmt::join(table_.sorted_names(), ", ")),
         400);

  // These options steer the call itself and are removed so that no command sees them as arguments.
  // The profile flag counts as set whenever the parameter is present, whatever its value.
  callback_ = take(p, "callback");
  key_ = take(p, "apikey");
  // The apikey parameter wins over the header when both are given.
  if (!key_ && !header_key.empty()) key_ = header_key;
  cmd_ = take(p, "cmd");
  debug_ = helpers::bool_true(Json(take(p, "debug").value_or("")));
  profile_ = take(p, "profileme").has_value();
  out_type_ = take(p, "out_type").value_or("json");
  if (helpers::bool_true(Json(param_text(p, "app").value_or("")))) {
    companion_ = true;
    p.erase("app");
  }

  const bool docs = cmd_ == "docs" || cmd_ == "docs_md";
  // An earlier refusal stands and the key is not tried, so its message is not replaced by "Invalid
  // apikey". The two documentation commands are the exception and always reach the check.
  if ((api_enabled && !message) || docs) {
    if (check_key(key_.value_or("")))
      authenticated_ = true;
    else
      fail("Invalid apikey", 401);
  }
  // Clears a refusal noted earlier, such as "API not enabled" for the documentation. The status_
  // left behind is replaced by 200 in run once the command delivers data.
  if (authenticated_ && cmd_ && table_.find(*cmd_)) {
    message.reset();
    params_ = std::move(p);
  } else if (!authenticated_ && docs) {
    // The documentation needs no key, even with the API switched off.
    authenticated_ = true;
    message.reset();
    params_ = std::move(p);
  }
  // A refusal of a caller without a login is logged sparingly (a flood
  // must not push the log's history out of its files).
  if (message && web::may_log_refusal()) logger::api_info("Kestrune APIv2 :: {}.", *message);
  if (logger::enabled(logger::Channel::api, logger::Level::debug))
    logger::api_debug("Kestrune APIv2 :: Cleaned parameters: {}", json_text(loggable(params_)));
}

// Validates, runs the command, then settles result_type, message and status_ in a fixed order: the
// success default, the members of a route's map, a route's error status, and last the gaps. Later
// steps override earlier ones, so moving one changes the answers. out_as then writes the result.
Response API2::run(Json parameters) {
  if (!parameters.is_object()) parameters = Json::object();
  if (logger::enabled(logger::Channel::api, logger::Level::debug))
    logger::api_debug("Kestrune APIv2 :: API called with parameters: {}", json_text(loggable(parameters)));

  validate(parameters);

  std::optional<Reply> raw;
  // A known command is not enough: without authenticated_ the block below is skipped and the
  // refusal from validate is what goes out.
  const Command* command = cmd_ ? table_.find(*cmd_) : nullptr;
  if (command && authenticated_) {
    // Refused before the command runs: an answer that cannot be given must
    // not follow a change that was made.
    if (out_type_ != "json" && out_type_ != "xml") {
      // Set back to JSON so that the refusal itself can be written.
      out_type_ = "json";
      message = "Invalid out_type";
      status_ = 400;
      result_type = "error";
    } else if (callback_ && !valid_callback(*callback_)) {
      callback_.reset();
      message = "Invalid callback identifier";
      status_ = 400;
      result_type = "error";
    } else {
      const std::vector<std::string> no_args;
      const Call call{request_, params_, no_args};
      const auto t0 = std::chrono::steady_clock::now();
      try {
        raw = command->run(*this, call);
      } catch (const HttpError& e) {
        // A route's refusal of its arguments keeps its status and message.
        logger::api_warning("Kestrune APIv2 :: {} refused: {}", *cmd_, e.what());
        status_ = e.status;
        result_type = "error";
        message = e.what();
      } catch (const std::exception& e) {
        logger::api_exception("Kestrune APIv2 :: Failed to run {} with {}: {}", *cmd_, json_text(loggable(params_)),
                              e.what());
        status_ = 500;
        result_type = "error";
        // In debug mode the exception goes on to the caller; otherwise the client gets only the
        // general text below, and the details stay in the log.
        if (debug_) throw;
        message = "Check the logs for errors";
      }
      if (profile_)
        logger::api_info("Kestrune APIv2 :: Profile of {}: {:.3f} ms", *cmd_,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  // The data: maps and lists as they are, text read as JSON or XML when it
  // is such, a prepared answer kept for the commands that send it whole.
  Json data;
  bool has_data = false;
  if (raw) {
    if (auto* value = std::get_if<Json>(&*raw)) {
      // Text for a whole answer is not parsed, as it must go out exactly as the command made it.
      data = value->is_string() && !whole_answer() ? normalise_text(value->get_ref<const std::string&>()) : *value;
      has_data = !data.is_null();
    } else {
      const auto& response = std::get<Response>(*raw);
      // A prepared response counts as data even with an empty body, so it can succeed. The body is
      // read only when the response does not name a file.
      has_data = true;
      if (response.file.empty()) data = normalise_text(response.body);
    }
  }
  // Data without an explicit "error" means success. A command that returns null and sets no
  // result_type gets past this and ends as status 400 below.
  if (authenticated_ && (has_data || result_type == "success") && result_type != "error") {
    result_type = "success";
    status_ = 200;
  }
  // A route reports through members of its map, which move up into the envelope. {"result":
  // "error", "message": "x"} has just been given status 200; here it becomes an error with message
  // "x" and empty data, and the check further down turns 200 into 400.
  if (command && !command->own && data.is_object()) {
    if (non_empty(json::field(data, "message"))) {
      message = json::to_text(data["message"]);
      data.erase("message");
    }
    if (non_empty(json::field(data, "result"))) {
      result_type = json::to_text(data["result"]);
      data.erase("result");
    }
  }
  // A route's own answer with an error status stays an error here, its text
  // the message.
  if (const auto* response = raw ? std::get_if<Response>(&*raw) : nullptr; response && response->status >= 400) {
    status_ = response->status;
    result_type = "error";
    if (data.is_string()) {
      if (!message) message = data.get<std::string>();
      data = Json();
    }
    // An error without words of its own says what its status means.
    if (!message || message->empty()) message = reason_phrase(response->status);
  }
  if (result_type == "success" && !status_) status_ = 200;
  // An error may not carry a status below 400, while one that is already 400 or higher, such as
  // 401 from validate, is kept.
  if (result_type.value_or("error") == "error" && (!status_ || *status_ < 400)) status_ = 400;
  // Left for a command that set some other result word and gave neither data nor a status. out_as
  // reads status_ without a test, so it must be filled by now.
  if (!status_) status_ = 500;

  return out_as(data, raw);
}

bool API2::whole_answer() const {
  // The documentation page, files and images go out without the envelope.
  const std::string cmd = cmd_.value_or("");
  return cmd == "docs_md" || cmd.starts_with("download_") ||
         (cmd == "pms_image_proxy" && !helpers::bool_true(json::field(params_, "return_hash")));
}

// Three shapes leave here: a whole answer as it is, XML, or JSON, optionally wrapped in the
// callback. An error that left no reply, such as an exception, gets the envelope even for a
// download command, because raw is empty then.
Response API2::out_as(Json data, const std::optional<Reply>& raw) {
  const std::string cmd = cmd_.value_or("");
  if (raw && whole_answer()) {
    // Sent with its own status and headers; status_ plays no part here.
    if (const auto* response = std::get_if<Response>(&*raw)) return *response;
    const Json& value = std::get<Json>(*raw);
    Response out;
    out.status = *status_;
    if (value.is_string()) {
      out.content_type = "text/html;charset=UTF-8";
      out.body = value.get<std::string>();
    } else {
      out.content_type = "application/json;charset=UTF-8";
      out.body = json_text(value);
    }
    return out;
  }
  // The lookup's result is nested in a "data" member, so one level is removed. When that is empty,
  // the message goes into the data as "error", or null when there is none.
  if (raw && cmd == "get_geoip_lookup") {
    Json inner = json::field(data, "data");
    data = non_empty(inner) ? std::move(inner) : Json{{"error", message ? Json(*message) : Json()}};
  }

  const Json env = envelope(result_type, message, data);
  Response out;
  out.status = *status_;
  if (out_type_ == "xml") {
    out.content_type = "application/xml;charset=UTF-8";
    // A value that cannot be written as XML must not lose the answer: the client gets a 500 with a
    // body that tells the reason.
    try {
      out.body = to_xml(env);
    } catch (const std::exception& e) {
      logger::api_error("Kestrune APIv2 :: Failed to parse xml result");
      out.status = 500;
      out.body = xml_failure(e.what());
    }
    return out;
  }
  // Any out_type but "xml" ends here. With callback "cb" the body {"a":1} becomes cb({"a":1}); and
  // is sent as a script.
  out.body = debug_ ? debug_json(env) : json_text(env);
  if (callback_) {
    out.content_type = "application/javascript";
    out.body = *callback_ + "(" + out.body + ");";
  } else {
    out.content_type = "application/json;charset=UTF-8";
  }
  return out;
}

// The route is public because the key is checked in validate, not by the web interface's login.
// The table comes as a function called on each request, so registering the route does not build it
// yet.
Route api_route(std::function<const CommandTable&()> table) {
  Route route;
  route.name = "api";
  route.access = Access::public_route;
  route.positional = true;
  route.output = Output::raw;
  // The import commands take their file; the server reads it only with the
  // API key in the head.
  route.body = Body::upload;
  route.handler = [table = std::move(table)](const Call& call) -> Reply { return endpoint(table(), call); };
  return route;
}

// A preflight carries no key and is answered before any check. Otherwise the first path part must
// contain "v2"; any other call gets an error envelope that names the right path.
Response endpoint(const CommandTable& table, const Call& call) {
  if (call.request.method == "OPTIONS") return preflight(call.request);
  if (!call.args.empty() && call.args.front().find("v2") != std::string::npos) {
    API2 api(table, call.request);
    return api.run(call.kwargs);
  }
  Response out;
  out.content_type = "application/json;charset=UTF-8";
  out.body = json_text(envelope("error", "Please use the /api/v2 endpoint.", Json::object()));
  return out;
}

}  // namespace vornix::web::api2
