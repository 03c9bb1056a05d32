// Boxcar: a post without body that carries every value in its query.
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Choices for the sound row of BOXCAR_SETTINGS. The blank first entry lets the user pick no sound
// of their own, as that row's description offers.
constexpr notifiers::SelectOption kBoxcarSounds[] = {
    {"", ""},
    {"beep-crisp", "Beep (Crisp)"},
    {"beep-soft", "Beep (Soft)"},
    {"bell-modern", "Bell (Modern)"},
    {"bell-one-tone", "Bell (One Tone)"},
    {"bell-simple", "Bell (Simple)"},
    {"bell-triple", "Bell (Triple)"},
    {"bird-1", "Bird (1)"},
    {"bird-2", "Bird (2)"},
    {"boing", "Boing"},
    {"cash", "Cash"},
    {"clanging", "Clanging"},
    {"detonator-charge", "Detonator Charge"},
    {"digital-alarm", "Digital Alarm"},
    {"done", "Done"},
    {"echo", "Echo"},
    {"flourish", "Flourish"},
    {"harp", "Harp"},
    {"light", "Light"},
    {"magic-chime", "Magic Chime"},
    {"magic-coin", "Magic Coin"},
    {"no-sound", "No Sound"},
    {"notifier-1", "Notifier (1)"},
    {"notifier-2", "Notifier (2)"},
    {"notifier-3", "Notifier (3)"},
    {"orchestral-long", "Orchestral (Long)"},
    {"orchestral-short", "Orchestral (Short)"},
    {"score", "Score"},
    {"success", "Success"},
    {"up", "Up"},
};

// Adds only the send to Notifier; the inherited constructor takes the agent descriptor and config
// that make_boxcar passes on.
class BOXCAR : public Notifier {
 public:
  using Notifier::Notifier;

  // The last two arguments stay unnamed because neither the action nor the notification parameters
  // affect this message.
  bool agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json&) override {
    request::Options options;
    // The config keys must match those in BOXCAR_SETTINGS. The sound goes out without a check, so
    // a blank choice still sends the parameter, with an empty value.
    options.params = {{"user_credentials", json::str(config(), "token")},
                      {"notification[title]", subject},
                      {"notification[long_message]", body},
                      {"notification[sound]", json::str(config(), "sound")}};
    // The result of the request is the result of the send. The options are moved, so they must not
    // be read afterwards.
    return make_request(service_urls::base(Service::boxcar) + "/api/notifications", "POST", std::move(options));
  }
};

}  // namespace

// A const array at namespace scope is local to its file by default; extern makes it visible to
// others. The size is part of its type, so a new row means changing the 2 here and in any other
// declaration.
extern const SettingDecl BOXCAR_SETTINGS[2] = {
    {.key = "token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Boxcar Access Token",
     .description = "Your Boxcar access token.",
     .secret = true},
    {.key = "sound",
     .kind = SettingKind::text,
     .input_type = "select",
     .label = "Sound",
     .description = "Set the notification sound. Leave blank for the default sound.",
     .select_options = kBoxcarSounds},
};

std::unique_ptr<Notifier> make_boxcar(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<BOXCAR>(agent, config);
}

}  // namespace vornix::agents
