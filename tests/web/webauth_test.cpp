// The web login over HTTP: sign-in with the settings account or a Plex
// token, the login cookie, the login and CSRF checks, the viewer scope of a
// handler, the rate limit, logout and basic authentication.
#include "vornix/web/webauth.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <jwt.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/data/users.h"
#include "web/page_values.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manual clock starts here and moves only when a test advances it, so expiries and Retry-After
// values can be checked to the second.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kSecret = "test-jwt-secret";
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
// What friend_one signs in with. It differs from kFriendToken, the access token for the server
// that the fake resources answer hands out for this user.
constexpr const char* kFriendUserToken = "friend-one-user-token";

// A token of `claims` under `alg` and `key`, made with the library directly.
std::string raw_token(const Json& claims, jwt_alg_t alg, const std::string& key) {
  // Goes round webauth::encode_jwt on purpose: the algorithm, the key and the claims are free
  // here, so a test can make tokens that decode_jwt has to refuse.
  jwt_t* jwt = nullptr;
  jwt_new(&jwt);
  jwt_add_grants_json(jwt, claims.dump().c_str());
  // An empty key is passed as null with length 0, the only form the library takes for
  // JWT_ALG_NONE.
  jwt_set_alg(jwt, alg, key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
              static_cast<int>(key.size()));
  // The text is allocated by the library and belongs to the caller, hence the free below. A failed
  // encoding gives null, which becomes an empty string.
  char* text = jwt_encode_str(jwt);
  std::string out = text ? text : "";
  std::free(text);
  jwt_free(jwt);
  return out;
}

// What a handler sees of its login, as JSON. A missing user_id or user becomes null and not "", so
// a comparison can tell nobody from an empty name.
Json scope_json() {
  const auto login = viewer::get_session_info();
  return {{"user_id", login.user_id ? Json(*login.user_id) : Json()},
          {"user", login.user ? Json(*login.user) : Json()},
          {"user_group", login.user_group}};
}

// -1 means the thread has not run, 0 that it found no scope, 1 that it found one. It is atomic
// because a thread started by a handler writes it and the test reads it.
std::atomic<int> g_thread_saw_scope{-1};

// The routes of the shared fixture, the real auth routes and a few probes whose handlers report or
// disturb the viewer scope. The fixture hands the server a pointer to this table.
const web::RouteTable& auth_test_routes() {
  using web::Access;
  using web::Call;
  using web::Output;
  using web::Reply;
  using web::Route;
  // Static, so the table is built once and the pointer given to set_routes stays valid from test
  // to test.
  static const web::RouteTable table([] {
    std::vector<Route> r = test_routes().routes();
    for (auto& row : webauth::auth_routes()) r.push_back(std::move(row));
    // The returned pointer goes into the vector and holds only until the next push_back, which may
    // move the rows. Use it at once, as the positional routes below do.
    auto add = [&](std::string name, Access access, web::Handler h) {
      Route route;
      route.name = std::move(name);
      route.handler = std::move(h);
      route.access = access;
      route.output = Output::json;
      r.push_back(std::move(route));
      return &r.back();
    };
    add("mine", Access::any_login, [](const Call&) -> Reply { return scope_json(); });
    // Answers the same for every method, so the status of a request to /x shows only what the
    // login and CSRF checks decided.
    add("x", Access::admin, [](const Call&) -> Reply { return "posted"; });
    add("scope_public", Access::public_route, [](const Call&) -> Reply { return scope_json(); });
    // Leaves the handler by an exception, to show that the scope is taken down on that way out
    // too.
    add("scope_boom", Access::any_login, [](const Call&) -> Reply { throw std::runtime_error("handler failed"); });
    add("scope_thread", Access::any_login, [](const Call&) -> Reply {
      // Joined before the handler returns, so the result is stored by the time the client has its
      // answer.
      std::thread t([] { g_thread_saw_scope = viewer::current() != nullptr ? 1 : 0; });
      t.join();
      return scope_json();
    });
    add("end_others", Access::any_login, [](const Call&) -> Reply { return webauth::end_other_logins(); });
    // Positional routes take further path parts: BasicAuthentication asks for /newsletter/x and
    // /image/abc.
    for (const char* open : {"status", "newsletter", "image"})
      add(open, Access::public_route, [](const Call&) -> Reply { return "open"; })->positional = true;
    return r;
  }());
  return table;
}

class WebAuthTest : public WebTest {
 protected:
  // The order matters: paths and clock first, then the service addresses, then the settings, then
  // the refresh that needs all of them. No server runs yet; each test starts its own with the
  // options it wants.
  void SetUp() override {
    WebTest::SetUp();
    DATA_DIR = tmp.str();
    DB_FILE = tmp.file("kestrune.db");
    database::dbcheck(DB_FILE);
    manual_clock = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(kNow)));
    clock::set_clock(manual_clock);
    // First every service is pointed at a closed port, then the account service alone at the fake.
    // A request to any other service fails instead of leaving the machine.
    point_services_at_closed_port();
    service_urls::set_base(Service::account, account.url());
    // The refresh limits and the basic authentication cache outlive a test, so both are emptied or
    // an earlier test would change the outcome of this one.
    users::reset_refresh_limits();
    webauth::reset_basic_auth_cache();
    // HTTP_PASSWORD holds a hash of "s3cret", while the tests send the plain text. HTTP_PLEX_ADMIN
    // is on, so the owner's token can sign in unless a test turns it off.
    for (const auto& [k, v] : std::vector<std::pair<std::string, Json>>{{"PMS_UUID", "test-uuid"},
                                                                        {"PMS_IDENTIFIER", kMachineIdentifier},
                                                                        {"PMS_TOKEN", kOwnerToken},
                                                                        {"JWT_SECRET", kSecret},
                                                                        {"API_KEY", kApiKey},
                                                                        {"HTTP_USERNAME", "boss"},
                                                                        {"HTTP_PASSWORD", quick_hash("s3cret")},
                                                                        {"HTTP_PLEX_ADMIN", 1}})
      CONFIG->set_setting(k, v);
    // The account service knows the owner and friend_one by their tokens.
    account.require_token({kOwnerToken, kFriendUserToken});
    // The token of the request decides who answers: friend_one's token gives user 2, the other
    // accepted token gives the owner.
    account.on("GET", "/users/account", [](const RecordedRequest& r) {
      if (r.token() == kFriendUserToken)
        return xml_response("<user id=\"2\" username=\"friend_one\" email=\"friend.one@example.com\" authToken=\"" +
                            std::string(kFriendUserToken) + "\"/>");
      return xml_response(fixture("account.users_account.owner.xml"));
    });
    // For friend_one the server is listed with owned="0" and its own access token, which makes
    // this user a shared user and not the owner.
    account.on("GET", "/api/resources", [](const RecordedRequest& r) {
      if (r.token() == kFriendUserToken)
        return xml_response("<MediaContainer size=\"1\"><Device name=\"Fake Server\" clientIdentifier=\"" +
                            std::string(kMachineIdentifier) + "\" provides=\"server\" owned=\"0\" accessToken=\"" +
                            kFriendToken + "\"/></MediaContainer>");
      return xml_response(fixture("account.resources.default.xml"));
    });
    // Fills the users table. Without it set_user would update no row and say nothing. An empty
    // result counts as a failure, and the assertion then ends the set-up.
    ASSERT_TRUE(users::refresh_users().value_or(false));
    // Drops the requests of the refresh above, so a test counts only its own.
    account.clear_requests();
    install_theme();
    // Routes and checks have to be in place before a test calls start.
    webstart::set_routes(&auth_test_routes());
    webstart::set_checks(webauth::check_auth, webauth::check_csrf_token);
  }
  // The server stops first, so no request is still running while the verifier, the templates, the
  // clock and the paths are taken away.
  void TearDown() override {
    webstart::stop();
    webauth::set_password_verifier(nullptr);
    web::reset_templates();
    clock::reset_clock();
    point_services_at_closed_port();
    WebTest::TearDown();
    DB_FILE.clear();
    DATA_DIR.clear();
  }

  // Copies the template fixtures into this test's own data directory. Tests may then add a
  // stylesheet or delete a template there without touching the fixtures.
  void install_theme() {
    const fs::path theme = fs::path(tmp.str()) / "data" / "interfaces" / "default";
    fs::create_directories(theme);
    for (const auto& entry : fs::directory_iterator(fixture_dir() + "/templates"))
      fs::copy_file(entry.path(), theme / entry.path().filename(), fs::copy_options::overwrite_existing);
  }

  // Starts the server with form login on. Options such as http_root or http_proxy are taken from
  // the caller; name and password are overwritten here. The password handed over is the stored
  // hash, not the plain text.
  void start_form_login(webstart::Options o = {}) {
    o.http_username = "boss";
    o.http_password = CONFIG->get_str("HTTP_PASSWORD");
    start(o);
  }

  // A new client for each call: it carries no cookies, and it does not follow redirects, so a test
  // sees the 303 itself and its Location.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }

  // The login log in the order of writing, so back() is the newest attempt.
  Json rows() {
    return MonitorDatabase().select(
        "SELECT user_id, user, user_group, ip_address, success, jwt_token FROM user_login "
        "ORDER BY id");
  }

  // One browser: its cookies and the CSRF token its login page gave it.
  struct Browser {
    // Ends with a slash, because paths are appended to it directly: "/kestrune/" and "auth/login"
    // give "/kestrune/auth/login".
    std::string root = "/";  // the web root it uses
    std::string session;     // "name=value"
    std::string login;       // "name=value"
    std::string csrf;
    // The headers this browser would send, added to a copy of the caller's. An empty member sends
    // nothing: without a login the Cookie header is the session alone, and without either cookie
    // there is no such header.
    httplib::Headers headers(httplib::Headers extra = {}) const {
      std::string cookie = session;
      if (!login.empty()) cookie += (cookie.empty() ? "" : "; ") + login;
      if (!cookie.empty()) extra.emplace("Cookie", cookie);
      if (!csrf.empty()) extra.emplace("X-CSRF-Token", csrf);
      return extra;
    }
  };

  // Cuts the attributes off: "a=b; Path=/; HttpOnly" gives "a=b". Without a semicolon find returns
  // npos and the whole text is kept.
  static std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }
  // The CSRF token the fixture's login page prints.
  static std::string csrf_in(const std::string& body) {
    // The token lies between "csrf=" and the next bar. For "csrf=abc|" at is 0 and the bar is at
    // 8, so 8 - 0 - 5 = 3 characters are taken from position 5: "abc".
    const auto at = body.find("csrf=");
    return at == std::string::npos ? "" : body.substr(at + 5, body.find('|', at) - at - 5);
  }

  // Opens the login page below `root`: the session cookie and its CSRF token.
  Browser open_login_page(const std::string& root = "/") {
    Browser b;
    b.root = root;
    auto res = client().Get(root + "auth/login");
    // ASSERT_TRUE works only in functions that return void, so the failure is recorded here and
    // the next line leaves before the missing answer is read.
    EXPECT_TRUE(res);
    if (!res) return b;
    EXPECT_EQ(res->status, 200) << res->body;
    // An answer may carry several Set-Cookie headers, so each is looked at by its index.
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const auto value = res->get_header_value("Set-Cookie", i);
      if (value.starts_with("kestrune_session_")) b.session = cookie_pair(value);
    }
    b.csrf = csrf_in(res->body);
    // A page without the csrf= mark yields an empty token, which fails here too and not later as a
    // puzzling 403.
    EXPECT_EQ(b.csrf.size(), 43u) << res->body;
    return b;
  }

  // Keeps a new session cookie of an answer, as a browser does.
  static void follow(Browser& b, const httplib::Result& res) {
    // Without an answer the browser keeps the session it had.
    if (!res) return;
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const auto value = res->get_header_value("Set-Cookie", i);
      // Max-Age=0 is the server's order to delete the cookie, so the session becomes empty and is
      // no longer sent.
      if (value.starts_with("kestrune_session_"))
        b.session = value.find("Max-Age=0") == std::string::npos ? cookie_pair(value) : "";
    }
  }

  // Signs in with `fields`; the answer, with the browser's login cookie kept.
  httplib::Result sign_in(Browser& b, const httplib::Params& fields, httplib::Headers extra = {}) {
    // Needs the session and CSRF token of an opened login page. A refused attempt changes nothing
    // in the browser, so one page can serve many failing attempts, as in the rate limit test.
    auto res = client().Post(b.root + "auth/signin", b.headers(extra), fields);
    if (res && res->status == 200) {
      for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
        const auto value = res->get_header_value("Set-Cookie", i);
        if (value.starts_with(webauth::jwt_cookie_name())) b.login = cookie_pair(value);
      }
      // Done before the next page is asked for, so that request already carries the session the
      // sign-in may have renewed. With the old one, the token read from the page could belong to
      // another session.
      follow(b, res);
      // A sign-in starts a new CSRF token; the next page shows it.
      auto page = client().Get(b.root + "auth/login", b.headers(extra));
      // Read after the sign-in, because the token that was posted is no longer valid then.
      if (page) b.csrf = csrf_in(page->body);
      follow(b, page);
    }
    return res;
  }

  // Login page and sign-in in one step. The default is the settings account; with the friend's
  // token the login becomes a guest if guest access is allowed.
  Browser logged_in(const httplib::Params& fields = {{"username", "boss"}, {"password", "s3cret"}},
                    const std::string& root = "/") {
    Browser b = open_login_page(root);
    auto res = sign_in(b, fields);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return b;
  }

  // The column name is put into the SQL text, since a placeholder can stand only for a value;
  // callers pass literals. The placeholders are filled in the order value, user_id.
  void set_user(std::int64_t user_id, const std::string& column, const Json& value) {
    MonitorDatabase().action("UPDATE users SET " + column + " = ? WHERE user_id = ?", Json::array({value, user_id}));
  }

  FakeAccountService account;
  // Shared with the clock module: advancing it here moves the time the running server sees.
  std::shared_ptr<clock::ManualClock> manual_clock;
};

// decode_jwt gets the time as an argument, so a row can pick its own "now" without moving the
// clock. The second half goes through check_jwt_token, which also needs the login row in the
// database.
TEST_F(WebAuthTest, TokenTable) {
  const Json claims = {{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}, {"exp", kNow + 60}};
  struct Case {
    const char* name;
    std::string token;
    std::int64_t now;
    bool accepted;
  };
  // The tokens expire at kNow + 60. At kNow + 69 they are 9 seconds late and still accepted, at
  // kNow + 71 they are 11 seconds late and refused, so the tolerance lies between the two.
  const Case cases[] = {
      {"HS256", webauth::encode_jwt(claims, kSecret), kNow, true},
      {"wrong signature", raw_token(claims, JWT_ALG_HS256, "another-secret"), kNow, false},
      {"alg none", raw_token(claims, JWT_ALG_NONE, ""), kNow, false},
      {"HS512 under the same key", raw_token(claims, JWT_ALG_HS512, kSecret), kNow, false},
      {"exp 11 s past", webauth::encode_jwt(claims, kSecret), kNow + 71, false},
      {"exp 9 s past", webauth::encode_jwt(claims, kSecret), kNow + 69, true},
      {"no exp", raw_token({{"user", "boss"}, {"user_group", "admin"}}, JWT_ALG_HS256, kSecret), kNow, false},
      {"not a token", "a.b.c", kNow, false},
  };
  for (const auto& c : cases) {
    const auto record = webauth::decode_jwt(c.token, kSecret, c.now);
    EXPECT_EQ(record.has_value(), c.accepted) << c.name;
    // Only an accepted token has claims to read.
    if (record) {
      EXPECT_EQ((*record)["user"], "boss") << c.name;
    }
  }
  EXPECT_TRUE(webauth::encode_jwt(claims, "").empty()) << "no secret, no token";

  // Signed and unexpired, but its row was cleared.
  const std::string token = webauth::encode_jwt(claims, kSecret);
  // A token counts only together with a row of a successful login that holds it, so the row is
  // written by hand here.
  Users().set_user_login(
      {.user = "boss", .user_group = "admin", .success = true, .expiry = kNow + 60, .jwt_token = token});
  // Built by hand, without a server. The foreign cookie in front shows that the login cookie is
  // found by its name and not by its position.
  web::Request request;
  request.headers = {{"Cookie", "other=1; " + webauth::jwt_cookie_name() + "=" + token}};
  EXPECT_TRUE(webauth::check_jwt_token(request));
  // Signature and expiry are unchanged after this, so the refusal that follows can come only from
  // the cleared row.
  ASSERT_TRUE(Users().clear_user_login_token(token));
  EXPECT_FALSE(webauth::check_jwt_token(request));
}

// Each row signs in from a freshly opened login page and checks the answer, the login log and the
// number of requests to the account service. For a success it also checks the token, its stored
// hash and the scope the cookie gives.
TEST_F(WebAuthTest, SignInTable) {
  start_form_login();
  // User 2 may be a guest during the whole table, so ALLOW_GUEST_ACCESS alone decides between the
  // shared user's refusal and the guest's success.
  set_user(2, "allow_guest", 1);
  struct Case {
    const char* name;
    httplib::Params fields;
    Json settings;  // changed for this row
    int status;
    const char* group;  // of the login, "" when refused
    bool row;           // a login-log row is written
    int account_calls;  // requests the account service saw (-1: any)
  };
  const Case cases[] = {
      {"settings account", {{"username", "boss"}, {"password", "s3cret"}}, {}, 200, "admin", true, 0},
      {"name in other case", {{"username", "Boss"}, {"password", "s3cret"}}, {}, 401, "", true, -1},
      {"wrong password", {{"username", "boss"}, {"password", "nope"}}, {}, 401, "", true, -1},
      {"owner token", {{"token", kOwnerToken}}, {{"HTTP_PLEX_ADMIN", 1}}, 200, "admin", true, -1},
      {"shared user without guest access",
       {{"token", kFriendUserToken}},
       {{"ALLOW_GUEST_ACCESS", 0}},
       401,
       "",
       true,
       -1},
      {"guest", {{"token", kFriendUserToken}}, {{"ALLOW_GUEST_ACCESS", 1}}, 200, "guest", true, -1},
      {"admin login without plex admin",
       {{"token", kOwnerToken}, {"admin_login", "1"}},
       {{"HTTP_PLEX_ADMIN", 0}, {"ALLOW_GUEST_ACCESS", 1}},
       401,
       "",
       true,
       0},
      {"neither name nor token", {{"password", "s3cret"}}, {}, 401, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings go back to a known value before each row, so what one row changes does not
    // reach the next.
    CONFIG->set_setting("HTTP_PLEX_ADMIN", 1);
    CONFIG->set_setting("ALLOW_GUEST_ACCESS", 0);
    // A row written with {} holds a JSON null, over which items() loops zero times, so it keeps
    // the two values set above.
    for (const auto& [k, v] : c.settings.items()) CONFIG->set_setting(k, v);
    // Counting starts before the login page is opened, so a row with 0 calls also shows that
    // drawing the page asks the account service nothing.
    account.clear_requests();
    const auto before = rows().size();
    Browser b = open_login_page();
    auto res = sign_in(b, c.fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    const Json answer = Json::parse(res->body, nullptr, false);
    const Json log = rows();
    // Only an attempt with neither name nor token leaves no row; all other refusals are logged.
    EXPECT_EQ(log.size(), before + (c.row ? 1 : 0));
    if (c.account_calls >= 0) {
      EXPECT_EQ(account.request_count(), static_cast<std::size_t>(c.account_calls));
    }
    // All refusals expect the same words, whether the name, the password or the guest access was
    // at fault, so the answer gives no hint at the cause.
    if (c.status != 200) {
      EXPECT_EQ(answer["status"], "error");
      EXPECT_EQ(answer["message"], "Invalid credentials.");
      EXPECT_TRUE(b.login.empty());
      // Without a new row, back() would be the attempt of an earlier case.
      if (c.row) {
        EXPECT_EQ(log.back()["success"], 0);
      }
      continue;
    }
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["uuid"], helpers::hash_pms_uuid());
    // The token in the answer must decode under the configured secret and name the expected group.
    const auto record = webauth::decode_jwt(answer["token"].get<std::string>(), kSecret, kNow);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["user_group"], c.group);
    EXPECT_EQ(log.back()["success"], 1);
    EXPECT_EQ(log.back()["user_group"], c.group);
    // The table keeps the SHA-256 of the token and not the token, so a row cannot be used as a
    // cookie.
    EXPECT_EQ(log.back()["jwt_token"], hashing::sha256_hex(answer["token"].get<std::string>()));
    EXPECT_EQ(log.back()["ip_address"], "127.0.0.1");
    // The cookie logs the browser in.
    auto mine = client().Get("/mine", b.headers());
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->status, 200) << mine->body;
    EXPECT_EQ(Json::parse(mine->body)["user_group"], c.group);
    // A guest is a Plex user and so has an id, which the scope holds as text: "2", not 2.
    if (std::string(c.group) == "guest") {
      EXPECT_EQ(Json::parse(mine->body)["user_id"], "2");
      // The stored value is the access token from the resources answer, not the token friend_one
      // signed in with.
      EXPECT_EQ(MonitorDatabase().select_single("SELECT server_token FROM users WHERE user_id = 2")["server_token"],
                kFriendToken);
      EXPECT_EQ(account.count("GET", "/api/users"), 1u) << "one users refresh";
    }
  }
}

// Plex sign-in runs in the browser: the page gets the flag and both
// addresses of the account service only where a Plex login can succeed.
TEST_F(WebAuthTest, TheLoginPageOffersPlexSignInWhenAPlexLoginCanSucceed) {
  start_form_login();
  struct Case {
    int plex_admin, guest_access;
    const char* shown;
  };
  // All four pairs of settings: either one is enough to offer the Plex sign-in. The settings
  // change while the server runs, so the page has to read them for each request.
  for (const Case c :
       {Case{0, 0, "|plex=off|"}, Case{1, 0, "|plex=on|"}, Case{0, 1, "|plex=on|"}, Case{1, 1, "|plex=on|"}}) {
    CONFIG->set_setting("HTTP_PLEX_ADMIN", c.plex_admin);
    CONFIG->set_setting("ALLOW_GUEST_ACCESS", c.guest_access);
    // Has to exist before the request, because it records the values the page is drawn with.
    test::PageValues pages;
    auto res = client().Get("/auth/login?redirect_uri=home");
    ASSERT_TRUE(res);
    // One of the four pairs is enough for the golden comparison. Both service addresses are
    // replaced by placeholders, so the golden file does not depend on where the fake listens.
    if (c.plex_admin && !c.guest_access)
      test::expect_page_golden("login", "plex_sign_in", pages.last(),
                               {{service_urls::base(Service::account), "{account_url}"},
                                {service_urls::base(Service::plex_auth), "{plex_auth_url}"}});
    EXPECT_NE(res->body.find(c.shown), std::string::npos) << c.plex_admin << c.guest_access << " " << res->body;
    // Checked for each pair, plex=off included: the template prints both addresses whatever the
    // flag says.
    EXPECT_NE(res->body.find("|account=" + service_urls::base(Service::account) +
                             "|auth=" + service_urls::base(Service::plex_auth) + "\n"),
              std::string::npos)
        << res->body;
  }
}

// The login page reads no login: drawn for a visitor, it is not an
// administrator's page (its scripts would ask the administrator's routes, be
// refused and send the page to the login again).
TEST_F(WebAuthTest, TheLoginPageIsNotDrawnForAnAdministrator) {
  start_form_login();
  auto anonymous = client().Get("/auth/login?redirect_uri=settings");
  ASSERT_TRUE(anonymous);
  EXPECT_NE(anonymous->body.find("|admin=|"), std::string::npos) << anonymous->body;
}

TEST_F(WebAuthTest, LoginCookieAndItsLifetime) {
  webstart::Options o;
  o.http_root = "kestrune";
  start_form_login(o);
  // The login page and sign-in below the root.
  Browser b = open_login_page("/kestrune/");
  // With remember_me the login lasts 30 days, 30 * 86400 = 2592000 seconds; without it one hour.
  // The second sign-in runs in a browser that is already logged in.
  for (const auto& [remember, max_age] : {std::pair{"1", 2592000}, std::pair{"0", 3600}}) {
    auto res = sign_in(b, {{"username", "boss"}, {"password", "s3cret"}, {"remember_me", remember}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // get_header_value returns the first header of that name, so the login cookie has to come
    // before any session cookie.
    const std::string cookie = res->get_header_value("Set-Cookie");
    // The whole text is compared: the path is the web root without its last slash, and over plain
    // HTTP there is no Secure.
    EXPECT_EQ(cookie, webauth::jwt_cookie_name() + "=" + Json::parse(res->body)["token"].get<std::string>() +
                          "; Max-Age=" + std::to_string(max_age) + "; Path=/kestrune; HttpOnly; SameSite=Lax");
    const auto record = webauth::decode_jwt(Json::parse(res->body)["token"].get<std::string>(), kSecret, kNow);
    ASSERT_TRUE(record);
    // Cookie and token end in the same second. Without remember_me that is kNow + 3600 =
    // 1'700'003'600.
    EXPECT_EQ((*record)["exp"], kNow + max_age);
  }
}

TEST_F(WebAuthTest, CookiesAreSecureBehindAnHttpsProxy) {
  webstart::Options o;
  // With this option X-Forwarded-Proto decides about Secure, although the connection to the server
  // itself is plain HTTP.
  o.http_proxy = true;
  start_form_login(o);
  auto page = client().Get("/auth/login", {{"X-Forwarded-Proto", "https"}});
  ASSERT_TRUE(page);
  const std::string session_cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(session_cookie.find("; Secure"), std::string::npos) << session_cookie;
  const std::string csrf = csrf_in(page->body);
  // The forwarded scheme goes with the sign-in too, since each answer decides about Secure from
  // its own request.
  const httplib::Headers headers = {
      {"Cookie", cookie_pair(session_cookie)}, {"X-CSRF-Token", csrf}, {"X-Forwarded-Proto", "https"}};
  auto res = client().Post("/auth/signin", headers, httplib::Params{{"username", "boss"}, {"password", "s3cret"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(res->get_header_value("Set-Cookie").ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure"))
      << res->get_header_value("Set-Cookie");
  // Plain HTTP through the same proxy: no Secure.
  auto plain = client().Get("/auth/login");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(WebAuthTest, CookiesAreSecureOverHttps) {
  webstart::Options o;
  o.enable_https = true;
  o.https_cert = tmp.file("server.crt");
  o.https_key = tmp.file("server.key");
  start_form_login(o);
  httplib::SSLClient tls("127.0.0.1", port);
  // The test is about the cookie flags, so the client takes the server's certificate without
  // checking it.
  tls.enable_server_certificate_verification(false);
  auto page = tls.Get("/auth/login");
  ASSERT_TRUE(page);
  const std::string session_cookie = page->get_header_value("Set-Cookie");
  EXPECT_TRUE(session_cookie.ends_with("; Secure")) << session_cookie;
  auto res = tls.Post("/auth/signin", {{"Cookie", cookie_pair(session_cookie)}, {"X-CSRF-Token", csrf_in(page->body)}},
                      httplib::Params{{"username", "boss"}, {"password", "s3cret"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(res->get_header_value("Set-Cookie").ends_with("; HttpOnly; SameSite=Lax; Secure"))
      << res->get_header_value("Set-Cookie");
}

// Without a login a page request goes through the logout to the login page and keeps its target on
// the way. A logged-in guest who lacks the right is treated differently.
TEST_F(WebAuthTest, AccessWithoutLoginAndForAGuest) {
  start_form_login();
  auto res = client().Get("/mine?x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // Only the path is carried on; the query x=1 is dropped.
  EXPECT_EQ(res->get_header_value("Location"), "/auth/logout?redirect_uri=mine");
  // (The client library decodes Location values: read the raw answer.)
  const std::string deep =
      raw_exchange(port, "GET /pos/a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(deep.find("\r\nLocation: /auth/logout?redirect_uri=pos/a%20b\r\n"), std::string::npos) << deep;
  auto logout = client().Get("/auth/logout?redirect_uri=mine");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 303);
  EXPECT_EQ(logout->get_header_value("Location"), "/auth/login?redirect_uri=mine");
  // A script would follow a redirect and receive the login page as its data, so a request marked
  // as XMLHttpRequest gets a plain 401.
  auto xhr = client().Get("/mine", {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(xhr);
  EXPECT_EQ(xhr->status, 401);
  // Public routes and static files run no check.
  EXPECT_EQ(client().Get("/scope_public")->status, 200);
  EXPECT_EQ(client().Get("/api/v2")->status, 200);
  // Written after the server has started: the file is found when it is asked for.
  fs::create_directories(tmp.file("data/interfaces/default/css"));
  std::ofstream(tmp.file("data/interfaces/default/css/site.css")) << "body{}";
  EXPECT_EQ(client().Get("/css/site.css")->status, 200);

  set_user(2, "allow_guest", 1);
  CONFIG->set_setting("ALLOW_GUEST_ACCESS", 1);
  Browser guest = logged_in({{"token", kFriendUserToken}});
  auto admin_only = client().Get("/echo", guest.headers());
  ASSERT_TRUE(admin_only);
  EXPECT_EQ(admin_only->status, 303);
  // A guest is sent to the root and not to the logout, so the login survives: the next request
  // with the same cookie is answered with 200.
  EXPECT_EQ(admin_only->get_header_value("Location"), "/");
  EXPECT_EQ(client().Get("/mine", guest.headers())->status, 200);
}

TEST_F(WebAuthTest, EachRequestOfOneConnectionSeesItsOwnScope) {
  // One worker thread serves everything, so a scope left behind by one request would be visible to
  // the next. Set before the start, when the server is set up.
  CONFIG->set_setting("HTTP_THREAD_POOL", 1);
  start_form_login();
  set_user(2, "allow_guest", 1);
  CONFIG->set_setting("ALLOW_GUEST_ACCESS", 1);
  Browser guest = logged_in({{"token", kFriendUserToken}});
  Browser admin = logged_in();
  httplib::Client c("127.0.0.1", port);
  // The requests below share one connection and change their cookies from one to the next, so
  // nothing about a login may be remembered with the connection.
  c.set_keep_alive(true);
  // The failing guest request comes first: if its scope survived the exception, it could show in
  // the requests after it.
  auto boom = c.Get("/scope_boom", guest.headers());
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  auto as_admin = c.Get("/mine", admin.headers());
  ASSERT_TRUE(as_admin);
  // The settings account has no Plex user behind it, so user_id stays null for this administrator.
  EXPECT_EQ(Json::parse(as_admin->body), Json({{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}}));
  auto nobody = c.Get("/scope_public");
  ASSERT_TRUE(nobody);
  // Without a scope the group still reads "admin". A handler on a public route can therefore not
  // take the group as proof of a login; here only the null user shows that there is none.
  EXPECT_EQ(Json::parse(nobody->body), Json({{"user_id", nullptr}, {"user", nullptr}, {"user_group", "admin"}}));
  // Reset, so the check below cannot pass on a value from an earlier run.
  g_thread_saw_scope = -1;
  auto threaded = c.Get("/scope_thread", guest.headers());
  ASSERT_TRUE(threaded);
  EXPECT_EQ(Json::parse(threaded->body)["user_group"], "guest");
  EXPECT_EQ(g_thread_saw_scope.load(), 0) << "a thread the handler starts has no scope";
}

TEST_F(WebAuthTest, CsrfTable) {
  start_form_login();
  Browser b = logged_in();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Only the Cookie header is taken from the browser, so each row decides itself whether a CSRF
  // token or an API key goes with it.
  const std::string cookies = b.headers().find("Cookie")->second;
  // Two checks meet in this table. The login comes first: an API key without cookies gets 303.
  // With a login, the API key can take the place of the CSRF token, but a wrong key counts as no
  // token. Reading methods need neither, and /api/v2 answers without either check.
  const Case cases[] = {
      {"no token", "POST", "/x", {{"Cookie", cookies}}, 403},
      {"wrong token", "POST", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", "wrong"}}, 403},
      {"the session's token", "POST", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", b.csrf}}, 200},
      {"API key with the login", "POST", "/x", {{"Cookie", cookies}, {"X-Api-Key", kApiKey}}, 200},
      {"API key without a login", "POST", "/x", {{"X-Api-Key", kApiKey}}, 303},
      {"wrong API key", "POST", "/x", {{"Cookie", cookies}, {"X-Api-Key", "nope"}}, 403},
      {"GET", "GET", "/x", {{"Cookie", cookies}}, 200},
      {"HEAD", "HEAD", "/x", {{"Cookie", cookies}}, 200},
      {"OPTIONS", "OPTIONS", "/x", {{"Cookie", cookies}}, 200},
      {"the API", "POST", "/api/v2", {}, 200},
      // Every method that can change state is held to the token as a POST is.
      {"PUT without a token", "PUT", "/x", {{"Cookie", cookies}}, 403},
      {"PUT with a wrong token", "PUT", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", "wrong"}}, 403},
      {"PUT with the token", "PUT", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", b.csrf}}, 200},
      {"DELETE without a token", "DELETE", "/x", {{"Cookie", cookies}}, 403},
      {"DELETE with a wrong token", "DELETE", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", "wrong"}}, 403},
      {"DELETE with the token", "DELETE", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", b.csrf}}, 200},
      {"PATCH without a token", "PATCH", "/x", {{"Cookie", cookies}}, 403},
      {"PATCH with the token", "PATCH", "/x", {{"Cookie", cookies}, {"X-CSRF-Token", b.csrf}}, 200},
      {"DELETE with the API key", "DELETE", "/x", {{"Cookie", cookies}, {"X-Api-Key", kApiKey}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses a new client. A method without its own branch is sent as a POST.
    httplib::Result res = [&] {
      httplib::Client cl = client();
      if (c.method == "GET") return cl.Get(c.path, c.headers);
      if (c.method == "HEAD") return cl.Head(c.path, c.headers);
      if (c.method == "OPTIONS") return cl.Options(c.path, c.headers);
      if (c.method == "PUT") return cl.Put(c.path, c.headers, "", "text/plain");
      if (c.method == "DELETE") return cl.Delete(c.path, c.headers);
      if (c.method == "PATCH") return cl.Patch(c.path, c.headers, "", "text/plain");
      return cl.Post(c.path, c.headers, "", "text/plain");
    }();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << " " << res->body;
  }
  EXPECT_NE(log_text().find("Kestrune WebAuth :: CSRF token validation failed for /x"), std::string::npos);

  // The login page and a sign-in renew the token.
  const std::string first = b.csrf;
  // Drawing the login page is enough to renew the token, even for a browser that is logged in.
  auto page = client().Get("/auth/login", b.headers());
  const std::string second = csrf_in(page->body);
  EXPECT_NE(second, first);
  b.csrf = second;
  follow(b, page);
  // The first token is over once the login page made the second.
  Browser before = b;
  // A copy with the current session and the first token, so the refusal can come only from the
  // token.
  before.csrf = first;
  EXPECT_EQ(client().Post("/x", before.headers(), "", "text/plain")->status, 403);
  auto res = sign_in(b, {{"username", "boss"}, {"password", "s3cret"}});
  ASSERT_EQ(res->status, 200);
  // sign_in stored the newest token; putting the second one back gives a valid login with an old
  // token. The expected 403, and not a 303, shows that the login check passed.
  b.csrf = second;
  auto stale = client().Post("/x", b.headers(), "", "text/plain");
  EXPECT_EQ(stale->status, 403) << "the sign-in made a new token";
}

TEST_F(WebAuthTest, RateLimitOfFailedSignIns) {
  webstart::Options o;
  o.http_proxy = true;
  start_form_login(o);
  // The proxy next to us appends the address it saw: the last entry counts.
  const httplib::Headers proxied = {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}};
  Browser b = open_login_page();
  // Ten failures at 0, 10, ... 90 seconds, each under another name: the count belongs to the
  // address, not to the user.
  for (int i = 0; i < 10; ++i) {
    auto res = sign_in(b, {{"username", "user" + std::to_string(i)}, {"password", "x"}}, proxied);
    ASSERT_EQ(res->status, 401);
    manual_clock->advance(10s);
  }
  const auto logged = rows().size();
  EXPECT_EQ(rows().back()["ip_address"], "203.0.113.9");
  // Name and password are right this time, yet the locked address is refused before they matter.
  auto locked = sign_in(b, {{"username", "boss"}, {"password", "s3cret"}}, proxied);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(Json::parse(locked->body)["message"], "Too many login attempts.");
  // The lock runs 300 seconds from the last failure. That was at 90 and the clock now shows 100,
  // so 390 - 100 = 290 seconds are left.
  EXPECT_EQ(locked->get_header_value("Retry-After"), "290");
  // At 200 seconds 190 are left: the refused attempt at 100 did not lengthen the lock.
  manual_clock->advance(100s);
  EXPECT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}}, proxied)->get_header_value("Retry-After"),
            "190");
  EXPECT_EQ(rows().size(), logged) << "refused attempts are not logged";
  // Another address is not locked.
  EXPECT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}})->status, 200);
  // Now at 400 seconds, past the end of the lock at 390.
  manual_clock->advance(200s);
  EXPECT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}}, proxied)->status, 200);
  // A success starts the count again: five failures, a success, nine more
  // failures within the interval leave the address open.
  for (int i = 0; i < 15; ++i) {
    // Five failures before the success and nine after it make fourteen, more than the ten that
    // lock an address. Only because the success clears the first five does the last sign-in get
    // through.
    manual_clock->advance(1s);
    if (i == 5)
      ASSERT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}}, proxied)->status, 200);
    else
      ASSERT_EQ(sign_in(b, {{"username", "again" + std::to_string(i)}, {"password", "x"}}, proxied)->status, 401) << i;
  }
  EXPECT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}}, proxied)->status, 200);
}

TEST_F(WebAuthTest, LogoutEndsTheLoginAndTheSession) {
  webstart::Options o;
  o.http_root = "kestrune";
  start_form_login(o);
  Browser b = logged_in({{"username", "boss"}, {"password", "s3cret"}}, "/kestrune/");
  // A copy of both cookies from before the logout, so they can be sent again after the server has
  // ended them.
  const httplib::Headers both = {{"Cookie", b.session + "; " + b.login}};
  ASSERT_EQ(client().Get("/kestrune/mine", both)->status, 200);

  auto out = client().Get("/kestrune/auth/logout?redirect_uri=history", both);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->get_header_value("Location"), "/kestrune/auth/login?redirect_uri=history");
  // All Set-Cookie headers are collected, because the logout sends several and their order does
  // not matter here.
  std::vector<std::string> cleared;
  for (std::size_t i = 0; i < out->get_header_value_count("Set-Cookie"); ++i)
    cleared.push_back(out->get_header_value("Set-Cookie", i));
  const std::string name = webauth::jwt_cookie_name();
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), name + "=; Max-Age=0; Path=/kestrune; HttpOnly; SameSite=Lax"),
            cleared.end());
  // A browser deletes a cookie only when name and path both match, so one set at "/" is not
  // reached by the deletion for /kestrune and needs its own.
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), name + "=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax"),
            cleared.end());
  EXPECT_TRUE(std::any_of(cleared.begin(), cleared.end(), [](const std::string& c) {
    return c.starts_with("kestrune_session_") && c.find("Max-Age=0") != std::string::npos;
  }));
  // The old cookie is refused, and the old session is gone with its token.
  EXPECT_EQ(client().Get("/kestrune/mine", both)->status, 303);
  // Leaves only the old session and its CSRF token. The password is right, so the 403 comes from
  // the token, which went with the session.
  b.login.clear();
  EXPECT_EQ(sign_in(b, {{"username", "boss"}, {"password", "s3cret"}})->status, 403);
  EXPECT_NE(log_text().find("Kestrune WebAuth :: Admin user 'boss' logged out of Kestrune."), std::string::npos);
}

TEST_F(WebAuthTest, LoginPagesLeadToTheRootWithoutFormLogin) {
  // An empty password means no form login, and start is called without a name or password. The
  // login and logout pages then have nothing to do and lead to the root; /auth/ gets there by way
  // of /auth/login.
  CONFIG->set_setting("HTTP_PASSWORD", "");
  start();
  for (const char* path : {"/auth/login", "/auth/logout", "/auth/"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 303) << path;
    EXPECT_EQ(res->get_header_value("Location"), std::string(path) == "/auth/" ? "/auth/login" : "/") << path;
  }
}

TEST_F(WebAuthTest, RedirectStaysInsideTheRoot) {
  webstart::Options o;
  o.http_root = "kestrune";
  start_form_login(o);
  Browser b = logged_in({{"username", "boss"}, {"password", "s3cret"}}, "/kestrune/");
  const httplib::Headers both = {{"Cookie", b.session + "; " + b.login}};
  // The value is decoded, surrounding spaces and slashes are removed, backslashes count as
  // slashes, and the root is put in front unless it is already there. "%5C%5Cevil%5Cx" is
  // \\evil\x, which a browser could read as another host; it becomes /kestrune/evil/x. Decoded
  // line breaks are encoded again, so they stay part of the address.
  const std::pair<const char*, const char*> cases[] = {
      {"//elsewhere/x", "/kestrune/elsewhere/x"},
      {"%5C%5Cevil%5Cx", "/kestrune/evil/x"},
      {"/kestrune/home", "/kestrune/home"},
      {"home%0D%0ASet-Cookie:%20x=1", "/kestrune/home%0D%0ASet-Cookie:%20x=1"},
      {"%20%09/graphs/%0A", "/kestrune/graphs"},
  };
  for (const auto& [value, location] : cases) {
    // Sent and read as raw text, because the client library decodes Location and would hide how
    // the line breaks were written.
    const std::string raw = raw_exchange(port, "GET /kestrune/auth/redirect?redirect_uri=" + std::string(value) +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + both.begin()->second +
                                                   "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(raw), 303) << value;
    EXPECT_NE(raw.find("\r\nLocation: " + std::string(location) + "\r\n"), std::string::npos) << value << "\n" << raw;
    // A line break taken over unencoded would show up here as a header of its own.
    EXPECT_EQ(raw.find("\r\nSet-Cookie: x=1"), std::string::npos) << value;
  }
  // Without a login: to the login page.
  EXPECT_EQ(client().Get("/kestrune/auth/redirect?redirect_uri=home")->status, 303);
}

TEST_F(WebAuthTest, EndingOtherLoginsKeepsOnlyTheCallers) {
  start_form_login();
  // Two logins of the same account at the same instant, since the clock stands still. Ending one
  // and keeping the other works only if their tokens differ all the same.
  Browser a = logged_in();
  Browser b = logged_in();
  ASSERT_EQ(client().Get("/mine", b.headers())->status, 200);
  auto ended = client().Get("/end_others", a.headers());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->body, "true");
  EXPECT_EQ(client().Get("/mine", b.headers())->status, 303);
  EXPECT_EQ(client().Get("/mine", a.headers())->status, 200);
}

TEST_F(WebAuthTest, BasicAuthentication) {
  // Atomic, because the server's threads count while the test reads.
  std::atomic<int> pbkdf2{0};
  // Wraps the real check to count how often it runs; the result stays the same. TearDown removes
  // it again.
  webauth::set_password_verifier([&](std::string_view password, std::string_view stored) {
    ++pbkdf2;
    return hashing::check_hash(password, stored);
  });
  CONFIG->set_setting("HTTP_BASIC_AUTH", 1);
  webstart::Options o;
  o.http_basic_auth = true;
  start_form_login(o);
  auto anonymous = client().Get("/echo");
  ASSERT_TRUE(anonymous);
  // With basic authentication a missing login is answered with 401 and a challenge, not with a
  // redirect to a login page.
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->get_header_value("WWW-Authenticate"), "Basic realm=\"Kestrune web server\"");
  for (const char* open : {"/api/v2", "/status", "/newsletter/x", "/image/abc"})
    EXPECT_EQ(client().Get(open)->status, 200) << open;

  auto c = client();
  c.set_basic_auth("boss", "s3cret");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(c.Get("/echo")->status, 200);
  EXPECT_EQ(pbkdf2.load(), 1) << "one PBKDF2 for thirty requests";

  // A new password works at once; the old one, though cached, does not.
  CONFIG->set_setting("HTTP_PASSWORD", quick_hash("n3w"));
  EXPECT_EQ(c.Get("/echo")->status, 401);
  auto renewed = client();
  renewed.set_basic_auth("boss", "n3w");
  EXPECT_EQ(renewed.Get("/echo")->status, 200);

  auto wrong = client();
  wrong.set_basic_auth("boss", "wrong");
  // Together with the refusal of the old password above these make ten failures, which is the
  // limit. The successful request with the new password in between did not start the count again.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(wrong.Get("/echo")->status, 401);
  // Nine wrong passwords and the one outdated one. The request without credentials and the
  // successful ones add no row.
  EXPECT_EQ(rows().size(), 10u) << "failures are in the login log";
  const int before = pbkdf2.load();
  auto locked = wrong.Get("/echo");
  EXPECT_EQ(locked->status, 429);
  // The clock has not moved since the last failure, so the full 300 seconds remain.
  EXPECT_EQ(locked->get_header_value("Retry-After"), "300");
  EXPECT_EQ(pbkdf2.load(), before) << "no PBKDF2 while locked";
  // Same address as the locked client: a password already in the cache is accepted in spite of the
  // lock, so failures by one client do not shut out another that is signed in.
  EXPECT_EQ(renewed.Get("/echo")->status, 200) << "a cached value still passes";
}

TEST_F(WebAuthTest, RenderingGivesEveryPageTheCommonValues) {
  start_form_login();
  CONFIG->set_setting("PMS_NAME", "Living <Room>");
  // CURRENT_VERSION is a global that TearDown does not restore, so the test puts it back itself.
  const std::string saved_version = CURRENT_VERSION;
  CURRENT_VERSION = "v9.9.9";
  // Called on the test's own thread, without a request and so without a scope, which is why the
  // group below reads admin and the user is empty.
  std::string text = web::serve_template("common.html", {{"value", "<script>alert(1)</script>"}});
  EXPECT_NE(text.find("root=/;"), std::string::npos) << text;
  EXPECT_NE(text.find("server=Living &lt;Room&gt;;"), std::string::npos) << text;
  EXPECT_NE(text.find("cache=?v9.9.9;"), std::string::npos) << text;
  EXPECT_NE(text.find("group=admin;user=;user_id=;"), std::string::npos) << text;
  EXPECT_NE(text.find("value=&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << text;
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_NE(text.find("footer:Living &lt;Room&gt;"), std::string::npos) << "partials render";
  CURRENT_VERSION = "";
  // Without a version the cache mark falls back to the release constant, so the address of a
  // script still carries one.
  EXPECT_NE(web::serve_template("common.html").find("cache=?" + std::string(common::RELEASE) + ";"), std::string::npos);
  CURRENT_VERSION = saved_version;
  EXPECT_NE(text.find(";admin=yes;"), std::string::npos) << text;
  {
    // Makes the guest the viewer of this thread until the end of the block.
    viewer::Scope guest({.user_id = "2", .user = "friend_one", .user_group = "guest", .exp = kNow + 60});
    text = web::serve_template("common.html");
    EXPECT_NE(text.find("group=guest;user=friend_one;user_id=2;"), std::string::npos) << text;
    EXPECT_NE(text.find(";admin=no;"), std::string::npos) << "a guest's page holds no administrator controls";
  }
  // _given tells a value that is nothing from an empty one, which Mustache's
  // sections cannot.
  struct Given {
    Json value;
    const char* shown;
  };
  // Only null counts as not given. An empty list and an empty text do count as given, although a
  // Mustache section would skip both.
  for (const auto& g : {Given{nullptr, "given=none;"}, Given{Json::array(), "given=value;"},
                        Given{Json::array({1}), "given=value;"}, Given{"", "given=value;"}}) {
    text = web::serve_template("common.html", {{"value", g.value}});
    EXPECT_NE(text.find(g.shown), std::string::npos) << g.value.dump() << ": " << text;
  }
  EXPECT_NE(web::serve_template("common.html").find("given=none;"), std::string::npos);
  try {
    (void)web::serve_template("common.html", {{"_given", Json::object()}});
    ADD_FAILURE() << "_given is every page's own";
  } catch (const web::HttpError& e) {
    EXPECT_EQ(e.status, 500);
  }

  // Failures answer 500 with the log line, never the template text.
  struct Failure {
    const char* name;
    std::string template_name;
    Json values;
    const char* logged;
  };
  // Each row fails at another point: a page value that clashes with a common one, a missing file,
  // a template that does not parse, and a name that leads out of the theme.
  const Failure failures[] = {
      {"page value http_root", "common.html", {{"http_root", "/x/"}}, "WebUI :: common.html: The page value"},
      {"missing", "nothing.html", Json::object(), "WebUI :: nothing.html: Template not found"},
      {"unclosed section", "broken.html", Json::object(), "WebUI :: broken.html: "},
      {"path outside the theme", "../secret.html", Json::object(), "WebUI :: ../secret.html: "},
  };
  for (const auto& f : failures) {
    try {
      (void)web::serve_template(f.template_name, f.values);
      ADD_FAILURE() << f.name << " rendered";
    } catch (const web::HttpError& e) {
      EXPECT_EQ(e.status, 500) << f.name;
      // The parser's own words belong in the log; the error that reaches the client must not
      // repeat them.
      EXPECT_EQ(std::string(e.what()).find("never closed"), std::string::npos) << f.name;
    }
    EXPECT_NE(log_text().find(f.logged), std::string::npos) << f.name << "\n" << log_text();
  }

  // Compiled once: the file may go, the page still renders.
  fs::remove(tmp.file("data/interfaces/default/common.html"));
  fs::remove(tmp.file("data/interfaces/default/footer.html"));
  // Works only because common.html and its footer were rendered earlier in this test and are kept
  // compiled.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(web::serve_template("common.html").find("root=/;"), std::string::npos);
}

// TearDown resets the templates after each test, so the eight threads here meet an uncompiled page
// and race to compile it.
TEST_F(WebAuthTest, ConcurrentFirstRendersAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread renders its own numbers, so a page that mixed in another thread's value would
      // be missed in the count: 8 * 50 = 400 good pages are expected.
      for (int n = 0; n < 50; ++n)
        if (web::serve_template("common.html", {{"value", n}}).find("value=" + std::to_string(n)) != std::string::npos)
          ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(PageHelpers, CheckedRadioAndPage) {
  EXPECT_EQ(web::checked(true), "Checked");
  EXPECT_EQ(web::checked(1), "Checked");
  EXPECT_EQ(web::checked("0"), "Checked") << "a non-empty text is true";
  for (const Json& off : {Json(false), Json(0), Json(""), Json(), Json::array()})
    EXPECT_EQ(web::checked(off), "") << off.dump();
  // Value and type both have to match: the text "2" does not select the number 2.
  EXPECT_EQ(web::radio(2, 2), "Checked");
  EXPECT_EQ(web::radio("2", 2), "");
  EXPECT_EQ(web::radio("a", "b"), "");

  struct Case {
    const char* endpoint;
    Json args;
    const char* expected;
  };
  // For info the guid replaces the rating key only when live and history are both set; with one of
  // them missing the key is used. History alone adds source=history. Flags that are false are left
  // out, a space becomes a plus, and an endpoint without known arguments drops them but keeps the
  // question mark.
  const Case cases[] = {
      {"info",
       {{"rating_key", 5}, {"guid", "plex://x"}, {"live", 1}, {"history", 1}},
       "info?guid=plex%3A%2F%2Fx&source=history"},
      {"info", {{"rating_key", 5}, {"guid", "plex://x"}, {"history", 1}}, "info?rating_key=5&source=history"},
      {"info", {{"rating_key", 5}, {"guid", "plex://x"}, {"live", 1}}, "info?rating_key=5"},
      {"library", {{"section_id", 3}}, "library?section_id=3"},
      {"library", Json::object(), "library?"},
      {"user", {{"user_id", 2}, {"user", "a b"}}, "user?user_id=2&user=a+b"},
      {"pms_image_proxy",
       {{"img", "/library/metadata/1/thumb"}, {"width", 300}, {"refresh", true}, {"clip", false}},
       "pms_image_proxy?img=%2Flibrary%2Fmetadata%2F1%2Fthumb&width=300&refresh=true"},
      {"home", {{"a", 1}}, "home?"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::page(c.endpoint, c.args), c.expected) << c.endpoint << c.args.dump();
}

}  // namespace
}  // namespace vornix::test
