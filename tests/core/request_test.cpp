/*
 * Runs the request wrappers against a scripted HttpFake on the local machine and compares three
 * things: the value returned, the error text, and the lines added to the main log file. CONFIG,
 * VERBOSE and the logger are state shared by the whole process, so the fixture sets them up before
 * a test and resets them after it. A LogCapture marks the log's current end, so it has to be made
 * before the call whose lines it should show. Larger groups of cases are tables whose rows run
 * through request_response and request_response2 alike, while request building and server messages
 * are also tested directly, without sending anything.
 */
#include "vornix/core/request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "fakes/http_fake.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix {
namespace {

using request::Options;
using test::FakeResponse;
using test::HttpFake;

// The lines the main log file received since the capture began.
class LogCapture {
 public:
  // file_ is declared before start_, so it is filled first and the size is read through the
  // member, not through the moved-from parameter. Swapping the two members would break this.
  explicit LogCapture(std::string file) : file_(std::move(file)), start_(test::read_file(file_).size()) {}
  // Reads the file again on each call, so a later call may return more than an earlier one. The
  // file may only grow during a capture: substr throws if it has become shorter than start_.
  std::string finish() const { return test::read_file(file_).substr(start_); }

 private:
  std::string file_;
  std::size_t start_;
};

// True when a line at `level` ends exactly in `message`.
bool logged(const std::string& out, std::string_view level, std::string_view message) {
  // The message must close the line, so extra text after it is a mismatch. The level is looked for
  // anywhere in the line, which keeps the test independent of how the logger lays out what comes
  // before the message.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(level) != std::string::npos && line.ends_with(message)) return true;
  return false;
}

// A line at `level` that has `prefix` followed by a non-empty rest.
bool logged_prefix(const std::string& out, std::string_view level, std::string_view prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(prefix);
    // The comparison is strict so that a bare prefix does not count. A 10-character prefix found
    // at position 30 needs a line of at least 41 characters.
    if (line.find(level) != std::string::npos && at != std::string::npos && line.size() > at + prefix.size())
      return true;
  }
  return false;
}

// Gives each test its own directory, configuration file and log, plus a plain HTTP fake. Tests
// that need TLS create a second fake of their own.
class RequestTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    VERBOSE = false;
    std::filesystem::create_directories(tmp.file("logs"));
    // A fatal failure here makes gtest skip the test body, so no test goes on to read a log that
    // was never opened.
    ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  }
  void TearDown() override {
    logger::initLogger(true, "", false);
    CONFIG.reset();
    // Some tests switch VERBOSE on and leave it so. Without this reset the outcome of later code
    // in the same process would depend on test order.
    VERBOSE = false;
  }
  LogCapture capture() const { return LogCapture(tmp.file("logs") + "/" + logger::FILENAME); }
  // Needs a live CONFIG, so it cannot be used once a test has reset the pointer.
  void verify_setting(int on) { CONFIG->set_setting("VERIFY_SSL_CERT", on); }

  HttpFake fake;
};

// Matched against the whole end of a log line, so it has to follow the wrapper's wording byte for
// byte.
constexpr const char* kSslOn =
    "Unable to connect to remote host because of a SSL error. It is likely that your system cannot verify the "
    "validityof the certificate. The remote certificate is either self-signed, or the remote server uses SNI. See the "
    "wiki for more information on this topic.";
// Besides being an expected text, this is the signal on which the failure table repeats a TLS
// attempt.
constexpr const char* kConnect = "Unable to connect to remote host. Check if the remote host is up and running.";

// One row describes what both wrappers do with the same URL and options. Rows are filled by
// position, so a new field belongs at the end with a default, or every row has to change.
struct FailureCase {
  std::string name;
  std::string target;  // "fake", "tls", "closed", "silent", or an address as it stands
  std::string path;
  Options options;
  bool setting_off = false;  // VERIFY_SSL_CERT 0
  // request_response2 hands back the response even when the status counts as a failure. A plain
  // 404 therefore has 404 here and false in ok_for_first: the first wrapper returns nothing, the
  // second returns the response together with an error text.
  int response_status;       // 0: no response from either wrapper
  bool ok_for_first;         // request_response answers the response
  std::string log;           // request_response's error line ("" when none)
  std::string error;         // request_response2's error text ("" when none)
  // Used where the tail of the text comes from the transport and is not fixed. The row then gives
  // only the beginning, and the checks ask for something to follow it.
  bool prefix = false;       // log and error end in the transport's own text
  bool log_prefix = true;    // with `prefix`: the log line too (else it is exact)
};

// The two wrappers report the same failure differently: request_response returns nothing and logs
// an ERROR line, while request_response2 returns the error text and must log no ERROR at all.
// Neither may throw for these cases.
TEST_F(RequestTest, EveryFailureKindGivesItsLineAndTextWithoutException) {
  HttpFake tls(test::make_self_signed());
  test::SilentPort silent;
  const int closed = test::closed_port();
  fake.on("GET", "/missing", {404, "gone", "text/plain", {}, {}});
  fake.on("GET", "/busy", {503, "<html><body>Down for maintenance</body></html>", "text/html", {}, {}});
  // The reply is held back for 3 seconds while the row using it allows 0.3. The connection itself
  // succeeds, so this ends as a read time-out and not as a connect failure like the silent port.
  fake.on("GET", "/slow", {200, "late", "text/plain", {}, std::chrono::milliseconds(3000)});
  fake.on("GET", "/moved", {302, "", "text/plain", {{"Location", "/elsewhere"}}, {}});
  // Points to itself, so only the redirect limit of 5 can end the request.
  fake.on("GET", "/loop", {302, "", "text/plain", {{"Location", "/loop"}}, {}});
  fake.on("GET", "/tls", {200, "secret", "text/plain", {}, {}});
  tls.on("GET", "/tls", {200, "secret", "text/plain", {}, {}});

  Options white404;
  white404.whitelist_status_code = {404};
  Options quick;
  quick.timeout = 0.3;
  Options no_redirects;
  no_redirects.allow_redirects = false;
  Options no_verify;
  no_verify.verify = false;

  // The "tls-on-plain" row speaks https to the plain HTTP fake. That handshake fails even when
  // certificates are not checked, which is how the table gets an SSL error with checking turned
  // off. Its last two values say that the second wrapper's text continues with the transport's own
  // words while the first wrapper's log line is exact.
  const std::vector<FailureCase> cases = {
      {"tls, check on",
       "tls",
       "/tls",
       {},
       false,
       0,
       false,
       kSslOn,
       "Unable to connect to remote host because of a SSL error."},
      // Only the second wrapper honours a caller's "no check"; the first
      // still checks and reports the checked failure.
      {"tls, check off", "tls-on-plain", "/tls", no_verify, true, 0, false, kSslOn,
       "Unable to connect to remote host because of a SSL error, with certificate verification turned off: ", true,
       false},
      {"refused", "closed", "/", {}, false, 0, false, kConnect, kConnect},
      {"connect time-out", "silent", "/", quick, false, 0, false, kConnect, kConnect},
      {"read time-out", "fake", "/slow", quick, false, 0, false,
       "Request timed out. The remote host did not respond timely.", "Request to the remote host timed out."},
      {"404, no white list",
       "fake",
       "/missing",
       {},
       false,
       404,
       false,
       "Request raise HTTP error with status code 404 (local client error).",
       "Request raised a HTTP error: [404] Not Found (local client error)."},
      {"404, white-listed", "fake", "/missing", white404, false, 404, true, "", ""},
      {"503, no white list",
       "fake",
       "/busy",
       {},
       false,
       503,
       false,
       "Request raise HTTP error with status code 503 (remote server error).",
       "Request raised a HTTP error: [503] Service Unavailable (remote server error)."},
      {"503, not in the white list", "fake", "/busy", white404, false, 503, false,
       "Request raise HTTP error with status code 503 (remote server error).",
       "Request raised a HTTP error: [503] Service Unavailable (remote server error)."},
      {"302, redirects off", "fake", "/moved", no_redirects, false, 302, true, "", ""},
      {"invalid address",
       "not an address",
       "",
       {},
       false,
       0,
       false,
       "Request raised exception: Invalid URL",
       "Request raised an exception: Invalid URL",
       true},
      {"scheme other than http",
       "ftp://127.0.0.1/file",
       "",
       {},
       false,
       0,
       false,
       "Request raised exception: Invalid URL",
       "Request raised an exception: Invalid URL",
       true},
      {"redirect loop",
       "fake",
       "/loop",
       {},
       false,
       0,
       false,
       "Request raised exception: Exceeded 5 redirects.",
       "Request raised an exception: Exceeded 5 redirects."},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, so that a row with the setting off does not affect the next one.
    verify_setting(c.setting_off ? 0 : 1);
    std::string url;
    // Targets are compared whole, so "tls" does not catch "tls-on-plain". A target that matches no
    // keyword is used as the URL itself, which is how the invalid address and the ftp scheme reach
    // the wrappers unchanged.
    if (c.target == "fake")
      url = fake.url(c.path);
    else if (c.target == "tls")
      url = tls.url(c.path);
    else if (c.target == "tls-on-plain")
      url = "https://127.0.0.1:" + std::to_string(fake.port()) + c.path;
    else if (c.target == "closed")
      url = "http://127.0.0.1:" + std::to_string(closed) + c.path;
    else if (c.target == "silent")
      url = "http://127.0.0.1:" + std::to_string(silent.port()) + c.path;
    else
      url = c.target;

    // A verifying handshake reads the system's whole CA bundle first: seconds
    // of CPU under the sanitizers, so on a loaded machine it can outrun the
    // 10 s connect budget and end as a connect failure, which tells nothing
    // about the TLS path. Such an attempt is made again, three in all; a TLS
    // failure reported as a connect failure each time still fails the case.
    const int attempts = c.target.starts_with("tls") ? 3 : 1;
    // Declared outside the loop together with the log text, so the checks below judge the last
    // attempt made.
    std::optional<HttpResponse> first;
    std::string out;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      // A new capture for each attempt keeps the connect line of an abandoned attempt out of the
      // text that is finally checked.
      LogCapture console = capture();
      EXPECT_NO_THROW(first = request::request_response(url, c.options));
      out = console.finish();
      // Only the connect failure leads to another attempt. For a TLS row, a log ending in the
      // expected SSL line stops the loop at once, and so does any other wrong line, which the
      // checks then report. Rows with other targets have a single attempt, so expecting kConnect
      // there causes no repeat.
      if (!logged(out, "ERROR", kConnect)) break;
    }

    EXPECT_EQ(first.has_value(), c.ok_for_first) << out;
    if (c.ok_for_first) {
      EXPECT_EQ(first->status, c.response_status);
    }
    if (c.log.empty()) {
      // An empty expectation is a check too: the word ERROR may not appear anywhere in what was
      // logged.
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    } else if (c.prefix && c.log_prefix) {
      EXPECT_TRUE(logged_prefix(out, "ERROR", c.log)) << out;
    } else {
      EXPECT_TRUE(logged(out, "ERROR", c.log)) << out;
    }

    request::Response2 second;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      LogCapture quiet = capture();
      EXPECT_NO_THROW(second = request::request_response2(url, c.options));
      // Checked on every attempt, including those that are repeated, because the second wrapper
      // leaves reporting to its caller.
      EXPECT_EQ(quiet.finish().find("ERROR"), std::string::npos) << "request_response2 logged: " << quiet.finish();
      if (second.error != kConnect) break;
    }
    // A status of 0 stands for no response at all. Any other status must arrive even when an error
    // text comes with it.
    EXPECT_EQ(second.response.has_value(), c.response_status != 0);
    if (second.response) {
      EXPECT_EQ(second.response->status, c.response_status);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(second.error.has_value()) << *second.error;
    } else {
      // Fatal because the lines below dereference the error. A failure here ends the whole test,
      // so the remaining rows do not run.
      ASSERT_TRUE(second.error.has_value());
      if (c.prefix) {
        EXPECT_TRUE(second.error->starts_with(c.error)) << *second.error;
        // starts_with alone would also accept the bare prefix, so the length shows that something
        // follows it.
        EXPECT_GT(second.error->size(), c.error.size()) << "the transport's text is missing";
      } else {
        EXPECT_EQ(*second.error, c.error);
      }
    }
    // The 503 row serves a page with readable text, so this also shows that the text is not passed
    // on while VERBOSE is off.
    EXPECT_FALSE(second.server_message.has_value()) << "server message without VERBOSE";
  }
}

TEST_F(RequestTest, StatusOutsideTheWhiteListIsLoggedBeforeTheFailure) {
  fake.on("GET", "/busy", {503, "x", "text/plain", {}, {}});
  Options options;
  // The status 503 is in neither entry, so a white list that does not match still lets the usual
  // failure happen and adds a DEBUG line of its own.
  options.whitelist_status_code = {404, 410};
  LogCapture console = capture();
  EXPECT_FALSE(request::request_response(fake.url("/busy"), options));
  const std::string out = console.finish();
  EXPECT_TRUE(logged(out, "DEBUG", "Response status code 503 is not white listed, raised exception")) << out;
  // The options name no method, so this line also fixes GET as the default.
  EXPECT_TRUE(logged(out, "DEBUG", "Requesting URL via GET method: " + fake.url("/busy"))) << out;
}

TEST_F(RequestTest, WithoutAutoRaiseEveryStatusIsAResponse) {
  fake.on("GET", "/busy", {503, "x", "text/plain", {}, {}});
  Options options;
  // With this off, a status that would otherwise be a failure is an ordinary result for both
  // wrappers: request_response returns it, and request_response2 returns it with no error text.
  options.auto_raise = false;
  auto first = request::request_response(fake.url("/busy"), options);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  auto second = request::request_response2(fake.url("/busy"), options);
  ASSERT_TRUE(second.response);
  EXPECT_EQ(second.response->status, 503);
  EXPECT_FALSE(second.error);
}

TEST_F(RequestTest, VerboseAddsTheServerMessageOfAnErrorPage) {
  // Has to be set before the calls. The title and the navigation text of the page must not show up
  // in the message, only the paragraph.
  VERBOSE = true;
  fake.on("GET", "/busy",
          {503,
           "<html><head><title>t</title></head><body><nav>Home</nav><p>Down for maintenance</p></body></html>",
           "text/html",
           {},
           {}});
  auto second = request::request_response2(fake.url("/busy"));
  ASSERT_TRUE(second.server_message);
  EXPECT_EQ(*second.server_message, "Down for maintenance");

  // Made after the call to request_response2, so the captured lines come from request_response
  // alone.
  LogCapture console = capture();
  EXPECT_FALSE(request::request_response(fake.url("/busy")));
  EXPECT_TRUE(logged(console.finish(), "DEBUG", "Server responded with message: Down for maintenance"))
      << console.finish();
}

// Which check reaches a server with a self-signed certificate: always a
// check, whatever the media server's VERIFY_SSL_CERT says, unless the caller
// of the second wrapper explicitly asks for none.
TEST_F(RequestTest, CertificateCheckIgnoresMediaServerSettingAndHonoursCallerInSecondWrapper) {
  HttpFake tls(test::make_self_signed());
  tls.on("GET", "/", {200, "ok", "text/plain", {}, {}});
  // The caller's wish has three states: no value, an explicit true and an explicit false. Only the
  // explicit false may turn checking off, so no value must not be treated as false.
  struct Case {
    int setting;
    std::optional<bool> caller;
    bool first_gets_through;
    bool second_gets_through;
  };
  // The third column is false in every row, since the first wrapper checks even when told not to.
  // The fourth is true only in the two rows where the caller passes false, once with the setting
  // at 1 and once at 0, which shows that the setting plays no part.
  const std::vector<Case> cases = {
      {1, std::nullopt, false, false}, {0, std::nullopt, false, false}, {0, true, false, false},
      {1, false, false, true},         {0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << c.setting << " caller "
                                    << (c.caller ? (*c.caller ? "true" : "false") : "none"));
    verify_setting(c.setting);
    Options options;
    options.verify = c.caller;
    LogCapture console = capture();
    EXPECT_EQ(request::request_response(tls.url("/"), options).has_value(), c.first_gets_through);
    auto second = request::request_response2(tls.url("/"), options);
    EXPECT_EQ(second.response.has_value(), c.second_gets_through) << second.error.value_or("");
  }
}

TEST_F(RequestTest, UnsetVerifySettingMeansCheck) {
  HttpFake tls(test::make_self_signed());
  tls.on("GET", "/", {200, "ok", "text/plain", {}, {}});
  // Removes the whole configuration and not just one setting, so the wrapper has to cope with an
  // empty pointer and still check the certificate.
  CONFIG.reset();
  LogCapture console = capture();
  EXPECT_FALSE(request::request_response(tls.url("/")));
  // The handshake fails before any HTTP request is sent, so the fake must have recorded nothing.
  EXPECT_EQ(tls.request_count(), 0u) << "an unverified request went through";
}

TEST_F(RequestTest, UnknownMethodIsRaisedToTheCaller) {
  // An unknown method is a mistake in the calling code, so both wrappers throw and do not turn it
  // into a log line or error text. The count of 0 below shows that this happens before anything is
  // sent.
  EXPECT_THROW(request::request_response(fake.url("/"), {.method = "fetch"}), std::invalid_argument);
  EXPECT_THROW(request::request_response2(fake.url("/"), {.method = "fetch"}), std::invalid_argument);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(RequestTest, MethodIsReadInAnyCase) {
  fake.on("POST", "/p", {200, "ok", "text/plain", {}, {}});
  fake.on("DELETE", "/d", {200, "ok", "text/plain", {}, {}});
  // The fake is scripted and later checked with upper-case names, so the wrappers have to
  // normalise the spelling before sending.
  ASSERT_TRUE(request::request_response(fake.url("/p"), {.method = "PoSt"}));
  ASSERT_TRUE(request::request_response(fake.url("/d"), {.method = "delete"}));
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[1].method, "DELETE");
}

// The time-outs are read off the request the wrappers hand to the transport:
// waiting 10 or 30 seconds would prove nothing more.
TEST(RequestBuild, TimeOutsDefaultToTenSecondsToConnectAndThirtyInAll) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<double> timeout;
    milliseconds connect;
    milliseconds total;
  };
  // The total is the caller's value, or 30 s without one, and the connect limit is the smaller of
  // that value and 10 s. So 0.3 gives 300 ms for both, 60 gives 10 s to connect within 60 s in
  // all, and a negative value becomes 0 for both.
  const Case cases[] = {
      {std::nullopt, milliseconds(10'000), milliseconds(30'000)},
      {0.3, milliseconds(300), milliseconds(300)},
      {60.0, milliseconds(10'000), milliseconds(60'000)},
      {-1.0, milliseconds(0), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout ? std::to_string(*c.timeout) : "none");
    const HttpRequest req = request::build_request("http://127.0.0.1/", {.timeout = c.timeout}, true);
    EXPECT_EQ(req.connect_timeout, c.connect);
    EXPECT_EQ(req.timeout, c.total);
  }
  EXPECT_THROW(request::build_request("http://127.0.0.1/", {.method = "brew"}, true), std::invalid_argument);
}

TEST_F(RequestTest, GuardIsHeldWhileSendingAndLeftAfterwards) {
  // Only counts its calls, so the test can compare entries with exits without any real blocking.
  struct CountingLock final : RequestLock {
    int entered = 0, left = 0;
    void lock() override { ++entered; }
    void unlock() override { ++left; }
  } guard;
  fake.on("GET", "/", {500, "x", "text/plain", {}, {}});
  Options options;
  // The options hold a bare pointer, so the guard must outlive every call that uses them.
  options.lock = &guard;
  LogCapture console = capture();
  EXPECT_FALSE(request::request_response(fake.url("/"), options));
  // The address is refused without a connection, yet the guard is entered and left for it as well.
  // Together with the 500 above, that makes two entries and two exits, both on failing paths.
  EXPECT_FALSE(request::request_response2("not an address", options).response);
  EXPECT_EQ(guard.entered, 2);
  EXPECT_EQ(guard.left, 2);
}

TEST_F(RequestTest, GuardFailureReachesTheCaller) {
  struct BrokenLock final : RequestLock {
    // Throws before the request goes out. The exception must come through unchanged, not be
    // reported as a failed request, and the fake must see no traffic.
    void lock() override { throw std::runtime_error("guard broke"); }
    void unlock() override {}
  } guard;
  Options options;
  options.lock = &guard;
  EXPECT_THROW(request::request_response(fake.url("/"), options), std::runtime_error);
  EXPECT_EQ(fake.request_count(), 0u);
}

struct JsonCase {
  std::string name;
  std::string body;
  request::Validator validator;
  // No value means the call gave nothing. A value holding JSON null is a different outcome, and
  // the last row of the table depends on that difference.
  std::optional<Json> expected;
  std::string error_line;  // "" when nothing is logged
};

TEST_F(RequestTest, RequestJsonDecodesValidatesAndRefuses) {
  auto is_object = [](const Json& v) { return v.is_object(); };
  // Without a validator any valid JSON is accepted, even null. The list parses but fails
  // is_object, so its log line differs from that of undecodable text. The empty body has a
  // validator too, yet it must give the decoding error, because decoding comes first.
  const std::vector<JsonCase> cases = {
      {"object", R"({"tag_name":"v2.1.0","assets":[]})", nullptr,
       Json{{"tag_name", "v2.1.0"}, {"assets", Json::array()}}, ""},
      {"object passes validator", R"({"a":1})", is_object, Json{{"a", 1}}, ""},
      {"list refused by validator", "[]", is_object, std::nullopt, "JSON validation result failed"},
      {"not JSON", "<html>oops</html>", nullptr, std::nullopt, "Response returned invalid JSON data"},
      {"empty body", "", is_object, std::nullopt, "Response returned invalid JSON data"},
      {"null is JSON", "null", nullptr, Json(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row scripts the same path again, so the reply must come from the latest script.
    fake.on("GET", "/j", {200, c.body, "application/json", {}, {}});
    std::optional<Json> got;
    LogCapture console = capture();
    EXPECT_NO_THROW(got = request::request_json(fake.url("/j"), c.validator));
    const std::string out = console.finish();
    EXPECT_EQ(got, c.expected);
    if (c.error_line.empty())
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    else
      EXPECT_TRUE(logged(out, "ERROR", c.error_line)) << out;
  }
}

TEST_F(RequestTest, InvalidJsonWithVerboseLogsTheServerMessage) {
  VERBOSE = true;
  // The status is 200, so the request itself succeeds and only decoding fails. The blanks around
  // the text must be gone from the logged message.
  fake.on("GET", "/j", {200, "  Service temporarily unavailable  ", "text/plain", {}, {}});
  LogCapture console = capture();
  EXPECT_FALSE(request::request_json(fake.url("/j")));
  const std::string out = console.finish();
  EXPECT_TRUE(logged(out, "ERROR", "Response returned invalid JSON data")) << out;
  EXPECT_TRUE(logged(out, "DEBUG", "Server responded with message: Service temporarily unavailable")) << out;
}

TEST_F(RequestTest, RequestJsonAfterAFailedRequestIsNothing) {
  LogCapture console = capture();
  EXPECT_FALSE(request::request_json(fake.url("/unscripted")));
  // The request failed, so there was no body to decode and the decoding error would mislead. Other
  // ERROR lines are allowed here.
  EXPECT_FALSE(logged(console.finish(), "ERROR", "Response returned invalid JSON data"));
}

TEST_F(RequestTest, ContentXmlAndHtmlReaders) {
  // The length is given because the data contains a zero byte. Without it the string would stop
  // there, with 8 of the 10 bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\x01", 10);
  fake.on("GET", "/bin", {200, bytes, "image/png", {}, {}});
  fake.on("GET", "/xml",
          {200, R"(<MediaContainer size="2"><Video ratingKey="7"/></MediaContainer>)", "text/xml", {}, {}});
  fake.on("GET", "/bad.xml", {200, "<MediaContainer><Video></MediaContainer>", "text/xml", {}, {}});
  fake.on("GET", "/page", {200, "<p>hello</p>", "text/html", {}, {}});

  EXPECT_EQ(request::request_content(fake.url("/bin")), bytes);
  auto doc = request::request_minidom(fake.url("/xml"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(std::string(doc->child("MediaContainer").child("Video").attribute("ratingKey").value()), "7");
  // Malformed XML in a good response throws, whereas a failed request gives an empty result, as
  // the end of this test shows. Callers have to handle both.
  EXPECT_THROW(request::request_minidom(fake.url("/bad.xml")), request::XmlParseError);
  EXPECT_TRUE(request::request_soup(fake.url("/page")));

  LogCapture console = capture();
  EXPECT_FALSE(request::request_content(fake.url("/unscripted")));
  EXPECT_FALSE(request::request_minidom(fake.url("/unscripted")));
  EXPECT_FALSE(request::request_soup(fake.url("/unscripted")));
}

// Builds a response by hand, so message extraction can be tested without a server.
HttpResponse page(std::string content_type, std::string body) {
  HttpResponse r;
  r.status = 500;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // Counts every byte that does not continue a UTF-8 character, that is, whose top two bits are
  // not 10. For the bytes C3 A9 the first counts and the second does not, giving 1. The unsigned
  // type keeps bytes above 7F from turning negative.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(RequestTest, ServerMessageOfPagesAndBodies) {
  // The sentence has 42 characters, so the loop stops at 239 copies, or 10,038 bytes. Cutting at
  // 150 leaves three sentences and 24 characters more, ending on a letter, so trimming blanks
  // cannot change the expected text.
  std::string filler;
  while (filler.size() < 10'000) filler += "The server encountered an internal error. ";
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // é

  struct Case {
    std::string name;
    HttpResponse response;
    std::optional<std::string> expected;
  };
  // HTML pages lose scripts, header, navigation, footer and form fields before their text is
  // taken, and other bodies are only trimmed. Nothing left means no message, not an empty one.
  // Each invalid byte becomes one replacement character, and the dots are added only beyond 150
  // characters, so exactly 150 stay as they are.
  const std::vector<Case> cases = {
      {"page without its chrome",
       page("text/html; charset=utf-8",
            "<html><head><script>var x=1;</script></head><body><header>Site</header><nav>Menu</nav>"
            "<h1>Bad Gateway</h1><input value='v'><textarea>typed</textarea><footer>(c)</footer>"
            "<script>track()</script></body></html>"),
       "Bad Gateway"},
      {"page of 10 kB", page("text/html", "<html><body><p>" + filler + "</p></body></html>"),
       filler.substr(0, 150) + "..."},
      {"page with nothing left", page("text/html", "<html><body><script>x()</script>  </body></html>"), std::nullopt},
      {"plain body with blanks", page("application/json", "  \n{\"error\":\"bad token\"}\t "),
       "{\"error\":\"bad token\"}"},
      {"empty body", page("text/plain", ""), std::nullopt},
      {"invalid bytes", page("text/plain", "bad \xFF\xFE byte"), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"exactly 150 characters", page("text/plain", std::string(150, 'x')), std::string(150, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request::server_message(c.response, true), c.expected);
  }

  // Cut by characters: 150 two-byte letters, never half of one.
  auto cut = request::server_message(page("text/html", "<body>" + accents + "</body>"), true);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->ends_with("..."));
  std::string kept = cut->substr(0, cut->size() - 3);
  EXPECT_EQ(code_points(kept), 150u);
  // 150 letters of two bytes each make 300 bytes. A cut that counted bytes would keep only 75
  // letters.
  EXPECT_EQ(kept, accents.substr(0, 300));
  auto raw_cut = request::server_message(page("text/plain", accents), true);
  EXPECT_EQ(raw_cut, accents.substr(0, 300) + "...");
}

TEST_F(RequestTest, ServerMessageWithoutReturnLogsAtDebug) {
  LogCapture console = capture();
  // With false the message goes to the log and nothing is returned. VERBOSE is off here, so
  // server_message does not depend on it.
  EXPECT_FALSE(request::server_message(page("text/plain", " quota exceeded "), false));
  EXPECT_TRUE(logged(console.finish(), "DEBUG", "Server responded with message: quota exceeded")) << console.finish();
}

}  // namespace
}  // namespace vornix
