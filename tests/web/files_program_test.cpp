// The built program on a generated history against fake_pms, in form-login
// mode: every import, download, cache, status and image route and the API's
// pms_image_proxy over HTTP, as nobody, the administrator and a guest; a
// guest's no-cache image comes from the cache; downloads leave no file.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "bench_history.h"
#include "fakes/plex_fakes.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/web/webauth.h"
#include "web/web_fixture.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The same secret goes into config.ini as JWT_SECRET and signs guest_token in SetUp, so the
// program accepts a token that it never issued itself.
constexpr const char* kSecret = "program-test-jwt-secret";
constexpr const char* kUuid = "program-test-uuid";

// Sends `request` on a new loopback connection, reads `bytes` of the answer
// and hangs up; answers what it read.
std::string read_part_and_hang_up(int port, const std::string& request, std::size_t bytes) {
  // A bare socket decides exactly how much is read before the close; a plain httplib Get would
  // take in the whole body first.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // The request has to go out in one send. A refused connection or a short send skips the reading,
  // so the caller gets an empty string and its check of the status line fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    // Whole chunks are appended, so the result can pass `bytes` by up to 4095: with 262143 of
    // 262144 bytes held, one more recv may still add 4096.
    while (got.size() < bytes) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the server closed the connection and a negative value is an error. Both end the
      // reading with what has come so far, so a result shorter than `bytes` tells the caller that
      // the answer ended early.
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The theme files of the program folder, when the theme is there.
bool theme_has(const std::string& file) {
  // The case table asks this while it is built, so one test holds with and without the theme: with
  // support.html there, /support must answer 200, without it 500.
  return fs::exists(fs::path(KESTRUNE_SOURCE_PROG_DIR) / "data" / "interfaces" / "default" / file);
}

// Looks at the folder itself and not below it, and matches on the end of the name, since the start
// differs from copy to copy or may do so. The error_code calls keep a file that vanishes during
// the walk from throwing; a folder that cannot be opened counts as holding no copy.
bool no_download_copies(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".kestrune.db")) return false;
  return true;
}

// GoogleTest runs SetUp anew for each test, and its order matters: the database and settings must
// be on disk before the program starts, and the administrator can sign in only once it runs. The
// tests then act through the cookies and the key that SetUp leaves in the fields.
class FilesProgramTest : public test::ProgramRoadTest {
 protected:
  FilesProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}

  void SetUp() override {
    start_fakes(json::array());
    // This comes before the exec calls below: the login row needs its table, and the UPDATE of
    // user 2 would change nothing, without an error, if the user were not there yet.
    bench::make_history_database(db_file, 2000, 20);
    {
      // The program is a process of its own and shares nothing with this object but the file, so
      // the settings must be written before start_program.
      Config config(data + "/config.ini");
      config.set_setting("JWT_SECRET", kSecret);
      config.set_setting("PMS_UUID", kUuid);
      config.set_setting("API_ENABLED", 1);
      config.set_setting("ALLOW_GUEST_ACCESS", 1);
      // The no-cache test counts how often the fake server is asked for an image, which tells
      // something only while images are kept.
      config.set_setting("CACHE_IMAGES", 1);
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
      // half-made setup.
      ASSERT_TRUE(config.write());
    }
    // A guest's login as the sign-in would leave it: a signed token whose
    // hash a login-log row holds.
    const std::int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    // `exp` counts whole seconds since the epoch, as the JWT claim does, and lies an hour ahead so
    // that the token outlives the test. The user id 2 has to agree with the login row and the
    // users row written below.
    guest_token =
        webauth::encode_jwt({{"user_id", 2}, {"user", "guest2"}, {"user_group", "guest"}, {"exp", exp}}, kSecret);
    // An empty token would still hash to a plausible login row and show up only later as odd
    // redirects, so it is caught here.
    ASSERT_FALSE(guest_token.empty());
    // The row holds the SHA-256 of the token in hex and not the token, so the guest's cookie must
    // carry exactly the string that is hashed here.
    exec(
        "INSERT INTO user_login (timestamp, user_id, user, user_group, success, jwt_token) VALUES (1, 2, "
        "'guest2', 'guest', 1, '" +
        hashing::sha256_hex(guest_token) + "')");
    // The guest's own server token, which his image requests carry.
    exec("UPDATE users SET server_token = '" + std::string(test::kFriendToken) + "' WHERE user_id = 2");
    // The port is picked here and handed to the program, because client() has to know it too.
    http_port = test::free_loopback_port();
    // The name and the hashed password arrive through the environment and not config.ini; the
    // sign-in below uses the clear password that belongs to the hash.
    start_program(1, {{"KESTRUNE_HTTP_PORT", std::to_string(http_port)},
                      {"KESTRUNE_HTTP_USERNAME", "boss"},
                      {"KESTRUNE_HTTP_PASSWORD", test::quick_hash("s3cret")}});
    // SetUp sets no key itself, so the key is read back from the file after the start. The length
    // check stops an empty key from turning every later request into a puzzling refusal.
    api_key = Config(data + "/config.ini").get_str("API_KEY");
    ASSERT_EQ(api_key.size(), 32u);

    auto c = client();
    auto signin =
        c.Post("/auth/signin", {{"X-Api-Key", api_key}}, httplib::Params{{"username", "boss"}, {"password", "s3cret"}});
    ASSERT_TRUE(signin);
    ASSERT_EQ(signin->status, 200) << signin->body;
    const std::string set_cookie = signin->get_header_value("Set-Cookie");
    // Keeps the name and value and drops the attributes: "kestrune_token_x=abc; Path=/" becomes
    // "kestrune_token_x=abc". Without a ';' find gives npos and the whole text stays.
    admin_cookie = set_cookie.substr(0, set_cookie.find(';'));
    // The cookie's name is taken from the answer instead of being built here; the guest's cookie
    // is put together from the same name and his own token.
    cookie_name = admin_cookie.substr(0, admin_cookie.find('='));
    ASSERT_TRUE(cookie_name.starts_with("kestrune_token_")) << set_cookie;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // Counts the image requests in the fake server's own log, which tells a fetched image from a
  // cached one where the program's answer looks the same. The log keeps growing, so callers
  // compare with an earlier count. It answers 0 when the log cannot be read.
  std::size_t transcodes() {
    const auto log = call("GET", "/requests?service=pms");
    if (!log) return 0;
    std::size_t n = 0;
    for (const auto& r : json::parse(*log))
      if (r.value("path", "") == "/photo/:/transcode") ++n;
    return n;
  }

  int http_port = 0;
  // admin_cookie is a complete "name=value" pair ready for a Cookie header, while guest_token is
  // the bare token and needs cookie_name and "=" in front.
  std::string api_key, admin_cookie, cookie_name, guest_token;
};

TEST_F(FilesProgramTest, EveryRouteAnswersOverHttp) {
  enum class Who { nobody, admin, guest };
  struct Case {
    const char* method;
    std::string target;  // path and query; a POST sends the query as its form
    Who who;
    int status;
    const char* kind;  // the start of the answer's content type
  };
  const std::string key = api_key;
  const std::string poster = "/pms_image_proxy?img=/library/metadata/100/thumb/1690000000";
  // The rows run in this order against one program, so the deletions come after the image
  // requests. A 303 for nobody marks a route that needs a login: /status is open, yet
  // /status/database is not. The /api/v2 rows go out as nobody because the key in their query
  // stands in for a login.
  const std::vector<Case> cases = {
      {"GET", "/status", Who::nobody, 200, "application/json"},
      {"GET", "/server_status", Who::nobody, 200, "application/json"},
      {"GET", "/status/database", Who::nobody, 303, "text/html"},
      {"GET", "/status/database", Who::admin, 200, "application/json"},
      {"GET", "/status?check=database", Who::guest, 200, "application/json"},
      {"GET", poster, Who::nobody, 303, "text/html"},
      {"GET", poster, Who::admin, 200, "image/png"},
      {"GET", poster, Who::guest, 200, "image/png"},
      {"GET", "/image/poster", Who::nobody, 200, theme_has("images/poster.png") ? "image/png" : "text/html"},
      // Pages answer 500 while the theme lacks their template (the error
      // page of a page route is a page too).
      {"GET", "/support", Who::admin, theme_has("support.html") ? 200 : 500, "text/html"},
      {"GET", "/import_database_tool?app=kestrune", Who::admin, theme_has("app_import.html") ? 200 : 500, "text/html"},
      {"GET", "/import_database_tool?app=Kestrune", Who::admin, 200, "text/html"},
      {"GET", "/import_config_tool", Who::admin, theme_has("config_import.html") ? 200 : 500, "text/html"},
      {"GET", "/api/v2?cmd=pms_image_proxy&img=/library/metadata/101/thumb/1&apikey=" + key, Who::nobody, 200,
       "image/png"},
      {"GET", "/api/v2?cmd=pms_image_proxy&img=/library/metadata/101/thumb/1&return_hash=1&apikey=" + key, Who::nobody,
       200, "application/json"},
      {"GET", "/api/v2?cmd=status&check=database&apikey=" + key, Who::nobody, 200, "application/json"},
      {"GET", "/api/v2?cmd=server_status&apikey=" + key, Who::nobody, 200, "application/json"},
      {"GET", "/browse_path?filter_ext=.folderonly", Who::admin, 200, "application/json"},
      {"GET", "/download_config", Who::admin, 200, "application/octet-stream"},
      {"GET", "/download_database", Who::admin, 200, "application/octet-stream"},
      {"GET", "/download_log", Who::admin, 200, "application/octet-stream"},
      {"GET", "/download_plex_log", Who::admin, 200, "application/json"},
      {"GET", "/api/v2?cmd=download_config&apikey=" + key, Who::nobody, 200, "application/octet-stream"},
      {"GET", "/api/v2?cmd=download_database&apikey=" + key, Who::nobody, 200, "application/octet-stream"},
      {"POST", "/delete_image_cache", Who::admin, 200, "application/json"},
      {"POST", "/delete_cache?images=true", Who::admin, 200, "application/json"},
      {"POST", "/delete_hosted_images?rating_key=100&service=imgur", Who::admin, 200, "application/json"},
      {"POST", "/delete_lookup_info?rating_key=100", Who::admin, 200, "application/json"},
      {"POST", "/import_database?app=kestrune", Who::admin, 200, "application/json"},
      {"POST", "/import_config", Who::admin, 200, "application/json"},
      {"GET", "/import_database", Who::admin, 405, "application/json"},
      {"POST", "/delete_cache", Who::nobody, 303, "text/html"},
      // The administrator's routes send a guest to the web root.
      {"GET", "/download_database", Who::guest, 303, "text/html"},
      {"GET", "/download_config", Who::guest, 303, "text/html"},
      {"GET", "/browse_path", Who::guest, 303, "text/html"},
      {"POST", "/delete_cache", Who::guest, 303, "text/html"},
      {"POST", "/import_database?app=kestrune", Who::guest, 303, "text/html"},
      {"GET", "/support", Who::guest, 303, "text/html"},
      {"GET", "/import_database_tool?app=kestrune", Who::guest, 303, "text/html"},
      {"GET", "/import_config_tool", Who::guest, 303, "text/html"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // Names the row in each failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    httplib::Headers headers;
    // Nobody gets no cookie but still sends the key header, so his 303 rows also show that this
    // header alone does not log him in on the pages.
    if (tc.who == Who::admin) headers.emplace("Cookie", admin_cookie);
    if (tc.who == Who::guest) headers.emplace("Cookie", cookie_name + "=" + guest_token);
    // State-changing requests carry the key as their CSRF pass.
    headers.emplace("X-Api-Key", key);
    const auto send = [&]() {
      if (std::string(tc.method) != "POST") return c.Get(tc.target, headers);
      const auto q = tc.target.find('?');
      // "/delete_cache?images=true" is posted to "/delete_cache" with the form "images=true".
      // Without a '?' the form is empty and substr(0, npos) keeps the whole target.
      const std::string form = q == std::string::npos ? "" : tc.target.substr(q + 1);
      return c.Post(tc.target.substr(0, q), headers, form, "application/x-www-form-urlencoded");
    };
    // httplib follows no redirect unless told to, so a 303 arrives here as itself, with its
    // Location.
    auto res = send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body.substr(0, 300);
    // Compares only the start, because a charset may follow the type.
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(tc.kind)) << res->get_header_value("Content-Type");
    if (tc.who == Who::guest && tc.status == 303) {
      EXPECT_EQ(res->get_header_value("Location"), "/");
    }
  }
  // Every download's temporary copy is gone once it was sent.
  EXPECT_TRUE(no_download_copies(data + "/cache"));
}

// Follows the number of fetches from the server: with 1 after the administrator's first request,
// it must read 2 after the guest's first, stay 2 through his no-cache and refresh requests, and
// reach 3 when the administrator asks with no-cache.
TEST_F(FilesProgramTest, AGuestsNoCacheImageComesFromTheCache) {
  auto c = client();
  const std::string poster = "/pms_image_proxy?img=/library/metadata/100/thumb/1690000000";
  auto res = c.Get(poster, {{"Cookie", admin_cookie}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The later counts are measured from this one, so the test does not depend on how many images
  // were fetched before.
  const std::size_t fetched = transcodes();
  EXPECT_GE(fetched, 1u);
  // The administrator's copy is not the guest's: his first request fetches
  // his own, which then serves his no-cache and refresh requests.
  const httplib::Headers guest = {{"Cookie", cookie_name + "=" + guest_token}};
  res = c.Get(poster, guest);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(transcodes(), fetched + 1);
  res = c.Get(poster, {{"Cookie", cookie_name + "=" + guest_token}, {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(transcodes(), fetched + 1);
  res = c.Get(poster + "&refresh=true", guest);
  ASSERT_TRUE(res);
  EXPECT_EQ(transcodes(), fetched + 1);
  // The administrator's no-cache request is fetched again.
  res = c.Get(poster, {{"Cookie", admin_cookie}, {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(transcodes(), fetched + 2);
}

TEST_F(FilesProgramTest, ADownloadCutOffHalfWayLeavesNoFile) {
  // Enough rows that the copy cannot go out in one write.
  exec("CREATE TABLE IF NOT EXISTS padding (x BLOB)");
  // The recursion yields 200 rows of 65536 bytes, about 13 MB, roughly fifty times what the client
  // reads before it hangs up.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO padding "
      "SELECT randomblob(65536) FROM n");
  const std::string request = "GET /download_database HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin_cookie +
                              "\r\nX-Api-Key: " + api_key + "\r\n\r\n";
  const std::string got = read_part_and_hang_up(http_port, request, 256 * 1024);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  // The read reached its limit, so the client hung up in the middle of the body and not after a
  // short or failed answer.
  EXPECT_GE(got.size(), 256u * 1024);
  EXPECT_TRUE(no_download_copies(data + "/cache"));
  // The server goes on serving.
  auto res = client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace vornix
