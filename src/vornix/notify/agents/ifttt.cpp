// IFTTT: fires a maker webhook event with the subject, the body and an
// optional notification parameter as its three values.
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"
#include "vornix/pms/http_handler.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// The event name with each "{action}" replaced by the action; any other
// braces stay as typed.
std::string ifttt_event_name(std::string event, const std::string& action) {
  constexpr std::string_view field = "{action}";
  // The search resumes behind the inserted text, so an action that itself contains "{action}" is
  // not expanded again and the loop ends. "on_{action}_{action}" with "play" gives "on_play_play".
  for (std::size_t at = event.find(field); at != std::string::npos; at = event.find(field, at + action.size()))
    event.replace(at, field.size(), action);
  return event;
}

class IFTTT : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    const Json& c = config();
    Json values = {{"value1", subject}, {"value2", body}};
    // The setting holds the name of a parameter, not its value. With none chosen value3 is left
    // out; with one chosen but absent from this send it is an empty string. Other values keep
    // their JSON type, so a number stays a number.
    if (const std::string key = json::str(c, "value3"); !key.empty()) {
      const Json& v = parameter(kwargs, key);
      values["value3"] = v.is_null() ? Json("") : v;
    }
    request::Options options;
    options.headers = {{"Content-type", "application/json"}};
    options.json = std::move(values);
    // Both go into the path: each must stay one segment whatever it holds.
    const std::string url = service_urls::base(Service::ifttt) + "/trigger/" +
                            http_handler::quote(ifttt_event_name(json::str(c, "event"), action)) + "/with/key/" +
                            http_handler::quote(json::str(c, "key"));
    // The webhook key is part of the address, so no header carries a credential. The result of
    // make_request is the agent's result.
    return make_request(url, "POST", std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    // The choices are filled in when the form is built, because the settings table below holds
    // only fixed values. The record is found by the agent's name plus "_value3".
    set_option_field(options, std::string(agent().name) + "_value3", "select_options",
                     PrettyMetadata::get_parameters());
    return options;
  }
};

}  // namespace

// The event has a default name, while value3 has none and so starts out unused. Only the key is
// marked secret.
extern const SettingDecl IFTTT_SETTINGS[3] = {
    {.key = "key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "IFTTT Webhook Key",
     .description = "Your IFTTT webhook key. You can get a key from <a href=\"https://ifttt.com/maker_webhooks\" "
                    "target=\"_blank\" rel=\"noreferrer\">IFTTT</a>.",
     .secret = true},
    {.key = "event",
     .kind = SettingKind::text,
     .text_default = "kestrune",
     .label = "IFTTT Event",
     .description = "The IFTTT maker event to fire. You can include the {action} to be substituted with the "
                    "action name. The notification subject and body will be sent as value1 and value2 "
                    "respectively."},
    {.key = "value3",
     .kind = SettingKind::text,
     .input_type = "select",
     .label = "Value 3",
     .description = "Optional: select a parameter to send as value3."},
};

// The caller owns the new agent and holds it through the base class.
std::unique_ptr<Notifier> make_ifttt(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<IFTTT>(agent, config);
}

}  // namespace vornix::agents
