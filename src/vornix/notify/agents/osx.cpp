// The macOS agent: one notification through the macOS layer, under the
// notifier bundle's identifier. Offered only where the layer is available.
#include "osxnotify.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

namespace {

// Hands the notification to a layer object, which does the platform's part, and turns each way it
// can fail into a log entry and false.
class OSX : public Notifier {
 public:
  // The layer is taken once, as the agent is made; a layer that cannot load
  // the service answers "not available" at the send.
  OSX(const notifiers::AgentDescriptor& agent, const Json& config)
      : Notifier(agent, config), layer_(osxnotify::current()) {}

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    try {
      // Set before the layer is asked whether it is available and before it posts, so both happen
      // under the bundle's identifier.
      layer_->answer_bundle_identifier(osxnotify::BUNDLE_IDENTIFIER);
      if (!layer_->available()) {
        logger::error("Kestrune Notifiers :: {} failed: the macOS notification service is not available", NAME());
        return false;
      }
      osxnotify::Notification n;
      n.title = subject;
      n.subtitle = json::str(kwargs, "subtitle");
      n.text = body;
      const Json& sound = json::field(kwargs, "sound");
      // The value may come as a flag, a number or text. Null, false, an empty text and 0 mean
      // silent; anything else, such as 1 or true, turns the sound on.
      n.sound = !sound.is_null() && sound != false && sound != "" && sound != 0;
      n.image = json::str(kwargs, "image");
      std::string error;
      // An expected failure comes back as false with its text in error; exceptions take the catch
      // below. Both end in false for the caller.
      if (!layer_->post(n, error)) {
        logger::error("Kestrune Notifiers :: {} failed: {}", NAME(), error);
        return false;
      }
      logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
      return true;
    } catch (const std::exception& e) {
      logger::error("Kestrune Notifiers :: {} failed: {}", NAME(), e.what());
      return false;
    }
  }

 private:
  // Shared ownership keeps the layer alive as long as this agent uses it.
  std::shared_ptr<osxnotify::Layer> layer_;
};

}  // namespace

// The send reads neither setting; they concern registering the application.
extern const SettingDecl OSX_SETTINGS[2] = {
    {.key = "notify_app",
     .kind = SettingKind::text,
     .text_default = "/Applications/Kestrune",
     .label = "Register Notify App",
     .description = "Enter the path/application name to be registered with the Notification Center, default is "
                    "/Applications/Kestrune."},
    {.key = "notify_register",
     .kind = SettingKind::form,
     .text_default = "Register App",
     .input_type = "button",
     .label = "Register App",
     .description = "Register Kestrune with the Notification Center."},
};

std::unique_ptr<Notifier> make_osx(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<OSX>(agent, config);
}

// Asks the layer that is current at the time of the call, so no agent has to be made first.
bool osx_validate() { return osxnotify::current()->available(); }

}  // namespace vornix::agents
