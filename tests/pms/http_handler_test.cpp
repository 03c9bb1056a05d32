/*
 * Runs the HTTP handler and the media server client against fake servers on the local machine, and
 * checks three things: the answer, the log line written and the request that reached the server.
 * The larger tests are tables, where a row gives the input and the expected outcome and a loop
 * builds a new handler or client for it. The fixture's pms fake, the settings, the viewer scope
 * and the hooks are shared between rows, so a loop resets what it depends on before sending.
 * Requests are counted per fake, which lets a test prove that a server was never contacted.
 */
#include "vornix/pms/http_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>
#include <stdexcept>
#include <thread>

#include "pms_test.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::HttpFake;

// One root with one attribute and one child, so the xml, dict and json checks can all be made
// against the same small structure.
constexpr const char* kXml = R"(<MediaContainer size="1"><Video title="A"/></MediaContainer>)";

class HttpHandlerTest : public test::PmsTest {};

// Rows fill these members by position, so the member order is part of the table. The defaults fit
// the common row: one request reaches the fake, the time-out is generous and the handler may log.
struct CoreCase {
  std::string name;
  std::string target;  // "fake", "tls", "closed", "silent", "malformed"
  HttpCall call;
  std::string level;  // the level of the expected line; "" when no warning or error may be written
  std::string line;   // text of that line
  std::function<void(const std::optional<HttpAnswer>&)> check;
  // Counts the pms fake alone. Rows aimed at the tls fake, the closed port, the silent port or the
  // malformed address therefore expect 0.
  std::size_t requests = 1;  // what the media server fake records
  int timeout = 10;
  bool silent = false;
};

auto nothing = [](const std::optional<HttpAnswer>& a) { EXPECT_FALSE(a.has_value()); };

// The expected text is captured by value because the returned function runs long after this call
// has ended. ASSERT_TRUE leaves just the inner function, so a missing answer is never dereferenced
// and the table loop carries on with the next row.
std::function<void(const std::optional<HttpAnswer>&)> text_is(std::string want) {
  return [want](const std::optional<HttpAnswer>& a) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->kind, HttpAnswer::Kind::bytes);
    EXPECT_EQ(a->text, want);
  };
}

// The ASSERT lines go from the optional to the kind to the document pointer, so a wrong answer
// fails the test instead of crashing it at the dereference.
auto xml_container = [](const std::optional<HttpAnswer>& a) {
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->kind, HttpAnswer::Kind::xml);
  ASSERT_TRUE(a->xml);
  EXPECT_STREQ(a->xml->document_element().name(), "MediaContainer");
  EXPECT_STREQ(a->xml->document_element().child("Video").attribute("title").value(), "A");
};

TEST_F(HttpHandlerTest, RequestCoreAnswersAndLinesPerOutcome) {
  // The fake with the self-signed certificate and the redirect target are separate servers with
  // their own request counts, so traffic to them can't be mistaken for traffic to pms.
  HttpFake tls(test::make_self_signed());
  HttpFake second;
  test::SilentPort silent;
  tls.on("GET", "/ok", FakeResponse{200, kXml, "application/xml"});
  second.on("GET", "/ok", FakeResponse{200, kXml, "application/xml"});
  pms.on("GET", "/ok", FakeResponse{200, kXml, "application/xml"});
  // The byte ff is never valid in UTF-8, and c3 needs a continuation byte but is followed by "(".
  // The last three bytes are a complete character. Raw output must keep all of them, while text
  // output loses ff and c3 and keeps the rest: "ab(c" plus that character.
  pms.on("GET", "/bytes", FakeResponse{200, "ab\xff\xc3(c\xe2\x82\xac", "text/plain"});
  pms.on("POST", "/created", FakeResponse{201, kXml, "application/xml"});
  pms.on("GET", "/empty", FakeResponse{204, "", "text/plain"});
  // The target would answer 200 with XML, so following the redirect would show both as an answer
  // and as a request counted at the second fake.
  pms.on("GET", "/moved", FakeResponse{302, "", "text/plain", {{"Location", second.url("/ok")}}});
  pms.on("GET", "/missing", FakeResponse{404, "gone", "text/plain"});
  pms.on("GET", "/broken", FakeResponse{500, "boom", "text/plain"});
  // Far past the 1 s time-out of its case: a client starved of the CPU for
  // longer than the delay would find the answer there when it wakes.
  pms.on("GET", "/slow", FakeResponse{200, kXml, "application/xml", {}, std::chrono::milliseconds(6000)});
  pms.on("GET", "/notxml", FakeResponse{200, "not xml <", "text/plain"});

  const std::vector<CoreCase> cases = {
      {"lower-case get is sent as GET",
       "fake",
       {.uri = "/ok", .request_type = "get"},
       "",
       "",
       [this](const std::optional<HttpAnswer>& a) {
         // The row sets no output_format, so this also fixes the default: the body comes back as
         // raw bytes.
         text_is(kXml)(a);
         EXPECT_EQ(only_request(pms).method, "GET");
       }},
      {"PATCH is refused before the missing path",
       "fake",
       {.uri = "", .request_type = "PATCH"},
       "DEBUG",
       "HTTP request made but unsupported request type given.",
       nothing,
       0},
      {"no path", "fake", {.uri = ""}, "DEBUG", "HTTP request made but no uri endpoint provided.", nothing, 0},
      {"XML in upper case parses", "fake", {.uri = "/ok", .output_format = "XML"}, "", "", xml_container},
      {"empty format answers the raw bytes",
       "fake",
       {.uri = "/bytes", .output_format = ""},
       "",
       "",
       text_is("ab\xff\xc3(c\xe2\x82\xac")},
      {"unknown format answers the raw bytes", "fake", {.uri = "/ok", .output_format = "yaml"}, "", "", text_is(kXml)},
      {"text drops bytes that are not UTF-8",
       "fake",
       {.uri = "/bytes", .output_format = "text"},
       "",
       "",
       text_is("ab(c\xe2\x82\xac")},
      {"dict",
       "fake",
       {.uri = "/ok", .output_format = "dict"},
       "",
       "",
       [](const std::optional<HttpAnswer>& a) {
         ASSERT_TRUE(a.has_value());
         ASSERT_EQ(a->kind, HttpAnswer::Kind::dict);
         // Attributes become keys with an "@" prefix, their values stay strings ("1", not 1), and
         // a single child element is an object and not a list of one.
         EXPECT_EQ(a->dict, Json::parse(R"({"MediaContainer":{"@size":"1","Video":{"@title":"A"}}})"));
       }},
      {"json",
       "fake",
       {.uri = "/ok", .output_format = "json"},
       "",
       "",
       [](const std::optional<HttpAnswer>& a) {
         ASSERT_TRUE(a.has_value());
         // The answer is JSON text. Parsing both sides keeps spacing out of the comparison.
         EXPECT_EQ(Json::parse(a->text), Json::parse(R"({"MediaContainer":{"@size":"1","Video":{"@title":"A"}}})"));
       }},
      {"xml of a body that is not XML is the empty answer",
       "fake",
       {.uri = "/notxml", .output_format = "xml"},
       "WARNING",
       "Error parsing XML",
       [](const std::optional<HttpAnswer>& a) {
         // A body that can't be parsed still gives an answer here, holding a document without a
         // root. The dict row for the same body gives no answer at all, so callers must test for
         // failure differently in the two formats.
         ASSERT_TRUE(a.has_value());
         ASSERT_TRUE(a->xml);
         EXPECT_FALSE(a->xml->document_element());
       }},
      {"dict of a body that is not XML",
       "fake",
       {.uri = "/notxml", .output_format = "dict"},
       "WARNING",
       "Failed format response from uri /notxml to dict error ",
       nothing},
      {"201 is formatted like 200",
       "fake",
       {.uri = "/created", .request_type = "post", .output_format = "xml"},
       "",
       "",
       xml_container},
      {"204 answers nothing without a line", "fake", {.uri = "/empty"}, "", "", nothing},
      {"a redirect is not followed", "fake", {.uri = "/moved"}, "", "", nothing},
      {"404 without raise_errors", "fake", {.uri = "/missing", .raise_errors = false}, "", "", nothing},
      {"404 without raise_errors, response asked",
       "fake",
       {.uri = "/missing", .return_response = true, .raise_errors = false},
       "",
       "",
       [](const std::optional<HttpAnswer>& a) {
         // The 404 response is handed back because the row asks for it and turns raise_errors off.
         // Asking for the response is not enough by itself: the 500 row that leaves raise_errors
         // alone gets nothing and an ERROR line.
         ASSERT_TRUE(a.has_value());
         ASSERT_EQ(a->kind, HttpAnswer::Kind::response);
         EXPECT_EQ(a->response.status, 404);
         EXPECT_EQ(a->response.body, "gone");
       }},
      {"500", "fake", {.uri = "/broken"}, "ERROR", "Failed to access uri endpoint /broken. Status code 500", nothing},
      {"500, response asked",
       "fake",
       {.uri = "/broken", .return_response = true},
       "ERROR",
       "Failed to access uri endpoint /broken. Status code 500",
       nothing},
      {"stalled answer",
       "fake",
       {.uri = "/slow"},
       "ERROR",
       "Failed to access uri endpoint /slow. Request timed out: ",
       nothing,
       1,
       1},
      {"connect time-out",
       "silent",
       {.uri = "/ok"},
       "ERROR",
       "Failed to access uri endpoint /ok. Request timed out: ",
       nothing,
       0,
       1},
      {"self-signed certificate",
       "tls",
       {.uri = "/ok"},
       "ERROR",
       "Failed to access uri endpoint /ok. Is your server maybe accepting SSL connections only? ",
       nothing,
       0},
      {"refused",
       "closed",
       {.uri = "/ok"},
       "ERROR",
       "Failed to access uri endpoint /ok. Connection error: ",
       nothing,
       0},
      {"malformed address",
       "malformed",
       {.uri = "/ok"},
       "ERROR",
       "Failed to access uri endpoint /ok. Uncaught exception: ",
       nothing,
       0},
      {"silent handler writes nothing", "closed", {.uri = "/ok"}, "", "", nothing, 0, 10, true},
      {"return_type answers the content type",
       "fake",
       {.uri = "/ok", .return_type = true},
       "",
       "",
       [](const std::optional<HttpAnswer>& a) {
         ASSERT_TRUE(a.has_value());
         EXPECT_EQ(a->text, kXml);
         EXPECT_EQ(a->content_type, "application/xml");
       }},
      {"the callback's result is the answer",
       "fake",
       {.uri = "/ok",
        .output_format = "xml",
        .return_type = true,
        .callback =
            [](HttpAnswer a) {
              // The callback receives the answer after formatting, which is why a.xml is already a
              // parsed document here.
              HttpAnswer out;
              out.text = std::string("root ") + a.xml->document_element().name();
              return out;
            }},
       "",
       "",
       [](const std::optional<HttpAnswer>& a) {
         ASSERT_TRUE(a.has_value());
         EXPECT_EQ(a->text, "root MediaContainer");
         // The callback's result replaces the answer as a whole. Although the row sets
         // return_type, no content type is added to it afterwards.
         EXPECT_FALSE(a->content_type.has_value());
       }},
      {"a failing callback",
       "fake",
       {.uri = "/ok", .callback = [](HttpAnswer) -> HttpAnswer { throw std::runtime_error("boom"); }},
       "WARNING",
       "Failed format response from uri /ok to raw error boom",
       nothing},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any target name not matched below falls through to the malformed address, which has a space
    // in the host and a port above 65535. A misspelt target would thus run as that case.
    std::string base;
    if (c.target == "fake")
      base = pms.url();
    else if (c.target == "tls")
      base = tls.url();
    else if (c.target == "closed")
      base = "http://127.0.0.1:" + std::to_string(test::closed_port());
    else if (c.target == "silent")
      base = "http://127.0.0.1:" + std::to_string(silent.port());
    else
      base = "http://exa mple:99999";
    // The fifth argument turns the certificate check on, which the self-signed row needs in order
    // to fail. The last one suppresses the handler's log lines.
    HTTPHandler handler({base}, {}, "tok", c.timeout, true, c.silent);
    // Must come before make_request, since pms is shared by the whole table and would otherwise
    // still hold the requests of earlier rows.
    pms.clear_requests();
    mark();

    c.check(handler.make_request(c.call));

    EXPECT_EQ(pms.request_count(), c.requests);
    // A DEBUG line does not count as a warning or error, so those rows must pass both this check
    // and the search for their line below.
    if (c.level.empty() || c.level == "DEBUG") {
      EXPECT_TRUE(quiet()) << log();
    }
    if (!c.level.empty()) {
      EXPECT_TRUE(logged(c.level, c.line)) << log();
    }
    // A line names the path, never the address (whose query may carry a token).
    EXPECT_EQ(log().find(base), std::string::npos) << log();
  }
  // Checked once after all rows: the redirect row is the one that could have reached this server.
  EXPECT_EQ(second.request_count(), 0u);
}

// The 404 is ready about 300 ms before the good body, so a pool that took the first reply to
// arrive would answer nothing. A failed address must not end the wait while another can still
// deliver.
TEST_F(HttpHandlerTest, PoolAnswersTheFirstResultThatIsNotNothing) {
  HttpFake slower;
  pms.on("GET", "/pool", FakeResponse{404, "none here", "text/plain"});
  slower.on("GET", "/pool", FakeResponse{200, "the body", "text/plain", {}, std::chrono::milliseconds(300)});
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());

  HTTPHandler handler({pms.url(), slower.url(), closed});
  auto answer = handler.make_request({.uri = "/pool"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "the body");
  // Both fakes are asked exactly once: the pool sends to its addresses without retrying the one
  // that failed.
  EXPECT_EQ(pms.request_count(), 1u);
  EXPECT_EQ(slower.request_count(), 1u);

  // With no address able to deliver a body, the pool as a whole answers nothing.
  HTTPHandler failing({pms.url(), closed});
  EXPECT_FALSE(failing.make_request({.uri = "/pool"}));
}

TEST_F(HttpHandlerTest, ResolveKeepsTheBaseHost) {
  struct Case {
    std::string base, path, want;
  };
  // A path with a leading slash replaces the base's path and query, while one without it replaces
  // the last segment: "/base/path" with "a" gives "/base/a". A full address wins over the base.
  // "//other/x" is the special row: ordinary URL joining would read "other" as a new host, but
  // here it stays a path on h:1.
  const std::vector<Case> cases = {
      {"http://h:1", "/a?b=c", "http://h:1/a?b=c"},
      {"http://h:1/base/path?q=1", "/a", "http://h:1/a"},
      {"http://h:1/base/path", "a", "http://h:1/base/a"},
      {"http://h:1", "a", "http://h:1/a"},
      {"http://[::1]:32400/x", "/identity", "http://[::1]:32400/identity"},
      {"http://h:1", "https://other:2/x", "https://other:2/x"},
      {"http://h:1", "//other/x", "http://h:1//other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_handler::resolve(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST_F(HttpHandlerTest, TokenRuleOfTheClients) {
  pms.on("GET", "/status/sessions", FakeResponse{200, kXml, "application/xml"});
  // Sets how the token lookup behaves: not installed, returning the server token "g", returning an
  // empty server token, or throwing.
  enum class Hook { none, token_g, empty_token, throws };
  const viewer::Login guest{"7", "guest7", "guest", 0};
  const viewer::Login admin{"1", "owner", "admin", 0};

  struct Case {
    std::string name;
    std::optional<viewer::Login> login;
    Hook hook = Hook::none;
    std::string explicit_token;
    bool no_token = false;
    bool in_new_thread = false;           // the client is built on a thread started inside the scope
    std::string want;                     // "" when no token header may be sent
    std::vector<std::string> asked = {};  // user ids the hook was asked for
  };
  // An explicit token comes first and skips the lookup. Without one, a guest gets the looked-up
  // server token, and if that is empty, unavailable or throws, no token is sent; falling back to
  // "admin-token" would give a guest the administrator's rights. No viewer and an administrator
  // viewer both use "admin-token" and never trigger a lookup.
  const std::vector<Case> cases = {
      {"no viewer", std::nullopt, Hook::token_g, "", false, false, "admin-token"},
      {"administrator viewer", admin, Hook::token_g, "", false, false, "admin-token"},
      {"explicit token inside a guest scope", guest, Hook::token_g, "x", false, false, "x"},
      {"guest with a server token", guest, Hook::token_g, "", false, false, "g", {"7"}},
      {"guest with an empty server token", guest, Hook::empty_token, "", false, false, "", {"7"}},
      {"guest without the tokens hook", guest, Hook::none, "", false, false, ""},
      {"guest whose lookup throws", guest, Hook::throws, "", false, false, "", {"7"}},
      {"no_token", std::nullopt, Hook::none, "", true, false, ""},
      {"thread started inside a guest scope", guest, Hook::token_g, "", false, true, "admin-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Clears the hook of the previous row, otherwise the row without a hook would still find one.
    pms::hooks() = {};
    if (c.hook != Hook::none)
      pms::hooks().get_tokens = [&asked, hook = c.hook](const std::string& id) {
        // Recorded before the throw, so the row whose lookup fails can still show that it was
        // asked for user 7.
        asked.push_back(id);
        if (hook == Hook::throws) throw std::runtime_error("database gone");
        // The two tokens differ so that sending the wrong one shows up: the expected header is
        // "g", never "user-token".
        return pms::UserTokens{1, "user-token", hook == Hook::token_g ? "g" : ""};
      };
    pms.clear_requests();
    {
      // Optional because some rows have no login. The scope closes with this block, ahead of the
      // checks that follow it.
      std::optional<viewer::Scope> scope;
      if (c.login) scope.emplace(*c.login);
      auto run = [&] {
        // The empty address and, in most rows, the empty token leave the client to find both by
        // its own rules.
        PmsConnect client("", c.explicit_token);
        client.request_handler().make_request({.uri = "/status/sessions", .no_token = c.no_token});
      };
      // The join happens while the scope is still open on the starting thread. The worker
      // nevertheless gets "admin-token", because a viewer scope belongs to its own thread and is
      // not inherited. Work moved to another thread has to open its own scope.
      if (c.in_new_thread) {
        std::thread worker(run);
        worker.join();
      } else {
        run();
      }
    }
    auto request = only_request(pms);
    // Presence is checked apart from the value, so that a header sent with an empty value is not
    // taken for one that was left out.
    EXPECT_EQ(request.has_header("X-Plex-Token"), !c.want.empty());
    EXPECT_EQ(request.header("X-Plex-Token"), c.want);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(viewer::current(), nullptr);
  }
}

TEST_F(HttpHandlerTest, ViewerScopesNestAndRestore) {
  EXPECT_EQ(viewer::get_session_user_id(), std::nullopt);
  {
    viewer::Scope guest({"7", "g", "guest", 0});
    EXPECT_EQ(viewer::get_session_user_id(), "7");
    {
      viewer::Scope admin({"1", "a", "admin", 0});
      // An administrator has no session user id even though current() shows that a viewer is set.
      // A missing id therefore does not mean that there is no viewer.
      EXPECT_EQ(viewer::get_session_user_id(), std::nullopt);
      EXPECT_EQ(viewer::current()->user, "a");
    }
    EXPECT_EQ(viewer::get_session_user_id(), "7");
    // The innermost scope decides alone: a guest without an id gives nothing, and the outer
    // guest's "7" does not show through.
    viewer::Scope no_id({std::nullopt, "g", "guest", 0});
    EXPECT_EQ(viewer::get_session_user_id(), std::nullopt);
  }
  EXPECT_EQ(viewer::current(), nullptr);
}

TEST_F(HttpHandlerTest, MediaServerAddressFromTheSettings) {
  struct Case {
    std::string url_arg, pms_url, pms_ip;
    int port;
    std::string want;
  };
  // The order is the argument, then PMS_URL, then an http address built from PMS_IP and PMS_PORT.
  // An IPv6 address gets brackets so its colons can't be confused with the port, and one that
  // already has them is left as it is.
  const std::vector<Case> cases = {
      {"http://given:1", "http://setting:2", "10.0.0.1", 32400, "http://given:1"},
      {"", "https://setting:2", "10.0.0.1", 32400, "https://setting:2"},
      {"", "", "10.0.0.1", 32401, "http://10.0.0.1:32401"},
      {"", "", "::1", 32400, "http://[::1]:32400"},
      {"", "", "[::1]", 32400, "http://[::1]:32400"},
  };
  for (const auto& c : cases) {
    CONFIG->set_setting("PMS_URL", c.pms_url);
    CONFIG->set_setting("PMS_IP", c.pms_ip);
    CONFIG->set_setting("PMS_PORT", c.port);
    PmsConnect client(c.url_arg);
    EXPECT_EQ(client.url(), c.want);
    // The address reaches the handler as a list of one, so this client doesn't race several
    // servers.
    EXPECT_EQ(client.request_handler().urls(), std::vector<std::string>{c.want});
  }
  CONFIG->set_setting("PMS_TIMEOUT", 7);
  EXPECT_EQ(PmsConnect().request_handler().timeout(), 7);
}

TEST_F(HttpHandlerTest, IdentityHeaders) {
  pms.on("GET", "/identity", FakeResponse{200, kXml, "application/xml"});
  // SYS_LANGUAGE is global and would leak into later tests. The destructor puts it back even when
  // ASSERT_TRUE in the loop leaves the test early.
  struct Restore {
    std::string value = SYS_LANGUAGE;
    ~Restore() { SYS_LANGUAGE = value; }
  } restore;
  struct Case {
    std::string client_id, uuid, pms_language, sys_language;
    std::string want_client, want_language;  // want_language "": no header
  };
  // PMS_CLIENT_ID is used when set, otherwise PMS_UUID. The language falls back in the same way
  // from PMS_LANGUAGE to SYS_LANGUAGE, and with both empty the header is left out instead of being
  // sent empty.
  const std::vector<Case> cases = {
      {"", "uuid-1", "de", "en_US", "uuid-1", "de"},
      {"cid", "uuid-1", "", "en_US", "cid", "en_US"},
      {"cid", "", "", "", "cid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_client + "/" + c.want_language);
    CONFIG->set_setting("PMS_CLIENT_ID", c.client_id);
    CONFIG->set_setting("PMS_UUID", c.uuid);
    CONFIG->set_setting("PMS_LANGUAGE", c.pms_language);
    SYS_LANGUAGE = c.sys_language;
    pms.clear_requests();
    // The client is built after the settings are written, so it picks up this row's values.
    ASSERT_TRUE(PmsConnect().get_local_server_identity());
    auto request = only_request(pms);
    EXPECT_EQ(request.header("X-Plex-Client-Identifier"), c.want_client);
    EXPECT_EQ(request.has_header("X-Plex-Language"), !c.want_language.empty());
    EXPECT_EQ(request.header("X-Plex-Language"), c.want_language);
    EXPECT_EQ(request.header("X-Plex-Product"), "Kestrune");
    EXPECT_EQ(request.header("X-Plex-Version"), common::RELEASE);
    EXPECT_EQ(request.header("X-Plex-Platform"), common::PLATFORM());
    EXPECT_EQ(request.header("X-Plex-Platform-Version"), common::PLATFORM_RELEASE());
    EXPECT_EQ(request.header("X-Plex-Device"), common::PLATFORM() + " " + common::PLATFORM_RELEASE());
    EXPECT_EQ(request.header("X-Plex-Device-Name"), common::PLATFORM_DEVICE_NAME() + " (Kestrune)");
    EXPECT_EQ(request.header("X-Plex-Token"), "admin-token");
  }
}

TEST_F(HttpHandlerTest, HeaderMapReplacesIdentityAndBadEntriesAreDropped) {
  pms.on("GET", "/identity", FakeResponse{200, kXml, "application/xml"});
  // A header map passed in takes the place of the identity headers entirely instead of being
  // merged with them. Entries whose name is empty or holds a space, or whose value holds a line
  // break or NUL, are dropped whole. The length 3 is needed because a plain literal would end at
  // the NUL and arrive as a valid "a".
  HTTPHandler handler({pms.url()},
                      {{"X-Plex-Product", "Web Login"},
                       {"Bad Name", "x"},
                       {"X-Split", "a\r\nInjected: 1"},
                       {"X-Nul", std::string("a\0b", 3)},
                       {"", "empty"}},
                      "tok");
  // Headers of a single call go through the same filter, and the request still succeeds without
  // the bad ones.
  ASSERT_TRUE(handler.make_request(
      {.uri = "/identity", .headers = {{"X-Call", "1"}, {"X-Call-Bad", "a\nb"}, {"Bad:Name", "x"}}}));
  auto request = only_request(pms);
  EXPECT_EQ(request.header("X-Plex-Product"), "Web Login");
  EXPECT_EQ(request.header("X-Plex-Token"), "tok");
  EXPECT_EQ(request.header("X-Call"), "1");
  // "Injected" would appear if the line break in X-Split reached the wire, and "Bad" if "Bad:Name"
  // were written out and read back as a name and a value.
  for (const char* absent :
       {"X-Plex-Version", "X-Plex-Client-Identifier", "Injected", "X-Split", "X-Nul", "X-Call-Bad", "Bad", "Bad Name"})
    EXPECT_FALSE(request.has_header(absent)) << absent;
  // The handler keeps the filtered map plus the token. X-Call is missing because call headers last
  // for that one request.
  EXPECT_EQ(handler.headers(), (HttpFields{{"X-Plex-Product", "Web Login"}, {"X-Plex-Token", "tok"}}));
}

TEST_F(HttpHandlerTest, CertificateCheckFollowsTheSettingOnlyForTheMediaServer) {
  HttpFake tls(test::make_self_signed());
  tls.on("GET", "/identity", FakeResponse{200, kXml, "application/xml"});
  // Zero switches the check off, so the client accepts the self-signed certificate and does so
  // without a warning.
  CONFIG->set_setting("VERIFY_SSL_CERT", 0);
  EXPECT_TRUE(PmsConnect(tls.url()).get_local_server_identity());
  EXPECT_TRUE(quiet()) << log();

  // An account or metadata handler is built with the check on whatever the
  // setting says.
  HTTPHandler account({tls.url()}, {}, "tok", 10, true);
  EXPECT_FALSE(account.make_request({.uri = "/identity"}));
  EXPECT_TRUE(logged("ERROR", "Is your server maybe accepting SSL connections only?")) << log();
  // Still the one request from the client above: the second handler gives up during the TLS
  // handshake, before any request or token is sent.
  EXPECT_EQ(tls.request_count(), 1u);
}

TEST_F(HttpHandlerTest, EncodingHelpers) {
  // Escaping works on UTF-8 bytes, so é becomes the two escapes %C3%A9, while "~" stays as it is.
  // The optional second argument lists extra characters to leave alone, such as the slashes of a
  // path.
  EXPECT_EQ(http_handler::quote("a/b é~"), "a%2Fb%20%C3%A9~");
  EXPECT_EQ(http_handler::quote("a/b é", "/"), "a/b%20%C3%A9");
  // A space becomes "+", so a real plus sign has to become %2B to stay distinguishable.
  EXPECT_EQ(http_handler::quote_plus("a b&c=d+"), "a+b%26c%3Dd%2B");
  // Any run of white space separates addresses, and white space at either end yields no empty
  // entries.
  EXPECT_EQ(http_handler::split_urls("  http://a:1\thttp://b:2\n"),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
}

}  // namespace
}  // namespace vornix
