// Kestrune Remote: one push to one registered companion device, encrypted
// with a key from the device's token, through the push relay (cut to the
// relay's size limit) or, for devices of older app versions, OneSignal.
#include <map>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;
namespace ma = mobile_app;

// Sends one encrypted push to the device picked in the settings, and builds the dialog in which it
// is picked. agent_notify loads the device row, turns away a missing, disabled or unknown-platform
// device, builds the content, trims it on the relay route, encrypts it and hands it to one of the
// two send methods. via_relay decides the route and also shapes the dialog's note. The relay's 200
// and 410 answers are reported through set_official_from_delivery, and get_devices lists only rows
// whose official value is 1. The agent adds no state of its own; settings and device rows are read
// when needed.
constexpr std::string_view kNoteText =
    "The Cryptography library was found. The content of your notifications will be sent encrypted!";
constexpr std::string_view kRelayText =
    "<br><br>Notifications are delivered through the Kestrune Remote relay and Google Firebase Cloud Messaging. "
    "The relay stores no notification content and only forwards the notification to your device.";
constexpr std::string_view kOneSignalText =
    "<br>This device was registered with an older app version and is delivered through "
    "<a href=\"https://onesignal.com\" target=\"_blank\" rel=\"noreferrer\">OneSignal</a> instead. "
    "Some user data is collected and cannot be encrypted. Please read the "
    "<a href=\"https://onesignal.com/privacy_policy\" target=\"_blank\" rel=\"noreferrer\">OneSignal Privacy "
    "Policy</a> for more details.";
constexpr std::string_view kOnlyRegisteredNote =
    "<br>Note: Only devices registered for notifications will appear in the list.";

// Tokens, ids, names and platform are read as text through this helper, so the tests for an empty
// value below work the same for each of them.
std::string text_of(const Json& row, std::string_view key) { return json::to_text(json::field(row, key)); }

// False for an empty token as well as for the disabled marker. agent_notify has already turned the
// marker away when it asks, so there a false means an empty token and the OneSignal route.
bool via_relay(const Json& device) {
  const std::string push = text_of(device, "push_token");
  return !push.empty() && push != ma::_PUSH_DISABLED;
}

class KESTRUNEREMOTEAPP : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    // The row is looked up for each notification instead of being kept in the agent, so the tokens
    // used are those of the current lookup.
    const Json device = chosen_device();
    if (device.is_null()) {
      logger::warning("Kestrune Notifiers :: Unable to send Kestrune Remote app notification: device not registered.");
      return false;
    }
    const std::string label = ma::device_label(device);
    // This test must come before the route is chosen: via_relay is false for a disabled token too,
    // and the push would otherwise go on to OneSignal.
    if (text_of(device, "push_token") == ma::_PUSH_DISABLED) {
      logger::debug("Kestrune Notifiers :: {} notifications are disabled for this device {}.", NAME(), label);
      return false;
    }
    const std::string platform = text_of(device, "platform");
    // The comparison is exact and in lower case; a row with an empty platform or "Android" ends
    // here.
    if (platform != "android" && platform != "ios") {
      logger::error(
          "Kestrune Notifiers :: {} notification to device {} failed: unknown platform. Re-register the device in "
          "Kestrune Remote.",
          NAME(), label);
      return false;
    }

    Json content = ma::push_content(subject, body, action, json::field(kwargs, "notification_id"),
                                    setting_int(config(), "priority"), setting_int(config(), "notification_type"),
                                    parameters_of(kwargs));
    // Trimming and encryption must be given the same server id, so it is read once.
    const std::string server_id = CONFIG->get_str("PMS_UUID");
    const bool relay = via_relay(device);
    // Trimming has to precede encryption, since ciphertext cannot be shortened and still be
    // decrypted. The OneSignal route skips it because the limit belongs to the relay.
    if (relay && !ma::trim_to_relay_limit(content, server_id, NAME())) return false;

    Json data;
    // A failure to encrypt is turned into a logged false, and nothing is sent: there is no
    // fallback to plain content.
    try {
      data = ma::encrypt_push(content, text_of(device, "device_token"), server_id);
    } catch (const std::exception& e) {
      logger::error("Kestrune Notifiers :: {} notification to device {} failed: {}.", NAME(), label, e.what());
      return false;
    }
    if (relay) return send_via_relay(device, label, std::move(data));
    return send_via_onesignal(device, std::move(data));
  }

  Json _return_config_options() override {
    // Starts from an empty array and not from the base class's options, because which fields
    // appear depends on the device. The order of the push_back calls is the order of the options.
    Json options = Json::array();
    const Json device = chosen_device();
    std::string note = std::string(kNoteText) + std::string(kRelayText);
    // The OneSignal text is added only when a chosen device lacks a live push token and has a
    // OneSignal id; with no device chosen the note describes the relay alone.
    if (!device.is_null() && !via_relay(device) && !text_of(device, "onesignal_id").empty()) note += kOneSignalText;
    options.push_back({{"label", "Note"}, {"description", note}, {"input_type", "help"}});

    const Json devices = get_devices();
    if (devices.empty()) {
      options.push_back({{"label", "Device"},
                         {"description",
                          "No mobile devices registered for notifications. <a data-tab-destination=\"remote_app\" "
                          "data-dismiss=\"modal\">Get the Kestrune Remote App</a> and register a device." +
                              std::string(kOnlyRegisteredNote)},
                         {"input_type", "help"}});
    } else {
      // The option's name is the agent's name plus the setting key, which ties it to device_id in
      // the settings table. It asks for a refresh because the fields added below depend on the
      // platform of the chosen device.
      options.push_back({{"label", "Device"},
                         {"value", json::str(config(), "device_id")},
                         {"name", std::string(agent().name) + "_device_id"},
                         {"description",
                          "Select your mobile device or <a data-tab-destination=\"remote_app\" "
                          "data-dismiss=\"modal\">register a new device</a> with Kestrune." +
                              std::string(kOnlyRegisteredNote)},
                         {"input_type", "select"},
                         {"select_options", device_choices(devices)},
                         {"refresh", true}});
    }

    // With no device the platform stays empty, neither branch below applies, and the dialog ends
    // after the device field.
    const std::string platform = device.is_null() ? "" : text_of(device, "platform");
    const std::string prefix = std::string(agent().name) + "_";
    if (platform == "android") {
      // The nested pairs in select_options become a JSON object, as the library does for a list of
      // two-element lists that start with a string: "1" maps to "Minimum" and so on.
      options.push_back({{"label", "Priority"},
                         {"value", json::field(config(), "priority")},
                         {"name", prefix + "priority"},
                         {"description", "Set the notification priority."},
                         {"input_type", "select"},
                         {"select_options", {{"1", "Minimum"}, {"2", "Low"}, {"3", "Normal"}, {"4", "High"}}}});
      options.push_back({{"label", "Notification Image Type"},
                         {"value", json::field(config(), "notification_type")},
                         {"name", prefix + "notification_type"},
                         {"description", "Set the notification image type."},
                         {"input_type", "select"},
                         {"select_options",
                          {{"0", "No notification image"},
                           {"1", "Small image (Expandable text)"},
                           {"2", "Large image (Non-expandable text)"}}}});
    } else if (platform == "ios") {
      // This checkbox shares the notification_type setting with the Android list above, so one
      // stored number serves both platforms.
      options.push_back({{"label", "Include Poster Image"},
                         {"value", json::field(config(), "notification_type")},
                         {"name", prefix + "notification_type"},
                         {"description", "Include a poster with the notifications."},
                         {"input_type", "checkbox"}});
    }
    return options;
  }

  // The confirmed devices that can be reached: a live push token, or an
  // OneSignal id.
  static Json get_devices() {
    Json out = Json::array();
    for (const auto& row : ma::get_mobile_devices()) {
      // official is the first condition: a row without the value 1 is left out even if it has a
      // live token.
      if (json::integer(row, "official") != 1) continue;
      const std::string push = text_of(row, "push_token");
      if ((!push.empty() && push != ma::_PUSH_DISABLED) || !text_of(row, "onesignal_id").empty()) out.push_back(row);
    }
    return out;
  }

 private:
  // Gives null when no device is set or no row matches, which callers test with is_null(). Unlike
  // get_devices it does not look at official, so a device marked 0 can still be tried, and a 200
  // from the relay then reports it as 1 again. The row is returned as a copy because rows ends
  // with this call.
  Json chosen_device() const {
    const std::string device_id = json::str(config(), "device_id");
    if (device_id.empty()) return Json();
    const Json rows = ma::get_mobile_devices(device_id);
    return rows.empty() ? Json() : rows[0];
  }

  // Returns one of two shapes. Devices of a single platform give an object from id to name; mixed
  // platforms give an object from platform to an array of {value, text} entries.
  static Json device_choices(const Json& devices) {
    auto name_of = [](const Json& d) {
      const std::string friendly = text_of(d, "friendly_name");
      return friendly.empty() ? text_of(d, "device_name") : friendly;
    };
    bool one_platform = true;
    // devices[0] is touched only inside the loop, so an empty list is harmless here and gives an
    // empty object.
    for (const auto& d : devices)
      one_platform = one_platform && text_of(d, "platform") == text_of(devices[0], "platform");
    if (one_platform) {
      Json choices = Json::object();
      for (const auto& d : devices) choices[text_of(d, "device_id")] = name_of(d);
      return choices;
    }
    Json groups = Json::object();
    for (const auto& d : devices) {
      // Builds the group heading: "ios" becomes "iOS" and "android" becomes "Android". An empty
      // platform is kept as an empty heading, since it has no first letter to raise. The cast to
      // unsigned char is needed because std::toupper is undefined for negative values.
      std::string platform = text_of(d, "platform");
      if (platform == "ios")
        platform = "iOS";
      else if (!platform.empty())
        platform[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(platform[0])));
      if (!groups.contains(platform)) groups[platform] = Json::array();
      groups[platform].push_back({{"value", text_of(d, "device_id")}, {"text", name_of(d)}});
    }
    return groups;
  }

  // Takes the encrypted data by value so that it can be moved into the request body. True is
  // returned for status 200 alone.
  bool send_via_relay(const Json& device, const std::string& label, Json data) {
    const std::string base = ma::relay_url();
    if (base.empty()) {
      logger::error("Kestrune Notifiers :: {} notification to device {} failed: no push relay address is set.", NAME(),
                    label);
      return false;
    }
    logger::info("Kestrune Notifiers :: Sending {} notification...", NAME());
    request::Options options;
    options.method = "post";
    options.json = Json{
        {"token", text_of(device, "push_token")}, {"platform", text_of(device, "platform")}, {"data", std::move(data)}};
    options.timeout = ma::REQUEST_TIMEOUT;
    // Redirects are not followed, so the device's push token and the payload stay with the
    // configured relay address.
    options.allow_redirects = false;
    options.verify = true;
    // The switch below reads the status itself to tell 410, 413 and 429 apart, so error statuses
    // are wanted as ordinary answers.
    options.auto_raise = false;
    request::Response2 answer;
    // An exception is folded into answer.error, which lets the check below handle it together with
    // a request that got no response.
    try {
      answer = request::request_response2(base + "/v1/notify", options);
    } catch (const std::exception& e) {
      answer.error = e.what();
    }
    if (!answer.response) {
      logger::error("Kestrune Notifiers :: {} notification to device {} failed.", NAME(), label);
      logger::error("Kestrune Notifiers :: {}", answer.error.value_or("no answer"));
      return false;
    }
    const int status = answer.response->status;
    const std::string failed =
        fmt::format("Kestrune Notifiers :: {} notification to device {} failed: ", NAME(), label);
    switch (status) {
      case 200:
        ma::set_official_from_delivery(device, 1);
        logger::info("Kestrune Notifiers :: {} notification sent to device {}.", NAME(), label);
        return true;
      case 410: {
        const std::string line = failed +
                                 "the push token is no longer valid. Open Kestrune Remote on the device to register "
                                 "it again.";
        // The log level depends on the mark the row had before this answer: a device still at 1
        // gets an error, one already at another value only a debug line, which keeps repeated
        // failures quiet. The mark is then reported as 0.
        if (json::integer(device, "official") == 1)
          logger::error("{}", line);
        else
          logger::debug("{}", line);
        ma::set_official_from_delivery(device, 0);
        return false;
      }
      // The content was already trimmed before encryption, so this is the relay's own refusal, and
      // the push is not cut further or sent again.
      case 413:
        logger::error("{}the notification is too large to deliver. Shorten the notification text.", failed);
        return false;
      // Two cases share this status. A body with a non-empty rateLimits object means the daily
      // limit, reported with its reset time; any other body, including one that does not parse, is
      // taken as short-term limiting and reported with the Retry-After header. Neither is retried.
      case 429: {
        const Json answer_json = json::parse_or_null(answer.response->body);
        const Json& limits = json::field(answer_json, "rateLimits");
        if (limits.is_object() && !limits.empty()) {
          const Json& resets = json::field(limits, "resetsAt");
          logger::error(
              "{}the daily notification limit has been reached. Further notifications to this device will fail until "
              "the limit resets at {}.",
              failed, resets.is_null() ? std::string("the next reset") : json::to_text(resets));
        } else {
          const std::string retry = answer.response->header("Retry-After");
          logger::error("{}notifications are being rate limited, so this one was dropped. Retry-After: {}.", failed,
                        retry.empty() ? std::string("unknown") : retry);
        }
        return false;
      }
      // Other success codes land here as well: a 202 is logged as a failure.
      default:
        logger::error("{}the push relay returned status code {}.", failed, status);
        return false;
    }
  }

  // Both the application id and the service address are needed, so either one being empty ends the
  // call before a request is made. This route does not touch official.
  bool send_via_onesignal(const Json& device, Json data) {
    const std::string app_id = ma::onesignal_app_id();
    const std::string base = service_urls::base(Service::onesignal);
    if (app_id.empty() || base.empty()) {
      logger::error("Kestrune Notifiers :: {} notification to device {} failed: no OneSignal application is set.",
                    NAME(), ma::device_label(device));
      return false;
    }
    request::Options options;
    options.headers = {{"Content-Type", "application/json"}};
    // contents is a fixed readable line, while the actual subject and body travel encrypted under
    // data. The id list holds just the one chosen device.
    options.json = Json{{"app_id", app_id},
                        {"include_subscription_ids", Json::array({text_of(device, "onesignal_id")})},
                        {"contents", {{"en", "Kestrune Notification"}}},
                        {"data", std::move(data)}};
    options.timeout = ma::REQUEST_TIMEOUT;
    options.allow_redirects = false;
    options.verify = true;
    return make_request(base + "/notifications", "POST", std::move(options));
  }
};

}  // namespace

// Carries no descriptions or choices because _return_config_options writes those itself. The
// default priority of 3 is "Normal" in the Android list.
extern const SettingDecl REMOTEAPP_SETTINGS[3] = {
    {.key = "device_id", .kind = SettingKind::text, .input_type = "select", .label = "Device"},
    {.key = "priority", .kind = SettingKind::integer, .int_default = 3, .input_type = "select", .label = "Priority"},
    {.key = "notification_type",
     .kind = SettingKind::integer,
     .int_default = 0,
     .input_type = "select",
     .label = "Notification Image Type"},
};

std::unique_ptr<Notifier> make_remoteapp(const AgentDescriptor& agent, const nlohmann::ordered_json& config) {
  return std::make_unique<KESTRUNEREMOTEAPP>(agent, config);
}

// Lets other source files list the reachable devices without creating an agent, since the class
// itself is hidden in the unnamed namespace.
Json remoteapp_devices() { return KESTRUNEREMOTEAPP::get_devices(); }

}  // namespace vornix::agents
