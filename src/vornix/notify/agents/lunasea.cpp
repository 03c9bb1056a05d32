// LunaSea: the notification as JSON to the application's webhook address.
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Posts one JSON object with two members: "action", the trigger's name as given, and "data", which
// holds the texts and the item's details. The class is hidden in the unnamed namespace, so other
// files reach it through make_lunasea().
class LUNASEA : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    const Json& c = config();
    const PrettyMetadata pretty(parameters_of(kwargs));
    Json data = Json::object();
    // With subject "Hi" and body "There" the message is "Hi\r\nThere"; with the setting off it is
    // "There" alone.
    data["message"] = setting_on(c, "incl_subject") ? subject + "\r\n" + body : body;
    data["user"] = parameter(kwargs, "user");
    data["user_id"] = parameter(kwargs, "user_id");
    data["player"] = parameter(kwargs, "player");
    data["title"] = pretty.get_title("-");
    data["poster_url"] = pretty.get_poster_url();
    // These parameters keep their own names in the payload, so another one of this kind needs just
    // a further entry in the list.
    for (const char* key : {"session_key", "session_id", "user_streams", "remote_access_reason", "update_version",
                            "kestrune_update_version"})
      data[key] = parameter(kwargs, key);

    request::Options options;
    options.json = Json{{"action", action}, {"data", std::move(data)}};
    // The profile travels as the user name of basic authentication with an empty password. A blank
    // profile leaves options.auth untouched.
    if (const std::string profile = json::str(c, "profile"); !profile.empty()) options.auth = BasicAuth{profile, ""};
    return make_request(json::str(c, "hook"), "POST", std::move(options));
  }
};

}  // namespace

// A const at namespace scope is private to its file by default; extern lets other files link to
// the table. The bound has to follow the entries: one too many does not compile, one too few
// leaves a blank entry at the end.
extern const SettingDecl LUNASEA_SETTINGS[3] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "LunaSea Webhook URL",
     .description = "The device-based or user-based webhook address from the LunaSea application.",
     .secret = true},
    {.key = "profile",
     .kind = SettingKind::text,
     .label = "LunaSea Profile",
     .description = "The LunaSea profile to send to. Leave blank for the default profile."},
    {.key = "incl_subject",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Include Subject Line",
     .description = "Include the subject line with the notification."},
};

std::unique_ptr<Notifier> make_lunasea(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<LUNASEA>(agent, config);
}

}  // namespace vornix::agents
