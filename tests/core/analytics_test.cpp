/*
 * Runs the analytics code against a local fake collector and checks which events are posted, what
 * they carry, and what is logged when sending is off or fails. The fixture puts credentials into
 * CONFIG, points the analytics address at the fake and replaces the two location hooks; a test
 * then triggers events and reads the requests back from the fake. CONFIG, TRACKER, UPDATE, the
 * hooks and the update state are global, so the fixture sets them up before a test and restores or
 * clears them afterwards. The last test instead starts the built program as a child process and
 * configures it through environment variables.
 */
#include "vornix/core/analytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "fakes/http_fake.h"
#include "support/child_process.h"
#include "support/main_log.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::HttpFake;

// These values are written to the settings and expected back in the requests: the first two as
// query parameters, the third as client_id in the body.
const std::string kSecret = "aB3_dEf9GhIjKlMnOpQrSt";
const std::string kStream = "G-ABCDE12345";
const std::string kUuid = "0123456789abcdef0123456789abcdef";

class AnalyticsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    CONFIG->set_setting("ANALYTICS_API_SECRET", kSecret);
    CONFIG->set_setting("ANALYTICS_MEASUREMENT_ID", kStream);
    CONFIG->set_setting("PMS_UUID", kUuid);
    CONFIG->set_setting("GIT_BRANCH", "nightly");
    log.emplace(tmp.file("logs"));
    // Must run before the assignments below, or TearDown would put the test's own values back. The
    // list fills Saved by position, so it has to follow the order of its fields.
    saved_ = {SYS_UTC_OFFSET, UPDATE.load(), get_update_state()};
    SYS_UTC_OFFSET = "+0100";
    UPDATE = false;
    // Read, change one field and write back, so that the rest of the update state keeps its
    // values.
    auto state = get_update_state();
    state.install_type = "git";
    set_update_state(state);
    // Registering the same route again replaces this answer, which is how a test makes the
    // collector refuse.
    fake.on("POST", "/mp/collect", {204, "", "text/plain", {}, {}});
    service_urls::set_base(Service::analytics, fake.url());
    // Both hooks capture this fixture, so they must be removed before it is destroyed; TearDown
    // does that.
    analytics::hooks().get_public_ip = [this] {
      ++location_calls;
      return std::string("203.0.113.7");
    };
    analytics::hooks().get_geoip_lookup = [this](const std::string& ip) -> std::optional<Json> {
      looked_up = ip;
      return Json{{"city", "Oslo"}, {"code", "NO"}, {"country", "Norway"}};
    };
  }
  void TearDown() override {
    // Events from run_analytics may still be under way, and they could use the hooks, tracker, log
    // and CONFIG that the lines below take away, so the wait comes first.
    EXPECT_TRUE(analytics::wait_for_events(std::chrono::seconds(30)));
    analytics::hooks() = {};
    TRACKER.store(nullptr);
    service_urls::reset();
    SYS_UTC_OFFSET = saved_.offset;
    UPDATE = saved_.update;
    set_update_state(saved_.state);
    log.reset();
    CONFIG.reset();
  }
  // The events the fake received, one body each.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : fake.requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  // Gives a null Json unless exactly one request with exactly one event arrived, so the caller can
  // stop at an is_object() check instead of indexing into nothing.
  Json only_params() const {
    const auto all = bodies();
    if (all.size() != 1 || all[0]["events"].size() != 1) return nullptr;
    return all[0]["events"][0]["params"];
  }

  HttpFake fake;
  std::optional<test::MainLog> log;
  // Counts address requests, so a test can show that disabled analytics does not even ask for the
  // location.
  int location_calls = 0;
  // Keeps the address handed to the lookup, to show that it is the one the first hook returned.
  std::string looked_up;

 private:
  struct Saved {
    std::string offset;
    bool update;
    UpdateState state;
  } saved_;
};

// Covers the four combinations of the two flags. A first run takes precedence: with both flags
// true the events are install and start, without update.
TEST_F(AnalyticsTest, EventsOfAStart) {
  struct Case {
    bool first_run, new_release;
    // A multiset ignores the order in which events arrive but still counts repeats, so a second
    // start would fail the comparison.
    std::multiset<std::string> events;
  };
  const std::vector<Case> cases = {
      {true, false, {"install", "start"}},
      {false, true, {"update", "start"}},
      {true, true, {"install", "start"}},
      {false, false, {"start"}},
  };
  // The fake keeps its requests across cases, so each case reads only from this index on. The
  // first case sends two events and leaves it at 2, the second reads requests 2 and 3, and the
  // last one starts at 6 and finds a single start.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_run ? "first run" : "") + (c.new_release ? " new release" : ""));
    UPDATE = c.new_release;
    analytics::run_analytics(c.first_run);
    ASSERT_TRUE(analytics::wait_for_events(std::chrono::seconds(30)));
    const auto requests = fake.requests();
    std::multiset<std::string> names;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.param("measurement_id"), kStream);
      EXPECT_EQ(r.param("api_secret"), kSecret);
      EXPECT_NE(r.header("Content-Type").find("application/json"), std::string::npos);
      const auto body = Json::parse(r.body);
      EXPECT_EQ(body["client_id"], kUuid);
      ASSERT_EQ(body["events"].size(), 1u);
      names.insert(body["events"][0]["name"].get<std::string>());
    }
    seen = requests.size();
    EXPECT_EQ(names, c.events);
    // Nothing in this test stores a tracker, so a non-null one was put there by run_analytics.
    EXPECT_NE(TRACKER.load(), nullptr);
  }
  // The log also spans the cases: four runs give four of each message.
  EXPECT_EQ(log->count("INFO", "System analytics enabled. Sending analytics events..."), 4);
  EXPECT_EQ(log->count("INFO", "Sent analytics event for name 'start'"), 4);
}

TEST_F(AnalyticsTest, ParametersInOrder) {
  // run_analytics is not used here, so the test installs the tracker itself. The event is checked
  // without a wait, which relies on analytics_event having posted it by the time it returns.
  TRACKER.store(analytics::initialize_tracker());
  analytics::analytics_event("start", Json{{"firstRun", true}});

  const Json params = only_params();
  ASSERT_TRUE(params.is_object()) << fake.request_count();
  std::vector<std::string> keys;
  for (const auto& [key, value] : params.items()) keys.push_back(key);
  // Comparing the whole list catches a moved, missing or additional key. The caller's own firstRun
  // is expected after the system facts and before the two location keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "install", "branch", "platform", "platformRelease",
                                            "platformVersion", "linuxDistro", "runtimeVersion", "sqliteVersion",
                                            "language", "encoding", "timezone", "timezoneUTCOffset", "firstRun",
                                            "country", "countryCode"}));
  EXPECT_EQ(params["name"], "Kestrune");
  EXPECT_EQ(params["version"], std::string(common::RELEASE));
  EXPECT_EQ(params["install"], "git");
  EXPECT_EQ(params["branch"], "nightly");
  EXPECT_EQ(params["platform"], common::PLATFORM());
  EXPECT_EQ(params["platformVersion"], common::PLATFORM_VERSION().substr(0, 100));
  EXPECT_EQ(params["sqliteVersion"], common::SQLITE_VERSION_TEXT());
  EXPECT_EQ(params["timezone"], SYS_TIMEZONE);
  // The offset set in SetUp, "+0100", is sent with "UTC" in front.
  EXPECT_EQ(params["timezoneUTCOffset"], "UTC+0100");
  EXPECT_EQ(params["firstRun"], true);
  EXPECT_EQ(params["country"], "Norway");
  EXPECT_EQ(params["countryCode"], "NO");
  EXPECT_EQ(looked_up, "203.0.113.7");
}

TEST(AnalyticsParams, PlatformVersionCutToOneHundredCharacters) {
  struct Case {
    std::string version, sent;
  };
  // With the two-byte character added this makes 100 characters in 101 bytes. The limit counts
  // characters, so only the tail is dropped; cutting at byte 100 would split the last character.
  const std::string a99(99, 'a');
  const std::vector<Case> cases = {
      {std::string(150, 'v'), std::string(100, 'v')},
      {std::string(100, 'v'), std::string(100, 'v')},
      {"#1 SMP PREEMPT_DYNAMIC", "#1 SMP PREEMPT_DYNAMIC"},
      {a99 + "\xC3\xA9" + "tail", a99 + "\xC3\xA9"},  // a two-byte character stays whole
      {"", ""},
  };
  for (const auto& c : cases) {
    analytics::SystemFacts facts;
    facts.platform_version = c.version;
    EXPECT_EQ(analytics::event_params(facts, Json::object())["platformVersion"], c.sent) << c.version.size();
  }
}

TEST_F(AnalyticsTest, CountryWhenTheLocationCannotBeHad) {
  struct Case {
    std::string name;
    // A nullptr in the table becomes an empty std::function, which stands for a hook that has not
    // been filled in.
    std::function<std::string()> ip;
    std::function<std::optional<Json>(const std::string&)> lookup;
    Json country, code;
    bool warned;
  };
  auto ip = [] { return std::string("203.0.113.7"); };
  const std::vector<Case> cases = {
      {"lookup fails", ip, [](const std::string&) -> std::optional<Json> { throw std::runtime_error("timed out"); },
       "Unknown", "Unknown", true},
      {"no public address", [] { return std::string(); }, nullptr, "Unknown", "Unknown", false},
      {"no location", ip, [](const std::string&) -> std::optional<Json> { return std::nullopt; }, "Unknown", "Unknown",
       false},
      {"no account service", nullptr, nullptr, "Unknown", "Unknown", false},
      {"location without a country", ip,
       [](const std::string&) -> std::optional<Json> {
         // A location that was found is passed on as it is: the null country and empty code are
         // expected unchanged, and "Unknown" is kept for having no location at all.
         return Json{{"code", ""}, {"country", nullptr}};
       },
       nullptr, "", false},
  };
  TRACKER.store(analytics::initialize_tracker());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analytics::hooks().get_public_ip = c.ip;
    analytics::hooks().get_geoip_lookup = c.lookup;
    const auto before = fake.request_count();
    analytics::analytics_event("start");
    ASSERT_EQ(fake.request_count(), before + 1);  // the event goes out all the same
    // Requests pile up over the cases, so the newest body is the one this case caused.
    const auto params = bodies().back()["events"][0]["params"];
    EXPECT_EQ(params["country"], c.country);
    EXPECT_EQ(params["countryCode"], c.code);
  }
  EXPECT_EQ(log->count("WARNING", "Failed to get country location information: timed out"), 1);

  // The return type must be spelled out, since a lambda that only throws would deduce void and not
  // fit the hook. The lookup left from the last case would give a null country, so "Unknown" below
  // comes from the failed address call.
  analytics::hooks().get_public_ip = []() -> std::string { throw std::runtime_error("no route"); };
  analytics::analytics_event("start");
  EXPECT_EQ(bodies().back()["events"][0]["params"]["country"], "Unknown");
  EXPECT_EQ(log->count("WARNING", "Failed to get country location information: no route"), 1);
}

TEST_F(AnalyticsTest, NothingIsSentWithAnalyticsOffOrWithoutCredentials) {
  struct Case {
    std::string setting;
    Json value;
    std::string level, message;
  };
  const std::vector<Case> cases = {
      {"SYSTEM_ANALYTICS", 0, "INFO", "System analytics disabled. No analytics events will be sent."},
      {"ANALYTICS_API_SECRET", "", "DEBUG", "System analytics has no credentials. No analytics events will be sent."},
      {"ANALYTICS_MEASUREMENT_ID", "", "DEBUG",
       "System analytics has no credentials. No analytics events will be sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Put back at the end of the loop, so each case differs from a working setup in one setting
    // only.
    const auto saved = CONFIG->get_setting(c.setting);
    CONFIG->set_setting(c.setting, c.value);
    TRACKER.store(analytics::initialize_tracker());  // from an earlier run
    // Both credential cases log the same message, so the check is on the increase: the last case
    // goes from 1 to 2. It also shows that the three calls below log it once between them.
    const auto before = log->count(c.level, c.message);
    analytics::run_analytics(true);
    analytics::send_analytics("start");
    analytics::analytics_event("start");
    ASSERT_TRUE(analytics::wait_for_events(std::chrono::seconds(30)));
    // The tracker stored above has to be gone, so later events have nothing to send through.
    EXPECT_EQ(TRACKER.load(), nullptr);
    EXPECT_EQ(log->count(c.level, c.message), before + 1);
    CONFIG->set_setting(c.setting, saved);
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(location_calls, 0);
  EXPECT_EQ(log->count_prefix("INFO", "System analytics enabled"), 0);
}

TEST_F(AnalyticsTest, ARefusedEventIsLoggedAndDropped) {
  fake.on("POST", "/mp/collect", {500, "collector down", "text/plain", {}, {}});
  TRACKER.store(analytics::initialize_tracker());
  analytics::analytics_event("update");
  // One request means that the refused event is not retried within the call.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(log->count_prefix("WARNING", "Failed to send analytics event for name 'update': "), 1) << log->text();
  EXPECT_EQ(log->count_prefix("INFO", "Sent analytics event"), 0);
}

// The built program fills the location calls with the account service's: its
// start event carries the country of the public address the service reports.
TEST(AnalyticsLauncherTest, TheStartEventCarriesTheCountryFromTheAccountService) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  HttpFake collector, account;
  collector.on("POST", "/mp/collect", {204, "", "text/plain", {}, {}});
  // The body ends in a newline while the geoip route below expects the bare address, so the
  // country is found only if the program strips it.
  account.on("GET", "/:/ip", {200, "203.0.113.7\n", "text/plain", {}, {}});
  account.on("GET", "/api/v2/geoip", {200, R"(<location code="NO" country="Norway" city="Oslo"/>)", "text/xml", {}, {}},
             {.query = {{"ip_address", "203.0.113.7"}}});

  // Every outside address leads nowhere but the two fakes.
  std::map<std::string, std::string> env;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // This loop has to come before the account and analytics entries, which then overwrite two of
  // its values.
  for (Service service : service_urls::all()) env[service_urls::environment_name(service)] = nowhere;
  env["KESTRUNE_URL_ACCOUNT"] = account.url();
  env["KESTRUNE_URL_ANALYTICS"] = collector.url();
  env["KESTRUNE_FIRST_RUN_COMPLETE"] = "1";
  env["KESTRUNE_ANALYTICS_API_SECRET"] = kSecret;
  env["KESTRUNE_ANALYTICS_MEASUREMENT_ID"] = kStream;
  env["KESTRUNE_PMS_IP"] = "127.0.0.1";
  env["KESTRUNE_PMS_PORT"] = std::to_string(test::closed_port());
  env["KESTRUNE_HTTP_HOST"] = "127.0.0.1";
  env["KESTRUNE_HTTP_PORT"] = std::to_string(test::free_loopback_port());
  const auto out = tmp.file("stdout.txt");
  test::ChildProcess child(KESTRUNE_BIN, {"--datadir", tmp.file("data"), "--nolaunch"}, out, tmp.file("stderr.txt"),
                           env);

  std::optional<Json> start_params;
  // The child needs time to start, so the collector is polled every 20 ms until the start event
  // shows up or 30 seconds have passed.
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       !start_params && std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(20ms)) {
    for (const auto& r : collector.requests()) {
      // With exceptions turned off, a malformed body yields a discarded value that fails
      // is_object() and is skipped. The checks then run from the outside in, so no element is read
      // before it is known to exist.
      const auto body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body["events"].is_array() && !body["events"].empty() &&
          body["events"][0]["name"] == "start")
        start_params = body["events"][0]["params"];
    }
  }
  // The child is stopped before the assertion on start_params, so it is also shut down when no
  // event came.
  child.send(SIGTERM);
  EXPECT_EQ(child.wait_exit(10s), 0);
  ASSERT_TRUE(start_params) << test::read_file(out);
  EXPECT_EQ((*start_params)["country"], "Norway");
  EXPECT_EQ((*start_params)["countryCode"], "NO");
  EXPECT_GE(account.count("GET", "/:/ip"), 1u);
}

}  // namespace
}  // namespace vornix
