// The Kestrune Remote agent: the push content, the cut to the relay's size
// limit, the encryption (decrypted here with the device token's key), the
// relay's and OneSignal's deliveries and answers, and the settings form.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "http_agents_bed.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/mobile_app.h"

namespace vornix::test {
namespace {

namespace ma = mobile_app;

constexpr const char* kPushToken = "relay-push-token-0002";
// The password from which decrypt() derives the content key. It is separate from kPushToken, which
// the relay request carries in its "token" field. add_device() gives this same device token to
// every row, so one default argument opens any envelope in these tests.
constexpr const char* kDeviceToken = "device-token-0123456789abcdef";
constexpr const char* kOneSignalApp = "11111111-2222-3333-4444-555555555555";

// EVP_DecodeBlock writes three bytes for every four characters and counts "=" padding as zero
// bytes, so the padding has to be taken off afterwards. For 24 characters ending in "==" it
// returns 18, and 18 - 2 leaves the 16 real bytes. The buffer starts as long as the text, which is
// more than the decoded bytes need.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative result means malformed base64, such as a length that is not a multiple of four.
  // Returning here also keeps the cast to size_t below from turning it into a huge size.
  if (n < 0) return "";
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The plaintext of an envelope, opened with the key of `device_token`; ""
// when the tag does not match.
std::string decrypt(const Json& envelope, const std::string& device_token) {
  const std::string salt = base64_decode(json::str(envelope, "salt"));
  const std::string nonce = base64_decode(json::str(envelope, "nonce"));
  const std::string sealed = base64_decode(json::str(envelope, "cipher_text"));
  // The last 16 bytes of the decoded cipher_text are the GCM tag. Anything shorter has no complete
  // tag, and size() - 16 below would wrap around.
  if (sealed.size() < 16) return "";
  unsigned char key[32];
  // The salt, the 600000 iterations, SHA-256 and the 32-byte length must all match what the sender
  // used. One difference gives another key, which shows up only as a tag mismatch and an empty
  // result.
  PKCS5_PBKDF2_HMAC(device_token.data(), static_cast<int>(device_token.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 600000,
                    EVP_sha256(), 32, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size(), '\0');
  int len = 0, last = 0;
  std::string tag = sealed.substr(sealed.size() - 16);
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // nonce loaded. The length has to be set because GCM defaults to 12 bytes while these nonces
  // have 16. The tag must be in place before EVP_DecryptFinal_ex, which is the call that checks
  // it. The && chain stops at the first step that fails.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(sealed.size() - 16)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // EVP_DecryptUpdate has already written text into the buffer before the tag is checked, so that
  // text is dropped unless the final step accepts it.
  if (!ok) return "";
  plain.resize(static_cast<std::size_t>(len + last));
  return plain;
}

// Code points of UTF-8 text.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of
  // each character counts. For "\xc3\xa9", 0xC3 adds one and 0xA9 adds nothing, giving 1.
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Fixture that puts device rows into the database, sends through the real agent to the fake HTTP
// server and opens what arrived. The OneSignal app id and the random source are set through
// mobile_app functions rather than held in the fixture, so TearDown resets both for the next test.
class RemoteApp : public HttpAgentsBed {
 protected:
  void SetUp() override {
    HttpAgentsBed::SetUp();
    ma::set_onesignal_app_id(kOneSignalApp);
  }
  void TearDown() override {
    // FixedVector installs a lambda that refers to a counter on its own stack, so the source must
    // not stay in place once that test body has returned.
    ma::set_random_source(nullptr);
    ma::set_onesignal_app_id("");
    HttpAgentsBed::TearDown();
  }

  // Inserts one row directly, without any registration step. A nullptr for push_token,
  // onesignal_id or friendly_name is passed on as a JSON null. The value of `official` is stored
  // as given, so a test can start from states such as 0, -1 or 2.
  void add_device(const std::string& device_id, const std::string& platform, const Json& push_token,
                  const Json& onesignal_id, int official, const std::string& name = "Pixel",
                  const Json& friendly_name = nullptr) {
    exec(
        "INSERT INTO mobile_devices (device_id, device_token, device_name, friendly_name, platform, onesignal_id, "
        "push_token, official) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({device_id, kDeviceToken, name, friendly_name, platform, onesignal_id, push_token, official}));
  }
  // Reads the flag back from the database after a send. The at(0) throws if the device has no row,
  // which fails the test instead of reporting a made-up value.
  Json official(const std::string& device_id) { return ma::get_mobile_devices(device_id).at(0)["official"]; }
  std::unique_ptr<Notifier> remote(const std::string& device_id) {
    return agent(agent_ids::KESTRUNEREMOTEAPP, Json{{"device_id", device_id}});
  }
  // Returns what notify() returns, so false covers both a refused device and a failed delivery.
  // The subject, the action and notification id 42 are fixed; tests that need another subject call
  // notify() themselves.
  bool send(const std::string& device_id, const std::string& body = "Body", const Json& params = Json::object()) {
    return remote(device_id)->notify("Subject", body, "play", Json{{"notification_id", 42}, {"parameters", params}});
  }
  // The plaintext of the last delivery the fake received.
  std::string last_plaintext(const std::string& device_token = kDeviceToken) {
    // Gives "" when nothing was sent and also when the envelope does not open with the token, so a
    // comparison with the expected text fails in both cases.
    const auto requests = fake.requests();
    if (requests.empty()) return "";
    return decrypt(json::field(body_json(requests.back()), "data"), device_token);
  }
};

TEST_F(RemoteApp, PushContentTextAndEncryptedEnvelope) {
  fake.on("POST", "/v1/notify", FakeResponse{200, "{}"});
  // The name is stored with two spaces, while the log line expected below has one. The row starts
  // at official 0 so that the successful delivery can be seen to raise it to 1.
  add_device("phone", "android", kPushToken, "", 0, "Pixel  8");
  // There is no session_id among the parameters, and the plaintext below must still carry that key
  // with an empty string.
  const Json params = {{"session_key", 12}, {"user_id", 7}, {"rating_key", 5}, {"poster_thumb", "/thumb/9"}};
  ASSERT_TRUE(remote("phone")->notify("Caf\xc3\xa9 \xf0\x9f\x98\x80", "Body", "play",
                                      Json{{"notification_id", 42}, {"parameters", params}}));
  const Json sent = body_json(fake.requests().at(0));
  EXPECT_EQ(sent["token"], kPushToken);
  EXPECT_EQ(sent["platform"], "android");
  const Json& data = sent["data"];
  EXPECT_EQ(data["encrypted"], true);
  EXPECT_EQ(data["version"], 2);
  EXPECT_EQ(data["server_id"], kUuid);
  // Sixteen bytes in base64 take six groups of four characters, hence 24.
  EXPECT_EQ(json::str(data, "nonce").size(), 24u);
  EXPECT_EQ(json::str(data, "salt").size(), 24u);
  EXPECT_EQ(last_plaintext(),
            R"({"notification_id": 42, "subject": "Caf\u00e9 \ud83d\ude00", "body": "Body", "action": "play", )"
            R"("priority": 3, "notification_type": 0, "session_key": 12, "session_id": "", "user_id": 7, )"
            R"("rating_key": 5, "poster_thumb": "/thumb/9"})");
  EXPECT_EQ(decrypt(data, "another-device-token"), "");
  EXPECT_EQ(official("phone"), 1);
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Kestrune Remote App notification sent to device 'Pixel 8' (" +
                                 ma::relay_device_id(kPushToken) + ")."));

  // The same device token is used again, so a fresh salt and nonce are what keep two envelopes
  // from sharing key and nonce, which GCM does not tolerate. `data` still refers to the first
  // envelope, held in `sent`.
  ASSERT_TRUE(send("phone"));
  const Json again = body_json(fake.requests().at(1))["data"];
  EXPECT_NE(again["salt"], data["salt"]);
  EXPECT_NE(again["nonce"], data["nonce"]);
  EXPECT_EQ(new_log().find(kDeviceToken), std::string::npos);
}

// Checked by hand with python3-cryptography: PBKDF2HMAC(SHA256, 32 bytes,
// 600000 iterations) and AESGCM over the same salt, nonce and text.
TEST_F(RemoteApp, FixedVector) {
  int calls = 0;
  ma::set_random_source([&](std::size_t n) {
    std::string bytes(n, '\0');
    // Makes every draw predictable and different: with 16-byte draws the first yields the bytes 0
    // to 15 and the second 16 to 31. The expected envelope therefore also depends on the order in
    // which salt and nonce are drawn.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(calls * 16 + static_cast<int>(i));
    ++calls;
    return bytes;
  });
  const Json content = ma::push_content("S", "Caf\xc3\xa9", "play", 1, 3, 0, Json::object());
  const Json envelope = ma::encrypt_push(content, "device-token-fixed-vector", kUuid);
  EXPECT_EQ(
      json::ascii_text(envelope),
      std::string(R"({"encrypted": true, "version": 2, "cipher_text": ")") +
          "dg+yv5E8MwVvpzBr3Wrj0gH4zzCfd/2ZsH/LId3wEsepfZTrkM/MWu6Qgbqnt4uD9UUsji9MbsSJbgiDCYQsfhCZ+QdNCDfaPjE6J0KN"
          "HC00yR0L2suLA8jKCxVd1E1bmuKOABhZvtOphdcB11cqw/IpFBBFEPxCKIEihP0W43uLPAQwbVa3VVV1VdtNnXycsMtmKOFPGr6RK/E"
          "Lh8JYfsztsVkuncclF5WBXKARrfrHztP6tC6KLG2rXLBRPo8Dpy/0gBpt+S9QFQRI4W5VkUHyqck6/RvA+QPEBzfU" +
          R"(", "nonce": "EBESExQVFhcYGRobHB0eHw==", "salt": "AAECAwQFBgcICQoLDA0ODw==", "server_id": ")" + kUuid +
          R"("})");
}

TEST_F(RemoteApp, BudgetAndCuts) {
  // The budget depends on the server id, which travels in the envelope beside the encrypted text.
  // The literal fixes it for a 32-character id; the cases below use the value for kUuid.
  EXPECT_EQ(ma::relay_byte_budget(std::string(32, 'a')), 2702u);
  const std::size_t budget = ma::relay_byte_budget(kUuid);
  auto size = [](const Json& c) { return json::ascii_text(c).size(); };

  // Within the budget: as it is, no warning.
  Json small = ma::push_content("Subject", "Body", "play", 1, 3, 0, Json::object());
  // trim_to_relay_limit() edits its argument in place, so a copy is needed to show that content
  // within the budget is left alone.
  const Json small_before = small;
  EXPECT_TRUE(ma::trim_to_relay_limit(small, kUuid, "Kestrune Remote App"));
  EXPECT_EQ(small, small_before);
  EXPECT_EQ(lines_with(new_log(), "to fit the notification size limit"), 0);

  struct Case {
    const char* name;
    std::string unit;   // the body is made of this code point
    std::size_t bytes;  // what one of them weighs in the JSON text
  };
  const Case cases[] = {{"ascii", "x", 1}, {"non-ascii", "\xc3\xa9", 6}, {"outside the BMP", "\xf0\x9f\x98\x80", 12}};
  for (const auto& c : cases) {
    Json content = ma::push_content("Subject", repeat(c.unit, 5000), "play", 1, 3, 0, Json::object());
    ASSERT_TRUE(ma::trim_to_relay_limit(content, kUuid, "Kestrune Remote App")) << c.name;
    const std::string body = content["body"];
    ASSERT_TRUE(body.ends_with("...")) << c.name;
    // With the "..." removed, the rest must be a whole number of units. A cut inside a UTF-8
    // sequence would leave stray bytes that no repetition of the unit can equal.
    const std::string kept = body.substr(0, body.size() - 3);
    const std::size_t low = code_points(kept);
    EXPECT_EQ(kept, repeat(c.unit, low)) << c.name << ": cut inside a character";
    EXPECT_EQ(content["subject"], "Subject") << c.name;
    EXPECT_LE(size(content), budget) << c.name;
    // Together with the check above, this proves the cut is the longest that fits. For the emoji,
    // at most 11 bytes of the budget may stay unused, since a twelfth would have held one more.
    EXPECT_GT(size(content) + c.bytes, budget) << c.name << ": one more character would still fit";
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, "WARNING"), 1) << c.name << log;
    // Both lengths in the message are characters, not bytes: the emoji body is reported as 5000
    // although it holds 20000 bytes.
    EXPECT_TRUE(
        logged("WARNING", "Kestrune Notifiers :: Kestrune Remote App notification body shortened from 5000 to " +
                              std::to_string(low) + " characters to fit the notification size limit."))
        << c.name;
  }

  // A subject too long on its own is cut after the body.
  Json both = ma::push_content(repeat("s", 4000), repeat("b", 100), "play", 1, 3, 0, Json::object());
  // The 100-character body is used up first and becomes "...", which is logged as 0 characters
  // kept. Only then is the subject shortened, so a long subject costs the whole body.
  ASSERT_TRUE(ma::trim_to_relay_limit(both, kUuid, "Kestrune Remote App"));
  EXPECT_EQ(both["body"], "...");
  EXPECT_LE(size(both), budget);
  EXPECT_EQ(lines_with(new_log(), "body shortened from 100 to 0 characters and subject shortened from 4000 to "), 1);

  // The rest alone is too big: both texts "..." and the error.
  Json huge = ma::push_content("Subject", "Body", "play", 1, 3, 0, Json{{"poster_thumb", repeat("p", 3000)}});
  // The poster path is never shortened, so 3000 bytes of it break the limit by themselves. The
  // call returns false but still leaves both texts replaced by "...", and the excess in the error
  // is measured on that reduced content.
  EXPECT_FALSE(ma::trim_to_relay_limit(huge, kUuid, "Kestrune Remote App"));
  EXPECT_EQ(huge["subject"], "...");
  EXPECT_EQ(huge["body"], "...");
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Kestrune Remote App notification is too large to send: " +
                                  std::to_string(size(huge) - budget) +
                                  " bytes over the limit with no text left to remove. Shorten the notification "
                                  "text."));
}

TEST_F(RemoteApp, LongBodyThroughRelayIsCutButOneSignalIsNot) {
  fake.on("POST", "/v1/notify", FakeResponse{200, "{}"});
  fake.on("POST", "/notifications", FakeResponse{200, R"({"id": "n1"})", "application/json"});
  add_device("relay", "android", kPushToken, "", 1);
  // With no push token and only a OneSignal id, this device is delivered through OneSignal,
  // whereas the one above goes to the relay.
  add_device("older", "ios", nullptr, "os-sub-3", 1);
  const std::string body = repeat("x", 5000);

  ASSERT_TRUE(send("relay", body));
  const Json relay_content = json::parse_or_null(last_plaintext());
  EXPECT_LT(relay_content["body"].get<std::string>().size(), 5000u);
  EXPECT_EQ(relay_content["subject"], "Subject");

  ASSERT_TRUE(send("older", body));
  const auto requests = fake.requests();
  // This reference points into the local `requests` copy, which must stay alive while it is used.
  const RecordedRequest& onesignal = requests.back();
  EXPECT_EQ(onesignal.path, "/notifications");
  EXPECT_EQ(onesignal.header("Content-Type"), "application/json");
  const Json sent = body_json(onesignal);
  EXPECT_EQ(sent["app_id"], kOneSignalApp);
  EXPECT_EQ(sent["include_subscription_ids"], Json::array({"os-sub-3"}));
  // The readable part of a OneSignal message is a fixed phrase. The real subject and body travel
  // only in the encrypted data, where the next check finds all 5000 characters.
  EXPECT_EQ(sent["contents"], (Json{{"en", "Kestrune Notification"}}));
  EXPECT_EQ(json::parse_or_null(decrypt(sent["data"], kDeviceToken))["body"], body);
}

TEST_F(RemoteApp, RelayAnswers) {
  const std::string label = "'Pixel' (" + ma::relay_device_id(kPushToken) + ")";
  const std::string failed = "Kestrune Notifiers :: Kestrune Remote App notification to device " + label + " failed";
  // One relay answer with the device flag before and after it, the result of notify(), and the
  // level and text of the log line it must produce.
  struct Case {
    const char* name;
    int official_before;
    FakeResponse answer;
    bool sent;
    int official_after;
    const char* level;
    std::string line;
  };
  // Only two answers change the flag: 200 sets it to 1 and 410 sets it to 0. The other failures
  // leave it alone, even at -1. A 410 is an ERROR while the flag is 1 but only DEBUG once it is 0,
  // so a dead token is not reported loudly each time. A 429 counts as the daily limit only if
  // rateLimits holds "daily"; an empty rateLimits or a plain text body is ordinary rate limiting,
  // with "unknown" when there is no Retry-After header.
  const Case cases[] = {
      {"delivered",
       0,
       {200, "{}"},
       true,
       1,
       "INFO",
       "Kestrune Notifiers :: Kestrune Remote App notification sent to device " + label + "."},
      {"gone, confirmed",
       1,
       {410, "{}"},
       false,
       0,
       "ERROR",
       failed + ": the push token is no longer valid. Open Kestrune Remote on the device to register it again."},
      {"gone again",
       0,
       {410, "{}"},
       false,
       0,
       "DEBUG",
       failed + ": the push token is no longer valid. Open Kestrune Remote on the device to register it again."},
      {"too large",
       1,
       {413, ""},
       false,
       1,
       "ERROR",
       failed + ": the notification is too large to deliver. Shorten the notification text."},
      {"daily limit",
       1,
       {429, R"({"rateLimits": {"daily": 100, "resetsAt": "2023-11-15T00:00:00Z"}})", "application/json"},
       false,
       1,
       "ERROR",
       failed + ": the daily notification limit has been reached. Further notifications to this device will fail "
                "until the limit resets at 2023-11-15T00:00:00Z."},
      {"daily limit without time",
       1,
       {429, R"({"rateLimits": {"daily": 100}})", "application/json"},
       false,
       1,
       "ERROR",
       failed + ": the daily notification limit has been reached. Further notifications to this device will fail "
                "until the limit resets at the next reset."},
      {"rate limited",
       1,
       {429, "slow down", "text/plain", {{"Retry-After", "120"}}},
       false,
       1,
       "ERROR",
       failed + ": notifications are being rate limited, so this one was dropped. Retry-After: 120."},
      {"rate limited, empty limits",
       -1,
       {429, R"({"rateLimits": {}})", "application/json"},
       false,
       -1,
       "ERROR",
       failed + ": notifications are being rate limited, so this one was dropped. Retry-After: unknown."},
      {"other status", 1, {503, "busy"}, false, 1, "ERROR", failed + ": the push relay returned status code 503."},
      {"no answer", 1, {.drop = true}, false, 1, "ERROR", failed + "."},
  };
  VERBOSE = true;
  for (const auto& c : cases) {
    // Each case needs a fresh row, because the previous answer may have changed the flag and the
    // log level depends on its starting value.
    exec("DELETE FROM mobile_devices");
    add_device("phone", "ios", kPushToken, "", c.official_before);
    // The same route is set again on every pass, so the loop relies on the latest answer replacing
    // the earlier one.
    fake.on("POST", "/v1/notify", c.answer);
    EXPECT_EQ(send("phone"), c.sent) << c.name;
    EXPECT_EQ(official("phone"), c.official_after) << c.name;
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, c.line), 1) << c.name << "\n" << log;
    EXPECT_TRUE(logged(c.level, c.line)) << c.name << "\n" << log;
    // A repeated 410 must add no ERROR line at all, not merely log its own line at DEBUG.
    if (std::string_view(c.level) == "DEBUG") {
      EXPECT_EQ(lines_with(log, "ERROR"), 0) << c.name << "\n" << log;
    }
  }
}

TEST_F(RemoteApp, DevicesThatCannotReceive) {
  // The token "push-disabled" marks a device with notifications turned off. Its log line shows
  // "(none)" where other devices show the id derived from their push token.
  add_device("disabled", "android", "push-disabled", "", 2, "Tab");
  add_device("strange", "windows", kPushToken, "", 1, "Surface");
  VERBOSE = true;
  // An empty device id and an unknown one both have no row to send to, and both return false.
  EXPECT_FALSE(send(""));
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Notifiers :: Unable to send Kestrune Remote app notification: device not registered."));
  EXPECT_FALSE(send("unknown-device"));
  EXPECT_FALSE(send("disabled"));
  EXPECT_TRUE(logged(
      "DEBUG", "Kestrune Notifiers :: Kestrune Remote App notifications are disabled for this device 'Tab' (none)."));
  EXPECT_FALSE(send("strange"));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Kestrune Remote App notification to device 'Surface' (" +
                                  ma::relay_device_id(kPushToken) +
                                  ") failed: unknown platform. Re-register the device in Kestrune Remote."));
  // All four sends are refused before any HTTP request is made, so an unknown platform is caught
  // locally and not by the relay.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(RemoteApp, DevicesAndConfigOptions) {
  auto options_of = [&](const std::string& device_id) {
    return agent(agent_ids::KESTRUNEREMOTEAPP, Json{{"device_id", device_id}})->return_config_options(true, true);
  };
  // The note has a label but no name, so the label stands in for it and "Note" appears in the
  // lists compared below.
  auto names = [](const Json& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(json::str(o, "name", json::str(o, "label")));
    return out;
  };

  // No device.
  Json none = options_of("");
  // Without devices the form is reduced to the note and a plain text entry, with no select_options
  // to choose from.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0]["label"], "Note");
  EXPECT_NE(json::str(none[0], "description").find("sent encrypted!"), std::string::npos);
  EXPECT_EQ(none[1]["label"], "Device");
  EXPECT_NE(json::str(none[1], "description").find("No mobile devices registered for notifications. "),
            std::string::npos);
  EXPECT_FALSE(none[1].contains("select_options"));

  // One platform: a flat choice; refused, switched-off and unconfirmed
  // devices are left out.
  add_device("pixel", "android", kPushToken, "", 1, "Pixel", "Work phone");
  // A device without a push token is still offered when it has a OneSignal id, and it is the case
  // that brings the OneSignal text into the note.
  add_device("galaxy", "android", nullptr, "os-sub-4", 1, "Galaxy");
  add_device("refused", "android", kPushToken, "", 0, "Old");
  add_device("off", "android", "push-disabled", "", 1, "Off");
  // Of the four rows, "refused" drops out because its flag is 0 and "off" because of its token,
  // although its flag is 1.
  EXPECT_EQ(agents::remoteapp_devices().size(), 2u);
  Json android = options_of("pixel");
  EXPECT_EQ(names(android), (std::vector<std::string>{"Note", "remoteapp_device_id", "remoteapp_priority",
                                                      "remoteapp_notification_type"}));
  // The friendly name is shown when there is one, as with "Work phone" for Pixel; Galaxy has none
  // and falls back to its device name.
  EXPECT_EQ(android[1]["select_options"], (Json{{"pixel", "Work phone"}, {"galaxy", "Galaxy"}}));
  EXPECT_EQ(android[1]["value"], "pixel");
  EXPECT_EQ(android[1]["refresh"], true);
  EXPECT_EQ(android[2]["select_options"], (Json{{"1", "Minimum"}, {"2", "Low"}, {"3", "Normal"}, {"4", "High"}}));
  EXPECT_EQ(android[3]["label"], "Notification Image Type");
  EXPECT_EQ(json::str(android[0], "description").find("OneSignal"), std::string::npos);
  EXPECT_NE(json::str(options_of("galaxy")[0], "description").find("OneSignal Privacy Policy"), std::string::npos);

  // Two platforms: grouped by platform.
  add_device("ipad", "ios", kPushToken, "", 1, "iPad");
  Json ios = options_of("ipad");
  // The form follows the platform of the chosen device. For iOS the priority is gone, and
  // remoteapp_notification_type keeps its name but turns from an image type choice into a
  // checkbox.
  EXPECT_EQ(names(ios), (std::vector<std::string>{"Note", "remoteapp_device_id", "remoteapp_notification_type"}));
  EXPECT_EQ(ios[2]["label"], "Include Poster Image");
  EXPECT_EQ(ios[2]["input_type"], "checkbox");
  // With two platforms the value changes shape, from a flat map of id to name into platform names
  // that each hold an array of value and text pairs. Array order counts in the comparison, so
  // pixel must come before galaxy.
  EXPECT_EQ(ios[1]["select_options"], (Json{{"Android", Json::array({{{"value", "pixel"}, {"text", "Work phone"}},
                                                                     {{"value", "galaxy"}, {"text", "Galaxy"}}})},
                                            {"iOS", Json::array({{{"value", "ipad"}, {"text", "iPad"}}})}}));
}

}  // namespace
}  // namespace vornix::test
