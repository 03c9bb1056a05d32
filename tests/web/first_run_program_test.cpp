// The built program on a fresh data folder against fake_pms: the first-run
// wizard from the browser's side, then the program connects, records a play,
// and connects at its next start.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "vornix/core/config.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both messages of the play name the same session "12" and item "100", so "stopped" ends what
// "playing" began. They must fit the movie_direct session that the test lists.
std::string playing(const std::string& state, std::int64_t view_offset) {
  return test::playing_message("12", "100", state, view_offset);
}

// The test calls run() itself instead of leaving the start to SetUp, because it starts the program
// twice over the same data folder.
class FirstRunProgramTest : public test::ProgramRoadTest {
 protected:
  FirstRunProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
    // A fresh install: no configuration at all.
    std::filesystem::remove(data + "/config.ini");
    // Chosen once and used for both starts; the web server's restart after the wizard must come
    // back on it too.
    http_port = test::free_loopback_port();
  }

  // `n` numbers the start: it keeps the output files apart and is also how many ready lines the
  // log must hold, since the second start's log still has the first one's line. A failed ASSERT
  // here leaves only run(), not the calling test.
  void run(int n) {
    // There is no config.ini yet, so the environment supplies the address to listen on and points
    // the account service at its fake.
    const std::map<std::string, std::string> env = {
        {"KESTRUNE_URL_ACCOUNT", "http://127.0.0.1:" + std::to_string(ports.at("account").get<int>())},
        {"KESTRUNE_HTTP_HOST", "127.0.0.1"},
        {"KESTRUNE_HTTP_PORT", std::to_string(http_port)}};
    program = std::make_unique<test::ChildProcess>(
        KESTRUNE_BIN, std::vector<std::string>{"--datadir", data, "--nolaunch", "--verbose"},
        tmp.file("k" + std::to_string(n) + ".out"), tmp.file("k" + std::to_string(n) + ".err"), env);
    ASSERT_TRUE(logged("Kestrune is ready!", n));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // The first answer to GET `path` once the web server listens: its start is
  // logged before it binds, so the connections made before are refused.
  httplib::Result first_answer(const std::string& path) const {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto res = client().Get(path);
      // The deadline is checked after the try, so at least one request is made. On a timeout the
      // failed result is returned, and the caller must test it before use.
      if (res || std::chrono::steady_clock::now() >= end) return res;
      std::this_thread::sleep_for(50ms);
    }
  }

  int http_port = 0;
};

TEST_F(FirstRunProgramTest, TheWizardSetsUpAFreshInstallFromTheBrowser) {
  run(1);
  // SetUp removed config.ini, so a key found here was made by the program during its first start.
  const std::string key = Config(data + "/config.ini").get_str("API_KEY");
  ASSERT_EQ(key.size(), 32u);
  const httplib::Headers with_key = {{"X-Api-Key", key}};
  auto c = client();

  // Until the first run is complete, the root leads to the wizard.
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/welcome");

  // The wizard's sign-in with the account service hands over the token first.
  res = c.Post("/save_pms_token", with_key, httplib::Params{{"token", test::kOwnerToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "null");

  // The token saved just before is in place by now; the answer must list the fake server.
  res = c.Get("/discover", with_key);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find(test::kMachineIdentifier), std::string::npos) << res->body;

  const std::string pms_port = std::to_string(ports.at("pms").get<int>());
  res = c.Post("/get_server_id", with_key, httplib::Params{{"hostname", "127.0.0.1"}, {"port", pms_port}});
  ASSERT_TRUE(res);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(json::parse(res->body), (json{{"identifier", test::kMachineIdentifier}}));

  // The user, password and root take effect only after a web server restart, which the checks
  // below wait for. logging_ignore_interval 0 matters to the play further down, which lasts only
  // moments and must still reach the history.
  res = c.Post("/configUpdate", with_key,
               httplib::Params{{"first_run", "true"},
                               {"pms_ip", "127.0.0.1"},
                               {"pms_port", pms_port},
                               {"pms_identifier", test::kMachineIdentifier},
                               {"pms_ssl", "0"},
                               {"pms_is_remote", "0"},
                               {"http_username", "boss"},
                               {"http_password", "wizard pass"},
                               {"http_root", "kestrune"},
                               {"logging_ignore_interval", "0"},
                               {"refresh_users_on_startup", "on"},
                               {"refresh_libraries_on_startup", "on"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (json{{"result", "success"}, {"message", "Settings saved."}}));
  EXPECT_EQ(Config(data + "/config.ini").get_int("FIRST_RUN_COMPLETE"), 1);

  // Back on the same port, under the new root, with the login form.
  ASSERT_TRUE(logged("Kestrune WebStart :: Restarting Kestrune web server..."));
  ASSERT_TRUE(logged("Web server authentication is enabled"));
  // The first start logged this line once already, so the restart is known by the second one.
  ASSERT_TRUE(logged("Kestrune WebStart :: Starting Kestrune web server", 2));
  res = first_answer("/");
  ASSERT_TRUE(res) << "the restarted web server does not answer";
  auto after = client();
  EXPECT_EQ(res->get_header_value("Location"), "/kestrune/");
  res = after.Get("/kestrune/settings");
  ASSERT_TRUE(res);
  // Without a cookie the settings page sends the browser to the login form, and the address must
  // lie under the new root.
  EXPECT_EQ(res->status, 303);
  EXPECT_NE(res->get_header_value("Location").find("/kestrune/auth/"), std::string::npos);

  // A message sent before the program listens would reach nobody, so the test waits for the
  // connection.
  ASSERT_TRUE(logged("Kestrune WebSocket :: Ready"));
  // The session list is set before each message, so that whatever the program asks on hearing it
  // already matches: the movie while it plays, nothing once it has stopped.
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  // Waiting for the play's handling before the stop is sent keeps the two events apart.
  ASSERT_TRUE(logged("Handling notify_action 'on_play'."));
  list_sessions({});
  send(playing("stopped", 620000));
  ASSERT_TRUE(logged("Handling notify_action 'on_stop'."));
  // The program is ended before the row is counted, so the database is read in its final state.
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);

  // The second start goes through no wizard; it has to connect from the settings saved the first
  // time.
  run(2);
  EXPECT_TRUE(logged("Kestrune WebSocket :: Ready", 2));
}

}  // namespace
}  // namespace vornix
