// Join: a push sent with its values in the query, straight through the
// request layer, whose JSON answer says whether it was delivered.
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

constexpr SelectOption kJoinPriorities[] = {{"-2", "-2"}, {"-1", "-1"}, {"0", "0"}, {"1", "1"}, {"2", "2"}};

std::string join_base() { return service_urls::base(Service::join); }

// Only a JSON true counts. The text "true", the number 1, a missing field or an answer that could
// not be parsed is a failure.
bool join_success(const Json& answer) {
  const Json& success = json::field(answer, "success");
  return success.is_boolean() && success.get<bool>();
}

class JOIN : public Notifier {
 public:
  using Notifier::Notifier;

  // Device name to itself: the stored names, the empty entry, and (only
  // when building the settings dialog) the names the service lists.
  Json get_devices() const {
    Json devices = Json::object();
    // The devices are keys of an object, so a name that is both stored and listed by the service
    // appears once.
    for (const auto& name : device_names()) devices[name] = name;
    devices[""] = "";
    const std::string api_key = json::str(config(), "api_key");
    // The service is asked only for the dialog and only with a key; otherwise the stored names are
    // the result and no request is made.
    if (!building_dialog() || api_key.empty()) return devices;

    request::Options options;
    options.params = {{"apikey", api_key}};
    const request::Response2 r =
        request::request_response2(join_base() + "/_ah/api/registration/v1/listDevices", options);
    // Each failure from here on is logged and returns the stored names, so the form still shows
    // the current choice when the service cannot be reached.
    if (!r.response) {
      logger::error("Kestrune Notifiers :: Unable to retrieve {} devices list: {}", NAME(), r.error.value_or(""));
      return devices;
    }
    if (r.response->status != 200) {
      logger::error("Kestrune Notifiers :: Unable to retrieve {} devices list: [{}] {}", NAME(), r.response->status,
                    r.response->reason);
      if (r.server_message) logger::debug("Kestrune Notifiers :: Request response: {}", *r.server_message);
      return devices;
    }
    const Json answer = json::parse_or_null(r.response->body);
    // Status 200 is not enough: the service reports its own errors in the JSON body.
    if (!join_success(answer)) {
      logger::error("Kestrune Notifiers :: Unable to retrieve {} devices list: {}", NAME(),
                    json::str(answer, "errorMessage", "no success in the answer"));
      return devices;
    }
    for (const auto& record : json::field(answer, "records")) {
      const std::string name = json::str(record, "deviceName");
      // Records without a device name are skipped, as an empty one would only repeat the empty
      // entry.
      if (!name.empty()) devices[name] = name;
    }
    return devices;
  }

  // The `priority` setting is kept for the form only: the push carries none.
  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    const Json& c = config();
    request::Options options;
    options.method = "POST";
    std::string names;
    // The comma goes before each name but the first, so "Phone" and "Tablet" give "Phone,Tablet"
    // and no stored names give an empty text.
    for (const auto& name : device_names()) names += (names.empty() ? "" : ",") + name;
    options.params = {{"apikey", json::str(c, "api_key")}, {"deviceNames", names}, {"text", body}};
    // The parameters are a list of pairs, so optional ones are appended only when wanted and are
    // otherwise missing from the query.
    if (setting_on(c, "incl_subject")) options.params.emplace_back("title", subject);

    const PrettyMetadata pretty(parameters_of(kwargs));
    // The poster has its own checkbox, but the link has none: a blank link source is what turns it
    // off, through the empty check on link.
    if (!pretty.media_type().empty()) {
      if (setting_on(c, "incl_poster")) options.params.emplace_back("icon", pretty.get_poster_url());
      const std::string link = pretty.get_provider_link(link_source(c, pretty.media_type()));
      if (!link.empty()) options.params.emplace_back("url", link);
    }

    logger::info("Kestrune Notifiers :: Sending {} notification...", NAME());
    // The request layer is called directly instead of make_request because the body must be read:
    // a 200 answer may still say that the push failed.
    const request::Response2 r = request::request_response2(join_base() + "/_ah/api/messaging/v1/sendPush", options);
    if (!r.response) {
      logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), r.error.value_or(""));
      return false;
    }
    if (r.response->status == 200) {
      const Json answer = json::parse_or_null(r.response->body);
      // This is the one path that returns true; it needs both status 200 and a true success field.
      if (join_success(answer)) {
        logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
        return true;
      }
      logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), json::str(answer, "errorMessage"));
      return false;
    }
    logger::error("Kestrune Notifiers :: {} notification failed: [{}] {}", NAME(), r.response->status,
                  r.response->reason);
    if (r.server_message) logger::debug("Kestrune Notifiers :: Request response: {}", *r.server_message);
    return false;
  }

  // Building the form may send a request, since get_devices can ask the service for its list. The
  // records come from the base class first, as the helpers only change records that already exist.
  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    const std::string name(agent().name);
    set_option_field(options, name + "_api_key", "refresh", true);
    set_option_field(options, name + "_device_names", "select_options", get_devices());
    add_link_source_choices(options, name);
    return options;
  }

 private:
  // Reads the stored list as text and drops empty entries. Both the push and the dialog use it, so
  // a blank choice never reaches the joined names.
  std::vector<std::string> device_names() const {
    std::vector<std::string> out;
    for (const auto& name : json::field(config(), "device_names")) {
      const std::string text = json::to_text(name);
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
};

}  // namespace

// The device list is the one setting of kind list, and its default is the text "[]", an empty JSON
// array. The three link sources are the shared declarations, whose choices are filled in by
// _return_config_options.
extern const SettingDecl JOIN_SETTINGS[8] = {
    {.key = "api_key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Join API Key",
     .description = "Your Join API key. Required for group notifications.",
     .secret = true},
    {.key = "device_names",
     .kind = SettingKind::list,
     .text_default = "[]",
     .input_type = "select",
     .label = "Device Name(s)",
     .description = "Choose the devices or groups to send to."},
    {.key = "priority",
     .kind = SettingKind::integer,
     .int_default = 2,
     .input_type = "select",
     .label = "Priority",
     .description = "Set the notification priority.",
     .select_options = kJoinPriorities},
    {.key = "incl_subject",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Include Subject Line",
     .description = "Include the subject line with the notification."},
    {.key = "incl_poster",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Include Poster Image",
     .description = "Include a poster with the notification.<br>Note: <a data-tab-destination=\"3rd_party_apis\" "
                    "data-dismiss=\"modal\" data-target=\"notify_upload_posters\">Image Hosting</a> must be "
                    "enabled."},
    MOVIE_PROVIDER,
    TV_PROVIDER,
    MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_join(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<JOIN>(agent, config);
}

}  // namespace vornix::agents
