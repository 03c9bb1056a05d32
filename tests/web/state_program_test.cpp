// The built program against fake_pms: the restart page restarts it, and a
// configuration exported with download_config and imported (a second import
// while it is pending is refused) is in force after the restart that the
// restart_import_config page sets off. The web login is off, so the API key
// stands in for the CSRF token.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/http_fake.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"

namespace vornix {
namespace {

using nlohmann::json;

constexpr const char* kStateKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class StateProgramTest : public test::ProgramRoadTest {
 protected:
  StateProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_fakes(json::array()));
    Config config(data + "/config.ini");
    config.set_setting("API_KEY", kStateKey);
    config.set_setting("DATE_FORMAT", "YYYY-MM-DD");
    config.set_setting("CHECK_GITHUB", 0);
    ASSERT_TRUE(config.write());
    http_port = test::free_loopback_port();
    auto env = offline_services({Service::account, Service::pms_local});
    env["KESTRUNE_HTTP_PORT"] = std::to_string(http_port);
    ASSERT_NO_FATAL_FAILURE(start_program(1, env));
    ASSERT_TRUE(logged("Kestrune is ready!"));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers key() const { return {{"X-Api-Key", kStateKey}}; }
  std::size_t count(const std::string& text) const {
    const std::string log = test::read_file(log_file);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  int http_port = 0;
};

TEST_F(StateProgramTest, RestartPageRestartsAndAPreparedImportIsInForceAfterItsRestart) {
  auto c = client();
  // A GET changes nothing.
  auto res = c.Get("/restart", key());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);

  res = c.Post("/restart", key(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("Restarting"), std::string::npos);
  EXPECT_NE(res->body.find("data-timer=\"30\""), std::string::npos);
  ASSERT_TRUE(logged("Received signal: restart"));
  ASSERT_TRUE(logged("Kestrune is ready!", 2));
  auto again = client();
  res = again.Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The exported configuration, changed, comes back as an upload.
  res = again.Get("/download_config", key());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string exported =
      std::regex_replace(res->body, std::regex("date_format = YYYY-MM-DD"), "date_format = DD.MM.YYYY");
  ASSERT_NE(exported, res->body);
  const httplib::MultipartFormDataItems upload = {{"config_file", exported, "exported.ini", "text/plain"}};
  res = again.Post("/import_config", key(), upload);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["result"], "success") << res->body;
  res = again.Post("/import_config", key(), upload);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body),
            (json{{"result", "error"},
                  {"message", "A config import is already pending. Please wait until it is finished."}}));
  EXPECT_EQ(Config(data + "/config.ini").get_str("DATE_FORMAT"), "YYYY-MM-DD");

  res = again.Post("/restart_import_config", key(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("Importing a Config"), std::string::npos);
  ASSERT_TRUE(logged("Kestrune config import complete."));
  ASSERT_TRUE(logged("Kestrune is ready!", 3));
  EXPECT_EQ(Config(data + "/config.ini").get_str("DATE_FORMAT"), "DD.MM.YYYY");
  EXPECT_EQ(count("Kestrune config import complete."), 1u);

  // Nothing held any more: the page, and no restart.
  auto last = client();
  const std::size_t signals = count("Received signal");
  res = last.Post("/restart_import_config", key(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count("Received signal"), signals);
}

}  // namespace
}  // namespace vornix
