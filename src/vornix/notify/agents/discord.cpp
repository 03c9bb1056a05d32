/*
 * Sends a notification to a Discord webhook as one JSON message. The text and sender settings go
 * in first; if cards are on and the parameters name a media type, an embed built from
 * PrettyMetadata is added. Whether a poster image was obtained then decides the form of the
 * request: a multipart upload with the image and the message as parts, or a plain JSON body. The
 * embed refers to the uploaded image by file name, so both must use the same one.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// The keys of the rows are the names agent_notify looks up in the config, so renaming one here
// means renaming it there. The chat:: rows are shared with other agents, and a change to them
// shows up there too.
constexpr SettingDecl DISCORD_SETTINGS[] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Discord Webhook URL",
     .description = "Your Discord incoming webhook URL.",
     .secret = true},
    {.key = "username",
     .kind = SettingKind::text,
     .label = "Discord Username",
     .description = "The Discord username which will be used. Leave blank for webhook integration default."},
    {.key = "avatar_url",
     .kind = SettingKind::text,
     .label = "Discord Avatar",
     .description = "The image URL for the avatar which will be used. Leave blank for webhook integration default."},
    {.key = "color",
     .kind = SettingKind::text,
     .label = "Discord Color",
     .description = "The hex color value (starting with '#') for the border along the left side of the message "
                    "attachment."},
    {.key = "tts",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "TTS",
     .description = "Send the notification using text-to-speech."},
    chat::INCL_SUBJECT,
    chat::INCL_CARD,
    chat::INCL_DESCRIPTION,
    chat::INCL_PMSLINK,
    chat::INCL_THUMBNAIL,
    chat::MOVIE_PROVIDER,
    chat::TV_PROVIDER,
    chat::MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_discord(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<DISCORD>(agent, config);
}

namespace {

// Expects a hexadecimal digit and does not check; is_hex_color has to pass the text first.
int discord_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "#abc" reads as aabbcc; the caller has checked the form.
Json discord_color_value(const std::string& color) {
  std::string digits = color.substr(1);
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  std::int64_t value = 0;
  // Each step shifts the value by one hexadecimal digit: "#ff8000" becomes 255 * 65536 + 128 * 256
  // + 0 = 16744448.
  for (char c : digits) value = value * 16 + discord_hex_value(c);
  return value;
}

}  // namespace

bool DISCORD::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                           const Json& kwargs) {
  const Json& c = config();
  Json data = Json::object();
  data["content"] = chat::join_text(c, subject, body, "\r\n");
  // Blank name and avatar are left out rather than sent empty, so the webhook's own defaults
  // apply.
  if (const std::string v = json::str(c, "username"); !v.empty()) data["username"] = v;
  if (const std::string v = json::str(c, "avatar_url"); !v.empty()) data["avatar_url"] = v;
  if (chat::flag(c, "tts")) data["tts"] = true;

  // Declared outside the card block because the choice of request form below depends on it; it
  // stays empty when no card is built.
  std::optional<std::tuple<std::string, std::string, std::string>> poster;
  const Json parameters = chat::parameters_of(kwargs);
  // Without a media type there is nothing to build a card from, and only the text is sent.
  if (chat::flag(c, "incl_card") && !json::str(parameters, "media_type").empty()) {
    const PrettyMetadata pretty(parameters);
    poster = pretty.get_image();
    const std::string provider = agents::link_source(c, pretty.media_type());
    const std::string provider_name = PrettyMetadata::get_provider_name(provider);
    const std::string provider_link = pretty.get_provider_link(provider);

    Json embed = Json::object();
    embed["title"] = pretty.get_title("\u00b7");
    embed["timestamp"] = json::field(parameters, "utctime");
    // A blank or malformed color just drops the field; the card is still sent.
    if (const std::string color = json::str(c, "color"); chat::is_hex_color(color))
      embed["color"] = discord_color_value(color);
    const Json image = {{"url", poster ? "attachment://" + std::get<0>(*poster) : pretty.get_poster_url()}};
    // The same image object goes under one of two keys, which selects the small or the large
    // display.
    embed[chat::flag(c, "incl_thumbnail") ? "thumbnail" : "image"] = image;
    // 2045 characters plus the three dots of cut_chars make at most 2048.
    if (chat::flag(c, "incl_description")) embed["description"] = chat::cut_chars(pretty.get_description(), 2045);

    Json fields = Json::array();
    // With no provider link, both the link on the title and its field are left out; the Plex Web
    // field does not depend on it.
    if (!provider_link.empty()) {
      embed["url"] = provider_link;
      fields.push_back(
          {{"name", "View Details"}, {"value", "[" + provider_name + "](" + provider_link + ")"}, {"inline", true}});
    }
    if (chat::flag(c, "incl_pmslink"))
      fields.push_back(
          {{"name", "View Details"}, {"value", "[Plex Web](" + pretty.get_plex_url() + ")"}, {"inline", true}});
    if (!fields.empty()) embed["fields"] = std::move(fields);
    data["embeds"] = Json::array({std::move(embed)});
  }

  request::Options options;
  // With wait set, Discord answers after handling the message, so a rejected one can show up as an
  // error response.
  options.params = {{"wait", "True"}};
  if (poster) {
    // The names are references into poster, so moving bytes empties the stored image. The embed
    // already holds its own copy of the file name.
    auto& [filename, bytes, content_type] = *poster;
    // In a multipart request the JSON travels as a part of its own. It is dumped with the replace
    // handler, so invalid UTF-8 in a title or body is substituted instead of throwing and losing
    // the send.
    options.files.push_back({"files[0]", filename, std::move(bytes), content_type});
    // No file name: the service reads this part as the message, not as a file.
    options.files.push_back(
        {"payload_json", "", data.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"});
  } else {
    options.json = std::move(data);
  }
  return make_request(json::str(c, "hook"), "POST", std::move(options));
}

// The base class builds the records from the settings; the choices for the three link sources are
// filled in afterwards, as the shared rows carry none.
Json DISCORD::_return_config_options() { return chat::with_provider_options(Notifier::_return_config_options()); }

}  // namespace vornix::agents
