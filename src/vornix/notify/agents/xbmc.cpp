/*
 * Shows a notification on the screens of one or more media players over HTTP. For each configured
 * host the code first asks the player for its version, because the answer decides the transport: a
 * JSON-RPC call, or a quoted built-in command for older players. Both senders take the login from
 * the same config and return an empty optional on failure. The caller treats that, and an answer
 * without content, as a notification not shown.
 */
#include "vornix/notify/agents/xbmc.h"

#include <filesystem>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Used when the configured display time is zero or negative.
constexpr std::int64_t kPlayerDefaultDisplayMs = 5000;
// Kodi 12 ("Frodo") brought GUI.ShowNotification.
constexpr std::int64_t kPlayerFirstJsonRpcMajor = 12;

// A built-in command parameter in double quotes; quotes and backslashes in
// it escaped with a backslash.
std::string player_quoted_parameter(const std::string& text) {
  // The text say "hi" comes out as "say \"hi\"". Going byte by byte leaves UTF-8 text intact, as
  // neither escaped character occurs inside a multi-byte sequence.
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string player_default_image() {
  return std::filesystem::absolute(std::filesystem::path(PROG_DIR) / "data" / "interfaces" / "default" / "images" /
                                   "logo-circle.png")
      .string();
}

// Tells whether a call's result carries no content: null, "", [] or {}. Numbers and booleans count
// as content, `false` included.
bool player_empty_result(const Json& result) {
  if (result.is_null()) return true;
  if (result.is_string()) return result.get_ref<const std::string&>().empty();
  if (result.is_array() || result.is_object()) return result.empty();
  return false;
}

}  // namespace

// The texts "A, B" and "C" with 5000 give Notification("A, B","C",5000). The duration is in
// milliseconds and needs no quotes.
std::string XBMC::notification_command(const std::string& subject, const std::string& body, std::int64_t display_ms) {
  return "Notification(" + player_quoted_parameter(subject) + "," + player_quoted_parameter(body) + "," +
         std::to_string(display_ms) + ")";
}

std::optional<Json> XBMC::_sendjson(const std::string& host, const std::string& method, const Json& params) {
  request::Options options;
  options.method = "POST";
  options.headers = {{"Content-Type", "application/json"}};
  // The call is sent as a JSON-RPC batch of one, hence the array around it.
  options.body = Json::array({Json{{"id", 0}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}).dump();
  // The password decides whether a login is sent: with an empty one the user name is left out as
  // well.
  if (!json::str(config(), "password").empty())
    options.auth = BasicAuth{json::str(config(), "username"), json::str(config(), "password")};
  const auto response = request::request_response(host + "/jsonrpc", options);
  if (!response) return std::nullopt;
  const Json answer = json::parse_or_null(response->body);
  // A batch is answered with an array, whose first element is the reply to the one call. A bare
  // object is accepted too. `first` refers into `answer`, which must outlive it.
  const Json& first = answer.is_array() && !answer.empty() ? answer[0] : answer;
  // This check must precede the lookup below: `first` is const, and indexing a const JSON object
  // by a key it does not hold is undefined.
  if (!json::has(first, "result")) return std::nullopt;
  return first["result"];
}

std::optional<std::string> XBMC::_sendhttp(const std::string& host, const std::string& command) {
  request::Options options;
  options.params = {{"command", "ExecBuiltIn"}, {"parameter", command}};
  if (!json::str(config(), "password").empty())
    options.auth = BasicAuth{json::str(config(), "username"), json::str(config(), "password")};
  const auto response = request::request_response(host + "/xbmcCmds/xbmcHttp/", options);
  if (!response) return std::nullopt;
  return response->body;
}

bool XBMC::agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json&) {
  const std::int64_t seconds = setting_int(config(), "display_time");
  // The setting is in seconds and both transports take milliseconds: 7 becomes 7000, while 0 or
  // less becomes 5000.
  const std::int64_t display_ms = seconds > 0 ? seconds * 1000 : kPlayerDefaultDisplayMs;
  std::string image = json::str(config(), "image");
  if (image.empty()) image = player_default_image();

  const auto hosts = helpers::split_strip(json::field(config(), "hosts"), ",");
  if (hosts.empty()) {
    logger::error("Kestrune Notifiers :: {} notification failed: no host address is set", NAME());
    return false;
  }
  // Hosts are handled one after another, so when one fails, those before it have already shown the
  // message although the result is false.
  for (const auto& host : hosts) {
    logger::info("Kestrune Notifiers :: Sending notification command to {} @ {}", NAME(), host);
    // Returns false so that a failing step can log its reason and leave agent_notify() in one
    // statement.
    auto fail = [&](std::string_view why) {
      logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), why);
      return false;
    };
    // Asked anew for each host, since the players in the list may run different versions. The
    // inner braces make a list, so the parameters are {"properties": ["version"]}.
    const auto properties = _sendjson(host, "Application.GetProperties", Json{{"properties", {"version"}}});
    if (!properties) return fail("the player did not tell its version");
    // The fallback -1 marks a missing major number, which keeps it apart from a real version and
    // from the old-player branch below.
    const std::int64_t major = json::integer(json::field(*properties, "version"), "major", -1);
    if (major < 0) return fail("the player did not tell its version");

    bool shown = false;
    if (major < kPlayerFirstJsonRpcMajor) {
      const auto result = _sendhttp(host, notification_command(subject, body, display_ms));
      // The old interface answers in plain text, and any text that is not blank counts as
      // confirmation. Testing `result` first guards the dereference.
      shown = result && !helpers::trim_blanks(*result).empty();
    } else {
      const auto result =
          _sendjson(host, "GUI.ShowNotification",
                    Json{{"title", subject}, {"message", body}, {"displaytime", display_ms}, {"image", image}});
      shown = result && !player_empty_result(*result);
    }
    if (!shown) return fail("the player did not confirm the notification");
    logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  }
  return true;
}

extern const SettingDecl XBMC_SETTINGS[5] = {
    {.key = "hosts",
     .kind = SettingKind::text,
     .label = "Kodi Host Address",
     .description = "Host addresses of the players with scheme and port (e.g. http://localhost:8080). Separate "
                    "several with a comma (,)."},
    {.key = "username",
     .kind = SettingKind::text,
     .label = "Kodi Username",
     .description = "User name of the Kodi client interface. Leave blank for none."},
    {.key = "password",
     .kind = SettingKind::text,
     .input_type = "password",
     .label = "Kodi Password",
     .description = "Password of the Kodi client interface. Leave blank for none.",
     .secret = true},
    {.key = "display_time",
     .kind = SettingKind::integer,
     .int_default = 5,
     .input_type = "number",
     .label = "Notification Duration",
     .description = "Seconds the notification stays on screen."},
    {.key = "image",
     .kind = SettingKind::text,
     .label = "Notification Icon",
     .description = "Full path or address of an image to show with the notification. Leave blank for the "
                    "default."},
};

std::unique_ptr<Notifier> make_xbmc(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<XBMC>(agent, config);
}

}  // namespace vornix::agents
