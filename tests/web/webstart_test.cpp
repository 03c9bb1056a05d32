// The web server over loopback: web root, dispatch markers, errors, forms,
// uploads, static files, sessions, proxy headers, origins and restart.
#include <httplib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "web/web_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornix::Json;
using vornix::test::raw_exchange;
using vornix::test::status_of;
using vornix::test::write_file;

namespace {

// The base fixture supplies the temporary folder, the options, the port and the log text. Each
// test starts its own server, and those that need static files call make_theme() before start().
class WebServerTest : public vornix::test::WebTest {
 protected:
  // The port is copied when the client is made, so call this after the server has started. A
  // client made earlier would not follow a changed port.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }

  static void expect_security_headers(const httplib::Response& res) {
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.get_header_value("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(res.get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin");
  }

  // Errors are JSON with the bare type "application/json", unlike route output, which adds a
  // charset. A body that is not JSON makes the parse throw and so fails the test.
  static void expect_error_page(const httplib::Response& res, int status, const std::string& status_text) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    const Json page = Json::parse(res.body);
    EXPECT_EQ(page["status"], status_text);
    EXPECT_EQ(page["error"], true);
    EXPECT_TRUE(page["message"].is_string());
  }

  // A small theme below the program folder.
  void make_theme() {
    const auto base = tmp.path() / "data" / "interfaces" / "default";
    fs::create_directories(base / "css");
    fs::create_directories(base / "images" / "favicon");
    fs::create_directories(base / "js");
    write_file((base / "css" / "site.css").string(), std::string(4000, 'a'));
    write_file((base / "images" / "logo.svg").string(), "<svg/>");
    write_file((base / "images" / "favicon" / "favicon.ico").string(), "ico");
    write_file((base / "index.html").string(), "<html>" + std::string(5000, 'x') + "</html>");
    // This file and the next lie outside the theme, one two levels above it and one above the data
    // folder. They are real files, so a 404 for them means refusal and not absence.
    write_file((tmp.path() / "data" / "secret.txt").string(), "secret");
    write_file((tmp.path() / "outside.txt").string(), "outside");
    // The link's own path lies inside the served "js" folder while its target lies outside.
    // Checking the text of the path would not notice this; the link has to be resolved.
    fs::create_symlink(tmp.path() / "outside.txt", base / "js" / "link.js");
  }
};

TEST(WebRootTest, SettingsGiveTheRoot) {
  // Slashes at both ends are reduced to one and the inner ones stay, so "a/b" gives "/a/b/". An
  // empty setting and a lone slash both give "/", not "//".
  for (const auto& [setting, root] : std::vector<std::pair<std::string, std::string>>{{"kestrune", "/kestrune/"},
                                                                                      {"/kestrune/", "/kestrune/"},
                                                                                      {"//kestrune//", "/kestrune/"},
                                                                                      {"", "/"},
                                                                                      {"/", "/"},
                                                                                      {"a/b", "/a/b/"}}) {
    EXPECT_EQ(vornix::webstart::web_root(setting), root) << setting;
  }
}

TEST_F(WebServerTest, WebRootElsewhereMountsTheRedirectingTree) {
  auto o = base_options();
  o.http_root = "//kestrune//";
  start(o);
  EXPECT_EQ(vornix::get_http_root(), "/kestrune/");
  auto c = client();
  // Sent as raw text so that the target reaches the server exactly as written. The redirect must
  // keep the query as it came: "%20" may be neither decoded nor encoded a second time.
  const auto status = raw_exchange(port, "GET /status/1?x=1&y=a%20b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(status), 303) << status;
  EXPECT_NE(status.find("\r\nLocation: /kestrune/status/1?x=1&y=a%20b\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << status;
  auto home = c.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 303);
  EXPECT_EQ(home->get_header_value("Location"), "/kestrune/");
  // The tree outside the root does not redirect whatever it is asked for: "/" and "/status" lead
  // to the new root, but a route's name without the root is a 404.
  auto other = c.Get("/echo");
  ASSERT_TRUE(other);
  expect_error_page(*other, 404, "404 Not Found");
  auto inside = c.Get("/kestrune/echo?a=1");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(Json::parse(inside->body)["kwargs"], (Json{{"a", "1"}}));

  // An HTTP/1.0 client is sent a 302.
  const auto raw = raw_exchange(port, "GET /status HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(raw), 302) << raw;
  EXPECT_NE(raw.find("Location: /kestrune/status\r\n"), std::string::npos) << raw;
}

TEST_F(WebServerTest, RootSlashHasNoRedirectingTree) {
  auto o = base_options();
  // With the root at "/", a redirect from "/status/1" to the root plus the same path would lead
  // back to itself, so the path is just an unknown one.
  o.http_root = "/";
  start(o);
  EXPECT_EQ(vornix::get_http_root(), "/");
  auto res = client().Get("/status/1");
  ASSERT_TRUE(res);
  expect_error_page(*res, 404, "404 Not Found");
}

TEST_F(WebServerTest, MarkersAndErrorsAnswerAsTheRouteSays) {
  start();
  auto c = client();
  struct Case {
    std::string path;
    int status;
  };
  // An unknown name and a surplus path segment both give 404, while a known route called without
  // its parameters gives 400 and a failing handler 500. The status text expected in the body is
  // put together from the number and its reason phrase, such as "404 Not Found".
  for (const auto& [path, status] :
       std::vector<Case>{{"/nothing_here", 404}, {"/echo/extra", 404}, {"/needs_x", 400}, {"/boom", 500}, {"/", 404}}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    expect_error_page(*res, status, std::to_string(status) + " " + vornix::web::reason_phrase(status));
    expect_security_headers(*res);
  }
  // The trace goes to the log only.
  auto boom = c.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->body.find("secret-trace-marker"), std::string::npos);
  EXPECT_NE(log_text().find("secret-trace-marker"), std::string::npos);

  auto get_post_only = c.Get("/post_only");
  ASSERT_TRUE(get_post_only);
  expect_error_page(*get_post_only, 405, "405 Method Not Allowed");
  // HTTP requires a 405 answer to name the methods that are allowed.
  EXPECT_EQ(get_post_only->get_header_value("Allow"), "POST");
  auto post = c.Post("/post_only", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // The handler's string is sent as JSON, so the quotes are part of the body.
  EXPECT_EQ(post->body, "\"done\"");
  EXPECT_EQ(post->get_header_value("Content-Type"), "application/json;charset=UTF-8");

  auto pos = c.Get("/pos/a/b%20c");
  ASSERT_TRUE(pos);
  // Path segments become positional arguments in their order and are percent-decoded, so "b%20c"
  // arrives as "b c".
  EXPECT_EQ(Json::parse(pos->body), (Json{"a", "b c"}));

  const auto repeated =
      raw_exchange(port, "GET /echo?n=1&n=2&m=%C3%A9&p=%2526+x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Must come before the substr below: if the blank line were missing, npos + 4 would wrap round
  // to 3 and the parse would start inside the status line.
  ASSERT_NE(repeated.find("\r\n\r\n"), std::string::npos) << repeated;
  // Decoding happens exactly once: "%2526" becomes "%26" and not "&". The repeated "n" turns into
  // a list, and "+" into a space.
  EXPECT_EQ(Json::parse(repeated.substr(repeated.find("\r\n\r\n") + 4))["kwargs"],
            (Json{{"n", {"1", "2"}}, {"m", "\xC3\xA9"}, {"p", "%26 x"}}));

  auto sanitized = c.Get("/dirty");
  ASSERT_TRUE(sanitized);
  EXPECT_EQ(Json::parse(sanitized->body), (Json{{"a<b", "&lt;i&gt;"}, {"n", 5}}));
}

// Status 303 came with HTTP/1.1, so an HTTP/1.0 client gets the older 302. The second request has
// no Host header, which HTTP/1.0 does not demand.
TEST_F(WebServerTest, RedirectsAre303And302ForOldClients) {
  start();
  auto res = client().Get("/go");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/elsewhere");
  EXPECT_EQ(status_of(raw_exchange(port, "GET /go HTTP/1.0\r\n\r\n")), 302);
}

TEST_F(WebServerTest, LargeFormAndMultipartFieldsArrive) {
  start();
  auto c = client();
  // At 20 KiB the form is larger than the 8192 bytes that cpp-httplib accepts by default for a
  // form body of its own parsing, so the server has to take such bodies another way.
  const std::string big(20 * 1024, 'z');
  auto form = c.Post("/echo", "a=" + big + "&a=2&b=x+y", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->status, 200) << form->body;
  const auto kwargs = Json::parse(form->body)["kwargs"];
  EXPECT_EQ(kwargs["a"], (Json{big, "2"}));
  EXPECT_EQ(kwargs["b"], "x y");

  // An item with an empty file name is sent as a plain field, the other as a file. The folder part
  // of "../up.txt" must be gone in what the handler sees, and the size 3 is that of "abc".
  httplib::MultipartFormDataItems items{{"note", "hello", "", ""}, {"file", "abc", "../up.txt", "text/plain"}};
  auto multi = c.Post("/upload", items);
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->status, 200) << multi->body;
  const auto body = Json::parse(multi->body);
  EXPECT_EQ(body["file"]["size"], 3);
  EXPECT_EQ(body["file"]["exists"], true);
  EXPECT_EQ(body["file"]["filename"], "up.txt");
  EXPECT_EQ(body["fields"]["note"], "hello");
}

// Reads the highest resident size the process has had so far, in KiB. The offset 6 skips "VmHWM:",
// and strtol passes over the blanks and stops at the unit. The value does not fall when memory is
// freed, so a difference of two readings also catches a short peak. Gives -1 if the line is not
// found.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST_F(WebServerTest, LargeUploadStreamsToDiskAndIsRemovedAfterwards) {
  start();
  constexpr std::size_t kSize = 200u * 1024 * 1024;
  const std::string boundary = "kestrune-boundary-77";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Taken before the request so that only the growth counts. Client and server share this process,
  // so the client must not hold the whole body either.
  const long before = peak_rss_kib();

  httplib::Client c("127.0.0.1", port);
  c.set_write_timeout(120, 0);
  c.set_read_timeout(120, 0);
  // One piece of 1 MiB is sent again and again, 200 times for the 200 MiB, instead of building the
  // upload in memory.
  std::string chunk(1 << 20, 'q');
  // The total length is announced ahead, so the provider below has to deliver exactly head,
  // content and tail.
  auto res = c.Post(
      "/upload", head.size() + kSize + tail.size(),
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The library calls this repeatedly with the number of bytes sent so far, and the offset
        // alone decides which of the three parts comes next. No state is kept between the calls.
        // At offset head.size() the content starts with in_body 0.
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        const std::size_t in_body = offset - head.size();
        // The last piece is cut to what is left of the content; any byte too many would push the
        // closing boundary out of place.
        if (in_body < kSize) return sink.write(chunk.data(), std::min(chunk.size(), kSize - in_body));
        const std::size_t in_tail = in_body - kSize;
        return sink.write(tail.data() + in_tail, tail.size() - in_tail);
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto body = Json::parse(res->body);
  EXPECT_EQ(body["big"]["size"], kSize);
  // The file is there while the handler runs; its removal is checked further down, after the
  // answer has come.
  EXPECT_EQ(body["big"]["exists"], true);
  // Memory stays flat: far below the size of the upload.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  // The temporary file is gone once the request has ended.
  bool left = false;
  // Uploads are looked for in the system's temporary folder, which other programs share. The name
  // prefix is tested first, so the size is read only for matching entries, and the exact size
  // keeps other leftover uploads from failing the test.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("kestrune-upload-", 0) == 0 && fs::file_size(e.path()) == kSize) left = true;
  EXPECT_FALSE(left);
}

TEST_F(WebServerTest, StaticFilesStayInsideTheirFoldersWithCacheHeaders) {
  make_theme();
  vornix::CONFIG->set_setting("HTTP_PASSWORD", "");
  start();
  auto c = client();
  // The paths climb out with plain and with encoded dots, follow the link, name a folder that is
  // not served, ask for a folder itself and go on below a file. All get the same 404, so the
  // answer does not tell whether the target exists.
  for (const auto& path : {"/css/../../secret.txt", "/css/%2e%2e/%2e%2e/secret.txt", "/js/link.js",
                           "/interfaces/../secret.txt", "/data/secret.txt", "/css", "/favicon.ico/x"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    expect_security_headers(*res);
  }
  auto css = c.Get("/css/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body.size(), 4000u);
  // The age is in seconds: 30 days of 86400 seconds make 2592000. A changed file may thus be shown
  // from a browser's cache for that long unless its address changes.
  EXPECT_EQ(css->get_header_value("Cache-Control"), "max-age=2592000");
  EXPECT_FALSE(css->get_header_value("Expires").empty());
  // An answer that may be cached this long must not carry a session cookie along.
  EXPECT_FALSE(css->has_header("Set-Cookie"));
  expect_security_headers(*css);
  auto svg = c.Get("/images/logo.svg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  // The short address is mapped to the icon inside the theme's "images/favicon" folder.
  auto icon = c.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, "ico");
  // The same theme can also be reached by its full path below "/interfaces", beside the short
  // forms such as "/css".
  auto theme = c.Get("/interfaces/default/index.html");
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->status, 200);
}

TEST_F(WebServerTest, GzipForHtmlAndJsonWhenAsked) {
  make_theme();
  start();
  httplib::Client c("127.0.0.1", port);
  // Otherwise the client would unpack the body by itself, and neither the first byte nor the
  // compressed size could be checked.
  c.set_decompress(false);
  const httplib::Headers gzip{{"Accept-Encoding", "gzip"}};
  for (const std::string& path :
       {std::string("/interfaces/default/index.html"), "/echo?pad=" + std::string(3000, 'p')}) {
    auto res = c.Get(path, gzip);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip") << path;
    ASSERT_GE(res->body.size(), 2u);
    // 0x1f is the first of the two bytes that open a gzip stream, so the body really is compressed
    // and not just labelled so.
    EXPECT_EQ(static_cast<unsigned char>(res->body[0]), 0x1f);
    // Unpacked, both bodies have more than 3000 bytes of repeated letters, so staying below 1500
    // is easy for real compression.
    EXPECT_LT(res->body.size(), 1500u);
    auto plain = c.Get(path);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
  }
  auto json = c.Get("/echo");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json;charset=UTF-8");
}

// Static files are compressed once and kept: a theme file changed in place
// (same size, or another) must not go on being served as it was.
TEST_F(WebServerTest, CompressedStaticFileFollowsItsChanges) {
  make_theme();
  start();
  auto c = client();
  const httplib::Headers gzip{{"Accept-Encoding", "gzip"}};
  const auto file = tmp.path() / "data" / "interfaces" / "default" / "css" / "site.css";
  // The second version has the same size as the first and differs only in content and time; the
  // third differs in size too. A kept copy recognised by its path or size alone would fail at the
  // second.
  const struct {
    std::string content;
    int seconds_later;
  } versions[] = {{std::string(4000, 'a'), 0}, {std::string(4000, 'b'), 5}, {std::string(7000, 'c'), 10}};
  // Read once, before any rewrite. The times set below are counted from it, so they do not depend
  // on how fast the loop runs: two writes in quick succession could otherwise carry the same time.
  const auto first_time = fs::last_write_time(file);
  for (const auto& v : versions) {
    write_file(file.string(), v.content);
    fs::last_write_time(file, first_time + std::chrono::seconds(v.seconds_later));
    // Asked twice because the first answer may be freshly compressed and the second may come from
    // the kept copy; both have to match.
    for (int ask = 0; ask < 2; ++ask) {
      auto res = c.Get("/css/site.css", gzip);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
      // The client unpacks the body here, so it can be compared with the file's content directly.
      EXPECT_EQ(res->body, v.content) << v.content.front() << " asked " << ask;
    }
  }
}

TEST_F(WebServerTest, LoginCheckGuardsRoutesButNotStaticFiles) {
  make_theme();
  int checks = 0;
  // The check counts its calls and refuses each of them. The counter is captured by reference and
  // changed while a request is handled, so it is read only after the answer has arrived.
  vornix::webstart::set_checks(
      [&](const vornix::web::Request&, const vornix::web::Route&) -> std::optional<vornix::web::Response> {
        ++checks;
        return vornix::web::error_page(401, "no login");
      },
      nullptr);
  auto o = base_options();
  o.http_password = "PBKDF2$sha256$1$c2FsdA==$aGFzaA==";  // any stored hash turns the form login on
  start(o);
  EXPECT_TRUE(vornix::AUTH_ENABLED.load());
  auto c = client();
  auto css = c.Get("/css/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  // The count shows that the check was not even asked; the status alone could also mean that it
  // had let the file pass.
  EXPECT_EQ(checks, 0);
  auto page = c.Get("/echo");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  EXPECT_EQ(checks, 1);
  // The API tree does not go through this check: the answer is 200 although the check would
  // refuse, and the count stays at 1.
  auto api = c.Get("/api/v2");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(checks, 1);
}

// A password is set but no check is installed, so nobody could decide who is logged in. The answer
// is then 401, not the page.
TEST_F(WebServerTest, FormLoginWithoutALoginCheckRefusesRatherThanOpens) {
  auto o = base_options();
  o.http_password = "PBKDF2$sha256$1$c2FsdA==$aGFzaA==";
  start(o);
  auto res = client().Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(WebServerTest, BasicAuthenticationExceptPublicTrees) {
  vornix::CONFIG->set_setting("HTTP_PLEX_ADMIN", 1);
  auto o = base_options();
  o.http_username = "boss";
  // The settings hold the hash while the client sends the plain password, so the server has to
  // verify one against the other and can't compare the texts.
  o.http_password = vornix::hashing::make_hash("s3cret");
  o.http_basic_auth = true;
  start(o);
  // The flag stands for the form login only; it stays false although basic authentication guards
  // the pages.
  EXPECT_FALSE(vornix::AUTH_ENABLED.load());
  EXPECT_NE(log_text().find("Kestrune WebStart :: Web server authentication is enabled: Kestrune admin (username is "
                            "'boss') and Plex admin."),
            std::string::npos);
  auto c = client();
  auto anonymous = c.Get("/echo");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  // This header makes a browser ask for name and password; HTTP requires it with a 401.
  EXPECT_EQ(anonymous->get_header_value("WWW-Authenticate"), "Basic realm=\"Kestrune web server\"");
  auto api = c.Get("/api/v2");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  // The same client changes its credentials from step to step. A wrong password and a wrong name
  // are each refused on their own, and only the matching pair gets in.
  c.set_basic_auth("boss", "wrong");
  EXPECT_EQ(c.Get("/echo")->status, 401);
  c.set_basic_auth("other", "s3cret");
  EXPECT_EQ(c.Get("/echo")->status, 401);
  c.set_basic_auth("boss", "s3cret");
  EXPECT_EQ(c.Get("/echo")->status, 200);
}

// Without a password the server still starts. The log line is what tells the operator that the
// pages are open.
TEST_F(WebServerTest, NoPasswordWarnsAndOpensEveryPage) {
  start();
  EXPECT_FALSE(vornix::AUTH_ENABLED.load());
  EXPECT_NE(log_text().find("Kestrune WebStart :: Web server authentication is disabled!"), std::string::npos);
  EXPECT_EQ(client().Get("/echo")->status, 200);
}

TEST_F(WebServerTest, SessionIsMadeOnFirstStoreAndFoundByItsCookie) {
  // The value goes into the cookie's name through its hash, so it is set before the server starts
  // and the expected name is computed from it below.
  vornix::CONFIG->set_setting("PMS_UUID", "abc");
  start();
  auto c = client();
  auto first = c.Get("/remember");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_header("Set-Cookie"));  // nothing stored, no session
  auto store = c.Get("/remember?v=42");
  ASSERT_TRUE(store);
  const auto cookie = store->get_header_value("Set-Cookie");
  const std::string name = "kestrune_session_" + vornix::helpers::hash_pms_uuid();
  ASSERT_EQ(cookie.rfind(name + "=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // The server is reached over plain HTTP here. A browser would not send a cookie marked Secure
  // back over such a connection, and the session would be lost.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // Skips the name and the "=" and takes the 64 characters of the id, leaving the attributes
  // behind.
  const std::string id = cookie.substr(name.size() + 1, 64);
  auto again = c.Get("/remember", {{"Cookie", name + "=" + id}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "\"42\"");
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  // This id has the right length but was not given out by the server, so it finds no session and
  // no stored value.
  auto forged = c.Get("/remember", {{"Cookie", name + "=" + std::string(64, '0')}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->body, "null");
}

TEST_F(WebServerTest, ProxyHeadersCountOnlyBehindAProxy) {
  // The client writes the first entries; the proxy next to us appends the last.
  const httplib::Headers forwarded{{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"},
                                   {"X-Forwarded-Host", "media.example.org"},
                                   {"X-Forwarded-Proto", "https"}};
  start();
  auto direct = client().Get("/whoami", forwarded);
  ASSERT_TRUE(direct);
  EXPECT_EQ(Json::parse(direct->body)["client"], "127.0.0.1");
  EXPECT_EQ(Json::parse(direct->body)["scheme"], "http");
  // The first server has to end before the second can start with the proxy setting on.
  vornix::webstart::stop();

  auto o = base_options();
  o.http_proxy = true;
  start(o);
  auto proxied = client().Get("/whoami", forwarded);
  ASSERT_TRUE(proxied);
  const auto who = Json::parse(proxied->body);
  // The last entry counts because the proxy itself added it; the one before it came with the
  // client's request and could say anything. Scheme and host are taken from the headers as well,
  // which gives the base URL its "https".
  EXPECT_EQ(who["client"], "203.0.113.9");
  EXPECT_EQ(who["scheme"], "https");
  EXPECT_EQ(who["base_url"], "https://media.example.org");
}

TEST_F(WebServerTest, OriginIsEchoedUnderApiOnly) {
  start();
  auto c = client();
  const httplib::Headers origin{{"Origin", "https://evil.example"}};
  auto api = c.Get("/api/v2", origin);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->get_header_value("Access-Control-Allow-Origin"), "https://evil.example");
  // The answer differs by origin, so a cache must not give the copy made for one origin to
  // another.
  EXPECT_EQ(api->get_header_value("Vary"), "Origin");
  auto page = c.Get("/echo", origin);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
}

TEST_F(WebServerTest, RestartAskedFromAHandlerComesBackWithTheNewRoot) {
  // Host and port are set globally here, not through the fixture's options, so that the restarted
  // server finds the same values again. The port is picked beforehand and must be the same
  // afterwards.
  vornix::CONFIG->set_setting("HTTP_HOST", "127.0.0.1");
  vornix::HTTP_PORT = vornix::test::free_loopback_port();
  vornix::webstart::start();
  port = vornix::webstart::port();
  ASSERT_EQ(port, vornix::HTTP_PORT.load());
  auto c = client();
  auto res = c.Get("/restart");
  ASSERT_TRUE(res);
  // The handler's answer still arrives, so the restart must not cut off the request that asked for
  // it.
  EXPECT_EQ(res->status, 200);
  // Bounded wait for the control thread to bring the server back.
  bool back = false;
  // Waits at most 200 times 50 ms, about 10 seconds plus the time of the requests. A new client is
  // used for each try, and a refused connection gives an empty result, which is tested before its
  // status is read.
  for (int i = 0; i < 200 && !back; ++i) {
    httplib::Client fresh("127.0.0.1", port);
    auto moved = fresh.Get("/moved/echo");
    back = moved && moved->status == 200;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(vornix::get_http_root(), "/moved/");
  EXPECT_EQ(vornix::webstart::port(), port);
  // The port is a global of the whole process; it is put back so that later tests do not start on
  // this one.
  vornix::HTTP_PORT = 0;
}

}  // namespace
