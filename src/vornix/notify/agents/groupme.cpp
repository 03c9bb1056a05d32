/*
 * Sends a notification as a GroupMe bot post, uploading the poster first because the post carries
 * only a picture's address. The upload decides how the send goes on: status 200 adds an
 * attachment, any other status is logged and the text goes out alone, and an upload without a
 * response ends the send with false. The result of the final post is the agent's result.
 */
#include <exception>
#include <memory>
#include <string>

#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// The two credentials serve different requests: the access token goes in the header of the poster
// upload, the bot ID in the body of the post.
constexpr SettingDecl GROUPME_SETTINGS[] = {
    {.key = "access_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "GroupMe Access Token",
     .description = "Your GroupMe access token.",
     .secret = true},
    {.key = "bot_id",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "GroupMe Bot ID",
     .description = "Your GroupMe bot ID.",
     .secret = true},
    chat::INCL_SUBJECT,
    chat::INCL_POSTER,
};

std::unique_ptr<Notifier> make_groupme(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<GROUPME>(agent, config);
}

bool GROUPME::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                           const Json& kwargs) {
  const Json& c = config();
  Json data = {{"bot_id", json::str(c, "bot_id")}, {"text", chat::join_text(c, subject, body, "\r\n")}};

  const Json parameters = chat::parameters_of(kwargs);
  if (chat::flag(c, "incl_poster") && !parameters.empty()) {
    // Without an image the block is skipped and the text is posted alone. The image bytes are
    // moved into the upload, so poster must not be read for them afterwards.
    if (auto poster = PrettyMetadata(parameters).get_image()) {
      request::Options upload;
      upload.method = "post";
      upload.headers = {{"X-Access-Token", json::str(c, "access_token")}, {"Content-Type", "image/png"}};
      upload.body = std::move(std::get<1>(*poster));
      request::Response2 r;
      try {
        r = request::request_response2(service_urls::base(Service::groupme_images) + "/pictures", upload);
      } catch (const std::exception& e) {
        // An exception becomes an error text with no response, so the check below handles it like
        // any other failed connection.
        r.error = std::string("Request raised an exception: ") + e.what();
      }
      if (!r.response) {
        // No answer at all: the message is not sent either.
        logger::error("Kestrune Notifiers :: {} poster failed: {}", NAME(), r.error.value_or("no answer"));
        return false;
      }
      if (r.response->status == 200) {
        logger::info("Kestrune Notifiers :: {} poster sent.", NAME());
        const Json answer = json::parse_or_null(r.response->body);
        const std::string url = json::str(json::field(answer, "payload"), "picture_url");
        // The attachments field is a list even for one picture, hence Json::array around the
        // single object.
        data["attachments"] = Json::array({{{"type", "image"}, {"url", url}}});
      } else {
        logger::error("Kestrune Notifiers :: {} poster failed: [{}] {}", NAME(), r.response->status,
                      r.response->reason);
        logger::debug("Kestrune Notifiers :: Request response: {}",
                      request::server_message(*r.response, true).value_or(""));
      }
    }
  }

  request::Options options;
  options.json = std::move(data);
  return make_request(service_urls::base(Service::groupme) + "/v3/bots/post", "POST", std::move(options));
}

}  // namespace vornix::agents
