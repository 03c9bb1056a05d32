// The built program against fake_pms: at start it checks its token with the
// account service and stores the server record it resolves.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStartLimit = 60s;  // a fresh start under the sanitizers on a busy machine

std::string get_body(const std::string& url) {
  HttpRequest request;
  request.url = url;
  auto result = http_transport::perform(request);
  if (auto* error = std::get_if<TransportError>(&result)) {
    ADD_FAILURE() << url << ": " << error->message;
    return "";
  }
  return std::get<HttpResponse>(result).body;
}

class PlexTvStartupTest : public test::TempDirTest {};

TEST_F(PlexTvStartupTest, StartChecksTheTokenAndStoresTheServerRecord) {
  test::write_file(
      tmp.file("scenario.json"),
      json{{"routes", {{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}}}.dump());
  test::ChildProcess fakes(FAKE_PMS_BIN, {tmp.file("scenario.json")}, tmp.file("fake.out"), tmp.file("fake.err"));
  ASSERT_TRUE(test::wait_for_text(tmp.file("fake.out"), "}\n", kStartLimit)) << test::read_file(tmp.file("fake.err"));
  std::istringstream lines(test::read_file(tmp.file("fake.out")));
  std::string first;
  std::getline(lines, first);
  const json ports = json::parse(first);
  const std::string pms_port = std::to_string(ports.at("pms").get<int>());
  const std::string control = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>());

  const std::string data = tmp.file("data");
  std::filesystem::create_directories(data);
  const std::string config_file = data + "/config.ini";
  {
    Config config(config_file);
    config.set_setting("PMS_TOKEN", test::kOwnerToken);
    config.set_setting("PMS_IP", "127.0.0.1");
    config.set_setting("PMS_PORT", pms_port);
    config.set_setting("PMS_IDENTIFIER", test::kMachineIdentifier);
    // The users and libraries refreshes that follow have tests of their own.
    config.set_setting("REFRESH_USERS_ON_STARTUP", 0);
    config.set_setting("REFRESH_LIBRARIES_ON_STARTUP", 0);
    ASSERT_TRUE(config.write());
  }

  test::ChildProcess program(
      KESTRUNE_BIN, {"--datadir", data, "--nolaunch"}, tmp.file("k.out"), tmp.file("k.err"),
      {{"KESTRUNE_URL_ACCOUNT", "http://127.0.0.1:" + std::to_string(ports.at("account").get<int>())},
       {"KESTRUNE_HTTP_HOST", "127.0.0.1"},
       {"KESTRUNE_HTTP_PORT", std::to_string(test::free_loopback_port())}});
  const std::string log = data + "/logs/kestrune.log";
  // The selection is logged before the record is stored; the start-up
  // refresh's next line (the wizard is not complete here) comes after the
  // store. A shutdown sent earlier would save the settings without it.
  ASSERT_TRUE(test::wait_for_text(log, "Setup wizard not completed. Skipping Plex server connection.", kStartLimit))
      << test::read_file(log) << test::read_file(tmp.file("k.err"));
  EXPECT_NE(test::read_file(log).find("Kestrune PlexTV :: Selected server: Fake Server"), std::string::npos);
  program.send(SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), 0);

  std::map<std::string, int> asked;
  for (const auto& request : json::parse(get_body(control + "/requests?service=account")))
    ++asked[request.at("target").get<std::string>()];
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/api/v2/ping", 1}, {"/api/resources", 1}, {"/users/account", 1}}));

  Config stored(config_file);
  EXPECT_EQ(stored.get_str("PMS_NAME"), "Fake Server");
  EXPECT_EQ(stored.get_str("PMS_VERSION"), "1.40.0.7998-c29d4c0c8");
  EXPECT_EQ(stored.get_str("PMS_PLATFORM"), "Linux");
  EXPECT_EQ(stored.get_int("PMS_PLEXPASS"), 1);
  EXPECT_EQ(stored.get_str("PMS_URL"), "http://127.0.0.1:" + pms_port);
  EXPECT_EQ(stored.get_str("PMS_IDENTIFIER"), test::kMachineIdentifier);

  fakes.send(SIGTERM);
  EXPECT_EQ(fakes.wait_exit(10s), 0);
}

}  // namespace
}  // namespace vornix
