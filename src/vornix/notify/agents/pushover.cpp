// Pushover: a form post to the messages endpoint, with the poster as a
// multipart attachment when it fits the service's 5 MB limit.
#include <algorithm>

#include "vornix/core/clock.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// Sends a notification as one POST whose form fields are gathered step by step from the settings,
// the texts and the media item. agent_notify starts with the fields sent every time, then adds the
// title, the repeat fields, the link and the poster as settings and metadata allow. The content
// type is settled last, because it depends on whether a file was attached. A missing or oversized
// poster does not stop the text from going out. _return_config_options completes the dialog at run
// time, with get_sounds merging the fixed sound table and the stored choice.
constexpr std::size_t kPushoverMaxAttachmentBytes = 5242880;
// Lower bound for both retry and expire. It is a 64-bit integer because std::max needs both
// arguments to have the same type as setting_int's result.
constexpr std::int64_t kPushoverMinRepeatSeconds = 30;

constexpr SelectOption kPushoverPriorities[] = {{"-2", "-2"}, {"-1", "-1"}, {"0", "0"}, {"1", "1"}, {"2", "2"}};

// The order here is the order offered in the dialog. The blank first entry also matches an unset
// sound, so get_sounds adds no extra row for it.
constexpr std::pair<std::string_view, std::string_view> kPushoverSounds[] = {
    {"", ""},
    {"alien", "Alien Alarm (long)"},
    {"bike", "Bike"},
    {"bugle", "Bugle"},
    {"cashregister", "Cash Register"},
    {"classical", "Classical"},
    {"climb", "Climb (long)"},
    {"cosmic", "Cosmic"},
    {"echo", "Pushover Echo (long)"},
    {"falling", "Falling"},
    {"gamelan", "Gamelan"},
    {"incoming", "Incoming"},
    {"intermission", "Intermission"},
    {"magic", "Magic"},
    {"mechanical", "Mechanical"},
    {"none", "None (silent)"},
    {"persistent", "Persistent (long)"},
    {"pianobar", "Piano Bar"},
    {"pushover", "Pushover (default)"},
    {"siren", "Siren"},
    {"spacealarm", "Space Alarm"},
    {"tugboat", "Tug Boat"},
    {"updown", "Up Down (long)"},
    {"vibrate", "Vibrate Only"},
};

class PUSHOVER : public Notifier {
 public:
  using Notifier::Notifier;

  // The sound choices as {value, text} in the service's order; a stored
  // sound that is not one of them is offered as one more.
  Json get_sounds() const {
    Json out = Json::array();
    const std::string stored = json::str(config(), "sound");
    bool listed = false;
    for (const auto& [value, text] : kPushoverSounds) {
      out.push_back(Json{{"value", std::string(value)}, {"text", std::string(text)}});
      listed = listed || value == stored;
    }
    // Without this row the dialog could not show a custom sound as the current choice. A stored
    // "mytone" gives 25 rows, the 24 of the table and then itself; a stored "bike" gives 24.
    if (!listed) out.push_back(Json{{"value", stored}, {"text", stored}});
    return out;
  }

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    const Json& c = config();
    const std::int64_t priority = setting_int(c, "priority");
    request::Options options;
    options.data = {{"token", json::str(c, "api_token")},
                    {"user", json::str(c, "key")},
                    {"message", body},
                    {"sound", json::str(c, "sound")},
                    {"html", std::to_string(setting_on(c, "html_support") ? 1 : 0)},
                    {"priority", std::to_string(priority)},
                    {"timestamp", std::to_string(clock::timestamp())}};
    if (setting_on(c, "incl_subject")) options.data.emplace_back("title", subject);
    // The repeat fields go out for priority 2 alone. Values below the minimum are raised: a retry
    // of 10 is sent as 30 and one of 60 stays 60, while the table's defaults of 30 and 3600 pass
    // unchanged.
    if (priority == 2) {
      options.data.emplace_back("retry", std::to_string(std::max(kPushoverMinRepeatSeconds, setting_int(c, "retry"))));
      options.data.emplace_back("expire",
                                std::to_string(std::max(kPushoverMinRepeatSeconds, setting_int(c, "expire"))));
    }

    const PrettyMetadata pretty(parameters_of(kwargs));
    // An empty media type means there is no item to link or picture, so both extras are skipped
    // whatever the settings say.
    if (!pretty.media_type().empty()) {
      if (setting_on(c, "incl_url")) {
        // Link and caption are asked for with the same provider, so that the link text fits the
        // page it opens.
        const std::string provider = link_source(c, pretty.media_type());
        options.data.emplace_back("url", pretty.get_provider_link(provider));
        options.data.emplace_back("url_title", pretty.get_caption(provider));
      }
      if (setting_on(c, "incl_poster")) {
        if (auto image = pretty.get_image()) {
          // Bound by non-const reference so that the bytes can be moved into the request instead
          // of copied; the size must therefore be read before the move.
          auto& [filename, bytes, content_type] = *image;
          // The limit is 5 x 1024 x 1024 = 5242880 bytes and is inclusive: an image of exactly
          // that size is attached, one byte more is logged and left out.
          if (bytes.size() <= kPushoverMaxAttachmentBytes)
            options.files.push_back({"attachment", filename, std::move(bytes), content_type});
          else
            logger::warning("Kestrune Notifiers :: Image size exceeds 5MB limit for {}.", NAME());
        }
      }
    }
    // Decided after the poster step on purpose. A multipart body needs a content type that names
    // its boundary, so the fixed form type may be set only when there is no file.
    if (options.files.empty()) options.headers = {{"Content-type", "application/x-www-form-urlencoded"}};
    return make_request(service_urls::base(Service::pushover) + "/1/messages.json", "POST", std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    const std::string name(agent().name);
    set_option_field(options, name + "_sound", "select_options", get_sounds());
    set_option_field(options, name + "_sound", "select_all", false);
    add_link_source_choices(options, name);
    return options;
  }
};

}  // namespace

// The keys are the ones agent_notify reads, and _return_config_options finds the sound option by
// its key too. Sound has no choices here since they depend on the stored value, whereas those of
// priority are fixed.
extern const SettingDecl PUSHOVER_SETTINGS[13] = {
    {.key = "api_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Pushover API Token",
     .description = "Your Pushover API token.",
     .secret = true},
    {.key = "key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Pushover User or Group Key",
     .description = "Your Pushover user or group key.",
     .secret = true},
    {.key = "sound",
     .kind = SettingKind::text,
     .input_type = "selectize",
     .label = "Sound",
     .description = "Choose the sound or type the name of a custom sound. Leave blank for the default sound."},
    {.key = "priority",
     .kind = SettingKind::integer,
     .input_type = "select",
     .label = "Priority",
     .description = "Set the notification priority.",
     .select_options = kPushoverPriorities},
    {.key = "retry",
     .kind = SettingKind::integer,
     .int_default = 30,
     .input_type = "number",
     .label = "Retry Interval",
     .description = "Seconds between repeats of an emergency notification (priority 2). At least 30."},
    {.key = "expire",
     .kind = SettingKind::integer,
     .int_default = 3600,
     .input_type = "number",
     .label = "Expire Duration",
     .description = "Seconds until an emergency notification (priority 2) stops repeating. At least 30."},
    {.key = "html_support",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Enable HTML Support",
     .description = "Style the text with the tags &lt;b&gt;, &lt;i&gt;, &lt;u&gt;, &lt;a href&gt; and "
                    "&lt;font color&gt;."},
    {.key = "incl_url",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Include supplementary URL",
     .description = "Include a link to the item's page of the link source."},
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
     .description = "Attach the poster to the notification."},
    MOVIE_PROVIDER,
    TV_PROVIDER,
    MUSIC_PROVIDER,
};

// The way to a PUSHOVER from other source files, which cannot name the class; the caller owns the
// object.
std::unique_ptr<Notifier> make_pushover(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<PUSHOVER>(agent, config);
}

}  // namespace vornix::agents
