// Pushbullet: a note push, or a file push once the poster went up through
// the service's two-step upload (a slot from the service, then the bytes to
// the slot's address, which is another host and gets no access token).
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Delivers a notification as one JSON push, optionally carrying the poster as a file. agent_notify
// builds the note first and lets attach_image rewrite it in place before the single call to
// /v2/pushes, so a failed poster step either stops the push or lets the plain note go out. base()
// and headers() serve the calls to the service itself, while the poster bytes go to an address
// taken from the service's answer. _return_config_options uses get_devices to fill the device list
// of the settings dialog. The class adds no state of its own and reads config() on each call.
class PUSHBULLET : public Notifier {
 public:
  using Notifier::Notifier;

  // Device id to nickname of the account's active devices, the empty entry
  // first. Asks the service only when building the settings dialog; a failed
  // lookup is logged and leaves the entries there are.
  Json get_devices() const {
    Json devices = Json::object();
    devices[""] = "";
    // With no token stored the lookup is skipped too, so a new agent's dialog shows just the blank
    // entry.
    if (!building_dialog() || json::str(config(), "api_key").empty()) return devices;

    request::Options options;
    options.headers = headers();
    const request::Response2 r = request::request_response2(base() + "/v2/devices", options);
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
    for (const auto& device : json::field(answer, "devices")) {
      const Json& active = json::field(device, "active");
      // The type test comes first because get<bool>() throws on a value that is not a boolean; an
      // entry with active set to 1 or "true" is passed over. An id seen twice keeps its last
      // nickname.
      if (active.is_boolean() && active.get<bool>() && !json::str(device, "iden").empty())
        devices[json::str(device, "iden")] = json::str(device, "nickname");
    }
    return devices;
  }

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    const Json& c = config();
    Json push = {{"type", "note"}, {"body", body}};
    if (setting_on(c, "incl_subject")) push["title"] = subject;
    // A device wins over a channel: with both set, only device_iden is sent. With neither, the
    // push names no target.
    if (!json::str(c, "device_id").empty())
      push["device_iden"] = json::str(c, "device_id");
    else if (!json::str(c, "channel_tag").empty())
      push["channel_tag"] = json::str(c, "channel_tag");

    const PrettyMetadata pretty(parameters_of(kwargs));
    if (setting_on(c, "incl_poster") && !pretty.media_type().empty()) {
      // Having no image just means a plain note, but a false from attach_image ends the
      // notification before anything is pushed.
      if (auto image = pretty.get_image())
        if (!attach_image(push, *image)) return false;
    }

    request::Options options;
    options.headers = headers();
    options.json = std::move(push);
    return make_request(base() + "/v2/pushes", "POST", std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    const std::string name(agent().name);
    set_option_field(options, name + "_api_key", "refresh", true);
    // Options are addressed as agent name plus setting key, so the suffix must match the key in
    // PUSHBULLET_SETTINGS.
    set_option_field(options, name + "_device_id", "select_options", get_devices());
    return options;
  }

 private:
  static std::string base() { return service_urls::base(Service::pushbullet); }

  HttpFields headers() const {
    return {{"Content-type", "application/json"}, {"Access-Token", json::str(config(), "api_key")}};
  }

  // Uploads the poster and turns `push` into a file push. False when no
  // upload slot could be had or the upload could not be sent; an upload the
  // host refuses is logged and leaves the note as it is.
  bool attach_image(Json& push, const std::tuple<std::string, std::string, std::string>& image) const {
    const auto& [filename, bytes, content_type] = image;
    request::Options slot_request;
    slot_request.method = "POST";
    slot_request.headers = headers();
    slot_request.json = Json{{"file_name", filename}, {"file_type", content_type}};
    const request::Response2 slot = request::request_response2(base() + "/v2/upload-request", slot_request);
    // A reply that came with an error is treated like no reply, so the empty upload_url below
    // covers a failed request, an unreadable body and a missing field alike.
    Json answer = slot.response && !slot.error ? json::parse_or_null(slot.response->body) : Json();
    const std::string upload_url = json::str(answer, "upload_url");
    if (upload_url.empty()) {
      logger::error("Kestrune Notifiers :: {} notification failed: no upload address for the image: {}", NAME(),
                    slot.error.value_or("the answer holds none"));
      return false;
    }

    request::Options upload;
    upload.method = "POST";
    upload.auto_raise = false;
    upload.files.push_back({"file", filename, bytes, content_type});
    const request::Response2 r = request::request_response2(upload_url, upload);
    if (!r.response) {
      logger::error("Kestrune Notifiers :: {} notification failed: unable to upload the image: {}", NAME(),
                    r.error.value_or(""));
      return false;
    }
    // 204 is the one status taken as success. push is still untouched here, so returning true lets
    // the caller send it as the note it was.
    if (r.response->status != 204) {
      logger::error("Kestrune Notifiers :: Unable to upload image to {}: [{}] {}", NAME(), r.response->status,
                    r.response->reason);
      if (VERBOSE)
        if (auto message = request::server_message(*r.response, true))
          logger::debug("Kestrune Notifiers :: Request response: {}", *message);
      return true;
    }
    push["type"] = "file";
    // The remaining fields of the slot answer are copied into the push: an answer with file_name,
    // file_url, upload_url and data adds the first two. A field named like one already in push
    // replaces it.
    for (const auto& [key, value] : answer.items())
      if (key != "data" && key != "upload_url") push[key] = value;
    return true;
  }
};

}  // namespace

// device_id has no choices here because they depend on the account; _return_config_options fills
// them in.
extern const SettingDecl PUSHBULLET_SETTINGS[5] = {
    {.key = "api_key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Pushbullet Access Token",
     .description = "Your Pushbullet access token.",
     .secret = true},
    {.key = "device_id",
     .kind = SettingKind::text,
     .input_type = "select",
     .label = "Device",
     .description = "Choose a device to send to. Leave blank to send to all devices."},
    {.key = "channel_tag",
     .kind = SettingKind::text,
     .label = "Channel",
     .description = "A channel tag to push to (optional)."},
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
     .description = "Include a poster with the notification."},
};

std::unique_ptr<Notifier> make_pushbullet(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<PUSHBULLET>(agent, config);
}

}  // namespace vornix::agents
