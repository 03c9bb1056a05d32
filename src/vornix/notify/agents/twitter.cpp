/*
 * Posts a notification as a tweet, with an optional poster, through requests signed with OAuth
 * 1.0a. agent_notify chooses the text and the poster address, and _send_tweet builds a TwitterApi
 * from the four keys and calls it. With a poster, the client downloads the image, uploads it and
 * puts the media id it gets into the tweet, so the three requests must run in that order. Failures
 * travel as exceptions up to _send_tweet, which turns them into a log line and false.
 */
#include <oauth.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

constexpr SettingDecl TWITTER_SETTINGS[] = {
    {.key = "consumer_key",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Twitter Consumer Key",
     .description = "Your Twitter consumer key.",
     .secret = true},
    {.key = "consumer_secret",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Twitter Consumer Secret",
     .description = "Your Twitter consumer secret.",
     .secret = true},
    {.key = "access_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Twitter Access Token",
     .description = "Your Twitter access token.",
     .secret = true},
    {.key = "access_token_secret",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Twitter Access Token Secret",
     .description = "Your Twitter access token secret.",
     .secret = true},
    chat::INCL_SUBJECT,
    chat::INCL_POSTER_HOSTED,
};

std::unique_ptr<Notifier> make_twitter(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<TWITTER>(agent, config);
}

namespace {

// ---- The Twitter API client ----
// Twitter has moved these before; every address the client uses is here.
constexpr std::string_view kTwitterUploadPath = "/1.1/media/upload.json";  // on Service::twitter_upload
constexpr std::string_view kTwitterTweetPath = "/2/tweets";                // on Service::twitter

// Derives from std::runtime_error, so the handler in _send_tweet catches it together with the
// library's own exceptions.
class TwitterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OAuthArray {
  // liboauth allocates the array and its strings, and the destructor frees them. A copy would hold
  // the same pointers and free them a second time, so pass this type by reference only.
  int argc = 0;
  char** argv = nullptr;
  ~OAuthArray() { oauth_free_array(&argc, &argv); }
  // Takes the addresses of both members because liboauth may move the array as it grows.
  void add(const std::string& param) { oauth_add_param_to_array(&argc, &argv, param.c_str()); }
};

struct FreeOAuthText {
  // The text comes from malloc inside liboauth, so it needs free() and not delete.
  void operator()(char* p) const { std::free(p); }
};

std::string twitter_nonce() {
  unsigned char bytes[16];
  // A failure has to stop the request, since the buffer would be uninitialized and OAuth needs a
  // nonce that is not used twice.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw TwitterError("No random bytes for the request nonce.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first: byte 0xa7 adds "a" and then "7", so 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The service's own words for a failed call: the "detail" of the v2
// interface, the first message of the v1.1 one, or the status line.
std::string twitter_error_text(const request::Response2& r) {
  // With no response there is no status or body to read, only the transport error, if one was
  // recorded.
  if (!r.response) return r.error.value_or("No answer from Twitter.");
  const Json answer = json::parse_or_null(r.response->body);
  std::string message = json::str(answer, "detail");
  if (message.empty()) message = json::str(answer, "title");
  // Each source is tried only while the message is still empty, and the size test comes before
  // errors[0], which must exist.
  if (const Json& errors = json::field(answer, "errors"); message.empty() && errors.is_array() && !errors.empty())
    message = json::str(errors[0], "message");
  if (message.empty()) message = request::server_message(*r.response, true).value_or(r.response->reason);
  // For status 403 and the detail "Forbidden" this gives "[403] Forbidden".
  return "[" + std::to_string(r.response->status) + "] " + message;
}

class TwitterApi {
 public:
  TwitterApi(std::string consumer_key, std::string consumer_secret, std::string access_token,
             std::string access_token_secret)
      : consumer_key_(std::move(consumer_key)),
        consumer_secret_(std::move(consumer_secret)),
        access_token_(std::move(access_token)),
        access_token_secret_(std::move(access_token_secret)) {}

  // Posts `status`, with the image at `media_url` when that is not empty.
  void post_update(const std::string& status, const std::string& media_url) const {
    Json tweet = {{"text", status}};
    // Fetch and upload finish before the tweet is sent, and a throw from either means that nothing
    // is posted.
    if (!media_url.empty()) tweet["media"] = {{"media_ids", Json::array({upload_media(fetch(media_url))})}};
    request::Options options;
    options.method = "post";
    options.json = std::move(tweet);
    send(service_urls::base(Service::twitter) + std::string(kTwitterTweetPath), std::move(options));
  }

 private:
  static std::string fetch(const std::string& url) {
    const request::Response2 r = request::request_response2(url);
    // An error status counts as a failure too; its body would otherwise be uploaded as if it were
    // the image.
    if (!r.response || r.error || r.response->status >= 400)
      throw TwitterError("Unable to fetch the poster: " + twitter_error_text(r));
    return r.response->body;
  }

  std::string upload_media(std::string bytes) const {
    request::Options options;
    options.method = "post";
    options.files.push_back({"media", "poster.png", std::move(bytes), "image/png"});
    const Json answer =
        send(service_urls::base(Service::twitter_upload) + std::string(kTwitterUploadPath), std::move(options));
    std::string id = json::str(answer, "media_id_string");
    // An answer without an id, or one that could not be parsed, ends here, before a tweet with an
    // empty media id could go out.
    if (id.empty()) throw TwitterError("The media upload answered no media id.");
    return id;
  }

  // Takes the options by value because it adds the header to them. The method is signed in upper
  // case, as OAuth asks for, although the options hold "post".
  Json send(const std::string& url, request::Options options) const {
    // Neither a JSON nor a multipart body is part of the signature.
    options.headers.emplace_back("Authorization", authorization(helpers::upper_ascii(options.method), url));
    request::Response2 r;
    // Exceptions of the request layer become TwitterError, so callers see one kind of failure for
    // transport and service errors alike.
    try {
      r = request::request_response2(url, options);
    } catch (const std::exception& e) {
      throw TwitterError(e.what());
    }
    if (!r.response || r.error || r.response->status >= 400) throw TwitterError(twitter_error_text(r));
    return json::parse_or_null(r.response->body);
  }

  // The OAuth 1.0a header (HMAC-SHA1) of a request without query or form
  // values; the time stamp is the program clock's.
  std::string authorization(const std::string& method, const std::string& url) const {
    OAuthArray params;
    // The address must be the first element: liboauth reads it as the URL to sign and the elements
    // after it as parameters.
    params.add(url);
    // Nonce and time stamp are set before signing because the signature covers them.
    params.add("oauth_nonce=" + twitter_nonce());
    params.add("oauth_timestamp=" + std::to_string(clock::timestamp()));
    // Adds the remaining oauth_ values and the signature to the array, which is why it takes the
    // addresses of both members.
    oauth_sign_array2_process(&params.argc, &params.argv, nullptr, OA_HMAC, method.c_str(), consumer_key_.c_str(),
                              consumer_secret_.c_str(), access_token_.c_str(), access_token_secret_.c_str());
    // An array and not a literal, because the function takes a pointer to non-const char. The
    // start index 1 in the call below skips the address, and 6 is 2 + 4.
    char sep[] = ", ";
    // 2: only the oauth_ values; 4: each value in quotes.
    std::unique_ptr<char, FreeOAuthText> header(oauth_serialize_url_sep(params.argc, 1, params.argv, sep, 6));
    if (!header) throw TwitterError("Unable to sign the request.");
    return "OAuth " + std::string(header.get());
  }

  std::string consumer_key_, consumer_secret_, access_token_, access_token_secret_;
};

}  // namespace

bool TWITTER::_send_tweet(const std::string& message, const std::string& attachment) {
  const Json& c = config();
  // The last stop for exceptions: from here on a failure is a log line and false.
  try {
    TwitterApi(json::str(c, "consumer_key"), json::str(c, "consumer_secret"), json::str(c, "access_token"),
               json::str(c, "access_token_secret"))
        .post_update(message, attachment);
  } catch (const std::exception& e) {
    logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), e.what());
    return false;
  }
  logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  return true;
}

bool TWITTER::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                           const Json& kwargs) {
  const Json& c = config();
  std::string poster_url;
  const Json parameters = chat::parameters_of(kwargs);
  // The poster is dropped without parameters, and an empty address makes post_update send the text
  // alone.
  if (chat::flag(c, "incl_poster") && !parameters.empty()) {
    poster_url = json::str(parameters, "poster_url");
    // Without an outside image host the address gets the file type it
    // otherwise lacks.
    if (!poster_url.empty() && helpers::get_img_service().empty()) poster_url += ".png";
  }
  return _send_tweet(chat::join_text(c, subject, body, "\r\n"), poster_url);
}

}  // namespace vornix::agents
