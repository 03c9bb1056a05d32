/*
 * Sends a notification to a Telegram chat as one or two posts to the bot interface. agent_notify
 * first checks the token, then collects the fields that both calls share: chat, topic and parse
 * mode. If a poster is wanted and available, the photo goes first; a text short enough to be its
 * caption completes the send. In all other cases the text goes out as a message of its own, and
 * that call gives the result.
 */
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// chat_id can hold two values in one setting, the chat and a topic, which agent_notify splits at
// the slash.
constexpr SettingDecl TELEGRAM_SETTINGS[] = {
    {.key = "bot_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Telegram Bot Token",
     .description = "Your Telegram bot token. Contact <a href=\"https://telegram.me/BotFather\" target=\"_blank\" "
                    "rel=\"noreferrer\">@BotFather</a> on Telegram to get one.",
     .secret = true},
    {.key = "chat_id",
     .kind = SettingKind::text,
     .label = "Telegram Chat ID, Group ID, or Channel ID/Username",
     .description = "Your Telegram Chat ID, Group ID, Channel ID or Channel @username. For a topic of a group, "
                    "append a slash and the topic ID (-100123456/42)."},
    chat::INCL_SUBJECT,
    chat::INCL_POSTER,
    {.key = "html_support",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Enable HTML Support",
     .description = "Style your messages using these HTML tags: b, strong, i, em, u, ins, s, strike, del, "
                    "span[class], tg-spoiler, a[href], code[class], pre"},
    {.key = "disable_web_preview",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Disable Web Page Previews",
     .description = "Disables automatic link previews for links in the message"},
    {.key = "silent_notification",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Enable Silent Notifications",
     .description = "Send the message silently. Users will receive a notification with no sound."},
};

std::unique_ptr<Notifier> make_telegram(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<TELEGRAM>(agent, config);
}

namespace {

// The token is part of the request path: only the characters a bot token
// is made of may go there.
bool telegram_valid_token(std::string_view token) {
  // A character such as "/" or "?" would change the address that the request goes to. The cast
  // keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
  for (char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

bool TELEGRAM::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                            const Json& kwargs) {
  const Json& c = config();
  const std::string token = json::str(c, "bot_token");
  if (!telegram_valid_token(token)) {
    logger::error(
        "Kestrune Notifiers :: {} notification failed: the bot token may hold only letters, digits, ':', '-' and "
        "'_'.",
        NAME());
    return false;
  }
  const std::string base = service_urls::base(Service::telegram) + "/bot" + token;
  const std::string text = chat::join_text(c, subject, body, "\r\n");

  HttpFields data;
  const std::string chat_id = json::str(c, "chat_id");
  const auto slash = chat_id.find('/');
  // Without a slash the position is npos and substr returns the whole text.
  data.emplace_back("chat_id", chat_id.substr(0, slash));
  // A topic of a group: "group/topic"; further parts are ignored.
  if (slash != std::string::npos) {
    // "-100123456/42/7" gives the chat "-100123456" and the topic "42".
    const std::string rest = chat_id.substr(slash + 1);
    data.emplace_back("message_thread_id", rest.substr(0, rest.find('/')));
  }
  // Added before the photo copies the fields, so that a caption is read as HTML in the same way as
  // a message.
  if (chat::flag(c, "html_support")) data.emplace_back("parse_mode", "HTML");

  const Json parameters = chat::parameters_of(kwargs);
  if (chat::flag(c, "incl_poster") && !parameters.empty()) {
    // Without an image the code falls through to the plain message, so a missing poster does not
    // stop the notification.
    if (auto poster = PrettyMetadata(parameters).get_image()) {
      auto& [filename, bytes, content_type] = *poster;
      // A caption holds at most 1024 characters; a longer text follows the
      // photo as its own message, and only the message makes a sound.
      const bool captioned = chat::char_count(text) <= 1024;
      request::Options photo;
      // A copy, not a move: the message below still needs these fields when the text is too long
      // for a caption.
      photo.data = data;
      if (captioned) {
        photo.data.emplace_back("caption", text);
        // Form values are text, so a switch is sent as the word "True" and left out when off.
        if (chat::flag(c, "silent_notification")) photo.data.emplace_back("disable_notification", "True");
      } else {
        photo.data.emplace_back("disable_notification", "True");
      }
      // The image bytes are moved, so the poster must not be used after this line.
      photo.files.push_back({"photo", filename, std::move(bytes), content_type});
      const bool sent = make_request(base + "/sendPhoto", "POST", std::move(photo));
      // Returning here keeps the text from being sent twice. For a longer text the photo's result
      // is not passed on: the message follows even if the photo failed, and its own result counts.
      if (captioned) return sent;
    }
  }

  // Added only now because the photo call has no use for a text field; its text travels as the
  // caption.
  data.emplace_back("text", chat::cut_chars(text, 4093));
  if (chat::flag(c, "disable_web_preview")) data.emplace_back("disable_web_page_preview", "True");
  // Applies to the message alone; the photo settled its own sound above.
  if (chat::flag(c, "silent_notification")) data.emplace_back("disable_notification", "True");

  request::Options options;
  options.headers = {{"Content-type", "application/x-www-form-urlencoded"}};
  options.data = std::move(data);
  return make_request(base + "/sendMessage", "POST", std::move(options));
}

}  // namespace vornix::agents
