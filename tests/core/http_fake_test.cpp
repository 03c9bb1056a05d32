// The recording HTTP fake that stands for the media server and the outside
// services in every later test: routes, tokens, failures, TLS.
#include "fakes/http_fake.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/temp_dir.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::HttpFake;
using test::RecordedRequest;

// Sends one request through the real transport to the address the fake listens on. An empty token
// adds no header, which lets a case leave the token out or put it in the query instead. The result
// holds either a response or a transport error, and std::get throws on the wrong one, so callers
// that expect success test it first or accept the throw as a failure.
HttpResult get(const std::string& url, const std::string& token = "", std::chrono::milliseconds timeout = 5s) {
  HttpRequest request;
  request.url = url;
  if (!token.empty()) request.headers.emplace_back("X-Plex-Token", token);
  request.timeout = timeout;
  return http_transport::perform(request);
}

// Fills the response by position: status, body, content type, then three settings left at their
// defaults. The slow and dropped answers further down set the last two, a delay and a flag that
// cuts the connection.
FakeResponse text(std::string body) { return {200, std::move(body), "text/plain", {}, {}}; }

TEST(HttpFakeTest, RoutesAnswerByPathQueryAndToken) {
  HttpFake fake;
  fake.on("GET", "/status/sessions", text("sessions"));
  // The open flag lets this route answer without a token although require_token below applies to
  // the whole fake.
  fake.on("GET", "/identity", text("identity"), {.query = {}, .open = true});
  fake.on("GET", "/library/metadata/{}", text("record"), {.query = {{"includeMarkers", "1"}}});
  // Both playlist patterns fit /playlists/600/items, and the cases expect the literal one to
  // answer there. 601 fits only the wildcard.
  fake.on("GET", "/playlists/{}/items", text("any playlist"));
  fake.on("GET", "/playlists/600/items", text("playlist 600"));
  fake.require_token({"owner-token", "friend-token"});

  struct Case {
    const char* target;
    const char* token;
    int status;
    const char* body;  // checked when not empty
  };
  // The unknown path carries a good token, so its 404 can only come from routing. The two metadata
  // cases with a missing or different includeMarkers show that the query is part of the match, and
  // /playlists//items shows that {} does not match an empty segment.
  const Case cases[] = {
      {"/nowhere", "owner-token", 404, "no scripted response"},
      {"/status/sessions", "", 401, ""},
      {"/status/sessions", "stranger", 401, ""},
      {"/status/sessions", "owner-token", 200, "sessions"},
      {"/status/sessions", "friend-token", 200, "sessions"},
      {"/status/sessions?X-Plex-Token=owner-token", "", 200, "sessions"},
      {"/identity", "", 200, "identity"},
      {"/library/metadata/100", "owner-token", 404, ""},
      {"/library/metadata/100?includeMarkers=0", "owner-token", 404, ""},
      {"/library/metadata/100?includeMarkers=1", "owner-token", 200, "record"},
      {"/playlists/600/items", "owner-token", 200, "playlist 600"},
      {"/playlists/601/items", "owner-token", 200, "any playlist"},
      {"/playlists//items", "owner-token", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " token '" + c.token + "'");
    auto result = get(fake.url(c.target), c.token);
    // The streamed message is evaluated only when the assertion fails, which is the only time the
    // result holds a TransportError.
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<TransportError>(result).message;
    const auto& response = std::get<HttpResponse>(result);
    EXPECT_EQ(response.status, c.status);
    if (*c.body) {
      EXPECT_EQ(response.body, c.body);
    }
  }

  // Every request is in the log, the refused and the unknown ones too.
  const auto log = fake.requests();
  // Requests run one after another, so log[i] belongs to cases[i]. The size must be right before
  // the entries are indexed.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].path, "/nowhere");
  EXPECT_EQ(log[1].header("X-Plex-Token"), "");
  // Case 5 sent no header, so token() took the value from the query.
  EXPECT_EQ(log[5].token(), "owner-token");
  // Two refused and three answered requests, one of them with a query, make five: counting ignores
  // both status and query.
  EXPECT_EQ(fake.count("GET", "/status/sessions"), 5u);
  EXPECT_EQ(fake.count("GET", "/library/metadata/{}"), 3u);
  EXPECT_EQ(fake.count("POST", "/status/sessions"), 0u);
  fake.clear_requests();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpFakeTest, LaterRouteReplacesAndHandlerSeesTheRequest) {
  HttpFake fake;
  fake.on("GET", "/x", text("first"));
  fake.on("GET", "/x", text("second"));
  // The handler builds its body from each request. No token is required on this fake, so "abc" is
  // passed through without being checked.
  fake.on("GET", "/who", [](const RecordedRequest& r) { return text("token " + r.token()); });
  EXPECT_EQ(std::get<HttpResponse>(get(fake.url("/x"))).body, "second");
  EXPECT_EQ(std::get<HttpResponse>(get(fake.url("/who"), "abc")).body, "token abc");
}

TEST(HttpFakeTest, EncodedTargetIsKeptRawBesideTheDecodedPath) {
  HttpFake fake;
  // The encoded slashes keep everything after /metadata/ in one segment. The count with {} at the
  // end relies on this, since the decoded path would split into several segments.
  const std::string target = "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1";
  fake.on("GET", target, text("guide"));
  auto result = get(fake.url(target + "?a=b%20c"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).body, "guide");
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, target + "?a=b%20c");
  EXPECT_EQ(log[0].path, "/tv.epg/metadata/plex://episode/1");
  EXPECT_EQ(log[0].param("a"), "b c");
  EXPECT_EQ(fake.count("GET", "/tv.epg/metadata/{}"), 1u);
}

TEST(HttpFakeTest, SlowAndDroppedAnswersFailOnTheClient) {
  HttpFake fake;
  // The answer waits 2s while the client gives up after 1s, which makes it a timeout.
  fake.on("GET", "/slow", {200, "late", "text/plain", {}, 2s});
  fake.on("GET", "/drop", {200, "never", "text/plain", {}, {}, true});
  fake.on("GET", "/fine", text("fine"));
  struct Case {
    const char* path;
    TransportErrorKind kind;
  };
  for (const auto& c : {Case{"/slow", TransportErrorKind::timeout}, Case{"/drop", TransportErrorKind::connect}}) {
    SCOPED_TRACE(c.path);
    auto result = get(fake.url(c.path), "", 1s);
    ASSERT_TRUE(std::holds_alternative<TransportError>(result)) << std::get<HttpResponse>(result).body;
    EXPECT_EQ(std::get<TransportError>(result).kind, c.kind) << std::get<TransportError>(result).message;
  }
  // The fake serves on after a drop.
  EXPECT_EQ(std::get<HttpResponse>(get(fake.url("/fine"))).body, "fine");
}

TEST(HttpFakeTest, TlsHandshakeNeedsATrustedCertificate) {
  test::TempDir tmp;
  const auto identity = test::make_self_signed();
  // A self-signed certificate is its own issuer, so the client can use it as the CA file.
  test::write_file(tmp.file("ca.pem"), identity.cert_pem);
  HttpFake fake(identity);
  fake.on("GET", "/", text("secure"));
  ASSERT_EQ(fake.url().substr(0, 8), "https://");

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    HttpRequest request;
    request.url = fake.url("/");
    // Without the CA file the same request must fail in the handshake and be reported as tls, not
    // as a general connection error.
    if (trusted) request.ca_file = tmp.file("ca.pem");
    auto result = http_transport::perform(request);
    if (trusted) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<TransportError>(result).message;
      EXPECT_EQ(std::get<HttpResponse>(result).body, "secure");
    } else {
      ASSERT_TRUE(std::holds_alternative<TransportError>(result));
      EXPECT_EQ(std::get<TransportError>(result).kind, TransportErrorKind::tls);
    }
  }
}

}  // namespace
}  // namespace vornix
