/*
 * Sends real requests through http_transport::perform to local fakes and checks both ends: the
 * result the caller gets and what the fakes recorded. The result is either a response or a
 * TransportError, and two helpers unpack it while reporting the wrong alternative as a test
 * failure. The tests cover encoding of queries and bodies, redirects, the size cap and certificate
 * checks. Recorded requests are read by position, so the order of the calls in a test matters. The
 * last test checks URL building alone and sends nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/http_fake.h"
#include "support/temp_dir.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::HttpFake;

// Records a failure and returns an empty response when the result is an error, so the caller's own
// checks still run. The fatal ASSERT macros cannot be used in a function that returns a value.
HttpResponse expect_response(const HttpResult& result) {
  if (auto* err = std::get_if<TransportError>(&result)) {
    ADD_FAILURE() << "transport error: " << err->message;
    return {};
  }
  return std::get<HttpResponse>(result);
}

// Counterpart of expect_response. If a response came instead, the kind returned is other, so a
// test that expects a specific kind fails on its comparison as well.
TransportError expect_error(const HttpResult& result) {
  if (auto* err = std::get_if<TransportError>(&result)) return *err;
  ADD_FAILURE() << "answered status " << std::get<HttpResponse>(result).status;
  return {TransportErrorKind::other, ""};
}

TEST(HttpTransportTest, SendsQueryHeadersAndJsonBody) {
  HttpFake fake;
  fake.on("PUT", "/api/v2", {201, "{}", "application/json", {{"X-Reply", "yes"}}, {}});
  HttpRequest req;
  req.method = "PUT";
  // The address already has a query, so the parameters must be appended to it and not replace it.
  // Values with a space, an ampersand and an equals sign show that each one is escaped, as the
  // fake must get them back whole.
  req.url = fake.url("/api/v2?cmd=first");
  req.params = {{"q", "a b&c=d"}, {"emoji", "\xC3\xA9"}};
  req.headers = {{"X-Plex-Token", "tok"}, {"Accept", "application/json"}};
  // No Content-Type is set by the test itself, so the one checked below comes from this call.
  set_json_body(req, Json{{"title", "Bob's \"show\""}, {"n", 3}});

  HttpResponse res = expect_response(http_transport::perform(req));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.reason, "Created");
  // Asked for in lower case although the fake sent X-Reply, so the lookup has to ignore case.
  EXPECT_EQ(res.header("x-reply"), "yes");

  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/v2");
  EXPECT_EQ(r.query, (test::Fields{{"cmd", "first"}, {"q", "a b&c=d"}, {"emoji", "\xC3\xA9"}}));
  EXPECT_EQ(r.header("X-Plex-Token"), "tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared as parsed values, so spacing and key order in the body do not matter.
  EXPECT_EQ(json::parse_or_null(r.body), (Json{{"title", "Bob's \"show\""}, {"n", 3}}));
}

TEST(HttpTransportTest, FormMultipartAndBasicAuth) {
  HttpFake fake;
  fake.on("POST", "/form", {200, "ok", "text/plain", {}, {}});
  fake.on("POST", "/upload", {200, "ok", "text/plain", {}, {}});

  HttpRequest form;
  form.method = "POST";
  form.url = fake.url("/form");
  form.form = {{"token", "a+b/c"}, {"text", "line one\nline two"}};
  // The password contains a colon. Only the first colon separates the user from the password, so
  // it is encoded as it stands.
  form.auth = BasicAuth{"user", "p:ss"};
  expect_response(http_transport::perform(form));

  HttpRequest text;
  text.method = "POST";
  text.url = fake.url("/form");
  text.body = "plain words";
  expect_response(http_transport::perform(text));

  HttpRequest upload;
  upload.method = "POST";
  upload.url = fake.url("/upload");
  upload.form = {{"title", "poster"}};
  // The length is explicit because the bytes include a zero, at which a plain literal would end.
  // The second entry has an empty file name on purpose.
  upload.files = {{"image", "poster.png", std::string("\x89PNG\0\1", 6), "image/png"},
                  {"payload_json", "", R"({"content":"hi"})", "application/json"}};
  expect_response(http_transport::perform(upload));

  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The plus sign must be escaped, since a bare one means a space in form data. Spaces are written
  // as %20 and the line break as %0A.
  EXPECT_EQ(recs[0].body, "token=a%2Bb%2Fc&text=line%20one%0Aline%20two");
  EXPECT_EQ(recs[0].header("Authorization"), "Basic dXNlcjpwOnNz");  // user:p:ss

  EXPECT_EQ(recs[1].body, "plain words");
  EXPECT_FALSE(recs[1].has_header("Content-Type")) << "an untyped body was labelled " << recs[1].header("Content-Type");

  // One form field and two files make three parts in a single multipart body.
  ASSERT_EQ(recs[2].parts.size(), 3u);
  const auto& parts = recs[2].parts;
  // Returns a copy, and an empty part when the name is absent, so a missing part shows up as
  // failed comparisons and not as a crash.
  auto find = [&](const std::string& name) {
    for (const auto& p : parts)
      if (p.name == name) return p;
    return test::RecordedPart{};
  };
  EXPECT_EQ(find("title").content, "poster");
  EXPECT_EQ(find("image").filename, "poster.png");
  EXPECT_EQ(find("image").content_type, "image/png");
  EXPECT_EQ(find("image").content, std::string("\x89PNG\0\1", 6));
  EXPECT_TRUE(find("image").has_filename);
  // A file without a name is a typed value: its head names no file at all.
  EXPECT_FALSE(find("payload_json").has_filename);
  EXPECT_EQ(find("payload_json").content_type, "application/json");
  EXPECT_EQ(find("payload_json").content, R"({"content":"hi"})");
  EXPECT_FALSE(find("title").has_filename);
}

// Two fakes on different ports are two hosts to the redirect policy.
TEST(HttpTransportTest, RedirectsKeepCredentialsOnlyOnTheCallersHost) {
  HttpFake origin, other;
  origin.on("GET", "/same", {302, "", "text/plain", {{"Location", "/final"}}, {}});
  origin.on("GET", "/final", {200, "here", "text/plain", {}, {}});
  origin.on("GET", "/away", {301, "", "text/plain", {{"Location", other.url("/landing")}}, {}});
  other.on("GET", "/landing", {200, "there", "text/plain", {}, {}});

  HttpRequest req;
  req.headers = {{"X-Plex-Token", "secret-token"},
                 {"Authorization", "Bearer b"},
                 {"X-Api-Key", "k"},
                 {"Cookie", "s=1"},
                 {"User-Agent", "Kestrune"}};
  // Set next to an explicit Authorization header on purpose: the check after the first redirect
  // expects "Bearer b", so the header wins over the user and password.
  req.auth = BasicAuth{"u", "p"};

  req.url = origin.url("/same");
  HttpResponse same = expect_response(http_transport::perform(req));
  EXPECT_EQ(same.body, "here");
  EXPECT_EQ(same.url, origin.url("/final"));
  auto at_origin = origin.requests();
  ASSERT_EQ(at_origin.size(), 2u);
  // Entry 0 is the call to /same and entry 1 is the one that followed the redirect, which must
  // still carry the credentials.
  EXPECT_EQ(at_origin[1].header("X-Plex-Token"), "secret-token");
  EXPECT_EQ(at_origin[1].header("Authorization"), "Bearer b");

  req.url = origin.url("/away");
  HttpResponse away = expect_response(http_transport::perform(req));
  EXPECT_EQ(away.body, "there");
  auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  // The credentials must be gone from the first request to the other fake, while the harmless
  // User-Agent below is still sent.
  for (const char* name : {"X-Plex-Token", "Authorization", "X-Api-Key", "Cookie"})
    EXPECT_FALSE(at_other[0].has_header(name)) << name << " went to another host";
  EXPECT_EQ(at_other[0].header("User-Agent"), "Kestrune");
}

TEST(HttpTransportTest, RedirectRules) {
  HttpFake fake;
  fake.on("POST", "/submit", {303, "", "text/plain", {{"Location", "/result"}}, {}});
  fake.on("GET", "/result", {200, "done", "text/plain", {}, {}});
  fake.on("POST", "/keep", {307, "", "text/plain", {{"Location", "/kept"}}, {}});
  fake.on("POST", "/kept", {200, "kept", "text/plain", {}, {}});
  fake.on("GET", "/ftp", {302, "", "text/plain", {{"Location", "ftp://127.0.0.1/file"}}, {}});
  fake.on("GET", "/file", {302, "", "text/plain", {{"Location", "file:///etc/passwd"}}, {}});

  HttpRequest post;
  post.method = "POST";
  post.body = "payload";
  post.url = fake.url("/submit");
  EXPECT_EQ(expect_response(http_transport::perform(post)).body, "done");
  post.url = fake.url("/keep");
  EXPECT_EQ(expect_response(http_transport::perform(post)).body, "kept");
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 4u);
  // Entries 0 and 1 belong to /submit, 2 and 3 to /keep. After the 303 the request becomes a GET
  // without a body, while the 307 repeats both the method and the body.
  EXPECT_EQ(recs[1].method, "GET");
  EXPECT_EQ(recs[1].body, "");
  EXPECT_EQ(recs[3].method, "POST");
  EXPECT_EQ(recs[3].body, "payload");

  for (const char* path : {"/ftp", "/file"}) {
    SCOPED_TRACE(path);
    HttpRequest get;
    get.url = fake.url(path);
    // A redirect to a scheme other than http or https is an error, unlike a redirect that is
    // merely not followed and comes back as the response.
    EXPECT_EQ(expect_error(http_transport::perform(get)).kind, TransportErrorKind::invalid_url);
  }
}

// A body can carry a token (push services put it there): a redirect with a
// body goes to no other host; the redirect itself is the answer.
TEST(HttpTransportTest, BodyIsNeverRedirectedToAnotherHost) {
  HttpFake origin, other;
  other.on("POST", "/landing", {200, "there", "text/plain", {}, {}});
  origin.on("POST", "/307", {307, "", "text/plain", {{"Location", other.url("/landing")}}, {}});
  origin.on("POST", "/308", {308, "", "text/plain", {{"Location", other.url("/landing")}}, {}});

  struct Case {
    const char* name;
    const char* path;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one puts
    // the content in a different field of the request, so raw bodies, forms and files are all
    // covered.
    void (*fill)(HttpRequest&);
  };
  const Case cases[] = {
      {"body 307", "/307", [](HttpRequest& r) { r.body = "{\"token\":\"t\"}"; }},
      {"body 308", "/308", [](HttpRequest& r) { r.body = "{\"token\":\"t\"}"; }},
      {"form", "/307",
       [](HttpRequest& r) {
         r.form = {{"token", "t"}};
       }},
      {"file", "/308",
       [](HttpRequest& r) {
         r.files = {{"attachment", "a.txt", "t", "text/plain"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "POST";
    req.url = origin.url(c.path);
    c.fill(req);
    HttpResponse r = expect_response(http_transport::perform(req));
    // The caller gets the redirect as a normal response, with its own status and the original
    // address, not an error.
    EXPECT_EQ(r.status, std::string(c.path) == "/307" ? 307 : 308);
    EXPECT_EQ(r.url, origin.url(c.path));
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpTransportTest, AnswerLargerThanTheCapIsAnErrorOfItsOwn) {
  HttpFake fake;
  fake.on("GET", "/big", {200, std::string(4096, 'x'), "text/plain", {}, {}});
  HttpRequest req;
  req.url = fake.url("/big");
  // 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB. This fixes the default that applies
  // when a caller sets no cap.
  EXPECT_EQ(HttpRequest{}.max_response_bytes, std::size_t{64} << 20);

  req.max_response_bytes = 4096;  // exactly the size: accepted
  EXPECT_EQ(expect_response(http_transport::perform(req)).body.size(), 4096u);
  // One byte less than the body. With the run above, this shows that the cap is inclusive.
  req.max_response_bytes = 4095;
  EXPECT_EQ(expect_error(http_transport::perform(req)).kind, TransportErrorKind::too_large);
}

TEST(HttpTransportTest, HostNameIsCheckedAgainstTheCertificate) {
  test::TempDir tmp;
  auto identity = test::make_self_signed({"127.0.0.1"}, {});
  test::write_file(tmp.file("ca.pem"), identity.cert_pem);
  HttpFake tls(identity);
  tls.on("GET", "/", {200, "ok", "text/plain", {}, {}});

  HttpRequest req;
  // The server's own certificate serves as the trusted bundle, so trust is settled and only the
  // host name can make the second request fail.
  req.ca_file = tmp.file("ca.pem");
  req.url = tls.url("/");
  EXPECT_EQ(expect_response(http_transport::perform(req)).body, "ok");

  // The same server under a name the certificate does not carry.
  req.url = "https://localhost:" + std::to_string(tls.port()) + "/";
  EXPECT_EQ(expect_error(http_transport::perform(req)).kind, TransportErrorKind::tls);

  // The address still uses the wrong name, so this shows that turning verification off drops the
  // name check too.
  req.verify = false;
  EXPECT_EQ(expect_response(http_transport::perform(req)).body, "ok");
}

// The trusted certificates are read once, but a bundle that changes, goes
// missing or holds another certificate is read again: each request trusts
// exactly what the file holds at that time.
TEST(HttpTransportTest, TrustedBundleFollowsItsFile) {
  test::TempDir tmp;
  auto identity = test::make_self_signed({"127.0.0.1"}, {});
  // Made for the same address as the first, so when only this one is trusted the failure comes
  // from the missing trust and not from the name.
  auto other = test::make_self_signed({"127.0.0.1"}, {});
  HttpFake tls(identity);
  tls.on("GET", "/", {200, "ok", "text/plain", {}, {}});
  HttpRequest req;
  req.ca_file = tmp.file("ca.pem");
  req.url = tls.url("/");

  struct Step {
    const char* what;
    std::optional<std::string> bundle;  // nothing: the file is removed
    bool trusted;
  };
  // The order matters, as each step starts from what the step before may have left in memory. Good
  // and bad bundles alternate so that a stale copy would show either way: a wrong success after
  // the server's certificate is gone, or a wrong failure after it is back.
  const std::vector<Step> steps = {
      {"the server's certificate", identity.cert_pem, true},
      {"read again, unchanged", identity.cert_pem, true},
      {"another certificate", other.cert_pem, false},
      {"the server's again", identity.cert_pem, true},
      {"no file", std::nullopt, false},
      {"not a certificate", std::string("not a certificate\n"), false},
      {"the server's once more", identity.cert_pem, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.bundle)
      test::write_file(req.ca_file, *step.bundle);
    else
      std::filesystem::remove(req.ca_file);
    const auto result = http_transport::perform(req);
    if (step.trusted)
      EXPECT_EQ(expect_response(result).body, "ok");
    else
      EXPECT_EQ(expect_error(result).kind, TransportErrorKind::tls);
  }
  // The system's bundle does not trust the self-signed server.
  req.ca_file.clear();
  EXPECT_EQ(expect_error(http_transport::perform(req)).kind, TransportErrorKind::tls);
}

TEST(HttpTransportTest, BuildUrlAcceptsOnlyHttpAddresses) {
  struct Case {
    std::string url;
    test::Fields params;
    std::optional<std::string> expected;
  };
  // Parameters are joined with a question mark, or with an ampersand when the address already has
  // a query. The scheme is accepted in capitals and comes back in lower case. An address without a
  // scheme or without a host gives no value, just like a foreign scheme.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:32400/library",
       {{"X-Plex-Token", "a/b c"}},
       "http://127.0.0.1:32400/library?X-Plex-Token=a%2fb%20c"},
      {"HTTPS://example.org/a?x=1", {{"y", "2"}}, "https://example.org/a?x=1&y=2"},
      {"ftp://example.org/", {}, std::nullopt},
      {"file:///etc/passwd", {}, std::nullopt},
      {"javascript:alert(1)", {}, std::nullopt},
      {"example.org/no-scheme", {}, std::nullopt},
      {"http://", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http_transport::build_url(c.url, c.params), c.expected);
  }
}

}  // namespace
}  // namespace vornix
