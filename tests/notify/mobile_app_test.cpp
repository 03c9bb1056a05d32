// Companion devices: the store on a temporary database, the temporary
// pairing tokens on the bed's manual clock, and the registration checks
// against the recording fake as relay and as OneSignal.
#include "vornix/notify/mobile_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "http_agents_bed.h"
#include "vornix/core/clock.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {
namespace {

namespace ma = mobile_app;

constexpr const char* kPushToken = "relay-push-token-0001";
constexpr const char* kDeviceToken = "device-token-abcdef0123456789";

// Builds on HttpAgentsBed, whose database, recording fake, captured log and manual clock the tests
// share. Registration checks go on after add_mobile_device returns, so a test calls
// wait_for_checks before it reads their result.
class MobileApp : public HttpAgentsBed {
 protected:
  void SetUp() override {
    HttpAgentsBed::SetUp();
    // This id becomes a part of the OneSignal request path, which OneSignalCheckAnswers spells out
    // in full.
    ma::set_onesignal_app_id("11111111-2222-3333-4444-555555555555");
  }
  void TearDown() override {
    // Running checks must end before the base class takes down the bed they work with. The token
    // map and the app id outlive a test, so they are emptied here too.
    ma::wait_for_checks();
    ma::clear_temp_device_tokens();
    ma::set_onesignal_app_id("");
    HttpAgentsBed::TearDown();
  }

  // The two spaces in the name are deliberate: registration logs the name as given, while
  // device_label squeezes runs of blanks. The empty friendly_name lets a second registration show
  // that a stored one survives.
  static ma::DeviceRegistration phone(std::string device_id = "phone-device-1") {
    return {.device_id = std::move(device_id),
            .device_name = "Pixel  8",
            .device_token = kDeviceToken,
            .platform = "android",
            .version = "2.6.0",
            .friendly_name = "",
            .onesignal_id = "",
            .push_token = kPushToken};
  }

  // Writes the row straight into the table, so no check starts and last_seen stays null. An empty
  // `token` is replaced by one made from the device id, such as "token-of-first", so a row with a
  // truly empty token needs an extra UPDATE.
  void add_row(const std::string& device_id, const Json& push_token, const Json& onesignal_id, int official,
               const std::string& token = "") {
    exec(
        "INSERT INTO mobile_devices (device_id, device_token, device_name, platform, onesignal_id, push_token, "
        "official) VALUES (?, ?, 'Tablet', 'ios', ?, ?, ?)",
        Json::array({device_id, token.empty() ? "token-of-" + device_id : token, onesignal_id, push_token, official}));
  }

  // An unknown device gives a null Json, which keeps rows[0] from being read on an empty array.
  Json device(const std::string& device_id) {
    const Json rows = ma::get_mobile_devices(device_id);
    return rows.empty() ? Json() : rows[0];
  }

  // Waits (at most thirty seconds: a busy machine) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // 3000 rounds of 10 ms make the thirty seconds, in real time and not on the manual clock. The
    // last call after the loop catches a condition that came true during the final sleep.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST_F(MobileApp, RelayIdAndLabel) {
  const std::string id = ma::relay_device_id(kPushToken);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_NE(id, ma::relay_device_id("another-token"));
  struct Case {
    Json device;
    std::string want;
  };
  // A friendly name that is not blank wins over the device name, and runs of blanks shrink to one
  // with the ends trimmed, so "Pixel  \t 8 " becomes 'Pixel 8'. A missing, empty or disabled push
  // token gives "none" in place of the id. Without a name the id or "none" stands alone, with no
  // quotes or brackets.
  const Case cases[] = {
      {{{"push_token", "push-disabled"}}, "none"},
      {{{"push_token", ""}}, "none"},
      {Json::object(), "none"},
      {{{"device_name", "Pixel  \t 8 "}, {"push_token", kPushToken}}, "'Pixel 8' (" + id + ")"},
      {{{"friendly_name", "Kitchen  iPad"}, {"device_name", "iPad"}, {"push_token", kPushToken}},
       "'Kitchen iPad' (" + id + ")"},
      {{{"friendly_name", "  "}, {"device_name", "iPad"}, {"push_token", "push-disabled"}}, "'iPad' (none)"},
      {{{"friendly_name", nullptr}, {"device_name", nullptr}, {"push_token", kPushToken}}, id},
  };
  for (const auto& c : cases) EXPECT_EQ(ma::device_label(c.device), c.want) << c.device.dump();
}

TEST_F(MobileApp, RegisterAndReRegisterKeepFriendlyName) {
  fake.on("POST", "/v1/validate", FakeResponse{200, "{}"});
  ASSERT_TRUE(ma::add_mobile_device(phone()));
  // The official flag is written by the check, so reading the row before this wait would race with
  // it.
  ma::wait_for_checks();
  EXPECT_TRUE(logged("INFO", "Kestrune MobileApp :: Registered mobile device 'Pixel  8' in the database."));
  Json row = device("phone-device-1");
  EXPECT_EQ(row["official"], 1);
  // The manual clock has not moved, so the time of registration is exactly kNow.
  EXPECT_EQ(row["last_seen"], kNow);
  // The relay gets the push token and nothing else about the device.
  EXPECT_EQ(body_json(fake.requests().at(0)), (Json{{"token", kPushToken}}));

  const std::string row_id = json::to_text(row["id"]);
  // The config call takes the row id, not the device id. The name it stores must outlast the
  // second registration below, which carries an empty friendly_name.
  ASSERT_TRUE(ma::set_mobile_device_config(row_id, "Living room"));
  EXPECT_TRUE(logged("INFO", "Kestrune MobileApp :: Updated mobile device agent: mobile_device_id " + row_id + "."));
  auto again = phone();
  again.device_name = "Pixel 8 Pro";
  again.version = "2.7.0";
  ASSERT_TRUE(ma::add_mobile_device(again));
  ma::wait_for_checks();
  EXPECT_TRUE(logged("INFO", "Kestrune MobileApp :: Re-registered mobile device 'Pixel 8 Pro' in the database."));
  row = device("phone-device-1");
  EXPECT_EQ(row["friendly_name"], "Living room");
  EXPECT_EQ(row["version"], "2.7.0");
  // Registering the same device again updates its row and adds no second one.
  EXPECT_EQ(rows("mobile_devices").size(), 1u);
}

TEST_F(MobileApp, LookupsByTokenAndConfigRecord) {
  // The single blank stops add_row from putting its default token in; the UPDATE then makes the
  // stored token really empty.
  add_row("empty-token", "push-disabled", "onesignal-disabled", 2, " ");
  exec("UPDATE mobile_devices SET device_token = '' WHERE device_id = 'empty-token'");
  add_row("relay-device", kPushToken, "", 1, kDeviceToken);

  // A row with an empty token exists, yet an empty search must not find it, or a caller without a
  // token would be matched to that device.
  EXPECT_TRUE(ma::get_mobile_device_by_token("").empty());
  const Json by_token = ma::get_mobile_device_by_token(kDeviceToken);
  ASSERT_EQ(by_token.size(), 1u);
  EXPECT_EQ(by_token[0]["device_id"], "relay-device");
  EXPECT_EQ(ma::get_mobile_devices().size(), 2u);
  // Both filters have to match: a right device id does not make up for a wrong token.
  EXPECT_TRUE(ma::get_mobile_devices("relay-device", "wrong-token").empty());

  const auto disabled = ma::get_mobile_device_config(json::to_text(device("empty-token")["id"]));
  ASSERT_TRUE(disabled);
  // The "disabled" markers are turned into empty strings, so the config shows them just like
  // values that were never set.
  EXPECT_EQ((*disabled)["onesignal_id"], "");
  EXPECT_EQ((*disabled)["push_token"], "");
  EXPECT_EQ((*disabled)["device_token"], "");
  EXPECT_EQ((*disabled)["relay_device_id"], "");

  const auto relay = ma::get_mobile_device_config(json::to_text(device("relay-device")["id"]));
  ASSERT_TRUE(relay);
  // A secret that is set comes back as four blanks, which tells the reader that it exists without
  // giving it away. An unset one is empty, as in the first record.
  EXPECT_EQ((*relay)["push_token"], "    ");
  EXPECT_EQ((*relay)["device_token"], "    ");
  EXPECT_EQ((*relay)["relay_device_id"], ma::relay_device_id(kPushToken));
  EXPECT_EQ((*relay)["device_id"], "relay-device");
  // Searching the whole dump also catches a push token that slipped into some other field.
  EXPECT_EQ(relay->dump().find(kPushToken), std::string::npos);

  // A well-formed id without a row gives an empty optional, the same result as a malformed one.
  EXPECT_FALSE(ma::get_mobile_device_config("999"));
}

TEST_F(MobileApp, InvalidRowIdsAreRefused) {
  // Empty text, trailing letters, a sign and an SQL fragment are all turned down by both the read
  // and the write, and the error line repeats the id as it was given.
  for (const std::string id : {"", "1a", "-1", "1 OR 1=1"}) {
    EXPECT_FALSE(ma::get_mobile_device_config(id)) << id;
    EXPECT_TRUE(logged(
        "ERROR", "Kestrune MobileApp :: Unable to retrieve mobile device config: invalid mobile_device_id " + id + "."))
        << id;
    EXPECT_FALSE(ma::set_mobile_device_config(id, "x")) << id;
    EXPECT_TRUE(logged(
        "ERROR", "Kestrune MobileApp :: Unable to set existing mobile device: invalid mobile_device_id " + id + "."))
        << id;
  }
}

TEST_F(MobileApp, DeleteByRowIdOrDeviceId) {
  add_row("first", kPushToken, "", 1);
  add_row("second", kPushToken, "", 1);
  add_row("third", kPushToken, "", 1);
  // With neither id the call must fail and leave the three rows alone; a delete without a
  // condition would empty the table.
  EXPECT_FALSE(ma::delete_mobile_device(std::nullopt, std::nullopt));
  EXPECT_EQ(rows("mobile_devices").size(), 3u);
  // When both ids are given the row id decides: "first" goes, and "third", named by the device id,
  // is the row left at the end.
  EXPECT_TRUE(ma::delete_mobile_device(json::to_text(device("first")["id"]), std::string("third")));
  EXPECT_TRUE(ma::delete_mobile_device(std::nullopt, std::string("second")));
  const Json left = rows("mobile_devices");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["device_id"], "third");
}

TEST_F(MobileApp, LastSeenFollowsTheClock) {
  add_row("seen", kPushToken, "", 1, kDeviceToken);
  add_row("other", kPushToken, "", 1);
  manual_clock->advance(std::chrono::seconds(90));
  ma::set_last_seen(kDeviceToken);
  EXPECT_EQ(device("seen")["last_seen"], kNow + 90);
  // Only the row with the given token is stamped. The other still has the null that add_row left.
  EXPECT_TRUE(device("other")["last_seen"].is_null());
}

TEST_F(MobileApp, BlacklistMasksTheFourSecrets) {
  const std::string id = "device-id-secret-77", token = "device-token-secret-88", onesignal = "onesignal-secret-99",
                    push = "push-token-secret-66";
  exec(
      "INSERT INTO mobile_devices (device_id, device_token, onesignal_id, push_token, device_name) VALUES (?, ?, ?, "
      "?, 'Phone')",
      Json::array({id, token, onesignal, push}));
  // The rows must be in the table before this call, since the values to mask come from there.
  ma::blacklist_logger();
  logger::info("values {} {} {} {} of Phone", id, token, onesignal, push);
  const std::string log = new_log();
  // The four values differ in length but turn into equal runs of asterisks, so the log does not
  // show the length either. The device name is not masked.
  EXPECT_EQ(lines_with(log, "values **************** **************** **************** **************** of Phone"), 1)
      << log;
  for (const auto& secret : {id, token, onesignal, push}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// ---- Temporary tokens ----

TEST_F(MobileApp, TempTokenCases) {
  using ma::TempToken;
  // The three flags after the token mean remove, add and success, in that order.
  ma::set_temp_device_token("tok-a", false, false, true);  // unknown with success: nothing
  EXPECT_FALSE(ma::get_temp_device_token("tok-a"));
  ma::set_temp_device_token("tok-a", false, true);
  EXPECT_EQ(ma::get_temp_device_token("tok-a"), TempToken::pending);
  ma::set_temp_device_token("tok-a", false, true);  // a second add keeps it as it is
  EXPECT_EQ(ma::get_temp_device_token("tok-a"), TempToken::pending);
  // Success moves a pending token to verified; the first call in this test shows that it cannot
  // create one.
  ma::set_temp_device_token("tok-a", false, false, true);
  EXPECT_EQ(ma::get_temp_device_token("tok-a"), TempToken::verified);
  // Removal works from both states, here on a verified token and below on a pending one.
  ma::set_temp_device_token("tok-a", true);
  EXPECT_FALSE(ma::get_temp_device_token("tok-a"));
  ma::set_temp_device_token("tok-b", false, true);
  ma::set_temp_device_token("tok-b", true);
  EXPECT_FALSE(ma::get_temp_device_token("tok-b"));
}

TEST_F(MobileApp, PendingTokenExpiresAtThreeHundredSeconds) {
  ma::set_temp_device_token("pending-token", false, true);
  ma::set_temp_device_token("verified-token", false, true);
  ma::set_temp_device_token("verified-token", false, false, true);
  // The expiry runs on its own thread, so the test waits until that thread sleeps on the manual
  // clock before moving it. One waiter for two tokens shows that they share a thread.
  ASSERT_TRUE(eventually([&] { return manual_clock->waiters() == 1; }));
  manual_clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(ma::get_temp_device_token("pending-token"), ma::TempToken::pending);
  // The limit is inclusive: at 299 seconds the token is still pending, at 300 it goes. The removal
  // happens on the other thread, hence the polling.
  manual_clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return !ma::get_temp_device_token("pending-token"); }));
  manual_clock->advance(std::chrono::hours(24));
  // Verified tokens have no deadline, so even a further day does not remove this one.
  EXPECT_EQ(ma::get_temp_device_token("verified-token"), ma::TempToken::verified);
}

TEST_F(MobileApp, LaterTokenKeepsItsOwnDeadline) {
  ma::set_temp_device_token("early", false, true);
  ASSERT_TRUE(eventually([&] { return manual_clock->waiters() == 1; }));
  manual_clock->advance(std::chrono::seconds(200));
  // Added at 200 s, this token is due at 500 s. At 300 s "early" goes while "late" is just 100 s
  // old, and the last 200 s bring "late" to its own limit. The expiry thread therefore has to
  // sleep again for what is left.
  ma::set_temp_device_token("late", false, true);
  manual_clock->advance(std::chrono::seconds(100));
  EXPECT_TRUE(eventually([&] { return !ma::get_temp_device_token("early"); }));
  EXPECT_EQ(ma::get_temp_device_token("late"), ma::TempToken::pending);
  manual_clock->advance(std::chrono::seconds(200));
  EXPECT_TRUE(eventually([&] { return !ma::get_temp_device_token("late"); }));
}

// ---- Registration checks ----

TEST_F(MobileApp, PushTokenCheckAnswers) {
  struct Case {
    FakeResponse answer;
    int want;
    const char* line;
  };
  const std::string relay_id = ma::relay_device_id(kPushToken);
  // The result is 1 for accepted, 0 for refused and -1 for undecided. A 410 is a refusal, whereas
  // a 502 or a dropped connection says nothing about the token and must not count as one.
  const Case cases[] = {
      {{200, "{}"}, 1, "returned status code 200"},
      {{410, "{}"}, 0, "returned status code 410"},
      {{502, "bad gateway"}, -1, "returned status code 502"},
      {{.drop = true}, -1, "Failed to validate push token for device "},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.on("POST", "/v1/validate", c.answer);
    EXPECT_EQ(ma::validate_push_token(kPushToken), c.want) << c.answer.status;
    EXPECT_EQ(fake.count("POST", "/v1/validate"), 1u);
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, c.line), 1) << log;
    // Two log lines per check name the device by its relay id, which stands in for the push token
    // that must stay out of the log.
    EXPECT_EQ(lines_with(log, relay_id), 2) << log;
    EXPECT_EQ(log.find(kPushToken), std::string::npos) << log;
  }
  EXPECT_EQ(ma::validate_push_token("push-disabled"), 2);
  // The count is still the one request of the last loop case, so a disabled token is answered with
  // 2 without asking the relay.
  EXPECT_EQ(fake.count("POST", "/v1/validate"), 1u);
}

TEST_F(MobileApp, OneSignalCheckAnswers) {
  const std::string path = "/apps/11111111-2222-3333-4444-555555555555/subscriptions/os-sub-1/user/identity";
  struct Case {
    FakeResponse answer;
    int want;
  };
  // Here 404 is the refusal, and a dropped connection is again undecided.
  const Case cases[] = {{{200, "{}"}, 1}, {{404, "{}"}, 0}, {{.drop = true}, -1}};
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.on("GET", path, c.answer);
    EXPECT_EQ(ma::validate_onesignal_id("os-sub-1"), c.want) << c.answer.status;
    EXPECT_EQ(fake.count("GET", path), 1u);
  }
  EXPECT_EQ(ma::validate_onesignal_id(""), 0);
  EXPECT_EQ(ma::validate_onesignal_id("onesignal-disabled"), 2);
  // That one request belongs to the dropped case above: neither the empty nor the disabled id
  // reached the network.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(MobileApp, NoRelayOrNoAppIdMakesNoRequest) {
  // Both sources of the relay address have to be blank, because either one alone would still give
  // the check a target.
  service_urls::set_base(Service::push_relay, "");
  set("REMOTE_APP_PUSH_URL", "");
  ma::set_onesignal_app_id("");
  // A check that cannot be made is undecided (-1), not refused (0), so a missing setting does not
  // demote a device.
  EXPECT_EQ(ma::validate_push_token(kPushToken), -1);
  EXPECT_EQ(ma::validate_onesignal_id("os-sub-1"), -1);
  EXPECT_EQ(fake.request_count(), 0u);
  const std::string log = new_log();
  EXPECT_EQ(lines_with(log, "no push relay address is set"), 1) << log;
  EXPECT_EQ(lines_with(log, "no OneSignal application is set"), 1) << log;

  // The setting wins over the service table, without its trailing slashes.
  set("REMOTE_APP_PUSH_URL", fake.url("/relay//"));
  // "/relay//" loses both slashes before "/v1/validate" is joined on, which gives this path.
  fake.on("POST", "/relay/v1/validate", FakeResponse{200, "{}"});
  EXPECT_EQ(ma::validate_push_token(kPushToken), 1);
}

TEST_F(MobileApp, FailedCheckNeverDemotesConfirmedDevice) {
  fake.on("POST", "/v1/validate", FakeResponse{.drop = true});
  add_row("confirmed", kPushToken, "", 1);
  add_row("refused", kPushToken, "", 0);
  // Both checks fail with -1, but the stored state decides what happens: a confirmed 1 stays, and
  // a 0 becomes -1.
  ma::set_official("confirmed", "", kPushToken);
  ma::set_official("refused", "", kPushToken);
  EXPECT_EQ(device("confirmed")["official"], 1);
  EXPECT_EQ(device("refused")["official"], -1);
  fake.on("POST", "/v1/validate", FakeResponse{410, "{}"});
  // A clear refusal does demote: 410 takes the confirmed device from 1 to 0.
  ma::set_official("confirmed", "", kPushToken);
  EXPECT_EQ(device("confirmed")["official"], 0);
}

TEST_F(MobileApp, StartUpPassChecksUnconfirmedDevicesTwoSecondsApart) {
  // The braces match any segment in the fake, so the route does not depend on the app or
  // subscription id.
  const std::string onesignal_path = "/apps/{}/subscriptions/{}/user/identity";
  fake.on("POST", "/v1/validate", FakeResponse{200, "{}"});
  fake.on("GET", onesignal_path, FakeResponse{200, "{}"});
  // Of the five rows two are checked. "unchecked" goes to the relay, and "older-app", with no push
  // token, to OneSignal. States 1 and 2 are skipped, and so is "nothing", which has no usable id
  // for either service.
  add_row("unchecked", kPushToken, "", 0);
  add_row("older-app", "", "os-sub-2", -1);
  add_row("confirmed", kPushToken, "", 1);
  add_row("switched-off", "push-disabled", "", 2);
  add_row("nothing", "", "onesignal-disabled", 0);

  std::thread pass = ma::revalidate_devices();
  ASSERT_TRUE(eventually([&] { return fake.request_count() == 1 && manual_clock->waiters() == 1; }));
  // The real pause gives a pass that ignores the clock the time to send its second request too
  // early. The advances of 1999 ms and 1 ms then pin the gap to exactly two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.request_count(), 1u);
  manual_clock->advance(std::chrono::milliseconds(1999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.request_count(), 1u);
  manual_clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return fake.request_count() == 2 && manual_clock->waiters() == 1; }));
  // The pass also sleeps after its last device, so without this advance the join would hang.
  manual_clock->advance(std::chrono::seconds(2));
  pass.join();
  EXPECT_EQ(fake.count("POST", "/v1/validate"), 1u);
  EXPECT_EQ(fake.count("GET", onesignal_path), 1u);
  EXPECT_EQ(device("unchecked")["official"], 1);
  EXPECT_EQ(device("older-app")["official"], 1);
  EXPECT_TRUE(logged("INFO", "Kestrune MobileApp :: Validating 2 mobile device registration(s)."));
}

}  // namespace
}  // namespace vornix::test
