// Pairing a companion device with the built program, in real time: a device
// key from the settings route, register_device in companion mode with it,
// the relay's check (a recording fake through KESTRUNE_URL_PUSH_RELAY), later
// companion calls, and the check of an unconfirmed device at the next start.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>

#include "fakes/http_fake.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "support/temp_dir.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// SetUp stores this value as API_KEY and web() sends it with each form, so both must use the same
// constant or the settings route would not accept the post.
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";

// Leaves letters, digits and the four marks '-', '_', '.' and '~' alone and percent-encodes every
// other byte, so a key that holds '&' or '=' cannot split the query it is put into.
std::string query_escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values and a
  // negative ch would index outside kHex.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // The high four bits come first: '/' is 0x2F, so 2 and 15 give "%2F".
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

class RemoteAppProgram : public test::ProgramRoadTest {
 protected:
  RemoteAppProgram() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  // The settings are on disk before start() runs, so the program finds its API enabled and its key
  // set from its first moment.
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
    Config config(data + "/config.ini");
    config.set_setting("API_ENABLED", 1);
    config.set_setting("API_KEY", kApiKey);
    ASSERT_TRUE(config.write());
    relay.on("POST", "/v1/validate", test::FakeResponse{200, "{}"});
    // Picked once per test, so both runs listen where web() sends its requests.
    port_ = test::free_loopback_port();
  }
  void start(int run) {
    start_program(run, {{"KESTRUNE_HTTP_PORT", std::to_string(port_)}, {"KESTRUNE_URL_PUSH_RELAY", relay.url()}});
  }

  // An empty form sends neither body nor key header, which is how the companion calls stay free of
  // the administrator's key. The response is returned whatever its status, so callers check that
  // themselves.
  HttpResponse web(const std::string& method, const std::string& path, const std::string& form = "") {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    if (!form.empty()) {
      // The administrator's own key stands in for the web page's CSRF token.
      request.headers = {{"X-Api-Key", kApiKey}};
      request.body = form;
      request.content_type = "application/x-www-form-urlencoded";
    }
    auto result = http_transport::perform(request);
    // A transport failure is recorded with its path and an empty response returned, so the
    // caller's own checks then fail instead of reading a missing value.
    if (auto* error = std::get_if<TransportError>(&result)) {
      ADD_FAILURE() << path << ": " << error->message;
      return {};
    }
    return std::get<HttpResponse>(result);
  }
  // One companion call of the API; its envelope's response.
  json companion(const std::string& key, const std::string& cmd, const std::string& args = "") {
    // Only the key is escaped here. The args text is appended as it is, so callers must pass pairs
    // that are already fit for a query.
    const HttpResponse r =
        web("GET", "api/v2?app=true&apikey=" + query_escape(key) + "&cmd=" + cmd + (args.empty() ? "" : "&" + args));
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object, so the caller gets null.
    const json body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("response") ? body["response"] : json();
  }
  // Polls 300 times at 100 ms, about 30 seconds, then looks once more. The relay's answer reaches
  // the database at a time the test cannot know.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  test::HttpFake relay;
  int port_ = 0;
};

TEST_F(RemoteAppProgram, PairRegisterCallAndRestart) {
  start(1);
  const HttpResponse key_answer = web("POST", "generate_api_key", "device=true");
  ASSERT_EQ(key_answer.status, 200) << key_answer.body;
  const std::string key = json::parse(key_answer.body).get<std::string>();
  ASSERT_EQ(key.size(), 32u);

  // A key nobody handed out is refused.
  EXPECT_EQ(companion("not-a-paired-device-key-00000000", "register_device", "device_id=x&device_name=y")["message"],
            "Invalid apikey");

  struct Case {
    std::string args;
    std::string message;
  };
  const Case refusals[] = {
      {"device_name=Phone", "Device registration failed: no device id provided."},
      {"device_id=phone-1", "Device registration failed: no device name provided."},
      {"device_id=phone-1&device_name=Phone&min_version=v999.0.0",
       "Device registration failed: Kestrune version " + std::string(common::RELEASE) +
           " does not meet the minimum requirement of v999.0.0."},
  };
  // All refusals use the one key that registers successfully below, so a refused attempt must not
  // use it up.
  for (const auto& c : refusals) {
    const json r = companion(key, "register_device", c.args);
    EXPECT_EQ(r["result"], "error") << c.args;
    EXPECT_EQ(r["message"], c.message) << c.args;
  }
  // No refusal may leave a row. The later queries without a WHERE clause also count on a single
  // device.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobile_devices"), 0);

  const json ok =
      companion(key, "register_device",
                "device_id=phone-1&device_name=Phone&platform=android&version=2.6.0&push_token=relay-tok-1");
  EXPECT_EQ(ok["result"], "success") << ok.dump();
  EXPECT_EQ(ok["message"], "Device registration successful.");
  EXPECT_TRUE(ok["data"].contains("server_id")) << ok.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobile_devices WHERE device_id = 'phone-1' AND platform = 'android'"), 1);
  // IFNULL reads a device without a verdict as 0, so the poll goes on until the relay's answer has
  // been stored as 1.
  EXPECT_TRUE(eventually([&] { return scalar("SELECT IFNULL(official, 0) FROM mobile_devices") == 1; }));
  EXPECT_EQ(relay.count("POST", "/v1/validate"), 1u);

  // Later calls carry the device's token and move its last_seen.
  const std::int64_t seen = scalar("SELECT last_seen FROM mobile_devices");
  // The comparison below is strict, so the pause is longer than a second to move a stamp kept in
  // whole seconds.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(companion(key, "get_settings")["result"], "success");
  EXPECT_GT(scalar("SELECT last_seen FROM mobile_devices"), seen);
  // Without the companion flag the device's token is no API key.
  EXPECT_EQ(
      json::parse(web("GET", "api/v2?apikey=" + query_escape(key) + "&cmd=get_settings").body)["response"]["message"],
      "Invalid apikey");

  // The program is stopped before its database is edited, so the changed row is what the next
  // start reads.
  stop_program();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  // The value -1 puts the device back among those the next start has to check.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE mobile_devices SET official = -1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Without this the first run's validation would be counted again in the second run's total.
  relay.clear_requests();
  start(2);
  EXPECT_TRUE(logged("Kestrune MobileApp :: Validating 1 mobile device registration(s)."));
  EXPECT_TRUE(eventually([&] { return scalar("SELECT official FROM mobile_devices") == 1; }));
  // Half a second more gives a repeated validation time to show up; the count must still be one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay.count("POST", "/v1/validate"), 1u);
  stop_program();

  // Read after the stop, so lines written while shutting down are searched too. Neither the device
  // key nor its push token may stand there.
  const std::string log = test::read_file(log_file);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find("relay-tok-1"), std::string::npos);
}

}  // namespace
}  // namespace vornix
