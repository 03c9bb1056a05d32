// The HTTP API over a real connection: the web server with the program's own
// command table, and the built program on a fresh data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "support/child_process.h"
#include "support/ports.h"
#include "vornix/core/config.h"
#include "vornix/web/api2.h"
#include "web/web_fixture.h"

using namespace std::chrono_literals;
using vornix::Json;
using vornix::test::ChildProcess;
using vornix::test::read_file;
using vornix::test::wait_for_text;
namespace web = vornix::web;
namespace api2 = vornix::web::api2;

namespace {

// Thirty-two characters long, as the endpoint refuses a configured key of another length before it
// compares anything.
constexpr const char* kKey = "fedcba9876543210fedcba9876543210";

const web::RouteTable& api_only_routes() {
  // The server is given a pointer to this table, so it must outlive each test's server. A function
  // static does; a local would not.
  static const web::RouteTable table(std::vector<web::Route>{api2::api_route()});
  return table;
}

class ApiServerTest : public vornix::test::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    vornix::CONFIG->set_setting("API_KEY", kKey);
    // The key and the routes have to be in place before start(), so that the first request already
    // meets them.
    vornix::webstart::set_routes(&api_only_routes());
    start();
  }
};

TEST_F(ApiServerTest, KeyInTheHeaderAndThePreflightOverTheWire) {
  httplib::Client c("127.0.0.1", port);
  // A request from another origin, with the key only in the header. It passes through the real
  // server, which could add headers of its own.
  auto res = c.Get("/api/v2?cmd=tolvane", httplib::Headers{{"X-Api-Key", kKey}, {"Origin", "https://dash.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["response"]["result"], "success");
  // Exactly one: browsers refuse an answer that carries this header twice, which could happen if
  // both the server and the API added it.
  EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);

  // Sends what a browser asks before the real request. No key goes along, since browsers send none
  // at this stage.
  auto preflight = [&](const char* method, const char* headers) {
    return c.Options("/api/v2", httplib::Headers{{"Origin", "https://dash.example"},
                                                 {"Access-Control-Request-Method", method},
                                                 {"Access-Control-Request-Headers", headers}});
  };
  auto ok = preflight("POST", "x-api-key");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_TRUE(ok->body.empty());
  EXPECT_EQ(ok->get_header_value_count("Access-Control-Allow-Origin"), 1u);
  // The caller's origin is repeated rather than answered with a star.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "https://dash.example");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "x-api-key");
  auto refused = preflight("PUT", "x-api-key");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 204);
  // A refusal also has status 204. The missing headers are what tells the browser not to send the
  // real request.
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Methods"));
}

class ApiProgramTest : public vornix::test::TempDirTest {};

TEST_F(ApiProgramTest, TheBuiltProgramServesDocsAndSettings) {
  namespace fs = std::filesystem;
  // Must exist before the configuration file is written into it, since write_file creates no
  // folders.
  fs::create_directories(tmp.file("data"));
  // A stored web password: the settings must never show it.
  vornix::test::write_file(tmp.file("data/config.ini"),
                           "[General]\nhttp_password = PBKDF2$sha256$600000$MARKERsalt$MARKERhash\n");
  // Picked just before the start and handed over through the environment, so the program does not
  // use its default port.
  const int port = vornix::test::free_loopback_port();
  const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
  ChildProcess child(KESTRUNE_BIN, {"--datadir", tmp.file("data"), "--nolaunch"}, out, err,
                     {{"KESTRUNE_HTTP_HOST", "127.0.0.1"}, {"KESTRUNE_HTTP_PORT", std::to_string(port)}});
  // The ready line is awaited before the first request. If it does not come within a minute, both
  // outputs are printed to show why.
  ASSERT_TRUE(wait_for_text(out, "Kestrune is ready!", 60s)) << read_file(out) << read_file(err);

  httplib::Client c("127.0.0.1", port);
  // No key is sent: the documentation is open to any caller.
  auto docs = c.Get("/api/v2?cmd=docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->status, 200);
  const Json data = Json::parse(docs->body)["response"]["data"];
  for (const auto& name : api2::commands().names()) EXPECT_TRUE(data.contains(name)) << name;
  // Together with the loop, which finds each name, the equal count rules out extra commands in the
  // running program.
  EXPECT_EQ(data.size(), api2::commands().names().size());

  std::smatch m;
  const std::string ini = read_file(tmp.file("data/config.ini"));
  // The file written above held no API key, so a match means that the program generated one and
  // saved it. `ini` must be a named string that stays alive, because the match results point into
  // it.
  ASSERT_TRUE(std::regex_search(ini, m, std::regex("api_key = ([0-9a-f]{32})"))) << ini;
  auto settings = c.Get("/api/v2?cmd=get_settings", httplib::Headers{{"X-Api-Key", m[1].str()}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200) << settings->body;
  const Json s = Json::parse(settings->body)["response"]["data"];
  EXPECT_TRUE(s["PMS"]["pms_token"].is_null());
  EXPECT_EQ(s["General"]["http_password"], "    ");
  // Both the salt and the hash contain the word, so this also catches a partly shown password.
  EXPECT_EQ(settings->body.find("MARKER"), std::string::npos);

  auto wrong = c.Get("/api/v2?cmd=get_settings", httplib::Headers{{"X-Api-Key", std::string(32, '0')}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  child.send(SIGTERM);
  // Exit status 0 means that the program handled the signal and shut down by itself; a process
  // killed by it would not report that.
  EXPECT_EQ(child.wait_exit(20s), 0);
}

}  // namespace
