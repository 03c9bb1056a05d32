// Prowl: one form post to the public add endpoint.
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// Sends a notification as a single form POST and returns make_request's result, with agent_notify
// reading the API key and the priority from config() under the keys that the settings table
// declares.
constexpr SelectOption kProwlPriorities[] = {{"-2", "-2"}, {"-1", "-1"}, {"0", "0"}, {"1", "1"}, {"2", "2"}};

class PROWL : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json&) override {
    request::Options options;
    // The stored priority is a number but form fields are text, so -1 goes out as "-1".
    options.data = {{"apikey", json::str(config(), "key")},
                    {"application", "Kestrune"},
                    {"event", subject},
                    {"description", body},
                    {"priority", std::to_string(setting_int(config(), "priority"))}};
    options.headers = {{"Content-type", "application/x-www-form-urlencoded"}};
    return make_request(service_urls::base(Service::prowl) + "/publicapi/add", "POST", std::move(options));
  }
};

}  // namespace

// extern gives the const table external linkage; without it the array would be private to this
// source file.
extern const SettingDecl PROWL_SETTINGS[2] = {
    {.key = "key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Prowl API Key",
     .description = "Your Prowl API key.",
     .secret = true},
    {.key = "priority",
     .kind = SettingKind::integer,
     .input_type = "select",
     .label = "Priority",
     .description = "Set the notification priority.",
     .select_options = kProwlPriorities},
};

// PROWL sits in the unnamed namespace, so code elsewhere gets one through this function and owns
// the result.
std::unique_ptr<Notifier> make_prowl(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<PROWL>(agent, config);
}

}  // namespace vornix::agents
