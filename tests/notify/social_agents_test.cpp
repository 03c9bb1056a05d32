// Telegram, GroupMe, Facebook and Twitter against the recording fake, and one
// table over all seven chat and social agents (failures, secrets in the log,
// masked settings).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chat_test_bed.h"
#include "vornix/core/clock.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::test {
namespace {

using agents::FACEBOOK;
using State = agents::FacebookAuthorization;

State state() { return FACEBOOK::authorization(); }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

class SocialAgentsTest : public ChatTestBed {
 protected:
  void SetUp() override {
    ChatTestBed::SetUp();
    // Another test may have left an authorization behind: end it (against
    // the fake) and collect its token.
    FACEBOOK::_get_credentials("");
    // The order matters: a token still pending as "temp" is kept by collect_token, so the
    // authorization has to be ended first for the state to become empty.
    FACEBOOK::collect_token();
    // Ending a leftover authorization may itself send requests, which must not enter a test's
    // counts.
    fake.clear_requests();
  }

  // Holds a colon, a dash and an underscore, so the agent's check of the token has to let these
  // through.
  static constexpr const char* kBotToken = "123456:ABC-def_GHI";
  // The token stands unescaped in the path, as the Bot API expects it.
  std::string bot_path(const std::string& method) const { return std::string("/bot") + kBotToken + "/" + method; }

  // Values in extra replace the defaults, so a test names only the settings it is about.
  Json telegram_config(const Json& extra = Json::object()) const {
    Json config = {{"bot_token", kBotToken}, {"chat_id", "-100123"}};
    config.update(extra);
    return config;
  }
  // Photo and message get separate statuses so that one can fail alone. The body says ok even with
  // status 500, so a test that expects a failure shows the agent going by the status.
  void answer_telegram(int photo_status = 200, int message_status = 200) {
    fake.on("POST", bot_path("sendPhoto"), FakeResponse{photo_status, R"({"ok": true})", "application/json"});
    fake.on("POST", bot_path("sendMessage"), FakeResponse{message_status, R"({"ok": true})", "application/json"});
  }
};

// ---- Telegram ----

TEST_F(SocialAgentsTest, TelegramChatTopicAndParseMode) {
  answer_telegram();
  // The chat setting can carry a topic behind a slash: "-100123/45/6" must be sent as chat
  // "-100123" and thread "45", with the last part dropped. A plain "@channel" passes through
  // unchanged.
  struct Case {
    const char* chat_id;
    int html;
    // The complete set of fields, so a thread or parse mode that should be missing is noticed as
    // well.
    Fields want;
  };
  const Case cases[] = {
      {"-100123/45/6",
       1,
       {{"chat_id", "-100123"},
        {"message_thread_id", "45"},
        {"parse_mode", "HTML"},
        {"text", "Kestrune (Home)\r\nalice started playing The Film."}}},
      {"@channel", 0, {{"chat_id", "@channel"}, {"text", "Kestrune (Home)\r\nalice started playing The Film."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat_id);
    // Each row must lead to exactly one request, so the previous row's request is removed first.
    fake.clear_requests();
    ASSERT_TRUE(send(*agent(agent_ids::TELEGRAM, telegram_config({{"chat_id", c.chat_id}, {"html_support", c.html}})),
                     Json::object()))
        << log_text();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.path, bot_path("sendMessage"));
    EXPECT_EQ(request.header("Content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form_fields(request.body), c.want);
  }
}

TEST_F(SocialAgentsTest, TelegramCaptionHoldsAtMost1024Characters) {
  answer_telegram();
  // Without the subject the caption is the body alone, which lets the test set its length exactly.
  const Json config = telegram_config({{"incl_poster", 1}, {"incl_subject", 0}, {"html_support", 0}});

  // 1024 characters (two bytes each): one photo with the text as caption.
  const std::string fits = [] {
    std::string s;
    // The letter takes two bytes in UTF-8, so the text is 1024 characters but 2048 bytes. An agent
    // that counted bytes would find it too long and split it.
    for (int i = 0; i < 1024; ++i) s += "\xc3\xa9";
    return s;
  }();
  ASSERT_TRUE(send(*agent(agent_ids::TELEGRAM, config), movie(), "", fits)) << log_text();
  RecordedRequest photo = only_request();
  EXPECT_EQ(photo.path, bot_path("sendPhoto"));
  // Caption and picture travel in one multipart request, and the exact comparison shows that no
  // notification flag was added.
  EXPECT_EQ(part_fields(photo), (Fields{{"chat_id", "-100123"}, {"caption", fits}, {"photo", kPoster}}));
  const RecordedPart* poster = part(photo, "photo");
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->filename, "poster_153.png");
  EXPECT_EQ(poster->content_type, "image/png");

  // One more: a silent photo without caption, then the text as a message.
  fake.clear_requests();
  // At 1025 characters the text no longer fits as a caption, so the agent has to switch to two
  // requests.
  const std::string longer = fits + "x";
  ASSERT_TRUE(send(*agent(agent_ids::TELEGRAM, config), movie(), "", longer));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, bot_path("sendPhoto"));
  // Only the photo is marked silent, although the settings ask for no silence. The chat is thus
  // alerted once, by the text that follows.
  EXPECT_EQ(part_fields(requests[0]),
            (Fields{{"chat_id", "-100123"}, {"disable_notification", "True"}, {"photo", kPoster}}));
  EXPECT_EQ(requests[1].path, bot_path("sendMessage"));
  EXPECT_EQ(form_fields(requests[1].body), (Fields{{"chat_id", "-100123"}, {"text", longer}}));

  // A silent send keeps the flag on both.
  fake.clear_requests();
  // Starts from the same settings, so silence and the preview option are the only differences.
  Json silent = config;
  silent["silent_notification"] = 1;
  silent["disable_web_preview"] = 1;
  ASSERT_TRUE(send(*agent(agent_ids::TELEGRAM, silent), movie(), "", "short"));
  // The preview option is set but absent here: it applies to text messages, as the next send
  // shows, and a photo does not carry it.
  EXPECT_EQ(
      part_fields(only_request()),
      (Fields{{"chat_id", "-100123"}, {"caption", "short"}, {"disable_notification", "True"}, {"photo", kPoster}}));
  fake.clear_requests();
  // The poster option is still on, yet without parameters there is nothing to take a poster from,
  // so a plain text message goes out with both flags.
  ASSERT_TRUE(send(*agent(agent_ids::TELEGRAM, silent), Json::object(), "", "no poster without parameters"));
  EXPECT_EQ(form_fields(only_request().body), (Fields{{"chat_id", "-100123"},
                                                      {"text", "no poster without parameters"},
                                                      {"disable_web_page_preview", "True"},
                                                      {"disable_notification", "True"}}));
}

TEST_F(SocialAgentsTest, TelegramMessageIsCutAt4093Characters) {
  answer_telegram();
  ASSERT_TRUE(
      send(*agent(agent_ids::TELEGRAM, telegram_config({{"incl_subject", 0}})), Json::object(), "", repeat('m', 5000)));
  // 4093 characters plus the three dots make 4096, the most Telegram takes in one message.
  EXPECT_EQ(field(form_fields(only_request().body), "text"), repeat('m', 4093) + "...");
  fake.clear_requests();
  // A text of exactly 4093 characters is the boundary: it must arrive unchanged and without dots.
  ASSERT_TRUE(
      send(*agent(agent_ids::TELEGRAM, telegram_config({{"incl_subject", 0}})), Json::object(), "", repeat('m', 4093)));
  EXPECT_EQ(field(form_fields(only_request().body), "text"), repeat('m', 4093));
}

TEST_F(SocialAgentsTest, TelegramPhotoFailures) {
  const Json config = telegram_config({{"incl_poster", 1}, {"incl_subject", 0}});
  // The photo without caption fails: the text still goes.
  answer_telegram(500, 200);
  // 1500 characters exceed the caption limit, which forces the two-request way. There the photo is
  // an extra, so its failure does not change the result.
  EXPECT_TRUE(send(*agent(agent_ids::TELEGRAM, config), movie(), "", repeat('t', 1500)));
  EXPECT_EQ(fake.count("POST", bot_path("sendPhoto")), 1u);
  EXPECT_EQ(fake.count("POST", bot_path("sendMessage")), 1u);

  // The captioned photo fails: that is the send's failure.
  fake.clear_requests();
  // Here the text fits as the caption, so the photo is the whole message. The agent must not try
  // again with a plain text.
  EXPECT_FALSE(send(*agent(agent_ids::TELEGRAM, config), movie(), "", "short"));
  EXPECT_EQ(fake.count("POST", bot_path("sendPhoto")), 1u);
  EXPECT_EQ(fake.count("POST", bot_path("sendMessage")), 0u);

  // No poster to be had: the text message only.
  fake.clear_requests();
  // The picture comes from the media server, so an error there means that no photo request can be
  // built at all.
  pms.on("GET", "/photo/:/transcode", FakeResponse{500, "", "text/plain"});
  EXPECT_TRUE(send(*agent(agent_ids::TELEGRAM, config), movie(), "", "short"));
  EXPECT_EQ(fake.count("POST", bot_path("sendPhoto")), 0u);
  EXPECT_EQ(fake.count("POST", bot_path("sendMessage")), 1u);
}

TEST_F(SocialAgentsTest, TelegramTokenOutsideItsAlphabetMakesNoRequest) {
  answer_telegram();
  // Each token holds a character that would change the address it is placed in, such as a slash, a
  // question mark, a dot, a space or a percent sign.
  for (const char* token : {"a/b", "123:abc?x=1", "..", "12 34", "t%2Fx"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(send(*agent(agent_ids::TELEGRAM, telegram_config({{"bot_token", token}})), movie()));
  }
  EXPECT_EQ(fake.request_count(), 0u);
  // The token has to be checked before the poster is fetched, so the media server is not asked
  // either.
  EXPECT_EQ(pms.count("GET", "/photo/:/transcode"), 0u);
}

// ---- GroupMe ----

TEST_F(SocialAgentsTest, GroupMePosterUpload) {
  const Json config = {{"access_token", "groupme-access-1"}, {"bot_id", "groupme-bot-2"}, {"incl_poster", 1}};
  // GroupMe answers a bot's post with 202, which must count as success.
  fake.on("POST", "/v3/bots/post", FakeResponse{202, "", "text/plain"});
  fake.on("POST", "/pictures",
          FakeResponse{200, R"({"payload": {"picture_url": "https://i.groupme.example/1.png"}})", "application/json"});
  ASSERT_TRUE(send(*agent(agent_ids::GROUPME, config), movie(), "Subject", "Body")) << log_text();
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The upload has to come first, because the message needs the picture_url from its answer.
  EXPECT_EQ(requests[0].path, "/pictures");
  EXPECT_EQ(requests[0].header("X-Access-Token"), "groupme-access-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "image/png");
  // The image is the raw request body, not a form part, so its type is given in the request's own
  // header.
  EXPECT_EQ(requests[0].body, kPoster);
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: GroupMe poster sent."));
  EXPECT_EQ(requests[1].path, "/v3/bots/post");
  // The uploaded picture's address is passed on exactly as the image service gave it.
  EXPECT_EQ(json_of(requests[1].body),
            (Json{{"bot_id", "groupme-bot-2"},
                  {"text", "Subject\r\nBody"},
                  {"attachments", {{{"type", "image"}, {"url", "https://i.groupme.example/1.png"}}}}}));

  // The image service fails: logged, and the message goes without it.
  fake.clear_requests();
  // The response text is logged at DEBUG level, so verbose logging is switched on before it is
  // looked for.
  VERBOSE = true;
  fake.on("POST", "/pictures", FakeResponse{500, "image service down", "text/plain"});
  ASSERT_TRUE(send(*agent(agent_ids::GROUPME, config), movie(), "Subject", "Body"));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: GroupMe poster failed: [500] Internal Server Error"))
      << log_text();
  EXPECT_TRUE(logged("DEBUG", "Kestrune Notifiers :: Request response: image service down")) << log_text();
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // After a failed upload the attachments key is missing altogether rather than sent as an empty
  // list.
  EXPECT_EQ(json_of(requests[1].body), (Json{{"bot_id", "groupme-bot-2"}, {"text", "Subject\r\nBody"}}));

  // The image service cannot be reached: the send fails.
  fake.clear_requests();
  // A closed port gives a connection error instead of an HTTP status. The agent treats the two
  // differently: a status of 500 only costs the picture, while this ends the send before the
  // message is posted.
  service_urls::set_base(Service::groupme_images, "http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_FALSE(send(*agent(agent_ids::GROUPME, config), movie(), "Subject", "Body"));
  EXPECT_EQ(fake.count("POST", "/v3/bots/post"), 0u);
}

// ---- Facebook ----

TEST_F(SocialAgentsTest, FacebookAuthorizationGoesPendingThenDone) {
  // The authorization is shared by the whole process, so this confirms that SetUp has emptied it.
  EXPECT_EQ(FACEBOOK::authorization().token, "");
  const std::string redirect = "http://127.0.0.1:8181/facebook_redirect";
  // Returns the address of the login dialog and remembers the three app values, since
  // _get_credentials is later given nothing but the code. The token "temp" marks that an answer is
  // awaited.
  const std::string dialog = FACEBOOK::_get_authorization("app-id-77", "app-secret-88", redirect);
  const State pending = state();
  EXPECT_EQ(pending, (State{"app-id-77", "app-secret-88", redirect, "temp"}));
  EXPECT_EQ(FACEBOOK::collect_token(), "temp");  // still waiting: kept
  EXPECT_EQ(FACEBOOK::authorization().token, "temp");

  ASSERT_TRUE(dialog.starts_with(fake.url("/v2.12/dialog/oauth?"))) << dialog;
  // Exact equality also shows that the app secret is not part of an address that the browser will
  // open.
  EXPECT_EQ(form_fields(dialog.substr(dialog.find('?') + 1)),
            (Fields{{"client_id", "app-id-77"}, {"redirect_uri", redirect}, {"scope", "publish_to_groups"}}))
      << dialog;

  fake.on("GET", "/v2.12/oauth/access_token", FakeResponse{200, R"({"access_token": "short-lived-token-1"})"},
          {.query = {{"code", "the-code"}}});
  fake.on("GET", "/v2.12/oauth/access_token", FakeResponse{200, R"({"access_token": "long-lived-token-2"})"},
          {.query = {{"grant_type", "fb_exchange_token"}}});
  // Two exchanges happen inside this call: the code buys a short-lived token, and that one is
  // traded for a long-lived token. Both go to the same path, so the fake tells them apart by their
  // query.
  EXPECT_EQ(FACEBOOK::_get_credentials("the-code"), "long-lived-token-2");
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Requesting access token from Facebook."));
  // The app values are dropped as soon as they have served, and only the token stays until it is
  // collected.
  EXPECT_EQ(state(), (State{"", "", "", "long-lived-token-2"}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, (Fields{{"client_id", "app-id-77"},
                                       {"redirect_uri", redirect},
                                       {"client_secret", "app-secret-88"},
                                       {"code", "the-code"}}));
  // The token from the first answer has to reappear here; this ties the two requests together.
  EXPECT_EQ(requests[1].query, (Fields{{"grant_type", "fb_exchange_token"},
                                       {"client_id", "app-id-77"},
                                       {"client_secret", "app-secret-88"},
                                       {"fb_exchange_token", "short-lived-token-1"}}));

  // Both tokens are masked in the log from now on.
  logger::info("tokens: short-lived-token-1 long-lived-token-2 app-secret-88");
  EXPECT_EQ(log_text().find("long-lived-token-2"), std::string::npos);
  EXPECT_EQ(log_text().find("short-lived-token-1"), std::string::npos);
  // The secret must stay masked even though the stored authorization no longer holds it.
  EXPECT_EQ(log_text().find("app-secret-88"), std::string::npos);

  // The dialog collects the token once.
  EXPECT_EQ(FACEBOOK::collect_token(), "long-lived-token-2");
  // Handing out the token also clears it, so a second caller gets an empty string.
  EXPECT_EQ(FACEBOOK::collect_token(), "");
  EXPECT_EQ(state(), (State{"", "", "", ""}));
}

TEST_F(SocialAgentsTest, FacebookGraphErrorLeavesNoTokenAndClearsTheAppValues) {
  struct Case {
    const char* name;
    // exchange answers the request that carries the code, and extend the one that trades the
    // short-lived token.
    FakeResponse exchange, extend;
    const char* error;
  };
  // Fills the step that is not under test. In the first and last rows it would allow success, so a
  // flow that went on after the first error would end with a token.
  const FakeResponse good{200, R"({"access_token": "short-lived-token-1"})"};
  const Case cases[] = {
      {"code refused",
       {400, R"({"error": {"message": "Invalid verification code format.", "type": "OAuthException", "code": 100}})",
        "application/json"},
       good,
       "Kestrune Notifiers :: Error requesting Facebook access token: Invalid verification code format."},
      {"extension refused",
       good,
       {400, R"({"error": {"message": "Error validating application.", "code": 101}})", "application/json"},
       "Kestrune Notifiers :: Error requesting Facebook access token: Error validating application."},
      {"no token in the answer",
       {200, R"({"token_type": "bearer"})", "application/json"},
       good,
       "Kestrune Notifiers :: Error requesting Facebook access token: The answer holds no access token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers are set again for each row, since each row fails at a different point.
    fake.on("GET", "/v2.12/oauth/access_token", c.exchange, {.query = {{"code", "the-code"}}});
    fake.on("GET", "/v2.12/oauth/access_token", c.extend, {.query = {{"grant_type", "fb_exchange_token"}}});
    // Every failure empties the stored app values, so each row has to begin with a new
    // authorization.
    FACEBOOK::_get_authorization("app-id-77", "app-secret-88", "http://127.0.0.1:8181/facebook_redirect");
    EXPECT_EQ(FACEBOOK::_get_credentials("the-code"), "");
    EXPECT_TRUE(logged("ERROR", c.error)) << log_text();
    // Nothing is left, not even "temp", so another attempt has to start from the dialog.
    EXPECT_EQ(state(), (State{"", "", "", ""}));
  }
}

TEST_F(SocialAgentsTest, FacebookFeedPost) {
  fake.on("POST", "/v2.12/123456789/feed", FakeResponse{200, R"({"id": "123456789_1"})", "application/json"});
  // The settings shared by all rows; movie_provider decides which of the movie's addresses becomes
  // the link.
  const Json config = {{"access_token", "page-token-55"}, {"group_id", "123456789"}, {"movie_provider", "imdb"}};
  struct Case {
    const char* name;
    Json extra;
    Json parameters;
    // All form fields expected in the post, so a link that should not be there makes the row fail.
    Fields want;
  };
  const Case cases[] = {
      {"with a link",
       {{"incl_card", 1}},
       movie(),
       {{"message", "Subject\r\nBody"},
        {"link", "https://www.imdb.example/title/tt0000153"},
        {"access_token", "page-token-55"}}},
      {"card without a link source",
       {{"incl_card", 1}},
       episode(),
       {{"message", "Subject\r\nBody"}, {"access_token", "page-token-55"}}},
      {"no card", {{"incl_card", 0}}, movie(), {{"message", "Subject\r\nBody"}, {"access_token", "page-token-55"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    // A copy takes the row's changes, so the option of one row does not leak into the next.
    Json full = config;
    full.update(c.extra);
    ASSERT_TRUE(send(*agent(agent_ids::FACEBOOK, full), c.parameters, "Subject", "Body")) << log_text();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v2.12/123456789/feed");
    // The access token travels in the form body, so the address of the request must carry no
    // query.
    EXPECT_TRUE(request.query.empty()) << request.target;
    EXPECT_EQ(form_fields(request.body), c.want);
  }
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Facebook notification sent."));

  // From here on the same path answers with a Graph error, whose inner message is what has to
  // reach the log.
  fake.on("POST", "/v2.12/123456789/feed",
          FakeResponse{400, R"({"error": {"message": "(#200) Permissions error", "code": 200}})", "application/json"});
  EXPECT_FALSE(send(*agent(agent_ids::FACEBOOK, config), movie()));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Error sending Facebook post: (#200) Permissions error"));
}

TEST_F(SocialAgentsTest, FacebookGroupIdIsRequiredAndAllDigits) {
  // The placeholder accepts any group, so a request would be answered with success. That none is
  // counted shows that the agent itself turns the ids away.
  fake.on("POST", "/v2.12/{}/feed", FakeResponse{200, R"({"id": "1"})", "application/json"});
  EXPECT_FALSE(send(*agent(agent_ids::FACEBOOK, {{"access_token", "page-token-55"}, {"group_id", ""}}), movie()));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Error sending Facebook post: No Facebook Group ID provided."));
  // Put into the path unchecked, these values would address something other than a group's feed:
  // "123?x=1" would turn the rest of the path into a query.
  for (const char* group : {"12/feed", "me", "1 2", "123?x=1"}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(send(*agent(agent_ids::FACEBOOK, {{"access_token", "page-token-55"}, {"group_id", group}}), movie()));
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- Twitter ----

std::string oauth_escape(std::string_view text) {
  // OAuth 1.0a asks for upper-case hex digits. Lower-case ones would decode to the same text but
  // change the signed string, and with it the signature.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index between 0 and 15 for bytes above 127 as well.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // A space is 0x20 and becomes "%20". The form style with '+' would not match the service's
      // calculation.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reverse of oauth_escape. A '+' stays a '+', because header values do not use the form
// encoding.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: in "%2F" index 0 plus 2 is below the size 3, while a cut-off
    // "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits just used; the loop itself steps over the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The values of an "OAuth k="v", ..." header, decoded.
std::map<std::string, std::string> oauth_values(const std::string& header) {
  // As an example, OAuth a="1", b="x%2Fy" becomes a with the value 1 and b with the value x/y.
  std::map<std::string, std::string> out;
  // Any other scheme, or a missing header, gives an empty map, which the signature check then
  // reports as "no signature".
  if (!header.starts_with("OAuth ")) return out;
  std::string_view rest = std::string_view(header).substr(6);
  while (!rest.empty()) {
    // Splitting at commas works because a comma inside a value is sent as "%2C". Decoding
    // therefore has to wait until the items are apart.
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // The last item has no comma behind it; emptying rest is what ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = item.substr(eq + 1);
    // The quotes are removed only as a pair, so a damaged value is kept as it is and shows up in
    // the comparison.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[percent_decode(item.substr(0, eq))] = percent_decode(value);
  }
  return out;
}

// HMAC-SHA1 of the OAuth 1.0a base string of a request without query or
// form values, as the service computes it.
std::string expected_signature(const std::string& method, const std::string& url,
                               const std::map<std::string, std::string>& values, const std::string& consumer_secret,
                               const std::string& token_secret) {
  // Names and values are escaped first and sorted afterwards, as OAuth orders parameters by their
  // encoded form. The signature itself is left out, since it cannot be part of what it signs.
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : values)
    if (k != "oauth_signature") encoded.emplace_back(oauth_escape(k), oauth_escape(v));
  std::sort(encoded.begin(), encoded.end());
  std::string params;
  for (const auto& [k, v] : encoded) params += (params.empty() ? "" : "&") + k + "=" + v;
  // The parameters are escaped a second time here: "consumer key/1" is "consumer%20key%2F1" in
  // params and "consumer%2520key%252F1" in the base string.
  const std::string base = method + "&" + oauth_escape(url) + "&" + oauth_escape(params);
  // Both secrets are escaped before they are joined, so the '&' between them stays the only one:
  // "consumer%26secret%3D2&token%20secret~4%2F%25" for the keys below.
  const std::string key = oauth_escape(consumer_secret) + "&" + oauth_escape(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(base.data()),
       base.size(), digest, &len);
  // SHA-1 yields 20 bytes, so the buffer is 4 * 7 + 1 = 29. EVP_EncodeBlock writes 28 characters
  // and a closing zero byte but returns 28, and the resize cuts the zero off.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len)));
  return out;
}

class TwitterTest : public SocialAgentsTest {
 protected:
  // Keys with characters the signature must escape.
  const Json keys = {{"consumer_key", "consumer key/1"},
                     {"consumer_secret", "consumer&secret=2"},
                     {"access_token", "12345-access+token"},
                     {"access_token_secret", "token secret~4/%"}};

  void SetUp() override {
    SocialAgentsTest::SetUp();
    // The usual answers for the three steps of a post with a poster: fetching the picture,
    // uploading it and sending the status. Tests replace single ones to make that step fail.
    fake.on("GET", "/poster/153.png", FakeResponse{200, kPoster, "image/png"});
    fake.on("POST", "/1.1/media/upload.json", FakeResponse{200, R"({"media_id_string": "98765"})", "application/json"});
    fake.on("POST", "/2/tweets", FakeResponse{201, R"({"data": {"id": "1", "text": "x"}})", "application/json"});
  }

  // Builds on a copy of the four keys, so each agent gets the credentials that signed_by_the_keys
  // computes with.
  Json config(const Json& extra = Json::object()) const {
    Json out = keys;
    out.update(extra);
    return out;
  }

  ::testing::AssertionResult signed_by_the_keys(const RecordedRequest& request) const {
    // The signature is recomputed from the values the request really carried, so the random nonce
    // and the time stamp need not be known beforehand.
    const auto values = oauth_values(request.header("Authorization"));
    // The address is built from the path alone, which fits expected_signature, as that takes a
    // request without query values.
    const std::string url = fake.url(request.path);
    const std::string want =
        expected_signature(request.method, url, values, keys["consumer_secret"], keys["access_token_secret"]);
    if (values.count("oauth_signature") == 0) return ::testing::AssertionFailure() << "no signature";
    if (values.at("oauth_signature") != want)
      return ::testing::AssertionFailure() << "signature " << values.at("oauth_signature") << ", want " << want;
    if (values.count("oauth_consumer_key") == 0 || values.at("oauth_consumer_key") != keys["consumer_key"])
      return ::testing::AssertionFailure() << "consumer key";
    if (values.count("oauth_token") == 0 || values.at("oauth_token") != keys["access_token"])
      return ::testing::AssertionFailure() << "token";
    if (values.count("oauth_signature_method") == 0 || values.at("oauth_signature_method") != "HMAC-SHA1")
      return ::testing::AssertionFailure() << "method";
    // The stamp must match exactly. This works as long as the program clock does not move between
    // the send and this check.
    if (values.count("oauth_timestamp") == 0 || values.at("oauth_timestamp") != std::to_string(clock::timestamp()))
      return ::testing::AssertionFailure() << "time stamp " << request.header("Authorization");
    // The nonce is random, so only its presence and a length of at least 16 can be checked here.
    if (values.count("oauth_nonce") == 0 || values.at("oauth_nonce").size() < 16)
      return ::testing::AssertionFailure() << "nonce";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(TwitterTest, PosterIsFetchedUploadedAndItsMediaIdPosted) {
  Json parameters = movie();
  // The address is given without an extension, while the fake serves "/poster/153.png": the agent
  // has to add the ending itself.
  parameters["poster_url"] = fake.url("/poster/153");
  ASSERT_TRUE(send(*agent(agent_ids::TWITTER, config({{"incl_poster", 1}})), parameters, "Subject", "Body"))
      << log_text();
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Twitter notification sent."));
  const auto requests = fake.requests();
  // The order is fixed, because each step needs the one before: the upload needs the picture's
  // bytes, and the status needs the media id from the upload's answer.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/poster/153.png");

  EXPECT_EQ(requests[1].path, "/1.1/media/upload.json");
  const RecordedPart* media = part(requests[1], "media");
  ASSERT_TRUE(media);
  // The picture must reach the upload byte for byte as it was fetched.
  EXPECT_EQ(media->content, kPoster);
  // The multipart body is no part of the signed string, so the same helper serves the upload and
  // the status.
  EXPECT_TRUE(signed_by_the_keys(requests[1]));

  EXPECT_EQ(requests[2].path, "/2/tweets");
  EXPECT_EQ(json_of(requests[2].body), (Json{{"text", "Subject\r\nBody"}, {"media", {{"media_ids", {"98765"}}}}}));
  EXPECT_TRUE(signed_by_the_keys(requests[2]));
  // Each request is signed afresh.
  EXPECT_NE(oauth_values(requests[1].header("Authorization"))["oauth_nonce"],
            oauth_values(requests[2].header("Authorization"))["oauth_nonce"]);
}

TEST_F(TwitterTest, PngIsAppendedOnlyWithoutAnOutsideImageHost) {
  // The address without the ending is served as well, so every row can succeed and the fetched
  // path alone tells the settings apart.
  fake.on("GET", "/poster/153", FakeResponse{200, kPoster, "image/png"});
  struct Case {
    int upload_posters;
    // The path the agent has to request: with the ending for the settings 0 and 2, without it for
    // 1 and 3.
    const char* fetched;
  };
  for (const Case& c :
       {Case{0, "/poster/153.png"}, Case{2, "/poster/153.png"}, Case{1, "/poster/153"}, Case{3, "/poster/153"}}) {
    SCOPED_TRACE(c.upload_posters);
    set("NOTIFY_UPLOAD_POSTERS", c.upload_posters);
    fake.clear_requests();
    Json parameters = movie();
    parameters["poster_url"] = fake.url("/poster/153");
    ASSERT_TRUE(send(*agent(agent_ids::TWITTER, config({{"incl_poster", 1}})), parameters)) << log_text();
    // All three steps must have taken place before the first request is read by its index.
    ASSERT_EQ(fake.request_count(), 3u);
    EXPECT_EQ(fake.requests()[0].path, c.fetched);
  }
}

TEST_F(TwitterTest, WithoutPosterOnlyTheStatus) {
  // Two separate reasons for having no poster: the option is off although an address is present,
  // or the option is on and the address is empty.
  for (const Json& extra : {Json{{"incl_poster", 0}}, Json{{"incl_poster", 1}}}) {
    fake.clear_requests();
    Json parameters = movie();
    parameters["poster_url"] = extra["incl_poster"] == 1 ? "" : fake.url("/poster/153");
    ASSERT_TRUE(send(*agent(agent_ids::TWITTER, config(extra)), parameters, "S", "Body"));
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.path, "/2/tweets");
    // The media key has to be absent, not present with an empty list.
    EXPECT_EQ(json_of(request.body), (Json{{"text", "S\r\nBody"}}));
    EXPECT_TRUE(signed_by_the_keys(request));
  }
}

TEST_F(TwitterTest, RefusalAnswersFalseWithTheServicesText) {
  fake.on(
      "POST", "/2/tweets",
      FakeResponse{
          403,
          R"({"title": "Forbidden", "detail": "You are not allowed to create a Tweet with duplicate content.", "status": 403})",
          "application/json"});
  // The log must quote the "detail" text of the answer and not its shorter "title".
  EXPECT_FALSE(send(*agent(agent_ids::TWITTER, config()), movie()));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Notifiers :: Twitter notification failed: [403] You are not allowed to create a Tweet "
                     "with duplicate content."))
      << log_text();

  // A poster that cannot be fetched fails the send before any post.
  fake.clear_requests();
  Json parameters = movie();
  // No answer is set up for this address, so fetching the poster fails.
  parameters["poster_url"] = fake.url("/missing");
  EXPECT_FALSE(send(*agent(agent_ids::TWITTER, config({{"incl_poster", 1}})), parameters));
  // Unlike Telegram, where a missing poster still lets the text go out, nothing may be posted
  // here.
  EXPECT_EQ(fake.count("POST", "/2/tweets"), 0u);
}

// ---- All seven ----

struct AgentCase {
  int id;
  // Also the prefix of the form keys: the setting "hook" of "slack" is saved as "slack_hook".
  const char* name;
  std::vector<std::string> secrets;  // the flagged settings
  Json config;                       // with "{hook}" standing for the hook address
  std::vector<std::string> paths;    // the paths a plain send posts to
};

// The table is built on first use and returned by reference, so the tests loop over one shared
// list that outlives them.
const std::vector<AgentCase>& agent_cases() {
  static const std::vector<AgentCase> cases = {
      {agent_ids::DISCORD,
       "discord",
       {"hook"},
       {{"hook", "{hook}/api/webhooks/1/discord-hook-secret"}, {"username", "Bot"}},
       {"/api/webhooks/1/discord-hook-secret"}},
      {agent_ids::SLACK,
       "slack",
       {"hook"},
       {{"hook", "{hook}/services/slack-hook-secret"}, {"channel", "#general"}},
       {"/services/slack-hook-secret"}},
      {agent_ids::MICROSOFTTEAMS,
       "microsoftteams",
       {"hook"},
       {{"hook", "{hook}/webhookb2/teams-hook-secret"}},
       {"/webhookb2/teams-hook-secret"}},
      {agent_ids::TELEGRAM,
       "telegram",
       {"bot_token"},
       {{"bot_token", "987654:telegram-bot-secret"}, {"chat_id", "-100123"}},
       {"/bot987654:telegram-bot-secret/sendMessage"}},
      {agent_ids::GROUPME,
       "groupme",
       {"access_token", "bot_id"},
       {{"access_token", "groupme-access-secret"}, {"bot_id", "groupme-bot-secret"}},
       {"/v3/bots/post"}},
      {agent_ids::FACEBOOK,
       "facebook",
       {"app_id", "app_secret", "access_token"},
       {{"app_id", "facebook-app-id-secret"},
        {"app_secret", "facebook-app-secret"},
        {"access_token", "facebook-access-secret"},
        {"group_id", "4242"},
        {"redirect_uri", "http://127.0.0.1:8181/facebook_redirect"}},
       {"/v2.12/4242/feed"}},
      {agent_ids::TWITTER,
       "twitter",
       {"consumer_key", "consumer_secret", "access_token", "access_token_secret"},
       {{"consumer_key", "twitter-consumer-key-secret"},
        {"consumer_secret", "twitter-consumer-secret"},
        {"access_token", "twitter-access-token-secret"},
        {"access_token_secret", "twitter-access-token-secret-2"}},
       {"/2/tweets"}},
  };
  return cases;
}

// The case's settings as form values, hooks on `base`.
Json form_values(const AgentCase& c, const std::string& base) {
  Json values = Json::object();
  for (const auto& [key, value] : c.config.items()) {
    // Every setting in the table must be a string, because this conversion throws for any other
    // JSON type.
    std::string text = value;
    // The placeholder is six characters long, so substr(6) keeps the path:
    // "{hook}/services/slack-hook-secret" becomes the base address followed by
    // "/services/slack-hook-secret".
    if (text.starts_with("{hook}")) text = base + text.substr(6);
    values[std::string(c.name) + "_" + key] = text;
  }
  return values;
}

class AllChatAgentsTest : public SocialAgentsTest {
 protected:
  // A stored notifier of the case, as the settings dialog saves it.
  std::string stored(const AgentCase& c, const std::string& base) {
    // The notifier is created first and filled in a second step, because its id is known only
    // after the first. The id is returned as text, the form the notifier calls take.
    const auto id = notifiers::add_notifier_config(std::to_string(c.id));
    EXPECT_TRUE(id);
    EXPECT_TRUE(notifiers::set_notifier_config(std::to_string(*id), form_values(c, base)));
    return std::to_string(*id);
  }
  // The result is optional, and an empty one does not equal false. Comparing with false therefore
  // demands that the send took place and failed.
  std::optional<bool> send_stored(const std::string& notifier_id) {
    return notifiers::send_notification(notifier_id, "Kestrune (Home)", "alice started playing The Film.", "on_play", 1,
                                        Json{{"parameters", Json::object()}});
  }
};

TEST_F(AllChatAgentsTest, ServerErrorAndClosedPortFail) {
  // Nothing listens at this address, so a connection there fails without any HTTP answer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const AgentCase& c : agent_cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& path : c.paths) fake.on("POST", path, FakeResponse{500, "broken", "text/plain"});
    // Marks where this agent's part of the log begins, so lines of earlier agents are not counted.
    const std::size_t before = log_text().size();
    EXPECT_EQ(send_stored(stored(c, fake.url())), false);
    const std::string lines = log_text().substr(before);
    // Counts how often the text occurs in this agent's part; each search starts one character
    // behind the last hit, so the loop moves on.
    const auto failures = [&](const std::string& text) {
      int n = 0;
      for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
      return n;
    };
    const std::string name(notifiers::find_agent(c.id)->NAME);
    // Facebook words its failure differently from the others, so both forms are counted and must
    // add up to one: a failure is neither swallowed nor reported twice.
    EXPECT_EQ(failures(name + " notification failed") + failures("Error sending " + name + " post"), 1) << lines;
    EXPECT_EQ(fake.count("POST", c.paths[0]), 1u);

    // Agents with a fixed service are redirected through the service table, while those with a
    // hook get the closed address through their own setting. Both ways are needed to reach all
    // agents.
    for (Service service : service_urls::all()) service_urls::set_base(service, closed);
    EXPECT_EQ(send_stored(stored(c, closed)), false);
    // Put back before the loop goes on, as the next agent must reach the fake first.
    for (Service service : service_urls::all()) service_urls::set_base(service, fake.url());
  }
}

TEST_F(AllChatAgentsTest, SecretsNeverReachTheLogEvenWhenEchoed) {
  VERBOSE = true;
  // The service answers with everything it was sent.
  const FakeHandler echo = [](const RecordedRequest& r) {
    // Target, headers and body are all repeated, so a secret comes back whichever of the three the
    // agent puts it in.
    std::string text = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\n";
    text += r.body;
    // The status 400 makes the send fail, which is what brings the response text into the log.
    return FakeResponse{400, text, "text/plain"};
  };
  for (const AgentCase& c : agent_cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& path : c.paths) fake.on("POST", path, echo);
    EXPECT_EQ(send_stored(stored(c, fake.url())), false);
    EXPECT_EQ(fake.count("POST", c.paths[0]), 1u);
  }
  // Read once after all agents have run, so a secret is also found if it turned up in the part of
  // another agent.
  const std::string log = log_text();
  // Guards the checks that follow: if no echo had been logged, the absence of the secrets would
  // prove nothing.
  EXPECT_NE(log.find("Request response: POST"), std::string::npos) << "the echo was not logged";
  for (const AgentCase& c : agent_cases()) {
    // Rebuilt with the same base as in the send, so the hook addresses searched for are those that
    // were stored.
    const Json values = form_values(c, fake.url());
    for (const auto& key : c.secrets) {
      const std::string value = values[std::string(c.name) + "_" + key];
      EXPECT_EQ(log.find(value), std::string::npos) << c.name << " " << key << " in the log";
    }
  }
}

TEST_F(AllChatAgentsTest, MaskedOptionsAreExactlyTheFlaggedKeys) {
  for (const AgentCase& c : agent_cases()) {
    SCOPED_TRACE(c.name);
    // Every text setting filled in, so that any masked one shows.
    Json values = Json::object();
    // The agent's own list of settings is used rather than the table above, so a setting the table
    // does not mention is covered too.
    const auto descriptor = notifiers::find_agent(c.id);
    ASSERT_TRUE(descriptor);
    for (const auto& s : descriptor->settings)
      if (s.kind == notifiers::SettingKind::text)
        values[std::string(c.name) + "_" + std::string(s.key)] = "value-of-" + std::string(s.key);
    const auto id = notifiers::add_notifier_config(std::to_string(c.id));
    ASSERT_TRUE(id);
    ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(*id), values));

    // The second argument asks for the masked form that a settings page gets; the later call
    // without it reads the real values.
    const auto record = notifiers::get_notifier_config(std::to_string(*id), true);
    ASSERT_TRUE(record);
    std::vector<std::string> masked, secret_inputs;
    for (const Json& option : (*record)["config_options"]) {
      const std::string name = option["name"];
      // Cuts off the agent's prefix: for "telegram_bot_token" the name is 8 characters and the
      // underscore one more, so substr(9) leaves "bot_token".
      if (option["value"] == notifiers::MASKED_VALUE) masked.push_back(name.substr(std::string(c.name).size() + 1));
      if (option["input_type"] == "token") secret_inputs.push_back(name.substr(std::string(c.name).size() + 1));
    }
    std::vector<std::string> want = c.secrets;
    // The three lists come in different orders, so all of them are sorted before they are
    // compared.
    std::sort(want.begin(), want.end());
    std::sort(masked.begin(), masked.end());
    std::sort(secret_inputs.begin(), secret_inputs.end());
    // Equality works both ways: a secret shown in plain text fails, and so does a harmless setting
    // that is masked.
    EXPECT_EQ(masked, want);
    EXPECT_EQ(secret_inputs, want);  // every token input is a secret

    // Saving the mask back keeps the stored values.
    Json again = Json::object();
    // Imitates a user who opens the dialog and saves it unchanged, which sends the mask in place
    // of each secret.
    for (const auto& key : c.secrets) again[std::string(c.name) + "_" + key] = std::string(notifiers::MASKED_VALUE);
    ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(*id), again));
    const auto kept = notifiers::get_notifier_config(std::to_string(*id));
    // The mask must be understood as "unchanged"; if it were stored as a value, the notifier would
    // lose its credentials.
    for (const auto& key : c.secrets) EXPECT_EQ((*kept)["config"][key], "value-of-" + key);
  }
}

}  // namespace
}  // namespace vornix::test
