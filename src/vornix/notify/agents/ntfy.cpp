// ntfy: the text as the body of a post to the topic, or the poster as the
// body of a put with the text in the query. Title, actions and file name
// come from notification texts and go in headers, so line breaks in them are
// written as blanks: they would end the header and start others.
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"
#include "vornix/pms/http_handler.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// The stored word, such as "high", is what goes into the Priority header; the number is just the
// label in the dialog.
constexpr SelectOption kNtfyPriorities[] = {{"min", "1"}, {"low", "2"}, {"default", "3"}, {"high", "4"}, {"max", "5"}};

// Works on its own copy and swaps character for character, so the length stays the same: "a\r\nb"
// becomes "a", two blanks and "b".
std::string ntfy_header_value(std::string text) {
  for (char& ch : text)
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  return text;
}

// Collects headers, text and perhaps an image first, and decides at the end which of the two
// request forms to use. Whatever is added to the text has to come before that decision, because
// the text is then copied into the query or moved into the body.
class NTFY : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string&,
                    const Json& kwargs) override {
    const Json& c = config();
    // The topic is quoted since it becomes part of the path; the host is used as stored because it
    // brings its own scheme.
    const std::string url = json::str(c, "host") + "/" + http_handler::quote(json::str(c, "topic"));
    std::string method = "POST";
    std::string text = body;
    request::Options options;
    options.headers = {{"Priority", ntfy_header_value(json::str(c, "priority"))},
                       {"Authorization", ntfy_header_value("Bearer " + json::str(c, "access_token"))},
                       {"Icon", service_urls::base(Service::project_site) + "/images/logo-circle.png"}};
    if (setting_on(c, "incl_subject")) options.headers.emplace_back("Title", ntfy_header_value(subject));

    const PrettyMetadata pretty(parameters_of(kwargs));
    // Stays empty unless a poster is wanted and get_image() delivers one. It is this, not the
    // method, that selects the request form below.
    std::optional<std::tuple<std::string, std::string, std::string>> image;
    // An event without a media type goes out with its text unchanged and without poster or
    // buttons.
    if (!pretty.media_type().empty()) {
      if (setting_on(c, "incl_description")) {
        const std::string summary = pretty.get_description();
        // The blank line keeps the summary apart from the text: "Added" and "A film." become
        // "Added\n\nA film."
        if (!summary.empty()) text += "\n\n" + summary;
      }
      if (setting_on(c, "incl_poster")) {
        // PUT is also kept when no image comes back. The text then remains the body, and the
        // Attach header names the poster's address for the server to use instead.
        method = "PUT";
        image = pretty.get_image();
        if (!image) options.headers.emplace_back("Attach", ntfy_header_value(pretty.get_poster_url()));
      }
      std::vector<std::string> actions;
      const std::string provider = link_source(c, pretty.media_type());
      const std::string link = pretty.get_provider_link(provider);
      // An ntfy action is a comma-separated list: its type, the button's label, the address to
      // open and options. With clear=true the notification disappears once the button is tapped.
      if (setting_on(c, "incl_url") && !link.empty())
        actions.push_back("view, View on " + PrettyMetadata::get_provider_name(provider) + ", " + link +
                          ", clear=true");
      if (setting_on(c, "incl_pmslink"))
        actions.push_back("view, View on Plex, " + pretty.get_plex_url() + ", clear=true");
      if (!actions.empty()) {
        std::string joined;
        // ntfy separates actions by semicolons. The test on joined keeps one from standing in
        // front of the first, so two actions give "a;b".
        for (const auto& a : actions) joined += (joined.empty() ? "" : ";") + a;
        options.headers.emplace_back("Actions", ntfy_header_value(joined));
      }
    }

    if (image) {
      // These names refer to the parts of the tuple, so moving bytes takes the data out of image
      // without copying it.
      auto& [filename, bytes, content_type] = *image;
      // The body is taken up by the picture here, so the text goes in the "message" query
      // parameter.
      options.params = {{"message", text}};
      options.headers.emplace_back("Filename", ntfy_header_value(filename));
      options.body = std::move(bytes);
    } else {
      options.body = std::move(text);
    }
    return make_request(url, method, std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    // The agent's name is passed along so that the choices can be matched to this agent's options.
    add_link_source_choices(options, agent().name);
    return options;
  }
};

}  // namespace

// Subject and summary are given a default of 1; the poster and the two link checkboxes name none.
// The bound of 12 counts the three shared provider settings at the end too.
extern const SettingDecl NTFY_SETTINGS[12] = {
    {.key = "host",
     .kind = SettingKind::text,
     .label = "ntfy Host Address",
     .description = "The address of the ntfy server with scheme and port (e.g. https://ntfy.sh)."},
    {.key = "access_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "ntfy Access Token",
     .description = "An access token of the ntfy server, when it asks for one.",
     .secret = true},
    // On a public server whoever knows the topic reads it: it is kept like a password.
    {.key = "topic",
     .kind = SettingKind::text,
     .label = "ntfy Topic",
     .description = "The topic to publish to.",
     .secret = true},
    {.key = "priority",
     .kind = SettingKind::text,
     .text_default = "default",
     .input_type = "select",
     .label = "Priority",
     .description = "Set the notification priority.",
     .select_options = kNtfyPriorities},
    {.key = "incl_subject",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Include Subject Line",
     .description = "Include the subject line as the title of the notification."},
    {.key = "incl_poster",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Include Poster Image",
     .description = "Include a poster with the notification."},
    {.key = "incl_description",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Include Summary",
     .description = "Include the item's summary with the notification."},
    {.key = "incl_url",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Include Link to Metadata Provider",
     .description = "Include a button that opens the item's page of the link source."},
    {.key = "incl_pmslink",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Include Link to Plex Web",
     .description = "Include a button that opens the item in Plex Web."},
    MOVIE_PROVIDER,
    TV_PROVIDER,
    MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_ntfy(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<NTFY>(agent, config);
}

}  // namespace vornix::agents
