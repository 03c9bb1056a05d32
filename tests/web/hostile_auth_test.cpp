// The built program against hostile requests on the login, the JSON readers,
// the identifiers and the logs, over HTTP on loopback behind a proxy
// (HTTP_PROXY on) with form login: each row is a request, the answer it
// gets and the bound it holds, and after every row the program still answers
// an ordinary request. The sign-in limits are counted in the login log.
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/service_urls.h"
#include "vornix/web/webauth.h"

namespace vornix {
namespace {

using nlohmann::json;

constexpr const char* kAdminName = "boss";
constexpr const char* kAdminPassword = "hostile auth pass";
constexpr const char* kApiKey = "00112233445566778899aabbccddeeff";
constexpr const char* kJwtSecret = "hostile-auth-jwt-secret";
// Failed sign-ins that lock an address or a name (the setting's default).
constexpr int kAttempts = 10;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A form value: every byte percent-encoded that is not unreserved.
std::string form_value(const std::string& text) { return httplib::detail::encode_query_param(text); }

class HostileAuthTest : public test::ProgramRoadTest {
 protected:
  HostileAuthTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_fakes(json::array()));
    Config config(data + "/config.ini");
    config.set_setting("HTTP_USERNAME", kAdminName);
    // The program's own cost factor: a check takes its real time.
    config.set_setting("HTTP_PASSWORD", hashing::make_hash(kAdminPassword));
    config.set_setting("JWT_SECRET", kJwtSecret);
    config.set_setting("PMS_UUID", "hostile-auth-uuid");
    config.set_setting("API_ENABLED", 1);
    config.set_setting("API_KEY", kApiKey);
    config.set_setting("HTTP_PROXY", 1);
    config.set_setting("REFRESH_USERS_ON_STARTUP", 0);
    config.set_setting("REFRESH_LIBRARIES_ON_STARTUP", 0);
    ASSERT_TRUE(config.write());

    http_port = test::free_loopback_port();
    auto env = offline_services({Service::account, Service::pms_local});
    env["KESTRUNE_HTTP_PORT"] = std::to_string(http_port);
    ASSERT_NO_FATAL_FAILURE(start_program(1, env));
    ASSERT_TRUE(logged("Starting Kestrune web server on"));
    // Serving once the listener is open (the log line comes just before).
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto c = client();
      c.set_connection_timeout(2, 0);
      auto res = c.Get("/api/v2?apikey=" + std::string(kApiKey) + "&cmd=get_date_formats");
      if (res && res->status == 200) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the web server never answered\n" << read_text(log_file);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(60, 0);
    return c;
  }

  // One sign-in from `forwarded_for` (the proxy's X-Forwarded-For); the key
  // stands in for the login page's CSRF token.
  httplib::Result sign_in(const std::string& user, const std::string& password, const std::string& forwarded_for) {
    httplib::Headers headers{{"X-Api-Key", kApiKey}};
    if (!forwarded_for.empty()) headers.emplace("X-Forwarded-For", forwarded_for);
    return client().Post("/auth/signin", headers, httplib::Params{{"username", user}, {"password", password}});
  }

  std::string admin_cookie() {
    auto res = sign_in(kAdminName, kAdminPassword, "10.1.1.1, 10.99.0.1");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res) return {};
    const std::string cookie = res->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // The ordinary request that must be answered after every hostile one.
  void expect_still_serving(const std::string& after) {
    auto res = client().Get("/api/v2?apikey=" + std::string(kApiKey) + "&cmd=get_date_formats");
    ASSERT_TRUE(res) << "no answer after: " << after;
    EXPECT_EQ(res->status, 200) << after;
    EXPECT_EQ(json::parse(res->body, nullptr, false)["response"]["result"], "success") << after << res->body;
  }

  // A guest's login as his sign-in leaves it: a token signed with the
  // program's secret whose hash a login-log row holds.
  std::string guest_cookie(const std::string& cookie_name) {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    const std::string token = webauth::encode_jwt(
        {{"user_id", 2}, {"user", "friend_one"}, {"user_group", "guest"}, {"exp", exp}}, kJwtSecret);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "INSERT INTO user_login (timestamp, user_id, user, user_group, ip_address, success, jwt_token) VALUES (" +
        std::to_string(exp - 3600) + ", 2, 'friend_one', 'guest', '10.99.0.2', 1, '" + hashing::sha256_hex(token) +
        "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return cookie_name + "=" + token;
  }

  std::int64_t login_rows(const std::string& where) const {
    return scalar("SELECT COUNT(*) FROM user_login WHERE " + where);
  }

  std::string api_log() const { return data + "/logs/kestrune_api.log"; }

  int http_port = 0;
};

// One hostile request and what must come of it.
struct Row {
  std::string name;  // the bound it holds
  std::string method;
  std::string target;
  std::string form;                                // a POST's urlencoded body
  enum Who { nobody, admin, guest } who = nobody;  // whose login it is sent with
  int status;
  std::function<void(const httplib::Response&)> check;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A table request with a member the request reader passes over, nested
// `depth` arrays deep: only a walk of the whole tree (writing it back as
// text, copying it) goes down there.
std::string table_request_nested(std::size_t depth) {
  return R"({"draw": 1, "columns": [{"data": "date", "orderable": true, "searchable": false}], )"
         R"("order": [{"column": 0, "dir": "desc"}], "start": 0, "length": 10, "search": {"value": ""}, )"
         R"("extra": {"deep": )" +
         nested(depth) + "}}";
}

// The answer names `what` and is an error.
std::function<void(const httplib::Response&)> names(const std::string& what) {
  return [what](const httplib::Response& res) { EXPECT_NE(res.body.find(what), std::string::npos) << res.body; };
}

std::function<void(const httplib::Response&)> api_error_naming(const std::string& what) {
  return [what](const httplib::Response& res) {
    const json body = json::parse(res.body, nullptr, false);
    EXPECT_EQ(body["response"]["result"], "error") << res.body;
    EXPECT_NE(body["response"]["message"].dump().find(what), std::string::npos) << res.body;
  };
}

TEST_F(HostileAuthTest, HostileRequestsGetTheirAnswerAndTheProgramServesOn) {
  const std::string cookie = admin_cookie();
  ASSERT_FALSE(cookie.empty());
  const std::string guest = guest_cookie(cookie.substr(0, cookie.find('=')));
  const std::string forty_digits(40, '9');
  const std::string key = std::string("apikey=") + kApiKey;
  // A line that would read as the program's own error.
  const std::string forged = "2099-01-01 00:00:00 - ERROR   :: MainThread : Kestrune Forged :: owned";
  const std::string encoded_break = "%0D%0A" + form_value(forged);

  const std::vector<Row> rows = {
      {"json_data nested 100,000 deep is refused, not recursed into", "POST", "/get_history",
       "json_data=" + form_value(table_request_nested(100'000)), Row::admin, 400, names("json_data")},
      {"the same through the API", "POST", "/api/v2",
       key + "&cmd=get_history&json_data=" + form_value(table_request_nested(100'000)), Row::nobody, 400,
       api_error_naming("json_data")},
      // The request object, its "extra" object and 63 arrays: 65 levels.
      {"one level past the nesting limit is refused", "POST", "/get_history",
       "json_data=" + form_value(table_request_nested(63)), Row::admin, 400, names("json_data")},
      {"a 40-digit section_id is a bad id", "GET", "/get_library?section_id=" + forty_digits, "", Row::admin, 400,
       names("section_id")},
      {"a 40-digit section_id through the API", "GET", "/api/v2?" + key + "&cmd=get_library&section_id=" + forty_digits,
       "", Row::nobody, 400, api_error_naming("section_id")},
      {"a 40-digit user_id is a bad id", "GET", "/get_user?user_id=" + forty_digits, "", Row::admin, 400,
       names("user_id")},
      {"a 40-digit rating_key is a bad id", "GET", "/get_item_watch_time_stats?rating_key=" + forty_digits, "",
       Row::admin, 400, names("rating_key")},
      {"a line break in the path writes no line of its own", "GET", "/nowhere" + encoded_break, "", Row::nobody, 404,
       nullptr},
      {"a line break in cmd writes no line of its own", "GET", "/api/v2?apikey=wrong&cmd=x" + encoded_break, "",
       Row::nobody, 400, nullptr},
      // With a wrong key the ids must not become mask words: "Kestrune"
      // starts every later line and would vanish from the logs.
      {"an anonymous register_device adds no mask words", "GET",
       "/api/v2?apikey=wrong&cmd=register_device&device_id=Kestrune&onesignal_id=WebServer&push_token=APIv2%20::", "",
       Row::nobody, 401, nullptr},
      // The public image route fetches a stored request with the owner's
      // token for anyone: a guest may not store one.
      {"a guest cannot store an image request", "GET",
       "/pms_image_proxy?img=/library/metadata/202/thumb/1&return_hash=1", "", Row::guest, 403,
       [](const httplib::Response& res) { EXPECT_EQ(res.body.find("img_hash"), std::string::npos) << res.body; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Headers headers{{"X-Api-Key", kApiKey}};
    if (row.who == Row::admin) headers.emplace("Cookie", cookie);
    if (row.who == Row::guest) headers.emplace("Cookie", guest);
    auto c = client();
    auto res = row.method == "GET" ? c.Get(row.target, headers)
                                   : c.Post(row.target, headers, row.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, row.status) << res->body.substr(0, 400);
    if (row.check) row.check(*res);
    expect_still_serving(row.name);
  }

  // No line of either log begins with the forged text, and the program's
  // own words are still written in the clear.
  for (const std::string& path : {log_file, api_log()}) {
    const std::string text = read_text(path);
    EXPECT_EQ(text.find("\n2099-01-01"), std::string::npos) << path;
    EXPECT_EQ(text.find("\r2099-01-01"), std::string::npos) << path;
  }
  // Nothing the guest asked for was stored for the public route.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_hash_lookup"), 0);

  // After the anonymous register_device the program's own words are still
  // written in the clear: the call added no mask words.
  expect_still_serving("the log checks");
  const std::string api_text = read_text(api_log());
  const auto registered = api_text.rfind("register_device");
  ASSERT_NE(registered, std::string::npos) << api_text;
  const std::string after = api_text.substr(api_text.find('\n', registered) + 1);
  EXPECT_NE(after.find("Kestrune APIv2 :: API called with parameters"), std::string::npos) << after;
  EXPECT_EQ(after.find("**************** ****************"), std::string::npos) << after;

  // The logs are the owner's alone.
  for (const char* name : {"kestrune.log", "kestrune_api.log", "plex_websocket.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data + "/logs/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(HostileAuthTest, SignInLimitsHoldBehindTheProxy) {
  // Rotating first X-Forwarded-For entries: the client writes them, the
  // proxy appends the address it saw, and that one is counted and logged.
  for (int i = 0; i < kAttempts + 2; ++i) {
    const std::string forwarded = "198.51.100." + std::to_string(i) + ", 203.0.113.7";
    auto res = sign_in("nobody" + std::to_string(i), "wrong", forwarded);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, i < kAttempts ? 401 : 429) << i << " " << res->body;
    if (i >= kAttempts) {
      EXPECT_FALSE(res->get_header_value("Retry-After").empty());
    }
    expect_still_serving("rotating first entries");
  }
  EXPECT_EQ(login_rows("ip_address = '203.0.113.7'"), kAttempts);
  EXPECT_EQ(login_rows("ip_address LIKE '198.51.100.%'"), 0);

  // One user name from a new address each time: the name's own count locks
  // it, even for the right password.
  for (int i = 0; i < kAttempts; ++i) {
    auto res = sign_in(kAdminName, "wrong " + std::to_string(i), "192.0.2." + std::to_string(i + 1));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << i;
  }
  for (const std::string& password : {std::string("wrong again"), std::string(kAdminPassword)}) {
    auto res = sign_in(kAdminName, password, "192.0.2.200");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << res->body;
    expect_still_serving("a locked name");
  }
  EXPECT_EQ(login_rows("user = 'boss'"), kAttempts);
  // Another name from a fresh address is not locked by it.
  auto other = sign_in("someone", "wrong", "192.0.2.201");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);

  // 50 attempts at once from one address: each takes its place in the count
  // before its password is checked, so no more than the limit are checked.
  constexpr int kParallel = 50;
  std::atomic<int> refused{0}, checked{0}, other_answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      auto res = sign_in("burst" + std::to_string(i), "wrong", "192.0.2.77");
      if (res && res->status == 429)
        ++refused;
      else if (res && res->status == 401)
        ++checked;
      else
        ++other_answers;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(other_answers.load(), 0);
  EXPECT_LE(checked.load(), kAttempts);
  EXPECT_GE(checked.load(), 1);
  EXPECT_EQ(checked.load() + refused.load(), kParallel);
  EXPECT_EQ(login_rows("ip_address = '192.0.2.77'"), checked.load());
  expect_still_serving("the burst");
}

}  // namespace
}  // namespace vornix
