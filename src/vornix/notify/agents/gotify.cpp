// Gotify: a Markdown message to a self-hosted server's message endpoint.
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// The choices are text, while the setting itself is an integer and agent_notify sends it through
// setting_int, so the JSON carries 5 and not "5".
constexpr SelectOption kGotifyPriorities[] = {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"},
                                              {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"}};

// Every line feed as a Markdown line break (two blanks before it).
std::string gotify_markdown_breaks(const std::string& text) {
  // "a\nb" becomes "a  \nb"; without the two blanks Markdown would join the two lines into one
  // paragraph. The reserved size is only a start, since each line feed adds two bytes.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n') out += "  ";
    out += ch;
  }
  return out;
}

class GOTIFY : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    const Json& c = config();
    // The content type under "client::display" tells Gotify clients to render the message as
    // Markdown, which is why the body's line feeds are converted here.
    Json message = {{"extras", {{"client::display", {{"contentType", "text/markdown"}}}}},
                    {"message", gotify_markdown_breaks(body)},
                    {"priority", setting_int(c, "priority")}};
    // With the setting off the title key is left out altogether, not sent empty.
    if (setting_on(c, "incl_subject")) message["title"] = subject;

    // parameters_of gives an empty object when the send has no parameters. An empty media type
    // skips both the click link and the poster.
    const PrettyMetadata pretty(parameters_of(kwargs));
    if (!pretty.media_type().empty()) {
      // The click address is a second key inside "extras", so "client::display" set above stays.
      // For an episode link_source reads tv_provider, and that source decides the page.
      if (setting_on(c, "incl_url"))
        message["extras"]["client::notification"] = {
            {"click", {{"url", pretty.get_provider_link(link_source(c, pretty.media_type()))}}}};
      // The image is appended after the line breaks were converted, so its two line feeds stay a
      // bare blank line and the poster starts its own paragraph.
      if (setting_on(c, "incl_poster"))
        message["message"] = message["message"].get<std::string>() + "\n\n![](" + pretty.get_poster_url() + ")";
    }

    request::Options options;
    options.headers = {{"X-Gotify-Key", json::str(c, "app_token")}};
    options.json = std::move(message);
    return make_request(json::str(c, "host") + "/message", "POST", std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    add_link_source_choices(options, agent().name);
    return options;
  }
};

}  // namespace

// The extern gives this const array external linkage; without it a const at namespace scope is
// local to its source file.
extern const SettingDecl GOTIFY_SETTINGS[9] = {
    {.key = "host",
     .kind = SettingKind::text,
     .label = "Gotify Host Address",
     .description = "The address of your Gotify server with scheme and port (e.g. http://localhost:8080)."},
    {.key = "app_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Gotify App Token",
     .description = "Your Gotify application token.",
     .secret = true},
    {.key = "priority",
     .kind = SettingKind::integer,
     .input_type = "select",
     .label = "Priority",
     .description = "Set the notification priority.",
     .select_options = kGotifyPriorities},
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
    {.key = "incl_url",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Open URL on Notification Click (Android Only)",
     .description = "Open the item's page of the link source when the notification is clicked."},
    MOVIE_PROVIDER,
    TV_PROVIDER,
    MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_gotify(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<GOTIFY>(agent, config);
}

}  // namespace vornix::agents
