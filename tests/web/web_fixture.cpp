/*
 * Runs the real web server inside the test process on a loopback port, with a fixed table of small
 * handlers, and turns its answers into counts, status codes or JSON that tests can compare. The
 * routes and start checks in webstart are process-wide, so WebTest and LoopbackWebServer both set
 * them before starting, and stop the server before taking the routes back. Port 0 lets the system
 * choose, so the real port is known only after a successful start. raw_exchange bypasses the HTTP
 * client and relies on complete_responses to notice when enough answers have arrived on a
 * connection that stays open.
 */
#include "web/web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/ports.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/web/webcontext.h"

namespace vornix::test {

namespace fs = std::filesystem;

// Built once, on first use, and kept until the program ends, so the address given to set_routes
// stays valid across tests.
const web::RouteTable& test_routes() {
  using web::Access;
  using web::Call;
  using web::Output;
  using web::Reply;
  using web::Route;
  static const web::RouteTable table([] {
    std::vector<Route> r;
    // Returns a pointer to the new entry so that a caller can set one more option on it. The next
    // push_back may move the vector's elements, so the pointer has to be used before another route
    // is added.
    auto json_route = [&](std::string name, web::Handler h) {
      Route route;
      route.name = std::move(name);
      route.handler = std::move(h);
      route.output = Output::json;
      r.push_back(std::move(route));
      return &r.back();
    };
    json_route("echo", [](const Call& c) -> Reply {
      return Json{{"kwargs", c.kwargs}, {"args", c.args}, {"method", c.request.method}};
    });
    json_route("pos", [](const Call& c) -> Reply { return Json(c.args); })->positional = true;
    json_route("boom", [](const Call&) -> Reply { throw std::runtime_error("secret-trace-marker"); });
    json_route("post_only", [](const Call&) -> Reply { return "done"; })->post_only = true;
    // Dereferences x unchecked; the required list is what keeps a call without it from getting
    // here.
    json_route("needs_x", [](const Call& c) -> Reply { return *c.arg("x"); })->required = {"x"};
    json_route("go", [](const Call&) -> Reply { throw web::HttpRedirect("/elsewhere"); });
    json_route("whoami", [](const Call&) -> Reply {
      auto* ctx = web::current_request();
      return Json{{"client", ctx->client_address}, {"base_url", ctx->base_url}, {"scheme", ctx->scheme}};
    });
    json_route("remember", [](const Call& c) -> Reply {
      auto* s = web::current_request()->session;
      // Read before the new value is stored: a call with v=1 followed by one with v=2 answers 1
      // the second time. The lock is taken only when there is something to write.
      Json before = s->get("v");
      if (auto v = c.arg("v")) {
        s->acquire_lock();
        s->set("v", *v);
      }
      return before;
    });
    // Looks for each temp file while the request is still being handled. Entries are keyed by
    // field, so a second file of the same field replaces the first.
    json_route("upload", [](const Call& c) -> Reply {
      Json out = Json::object();
      for (const auto& f : c.request.files)
        out[f.field] = {{"size", f.size}, {"exists", fs::exists(f.path)}, {"filename", f.filename}};
      out["fields"] = c.request.params;
      return out;
    })->body = web::Body::upload;
    auto* api = json_route("api", [](const Call&) -> Reply { return "ok"; });
    api->positional = true;
    api->access = Access::public_route;
    json_route("dirty", [](const Call&) -> Reply { return Json{{"a<b", "<i>"}, {"n", 5}}; })->sanitize_out = true;
    json_route("restart", [](const Call&) -> Reply {
      // Set before the restart is asked for, so that the new value is in place when it happens.
      CONFIG->set_setting("HTTP_ROOT", "moved");
      webstart::restart();
      return "restarting";
    });
    return r;
  }());
  return table;
}

// Config and logs live in the test's own temp folder, and the log folder must exist before the
// logger starts. If the ASSERT fails, gtest skips the test body but still runs TearDown.
void WebTest::SetUp() {
  CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
  PROG_DIR = tmp.str();
  fs::create_directories(tmp.file("logs"));
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  webstart::set_routes(&test_routes());
  webstart::set_checks(nullptr, nullptr);
  web::reset_refusal_log();
}

// The server stops first, since its handlers use the routes and CONFIG; CONFIG is released last.
void WebTest::TearDown() {
  webstart::stop();
  webstart::set_routes(nullptr);
  webstart::set_checks(nullptr, nullptr);
  logger::initLogger(false, "", false);
  CONFIG.reset();
}

webstart::Options WebTest::base_options() const {
  webstart::Options o;
  o.http_port = 0;
  o.http_host = "127.0.0.1";
  return o;
}

// Overrides any port and host the caller chose. A failed ASSERT leaves only this function, so the
// calling test runs on unless it checks for the failure itself.
void WebTest::start(webstart::Options options) {
  options.http_port = 0;
  options.http_host = "127.0.0.1";
  const auto error = webstart::try_initialize(options);
  ASSERT_FALSE(error.has_value()) << *error;
  port = webstart::port();
  ASSERT_GT(port, 0);
}

std::string WebTest::log_text() const { return read_file(tmp.file("logs/kestrune.log")); }

std::string WebTest::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Keeps the address of routes, so the table must outlive this object. gtest's ASSERT macros cannot
// be used in a constructor, which is why a failed start is left in error for the test to look at.
LoopbackWebServer::LoopbackWebServer(const web::RouteTable& routes, webstart::Options options) {
  webstart::set_routes(&routes);
  webstart::set_checks(nullptr, nullptr);
  options.http_port = 0;
  options.http_host = "127.0.0.1";
  error = webstart::try_initialize(options);
}

LoopbackWebServer::~LoopbackWebServer() {
  webstart::stop();
  webstart::set_routes(nullptr);
}

// Asks for the port at the time of the call, so the server must be running by then.
httplib::Client LoopbackWebServer::client() const {
  httplib::Client c("127.0.0.1", webstart::port());
  c.set_read_timeout(30, 0);
  return c;
}

// Joins five parts with "$": PBKDF2, sha256, the iteration count 1, the salt and the key. The salt
// goes into the derivation as its base64 text, not decoded.
std::string quick_hash(const std::string& password) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  unsigned char key[24];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1, EVP_sha256(),
                    sizeof key, key);
  // 24 key bytes encode to 32 characters without padding. The larger buffer leaves room for the
  // terminating NUL that EVP_EncodeBlock writes, and the resize cuts it off again.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), key, sizeof key)));
  return "PBKDF2$sha256$1$" + salt + "$" + b64;
}

// Walks from one response to the next. For "HTTP/1.1 200 OK", "Content-Length: 2" and the body
// "ok", the head ends at 34 and the response at 34 + 4 + 2 = 40; with 39 bytes read it does not
// count yet. Without a Content-Length the body is taken as empty.
std::size_t complete_responses(const std::string& raw) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (raw.compare(at, 7, "HTTP/1.") == 0) {
    const auto head_end = raw.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    std::string head = raw.substr(at, head_end - at);
    // Header names are case-insensitive, so the head is lowered before the search.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    // The leading line break ties the match to the start of a header line. The 17 skipped below is
    // the length of this search text; strtoull then passes over the blank and stops at the line's
    // end.
    if (const auto field = head.find("\r\ncontent-length:"); field != std::string::npos)
      length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    const auto end = head_end + 4 + length;
    if (end > raw.size()) break;
    ++count;
    at = end;
  }
  return count;
}

std::string raw_exchange(int port, const std::string& bytes, bool half_close, int timeout_ms, std::size_t answers) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew for each piece received, so timeout_ms limits the silence between
    // pieces, not the whole exchange.
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (answers > 0 && complete_responses(out) >= answers) break;
  }
  ::close(fd);
  return out;
}

namespace {

// The text between a tag and close, where open may be just the beginning of the tag: the search
// for ">" skips any further attributes. It starts at the last character of open, so an open that
// already ends in ">" works too. Empty when a part is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto at = text.find(open);
  if (at == std::string::npos) return {};
  const auto start = text.find('>', at + open.size() - 1);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + 1);
  return end == std::string::npos ? std::string() : text.substr(start + 1, end - start - 1);
}

std::string unescape_html(std::string text) {
  // "&amp;" comes last: done first, it would turn "&amp;lt;" into "&lt;" and then into "<". Each
  // search goes on behind the replacement, so nothing is unescaped twice.
  for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + ch.size()))
      text.replace(at, entity.size(), ch);
  }
  return text;
}

}  // namespace

Json error_of(const web::Response& res) {
  if (res.content_type.starts_with("text/html")) {
    const std::string message = between(res.body, "<p class=\"lead\" id=\"error-message\"", "</p>");
    const std::string title = between(res.body, "<title", " - Kestrune</title>");
    // The title alone decides whether an HTML page is an error page; an empty message is let
    // through.
    if (title.empty()) return Json::parse("", nullptr, false);
    return Json{{"error", true}, {"status", unescape_html(title)}, {"message", unescape_html(message)}};
  }
  return Json::parse(res.body, nullptr, false);
}

int status_of(const std::string& raw) {
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  // In "HTTP/1.1 404 Not Found" the code is characters 9 to 11, hence the minimum of 12 above.
  // Text that is not a number gives 0.
  return std::atoi(raw.substr(9, 3).c_str());
}

}  // namespace vornix::test
