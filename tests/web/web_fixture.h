// A running web server on a free loopback port with a route table of the
// test's own, a program folder with a small theme, and a raw-socket client
// for requests that no well-behaved client would send.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"

namespace vornix::test {

// Routes every web test uses:
//   echo       JSON: {"kwargs", "args", "method"}
//   pos        JSON, positional: the args
//   boom       throws std::runtime_error("secret-trace-marker")
//   post_only  JSON, POST only
//   needs_x    JSON, requires "x"
//   go         redirects to "/elsewhere"
//   whoami     JSON: client address, base URL, scheme of the request context
//   remember   JSON: stores "v" in the session, answers the value stored before
//   upload     JSON: per file field, its size and whether its temp file exists
//   api        public, positional, JSON: "ok"
//   dirty      JSON with sanitize_out: {"a<b": "<i>", "n": 5}
//   restart    sets HTTP_ROOT to "moved" and asks the server to restart
const web::RouteTable& test_routes();

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with `options` (port 0 and 127.0.0.1 are set here).
  void start(webstart::Options options = {});
  webstart::Options base_options() const;

  std::string log_text() const;
  std::string url(const std::string& path) const;

  TempDir tmp;
  int port = 0;
};

// The web server of a test whose fixture is not a WebTest: `routes` on a free
// loopback port (`options` otherwise as given), without the program's start
// checks; stopped, and its routes taken back, when it goes.
class LoopbackWebServer {
 public:
  explicit LoopbackWebServer(const web::RouteTable& routes, webstart::Options options = {});
  ~LoopbackWebServer();
  LoopbackWebServer(const LoopbackWebServer&) = delete;
  LoopbackWebServer& operator=(const LoopbackWebServer&) = delete;

  // Why it did not start; empty when it listens.
  std::optional<std::string> error;
  // A client of it whose reads wait up to 30 s.
  httplib::Client client() const;
};

// A password hash string of one PBKDF2 iteration, quick to check (tests
// that check many passwords; the program writes 600000).
std::string quick_hash(const std::string& password);

// Sends `bytes` on a new loopback connection, then (with `half_close`)
// ends the sending side, and reads until the server closes, `timeout_ms`
// passes or, when `answers` is above 0, that many complete responses have
// come (a kept-alive connection is not waited out). Answers everything read.
// (The server drops a half-closed connection without answering.)
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false, int timeout_ms = 10000,
                         std::size_t answers = 0);
// The number of complete responses at the start of `raw` (a head, and the
// body its Content-Length gives).
std::size_t complete_responses(const std::string& raw);
// The status code of the first response in `raw` (0 when there is none).
int status_of(const std::string& raw);

// The error page of an answer as JSON: the JSON page as it is, the HTML
// page (of page routes) as {"error": true, "status": its title, "message":
// the text of its message}; a discarded value when it is neither.
Json error_of(const web::Response& res);

}  // namespace vornix::test
