/*
 * Posts a notification as JSON to a Slack incoming webhook. agent_notify fills one object from the
 * settings: the joined text first, then the optional channel, name and icon. When cards are on and
 * the parameters name a media type, it adds an attachment built from the media's metadata, with a
 * title section, link fields and the poster. The finished object goes out in a single request,
 * whose result is the result of the send.
 */
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

constexpr SettingDecl SLACK_SETTINGS[] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Slack Webhook URL",
     .description = "Your Slack incoming webhook URL.",
     .secret = true},
    {.key = "channel",
     .kind = SettingKind::text,
     .label = "Slack Channel",
     .description = "The Slack channel name (starting with '#') which will be used. Leave blank for webhook "
                    "integration default."},
    {.key = "username",
     .kind = SettingKind::text,
     .label = "Slack Username",
     .description = "The Slack username which will be used. Leave blank for webhook integration default."},
    {.key = "icon_emoji",
     .kind = SettingKind::text,
     .label = "Slack Icon",
     .description = "The Slack emoji or image URL for the icon which will be used. Leave blank for webhook "
                    "integration default."},
    {.key = "color",
     .kind = SettingKind::text,
     .label = "Slack Color",
     .description = "The hex color value (starting with '#') for the border along the left side of the message "
                    "attachment."},
    chat::INCL_SUBJECT,
    chat::INCL_CARD_HOSTED,
    chat::INCL_DESCRIPTION,
    chat::INCL_PMSLINK,
    chat::INCL_THUMBNAIL,
    chat::MOVIE_PROVIDER,
    chat::TV_PROVIDER,
    chat::MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_slack(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<SLACK>(agent, config);
}

namespace {

// True when `text` starts with a URL scheme ("https:", "data:"); ":tada:"
// has none.
bool slack_has_url_scheme(std::string_view text) {
  // In ":tada:" the colon is at 0, so there is no scheme; in "data:x" the four characters before
  // it are tested. A scheme starts with a letter and goes on with letters, digits, "+", "-" or
  // ".".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // The cast matters because the character functions are undefined for negative values, which a
  // plain char of a UTF-8 text can have.
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The nested braces make a JSON object, as each inner pair starts with a string.
Json slack_mrkdwn(const std::string& text) { return {{"type", "mrkdwn"}, {"text", text}}; }

}  // namespace

bool SLACK::agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json& kwargs) {
  const Json& c = config();
  Json data = Json::object();
  data["text"] = chat::join_text(c, subject, body, "\n");
  // A name without the leading "#" is left out rather than corrected, and the webhook's own
  // channel applies.
  if (const std::string channel = json::str(c, "channel"); channel.starts_with("#")) data["channel"] = channel;
  if (const std::string v = json::str(c, "username"); !v.empty()) data["username"] = v;
  // The one setting holds either an emoji name or an image address, and Slack takes these under
  // different keys.
  if (const std::string icon = json::str(c, "icon_emoji"); !icon.empty())
    data[slack_has_url_scheme(icon) ? "icon_url" : "icon_emoji"] = icon;

  const Json parameters = chat::parameters_of(kwargs);
  // Notifications without a media type, such as plain messages, go out with the text alone.
  if (chat::flag(c, "incl_card") && !json::str(parameters, "media_type").empty()) {
    const PrettyMetadata pretty(parameters);
    // The source of the link depends on the media type, so the metadata must be read first.
    const std::string provider = agents::link_source(c, pretty.media_type());
    const std::string provider_name = PrettyMetadata::get_provider_name(provider);
    const std::string provider_link = pretty.get_provider_link(provider);
    const std::string poster_url = pretty.get_poster_url();
    const std::string title = pretty.get_title("\u00b7");

    // Slack writes a link as "<address|label>" and bold between asterisks. A title "Dune" without
    // a link becomes "*Dune*".
    std::string text = provider_link.empty() ? "*" + title + "*" : "*<" + provider_link + "|" + title + ">*";
    if (chat::flag(c, "incl_description")) text += "\n" + pretty.get_description();
    // The cut comes after the description is added, so the limit covers title, link and
    // description together.
    Json section = {{"type", "section"}, {"text", slack_mrkdwn(chat::cut_chars(text, 2997))}};
    // The poster is placed exactly once: beside the text here, or as a block of its own at the end
    // when the thumbnail is off.
    if (chat::flag(c, "incl_thumbnail"))
      section["accessory"] = {{"type", "image"}, {"image_url", poster_url}, {"alt_text", title}};
    Json blocks = Json::array({std::move(section)});

    // Collected as pairs of title and value; the reordering below relies on titles at even places
    // and values at odd ones.
    Json fields = Json::array();
    if (!provider_link.empty()) {
      fields.push_back(slack_mrkdwn("View Details"));
      fields.push_back(slack_mrkdwn("<" + provider_link + "|" + provider_name + ">"));
    }
    if (chat::flag(c, "incl_pmslink")) {
      fields.push_back(slack_mrkdwn("View Details"));
      fields.push_back(slack_mrkdwn("<" + pretty.get_plex_url() + "|Plex Web>"));
    }
    if (!fields.empty()) {
      // With a single pair, a blank fills the title row's second column. Title, link, blank
      // becomes title, blank, link, which puts the link under its title.
      if (fields.size() <= 2) fields.push_back({{"type", "plain_text"}, {"text", " "}});
      // Two columns: the titles (even places) first, then their values.
      Json ordered = Json::array();
      // Slack fills the two columns row by row. Title 1, value 1, title 2, value 2 becomes title
      // 1, title 2, value 1, value 2, so each value stands below its title.
      for (std::size_t i = 0; i < fields.size(); i += 2) ordered.push_back(fields[i]);
      for (std::size_t i = 1; i < fields.size(); i += 2) ordered.push_back(fields[i]);
      blocks.push_back({{"type", "section"}, {"fields", std::move(ordered)}});
    }
    if (!chat::flag(c, "incl_thumbnail"))
      blocks.push_back({{"type", "image"}, {"image_url", poster_url}, {"alt_text", title}});

    Json attachment = {{"blocks", std::move(blocks)}};
    // A value that is not a hex color is dropped, and the card is still sent.
    if (const std::string color = json::str(c, "color"); chat::is_hex_color(color)) attachment["color"] = color;
    data["attachments"] = Json::array({std::move(attachment)});
  }

  request::Options options;
  options.headers = {{"Content-type", "application/json"}};
  options.json = std::move(data);
  return make_request(json::str(c, "hook"), "POST", std::move(options));
}

Json SLACK::_return_config_options() { return chat::with_provider_options(Notifier::_return_config_options()); }

}  // namespace vornix::agents
