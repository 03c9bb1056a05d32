// The stand-alone fake_pms process: ports on its first line, the control
// endpoint, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A transport error is recorded as a non-fatal failure and yields a default HttpResponse, so the
// calling test carries on and its own checks run against an empty reply. An empty body sends
// neither a body nor a content type, and an empty token leaves the X-Plex-Token header off.
HttpResponse call(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::string& token = "") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  if (!body.empty()) {
    request.body = body;
    request.content_type = "application/json";
  }
  if (!token.empty()) request.headers.emplace_back("X-Plex-Token", token);
  auto result = http_transport::perform(request);
  if (auto* error = std::get_if<TransportError>(&result)) ADD_FAILURE() << url << ": " << error->message;
  auto* response = std::get_if<HttpResponse>(&result);
  return response ? *response : HttpResponse{};
}

class FakePmsProcessTest : public test::TempDirTest {
 protected:
  // Starts fake_pms and reads the ports from its first line.
  json start(const json& scenario) {
    test::write_file(tmp.file("scenario.json"), scenario.dump());
    child_ = std::make_unique<test::ChildProcess>(FAKE_PMS_BIN, std::vector<std::string>{tmp.file("scenario.json")},
                                                  out(), tmp.file("stderr.txt"));
    // The ports object is complete only once its closing brace and newline are in the file;
    // parsing sooner could meet half a line.
    if (!test::wait_for_text(out(), "}\n", 30s)) {
      ADD_FAILURE() << "no ports line: " << test::read_file(out()) << test::read_file(tmp.file("stderr.txt"));
      // The empty object lets the caller's check for "control" stop the test before a port lookup
      // throws.
      return json::object();
    }
    std::istringstream lines(test::read_file(out()));
    std::string first;
    std::getline(lines, first);
    return json::parse(first);
  }
  std::string out() const { return tmp.file("stdout.txt"); }
  // Held by the fixture so that the process outlives start() and can still be signalled at the end
  // of the test.
  std::unique_ptr<test::ChildProcess> child_;
};

// json::at throws when the service has no entry, so check the ports object before building URLs.
std::string at(const json& ports, const char* service, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ports.at(service).get<int>()) + path;
}

TEST_F(FakePmsProcessTest, ControlEndpointScriptsTheFakes) {
  const auto ports =
      start({{"sessions", {"movie_direct"}},
             {"routes", {{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}}});
  ASSERT_TRUE(ports.contains("control")) << ports.dump();
  for (const char* service : {"pms", "account", "metadata", "control"}) EXPECT_GT(ports.at(service).get<int>(), 0);
  // The websocket has no port of its own: its URL must carry the pms port.
  EXPECT_EQ(ports.at("websocket").get<std::string>(),
            "ws://127.0.0.1:" + std::to_string(ports.at("pms").get<int>()) + "/:/websockets/notifications");

  // The scenario's session list, then the one set through the control endpoint.
  EXPECT_NE(call("GET", at(ports, "pms", "/status/sessions"), "", test::kOwnerToken).body.find("sessionKey=\"12\""),
            std::string::npos);
  // The posted list replaces the old one rather than adding to it: two entries, keys 13 and 16
  // present, and key 12 gone.
  EXPECT_EQ(call("POST", at(ports, "control", "/sessions"), R"({"sessions": ["track", "photo"]})").status, 200);
  const auto sessions = call("GET", at(ports, "pms", "/status/sessions"), "", test::kOwnerToken).body;
  EXPECT_NE(sessions.find("<MediaContainer size=\"2\""), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("sessionKey=\"13\""), std::string::npos);
  EXPECT_NE(sessions.find("sessionKey=\"16\""), std::string::npos);
  EXPECT_EQ(sessions.find("sessionKey=\"12\""), std::string::npos);
  // An unknown session name is refused with 400.
  EXPECT_EQ(call("POST", at(ports, "control", "/sessions"), R"({"sessions": ["nonsense"]})").status, 400);

  // A route from the scenario, and one swapped at run time.
  EXPECT_EQ(call("GET", at(ports, "account", "/api/v2/ping"), "", test::kOwnerToken).body, "<pong>true</pong>");
  EXPECT_EQ(call("POST", at(ports, "control", "/route"),
                 R"({"service": "pms", "path": "/identity", "status": 503, "body": "down", "open": true})")
                .status,
            200);
  EXPECT_EQ(call("GET", at(ports, "pms", "/identity")).status, 503);

  // The media server's request log reads back, then clears.
  const auto log = json::parse(call("GET", at(ports, "control", "/requests?service=pms")).body);
  // The three entries are the two /status/sessions reads and the /identity call. The ping went to
  // the account service and the POSTs to the control port, so neither counts here. Another pms
  // request added above would change this number, and perhaps which request log[1] is. The
  // assertion also keeps log[1] within bounds.
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[1].at("target"), "/status/sessions");
  EXPECT_EQ(log[1].at("headers").at("X-Plex-Token"), test::kOwnerToken);
  EXPECT_EQ(call("DELETE", at(ports, "control", "/requests?service=pms")).status, 200);
  EXPECT_EQ(json::parse(call("GET", at(ports, "control", "/requests?service=pms")).body).size(), 0u);
  EXPECT_EQ(call("GET", at(ports, "control", "/requests?service=nowhere")).status, 400);

  // No websocket client yet: script operations report that nothing was sent.
  EXPECT_EQ(call("POST", at(ports, "control", "/websocket"), R"({"op": "send_text", "data": "x"})").status, 409);
  EXPECT_EQ(json::parse(call("GET", at(ports, "control", "/websocket")).body).at("handshakes"), 0);

  // This has to come last, since every call above needs the running process. SIGTERM must lead to
  // exit result 0 within ten seconds.
  child_->send(SIGTERM);
  EXPECT_EQ(child_->wait_exit(10s), 0);
}

}  // namespace
}  // namespace vornix
