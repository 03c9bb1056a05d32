// Webhook: any HTTP endpoint, with the headers (the subject) and the body
// written by the user as JSON texts whose values the formatter filled in.
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"
#include "vornix/pms/http_handler.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

constexpr SelectOption kWebhookMethods[] = {
    {"GET", "GET"}, {"POST", "POST"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}, {"PATCH", "PATCH"}};

// Serves twice: as the Content-Type set before the user's headers are applied, and as the text the
// final Content-Type must equal for the body to go out as JSON.
constexpr std::string_view kWebhookJsonType = "application/json";

// A header name for a log line: control characters as "?", so that a name
// with a line break cannot start a line of its own.
std::string webhook_printable(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return text;
}

// Parses a JSON text; the parser's message when it is not JSON.
std::optional<std::string> webhook_parse_json(const std::string& text, Json& out) {
  std::string why;
  auto parsed = json::parse(text, &why);
  if (!parsed) return why;
  out = std::move(*parsed);
  return std::nullopt;
}

class WEBHOOK : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    // A "headers" value in `kwargs` takes precedence over the subject. A string is used as it
    // stands and any other value is turned back into JSON text, so that one parse below serves
    // each case.
    const Json& given_headers = json::field(kwargs, "headers");
    const std::string header_text = given_headers.is_null()     ? subject
                                    : given_headers.is_string() ? given_headers.get<std::string>()
                                                                : given_headers.dump();

    // Starts as an empty object so that blank header text means no user headers and the loop over
    // it does nothing.
    Json header_object = Json::object();
    if (!helpers::trim_blanks(header_text).empty()) {
      auto error = webhook_parse_json(header_text, header_object);
      // Text such as [1] is valid JSON but names no headers. Testing `!error` first keeps the
      // parser's own message when there is one.
      if (!error && !header_object.is_object()) error = "the header data is not a JSON object";
      if (error) {
        logger::error("Kestrune Notifiers :: Invalid {} json header data: {}", NAME(), *error);
        return false;
      }
    }
    Json body_value;
    // A separate flag, because the text "null" parses to a null value that still counts as a body,
    // while blank text means no body.
    const bool has_body = !helpers::trim_blanks(body).empty();
    if (has_body) {
      if (auto error = webhook_parse_json(body, body_value)) {
        logger::error("Kestrune Notifiers :: Invalid {} json body data: {}", NAME(), *error);
        return false;
      }
    }

    request::Options options;
    options.headers = {{"Content-Type", std::string(kWebhookJsonType)}};
    for (const auto& [name, raw] : header_object.items()) {
      // A string goes in without JSON quotes, other values as their JSON text: {"X-Count": 5}
      // gives the value "5".
      const std::string value = raw.is_string() ? raw.get<std::string>() : raw.dump();
      if (!http_handler::valid_header(name, value)) {
        logger::warning("Kestrune Notifiers :: Dropping the {} header '{}': not a valid header name or value.", NAME(),
                        webhook_printable(name));
        continue;
      }
      set_header(options.headers, name, value);
    }

    if (has_body) {
      // Decided after the merge, so a Content-Type from the user counts. For JSON the parsed value
      // is handed over whole. Otherwise an object becomes name and value pairs, {"a": 1, "b": "x"}
      // giving ("a", "1") and ("b", "x"), and anything else becomes the raw body, a string without
      // its quotes.
      if (content_type(options.headers) == kWebhookJsonType) {
        options.json = std::move(body_value);
      } else if (body_value.is_object()) {
        for (const auto& [key, raw] : body_value.items())
          options.data.emplace_back(key, raw.is_string() ? raw.get<std::string>() : raw.dump());
      } else {
        options.body = body_value.is_string() ? body_value.get<std::string>() : body_value.dump();
      }
    }
    return make_request(json::str(config(), "hook"), json::str(config(), "method", "POST"), std::move(options));
  }

 private:
  // Header names compare without regard to case: a user's "content-type"
  // takes the place of ours rather than going beside it.
  static void set_header(HttpFields& headers, const std::string& name, const std::string& value) {
    // At most one entry can match, since agent_notify() starts with one header and adds the others
    // through here. Of two user names that differ only in case, the later one wins, spelling
    // included.
    for (auto& [n, v] : headers)
      if (helpers::lower_ascii(n) == helpers::lower_ascii(name)) {
        n = name;
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  }

  static std::string content_type(const HttpFields& headers) {
    for (const auto& [n, v] : headers)
      if (helpers::lower_ascii(n) == "content-type") return v;
    return "";
  }
};

}  // namespace

// `extern` gives the array external linkage, which a const at namespace scope lacks by default.
extern const SettingDecl WEBHOOK_SETTINGS[2] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Webhook URL",
     .description = "The address of your webhook.",
     .secret = true},
    {.key = "method",
     .kind = SettingKind::text,
     .text_default = "POST",
     .input_type = "select",
     .label = "Webhook Method",
     .description = "The HTTP method of the request.",
     .select_options = kWebhookMethods},
};

std::unique_ptr<Notifier> make_webhook(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<WEBHOOK>(agent, config);
}

}  // namespace vornix::agents
