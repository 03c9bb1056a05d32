// Plex Home Theater: the Kodi agent under its own name and labels.
#include "vornix/notify/agents/xbmc.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Takes over the constructors and the whole behaviour of XBMC and overrides nothing, so a change
// to the way that class sends changes this agent as well.
class PLEX : public XBMC {
 public:
  using XBMC::XBMC;
};

}  // namespace

// No code here reads these keys. That is left to the inherited class, so a key cannot be renamed
// in this table alone; labels and descriptions can differ freely.
extern const SettingDecl PLEX_SETTINGS[5] = {
    {.key = "hosts",
     .kind = SettingKind::text,
     .label = "Plex Home Theater Host Address",
     .description = "Host addresses of the players with scheme and port (e.g. http://localhost:3005). Separate "
                    "several with a comma (,)."},
    {.key = "username",
     .kind = SettingKind::text,
     .label = "Plex Home Theater Username",
     .description = "User name of the Plex Home Theater client interface. Leave blank for none."},
    {.key = "password",
     .kind = SettingKind::text,
     .input_type = "password",
     .label = "Plex Home Theater Password",
     .description = "Password of the Plex Home Theater client interface. Leave blank for none.",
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

// Returns the agent as a plain Notifier, since PLEX itself cannot be named outside this file.
std::unique_ptr<Notifier> make_plex(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<PLEX>(agent, config);
}

}  // namespace vornix::agents
