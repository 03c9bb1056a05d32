// The Browser agent: the notify_log row that the road writes before the send
// is the notification; the pages of a logged-in administrator poll for the
// rows of the last seconds and show them.
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

namespace {

class BROWSER : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string&, const std::string&, const std::string&, const Json&) override {
    logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
    return true;
  }
};

}  // namespace

extern const SettingDecl BROWSER_SETTINGS[3] = {
    {.key = "note",
     .kind = SettingKind::form,
     .text_default = "You may need to refresh the page after saving for changes to take effect.",
     .input_type = "help",
     .label = "Note"},
    {.key = "allow_browser",
     .kind = SettingKind::form,
     .text_default = "Allow Notifications",
     .input_type = "button",
     .label = "Allow Notifications",
     .description = "Allow this browser to show notifications once per browser."},
    {.key = "auto_hide_delay",
     .kind = SettingKind::integer,
     .int_default = 5,
     .input_type = "number",
     .label = "Auto Hide Delay",
     .description = "Set the number of seconds for the notification to remain visible. Set 0 to disable auto "
                    "hiding. (Note: Some browsers have a maximum time limit.)"},
};

std::unique_ptr<Notifier> make_browser(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<BROWSER>(agent, config);
}

}  // namespace vornix::agents
