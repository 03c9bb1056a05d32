// The newsletter and companion-device routes: who may use them, the
// administrator's actions through the web interface and the HTTP API, the
// device pairing answers, and the public newsletter page in its three
// NEWSLETTER_AUTH modes (its password from the query or a form, the limit on
// wrong passwords, the redirect to the login, and the page's images).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "vornix/data/users.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/notify/newsletters.h"
#include "vornix/web/routes/newsletters.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "web/page_values.h"
#include "web/routes_fixture.h"

namespace fs = std::filesystem;

namespace vornix::test {
namespace {

// The uuid that the page tests pass to save_run, which writes it into the log row and the file
// name. A request finds the page only under this same value: an unlogged uuid such as "nothere"
// gives an empty page.
constexpr const char* kUuid = "a1b2c3d4";
// The word "Saved" matters: the tests for refused requests search the answer for it to show that
// no part of the newsletter got out. Change the text without it and those searches pass whatever
// the answer holds.
constexpr const char* kSaved = "<html><body>Saved newsletter text</body></html>";

// Fixture for these routes. The notification queue, the temporary device tokens and the count of
// wrong passwords outlive a single test, so they are emptied both before and after each one. Tests
// reach the routes in two ways: through the base fixture's call and api, or through send, which
// builds the whole request itself and switches the login and CSRF checks on.
class NewsletterRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    web::routes::reset_newsletter_key_guesses();
    mobile_app::clear_temp_device_tokens();
    // login_cookie signs its tokens with this setting, so it has to be in place before the first
    // cookie is made and must not change while that cookie is in use.
    CONFIG->set_setting("JWT_SECRET", "newsletter-routes-secret");
    CONFIG->set_setting("NEWSLETTER_DIR", (fs::path(tmp.str()) / "newsletters").string());
    set_http_root("/");
    drain_queue();
  }
  // Undoes SetUp while the base fixture's state still stands. wait_for_checks comes before the
  // base tear-down, so that whatever it waits for has ended by the time that state goes.
  void TearDown() override {
    drain_queue();
    mobile_app::clear_temp_device_tokens();
    mobile_app::wait_for_checks();
    web::routes::reset_newsletter_key_guesses();
    set_http_root("");
    RoutesTest::TearDown();
  }

  // Takes items until try_get reports an empty queue. An item without a value is kept as a null
  // Json instead of being dropped, so the size of the result is the number of items that were
  // really queued.
  static std::vector<Json> drain_queue() {
    std::vector<Json> items;
    for (std::optional<Json> item; NOTIFY_QUEUE.try_get(item);) items.push_back(item ? *item : Json());
    return items;
  }

  // A login token that the login log holds, as its cookie.
  std::string login_cookie(Json record) {
    // The record is passed by value, so the expiry is added to a copy. The log row below gets the
    // same kNow + 3600, which keeps token and row in agreement.
    record["exp"] = kNow + 3600;
    const std::string token = webauth::encode_jwt(record, CONFIG->get_str("JWT_SECRET"));
    LoginAttempt attempt;
    // The administrator's record has a null user_id. Reading that as a string would throw, so the
    // attempt's user_id is then left as it is.
    if (record["user_id"].is_string()) attempt.user_id = record["user_id"].get<std::string>();
    attempt.user = record["user"];
    attempt.user_group = record["user_group"];
    attempt.success = true;
    attempt.expiry = kNow + 3600;
    attempt.jwt_token = token;
    // The row holds the very token that goes into the cookie. Signing a second token for the row
    // could give another string, and the two would no longer match.
    Users().set_user_login(attempt);
    return webauth::jwt_cookie_name() + "=" + token;
  }

  // The tests fill this by position, as in {"GET", path, query, form, cookie, address, headers}. A
  // field added or moved anywhere but at the end shifts the values of those lists, and most fields
  // are strings, so the compiler would often accept it.
  struct Sent {
    std::string method = "GET";
    std::string path;
    std::string query;
    Json form = Json::object();
    std::string cookie;
    std::string address = "127.0.0.1";
    web::Headers headers;
  };

  // A request through the dispatcher with the login and CSRF checks in force.
  web::Response send(const Sent& s) {
    // The path is written without a leading slash, so splitting it gives no empty first part:
    // "newsletter/id/weekly" becomes the three segments newsletter, id and weekly.
    web::Request r;
    r.method = s.method;
    r.path = s.path;
    r.segments = helpers::split_string(s.path, "/");
    r.query = s.query;
    r.headers = s.headers;
    // An empty cookie stands for a visitor without a login: the request then has no Cookie header
    // at all, not an empty one.
    if (!s.cookie.empty()) r.headers.emplace_back("Cookie", s.cookie);
    EXPECT_TRUE(web::form::parse_urlencoded(s.query, r.params));
    // Form fields go into the same map as the query's and are added after them, so a field of the
    // same name wins over the query.
    for (const auto& [k, v] : s.form.items()) r.params[k] = v;
    // The context is declared before the scope that refers to it and is therefore destroyed after
    // it. The scope has to last until dispatch returns, since it is what ties the client address
    // to this request.
    web::RequestContext context;
    context.client_address = s.address;
    web::RequestScope scope(context);
    web::DispatchHooks hooks;
    hooks.auth_enabled = true;
    hooks.check_auth = webauth::check_auth;
    hooks.check_csrf = webauth::check_csrf_token;
    return web::dispatch(web::web_interface(), r, hooks);
  }

  // One saved run of newsletter `newsletter_id`, its file in the folder.
  void save_run(std::int64_t newsletter_id, const std::string& uuid, const std::string& text,
                const std::string& action = "on_cron") {
    // The same name goes into the log row and onto the disk. The row is how a request finds the
    // run and the file is what it is answered with, so both are needed.
    const std::string name = "newsletter_" + uuid + ".html";
    MonitorDatabase().action(
        "INSERT INTO newsletter_log (timestamp, newsletter_id, agent_id, agent_name, notify_action, uuid, filename) "
        "VALUES (?, ?, 0, 'recently_added', ?, ?, ?)",
        Json::array({kNow, newsletter_id, action, uuid, name}));
    fs::create_directories(CONFIG->get_str("NEWSLETTER_DIR"));
    // The stream is a temporary: it is closed, and the text written out, at the end of this
    // statement, before any request can read the file.
    std::ofstream(fs::path(CONFIG->get_str("NEWSLETTER_DIR")) / name) << text;
  }

  // Adds a newsletter of agent 0 through the API. The id is looked for under "data" first, then at
  // the top level; if neither has it the result is -1, which a caller can catch with a check for a
  // positive id.
  std::int64_t add_newsletter() {
    const auto [status, response] = api("add_newsletter_config", "agent_id=0");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response["result"], "success") << response;
    return json::integer(response["data"], "newsletter_id", json::integer(response, "newsletter_id", -1));
  }
};

TEST_F(NewsletterRoutesTest, GuestsGetNoneOfTheAdminRoutes) {
  // Done before the logins, because the guest's cookie below names the user kGuest.
  add_guest_world();
  const std::string admin = login_cookie({{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}});
  const std::string guest =
      login_cookie({{"user_id", std::to_string(kGuest)}, {"user", "friend_one"}, {"user_group", "guest"}});
  const std::int64_t id = add_newsletter();
  const std::string nid = "newsletter_id=" + std::to_string(id);
  struct Case {
    std::string route;
    std::string method;
    std::string query;
  };
  // The ids to delete, 99 and 9999, match nothing on purpose. The administrator's turn really runs
  // each action, and the newsletter added above is still needed for the page check at the end.
  // Only the status is compared, and an action that fails still answers 200 with the error in its
  // body.
  const std::vector<Case> cases = {
      {"get_mobile_devices_table", "GET", ""},
      {"verify_mobile_device", "POST", "device_token=x"},
      {"get_mobile_device_config_modal", "GET", "mobile_device_id=1"},
      {"set_mobile_device_config", "POST", "mobile_device_id=1"},
      {"delete_mobile_device", "POST", "mobile_device_id=99"},
      {"get_newsletters", "GET", ""},
      {"get_newsletters_table", "GET", ""},
      {"get_newsletter_config", "GET", nid},
      {"get_newsletter_config_modal", "GET", nid},
      {"set_newsletter_config", "POST", nid},
      {"send_newsletter", "POST", nid},
      {"newsletter_preview", "GET", nid},
      {"real_newsletter", "GET", ""},
      {"add_newsletter_config", "POST", "agent_id=0"},
      {"delete_newsletter", "POST", "newsletter_id=9999"},
  };
  // Adds the API key header so that the CSRF check does not stop the POST routes first. All three
  // callers send it, which leaves the login cookie as the one difference between the 303 and the
  // 200 answers.
  const auto csrf_free = [](web::Headers h) {
    h.emplace_back("X-Api-Key", kKey);
    return h;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto as_guest = send({c.method, c.route, c.query, Json::object(), guest, "127.0.0.1", csrf_free({})});
    EXPECT_EQ(as_guest.status, 303) << as_guest.body;
    const auto nobody = send({c.method, c.route, c.query, Json::object(), "", "127.0.0.1", csrf_free({})});
    EXPECT_EQ(nobody.status, 303) << nobody.body;
    const auto as_admin = send({c.method, c.route, c.query, Json::object(), admin, "127.0.0.1", csrf_free({})});
    EXPECT_EQ(as_admin.status, 200) << as_admin.body;
    // Sent with the administrator's cookie, so the 405 comes from the method and not from a
    // missing login. A route that changes something must not run from a plain link.
    if (c.method == "POST") {
      EXPECT_EQ(send({"GET", c.route, c.query, Json::object(), admin}).status, 405);
    }
  }
  // The newsletter's own page behind a login takes any login, and no visitor.
  save_run(id, kUuid, kSaved);
  EXPECT_EQ(send({"GET", std::string("newsletter_auth/") + kUuid, "", Json::object(), guest}).body, kSaved);
  const auto nobody = send({"GET", std::string("newsletter_auth/") + kUuid});
  EXPECT_EQ(nobody.status, 303);
  // A redirect can have a body too, so the status alone would not show that the text stayed on the
  // server.
  EXPECT_EQ(nobody.body.find("Saved"), std::string::npos);
}

TEST_F(NewsletterRoutesTest, NewslettersThroughTheApi) {
  const std::int64_t id = add_newsletter();
  // Stops here if add_newsletter gave -1: the requests below would otherwise fail one after the
  // other for the same reason.
  ASSERT_GT(id, 0);
  const std::string nid = "newsletter_id=" + std::to_string(id);

  auto [status, listed] = api("get_newsletters");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(listed["data"].size(), 1u) << listed;
  EXPECT_EQ(listed["data"][0]["agent_name"], "recently_added");
  // A new newsletter starts switched off. The save below sends active=1, and the table further
  // down shows that 1 as its last value.
  EXPECT_EQ(json::integer(listed["data"][0], "active"), 0);

  CONFIG->set_setting("NEWSLETTER_PASSWORD", "pw");
  // The query is percent-encoded: cron=0%206%20*%20*%201 arrives as "0 6 * * 1", which is what the
  // stored configuration has to give back. The mail password is a word that occurs nowhere else,
  // so it can be searched for in the answer.
  auto [s2, saved] =
      api("set_newsletter_config",
          nid + "&friendly_name=Weekly&active=1&cron=0%206%20*%20*%201&newsletter_email_smtp_password=s3cret");
  EXPECT_EQ(saved["result"], "success") << saved;
  EXPECT_EQ(saved["message"], "Saved newsletter.");
  auto [s3, config] = api("get_newsletter_config", nid);
  EXPECT_EQ(config["data"]["friendly_name"], "Weekly") << config;
  EXPECT_EQ(config["data"]["cron"], "0 6 * * 1");
  // No stored password leaves the server in the clear.
  EXPECT_EQ(config.dump().find("s3cret"), std::string::npos);

  const auto table = call("get_newsletters_table");
  EXPECT_EQ(table.body, "newsletters[" + std::to_string(id) + ":recently_added:1]\n");

  struct Bad {
    std::string cmd;
    std::string query;
    std::string message;
  };
  // Ids that are no number, match no row or are missing have to end in the route's own error
  // message. Each row would also show an exception that escaped the handler, since the answer
  // would then lack that message.
  for (const auto& b : std::vector<Bad>{{"add_newsletter_config", "agent_id=x", "Failed to add newsletter."},
                                        {"set_newsletter_config", "newsletter_id=9999", "Failed to save newsletter."},
                                        {"delete_newsletter", "newsletter_id=x", "Failed to delete newsletter."},
                                        {"delete_newsletter", "", "Failed to delete newsletter."}}) {
    SCOPED_TRACE(b.cmd + "?" + b.query);
    auto [bs, answer] = api(b.cmd, b.query);
    EXPECT_EQ(answer["result"], "error") << answer;
    EXPECT_EQ(answer["message"], b.message);
  }
  // An unknown id has three forms of answer: the API reports an error with empty data, the web
  // route gives a JSON null, and the modal is still rendered, but without a newsletter.
  auto [s4, unknown] = api("get_newsletter_config", "newsletter_id=9999");
  EXPECT_EQ(unknown["result"], "error");
  EXPECT_TRUE(unknown["data"].empty()) << unknown;
  EXPECT_EQ(call("get_newsletter_config", "newsletter_id=9999").body, "null");
  EXPECT_EQ(call("get_newsletter_config_modal", "newsletter_id=x").body, "confignone\n");

  auto [s5, deleted] = api("delete_newsletter", nid);
  EXPECT_EQ(deleted["message"], "Newsletter deleted successfully.");
  auto [s6, after] = api("get_newsletters");
  EXPECT_TRUE(after["data"].empty()) << after;

  // Each command has its help text in the API's own documentation.
  auto [s7, docs] = api("docs");
  for (const char* cmd : {"set_mobile_device_config", "delete_mobile_device", "get_newsletters", "delete_newsletter",
                          "get_newsletter_config", "add_newsletter_config", "set_newsletter_config"}) {
    // Asserted, not just expected: indexing a missing key would give a null, and reading that as a
    // string on the next line throws.
    ASSERT_TRUE(docs["data"].contains(cmd)) << cmd;
    EXPECT_FALSE(docs["data"][cmd].get<std::string>().empty()) << cmd;
  }
  // The web interface's other routes of this kind are no commands.
  for (const char* cmd : {"get_mobile_devices_table", "verify_mobile_device", "get_mobile_device_config_modal",
                          "get_newsletters_table", "get_newsletter_config_modal", "send_newsletter", "newsletter",
                          "newsletter_auth", "newsletter_preview", "real_newsletter"}) {
    SCOPED_TRACE(cmd);
    EXPECT_FALSE(docs["data"].contains(cmd));
    auto [s8, answer] = api(cmd, nid);
    EXPECT_EQ(answer["result"], "error") << answer;
  }
}

TEST_F(NewsletterRoutesTest, SendNewsletterQueuesTheRun) {
  const std::int64_t id = add_newsletter();
  const std::string nid = std::to_string(id);
  struct Case {
    std::string query;
    std::string message;
    bool success;
    std::size_t queued;
  };
  // One row for each outcome. Success only says that the id was accepted: the last row answers
  // "Newsletter queued." and yet leaves the queue empty, which is why the count is a column of its
  // own.
  const std::vector<Case> cases = {
      {"", "No newsletter id received.", false, 0},
      {"newsletter_id=9999&notify_action=test", "Invalid newsletter id 9999.", false, 0},
      {"newsletter_id=" + nid + "&notify_action=test&extra=1", "Newsletter queued.", true, 1},
      // An empty action queues nothing, though the answer is the same.
      {"newsletter_id=" + nid, "Newsletter queued.", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = call("send_newsletter", c.query, std::nullopt, "POST");
    // Checked before the result is looked at, so it holds for the error answers as well as for the
    // successes.
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
    const Json body = body_of(res);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["result"], c.success ? "success" : "error");
    // Emptying the queue in every round keeps the rows apart: an item left over from one would be
    // counted in the next.
    const auto queued = drain_queue();
    ASSERT_EQ(queued.size(), c.queued);
    if (c.queued) {
      EXPECT_EQ(queued[0]["newsletter"], true);
      EXPECT_EQ(json::integer(queued[0], "newsletter_id"), id);
      EXPECT_EQ(queued[0]["notify_action"], "test");
      // Empty texts: the run falls back to the stored ones.
      EXPECT_EQ(queued[0]["subject"], "");
      // The additional parameter extra=1 travels with the run as the text "1", not as a number.
      EXPECT_EQ(queued[0]["extra"], "1");
    }
  }
}

TEST_F(NewsletterRoutesTest, RealNewsletterAndPreview) {
  const std::int64_t id = add_newsletter();
  struct Case {
    std::string query;
    std::string text;
  };
  // An empty query and the word "None" both count as a missing id. 9999 and x are given but lead
  // to no newsletter, so they count as invalid.
  for (const auto& c :
       std::vector<Case>{{"", "Failed to retrieve newsletter: missing newsletter_id parameter"},
                         {"newsletter_id=None", "Failed to retrieve newsletter: missing newsletter_id parameter"},
                         {"newsletter_id=9999", "Failed to retrieve newsletter: invalid newsletter_id parameter"},
                         {"newsletter_id=x", "Failed to retrieve newsletter: invalid newsletter_id parameter"}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call("real_newsletter", c.query).body, c.text);
  }
  EXPECT_TRUE(logged("ERROR", "Failed to retrieve newsletter: Missing newsletter_id parameter."));

  // With raw=true the route answers with the newsletter's data as JSON instead of the finished
  // page. preview=true goes with it, and the log table is checked below to be still empty.
  const auto raw = call("real_newsletter", "newsletter_id=" + std::to_string(id) + "&raw=true&preview=true");
  EXPECT_EQ(raw.content_type, "application/json;charset=UTF-8");
  const Json data = body_of(raw);
  EXPECT_TRUE(data.contains("title")) << raw.body;
  EXPECT_TRUE(data.contains("parameters")) << raw.body;
  // Nothing is logged as a run.
  EXPECT_TRUE(MonitorDatabase().select("SELECT id FROM newsletter_log").empty());

  // The preview page gets the query it has to load the newsletter with: the id it was called with,
  // with &preview=true added at the end.
  const auto preview = call("newsletter_preview", "newsletter_id=" + std::to_string(id));
  EXPECT_EQ(preview.body, "preview|Newsletter|true|" + std::to_string(id) + "|newsletter_id=" + std::to_string(id) +
                              "&preview=true\n");
}

TEST_F(NewsletterRoutesTest, PublicPageByAuthMode) {
  const std::int64_t id = add_newsletter();
  // Gives the newsletter a second address, newsletter/id/weekly, which needs no uuid; the case
  // "open by id name" uses it.
  api("set_newsletter_config", "newsletter_id=" + std::to_string(id) + "&id_name=weekly");
  save_run(id, kUuid, kSaved);
  const fs::path images = fs::path(tmp.str()) / "data" / "interfaces" / "default" / "images";
  fs::create_directories(images);
  std::ofstream(images / "poster.jpg") << "JPEGDATA";
  std::ofstream(images / "poster.png") << "PNGDATA";
  // Placed exactly where the escaping path would lead. From the images folder, ../../../ climbs
  // over default and interfaces into data, so a route that followed it would answer with SECRET.
  std::ofstream(fs::path(tmp.str()) / "data" / "secret.txt") << "SECRET";

  const std::string page = std::string("newsletter/") + kUuid;
  // The login page as the fixture prints it: title, the address to return to, then the message.
  // The cases add either nothing or "wrong" after the last bar, which tells a first visit from a
  // failed try.
  const std::string login = "login|Newsletter Login|/newsletter/" + std::string(kUuid) + "|";
  struct Case {
    std::string name;
    int mode;
    std::string password;
    Sent request;
    int status;
    std::string body;  // exact, or "" to skip
    std::string content_type = "";
  };
  // Modes 0 and 1 are covered here; mode 2 has its own test below. In mode 1 the images are given
  // out without the password, but newsletter/image with no file name behind it is treated as a
  // newsletter's page and asks for it.
  const std::vector<Case> cases = {
      {"open", 0, "pw", {"GET", page}, 200, kSaved},
      {"open by id name", 0, "", {"GET", "newsletter/id/weekly"}, 200, kSaved},
      {"unknown uuid is an empty page", 0, "", {"GET", "newsletter/nothere"}, 200, ""},
      {"no segment is an empty page", 0, "", {"GET", "newsletter"}, 200, ""},
      {"password mode without a password is open", 1, "", {"GET", page}, 200, kSaved},
      {"password asked", 1, "pw", {"GET", page}, 200, login + "\n"},
      {"wrong password asked again", 1, "pw", {"GET", page, "key=nope"}, 200, login + "wrong\n"},
      {"password in the query", 1, "pw", {"GET", page, "key=pw"}, 200, kSaved},
      {"password from the form", 1, "pw", {"POST", page, "", Json{{"key", "pw"}}}, 200, kSaved},
      {"theme image without the password",
       1,
       "pw",
       {"GET", "newsletter/image/images/poster.jpg"},
       200,
       "JPEGDATA",
       "image/jpeg"},
      {"default image without the password",
       1,
       "pw",
       {"GET", "newsletter/image/poster.png"},
       200,
       "PNGDATA",
       "image/png"},
      {"no way out of the theme", 1, "pw", {"GET", "newsletter/image/images/../../../secret.txt"}, 200, ""},
      {"the newsletter behind its image path needs the password",
       1,
       "pw",
       {"GET", "newsletter/image"},
       200,
       "login|Newsletter Login|/newsletter/image|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CONFIG->set_setting("NEWSLETTER_AUTH", c.mode);
    CONFIG->set_setting("NEWSLETTER_PASSWORD", c.password);
    // The wrong-password case counts as a guess from this address. Clearing the count makes each
    // row independent of the rows before it and of their number.
    web::routes::reset_newsletter_key_guesses();
    const auto res = send(c.request);
    EXPECT_EQ(res.status, c.status) << res.body;
    std::string body = res.body;
    // Images come back as a path in res.file, not as bytes in the body. Reading the file here lets
    // both kinds of answer be compared with the same expected text.
    if (!res.file.empty()) {
      std::ifstream in(res.file, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The comparison also runs where the expected body is empty: an unknown uuid and the path out
    // of the theme must give no bytes at all.
    EXPECT_EQ(body, c.body);
    if (!c.content_type.empty()) {
      EXPECT_EQ(res.content_type, c.content_type);
    }
    // The password may stand in the query, and a browser can pass a page's address on in the
    // Referer header when it follows a link or loads an image. The header is therefore expected on
    // every answer, images and login page included.
    EXPECT_EQ(web::header_value(res.headers, "Referrer-Policy"), "no-referrer");
  }
}

TEST_F(NewsletterRoutesTest, LoginModeRedirectIgnoresTheHost) {
  CONFIG->set_setting("NEWSLETTER_AUTH", 2);
  struct Case {
    std::string root;
    std::string path;
    std::string query;
    std::string location;
  };
  // The web root goes in front and the query is carried over unchanged. The path is encoded again:
  // in "a b?c" the question mark has to become %3F, or the browser would take "c" for a query.
  for (const auto& c : std::vector<Case>{
           {"/", "newsletter/abc", "", "/newsletter_auth/abc"},
           {"/kestrune/", "newsletter/id/newsletter_weekly", "a=1&b=2",
            "/kestrune/newsletter_auth/id/newsletter_weekly?a=1&b=2"},
           {"/", "newsletter/a b?c", "", "/newsletter_auth/a%20b%3Fc"},
       }) {
    SCOPED_TRACE(c.path);
    set_http_root(c.root);
    Sent s{"GET", c.path, c.query};
    // Both headers name another host. The expected Location is a path without any host, so neither
    // of them can decide where the browser goes.
    s.headers = {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}};
    const auto res = send(s);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(web::header_value(res.headers, "Location"), c.location);
    EXPECT_EQ(web::header_value(res.headers, "Referrer-Policy"), "no-referrer");
  }
}

TEST_F(NewsletterRoutesTest, WrongPasswordsAreLimitedPerAddress) {
  const std::int64_t id = add_newsletter();
  save_run(id, kUuid, kSaved);
  CONFIG->set_setting("NEWSLETTER_AUTH", 1);
  CONFIG->set_setting("NEWSLETTER_PASSWORD", "pw");
  const std::string page = std::string("newsletter/") + kUuid;
  // Each of these wrong guesses still gets the login page with status 200. Only the request after
  // the last permitted guess is refused.
  for (int i = 0; i < web::routes::kNewsletterKeyGuesses; ++i)
    EXPECT_EQ(send({"GET", page, "key=guess" + std::to_string(i)}).status, 200);
  // The right password on purpose: once the limit is reached the address is refused before its
  // password counts, so the answer does not tell whether a guess was right.
  const auto refused = send({"GET", page, "key=pw"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(web::header_value(refused.headers, "Retry-After").empty());
  EXPECT_EQ(refused.body.find("Saved"), std::string::npos);
  // Another address is not held back, nor images of the page.
  Sent other{"GET", page, "key=pw"};
  other.address = "127.0.0.2";
  EXPECT_EQ(send(other).body, kSaved);
  // The window ends.
  manual_clock->advance(web::routes::kNewsletterKeyWindow + std::chrono::seconds(1));
  // The clock was moved by hand to one second past the window, so the test does not wait. The same
  // address gets the page again with the right password.
  EXPECT_EQ(send({"GET", page, "key=pw"}).body, kSaved);
}

TEST_F(NewsletterRoutesTest, DevicePairingAnswers) {
  struct Case {
    std::string name;
    std::optional<bool> verified;  // nothing: the token is unknown
    std::string query;
    std::string message;
    bool success;
    // The state of the token after the request, where nothing means it is gone. A pending token
    // survives being asked about, while a verified or a cancelled one is used up by its answer.
    std::optional<mobile_app::TempToken> after;
  };
  const std::vector<Case> cases = {
      {"pending", false, "", "Device not registered.", false, mobile_app::TempToken::pending},
      {"verified", true, "", "Device registered successfully.", true, std::nullopt},
      {"unknown", std::nullopt, "", "Device not registered.", false, std::nullopt},
      {"cancelled", false, "&cancel=true", "Device registration cancelled.", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "tmp-" + c.name;
    // Two steps, as the state is built up: a known token is first entered as pending, and the
    // verified case is then marked in a second call. The unknown case skips both.
    if (c.verified) mobile_app::set_temp_device_token(token, false, true);
    if (c.verified.value_or(false)) mobile_app::set_temp_device_token(token, false, false, true);
    const Json body = body_of(call("verify_mobile_device", "device_token=" + token + c.query, std::nullopt, "POST"));
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["result"], c.success ? "success" : "error");
    if (c.success) {
      EXPECT_EQ(body["data"], true);
    }
    EXPECT_EQ(mobile_app::get_temp_device_token(token), c.after);
  }
}

TEST_F(NewsletterRoutesTest, DevicesTableRenameAndDelete) {
  ASSERT_TRUE(mobile_app::add_mobile_device({.device_id = "dev-1",
                                             .device_name = "Pixel",
                                             .device_token = "tok-1",
                                             .platform = "android",
                                             .version = "2.1"}));
  ASSERT_TRUE(mobile_app::add_mobile_device({.device_id = "dev-2", .device_name = "Phone", .device_token = "tok-2"}));
  // The row ids are given by the database, so the test reads them back instead of assuming 1 and
  // 2.
  const Json rows = mobile_app::get_mobile_devices();
  ASSERT_EQ(rows.size(), 2u);
  const std::string first = json::str(rows[0], "id");
  // Each device is printed as row id, device id and friendly name. The last is empty until the
  // rename below, so the given device_name is not used in its place.
  EXPECT_EQ(call("get_mobile_devices_table").body,
            "devices[" + first + ":dev-1:][" + json::str(rows[1], "id") + ":dev-2:]\n");
  EXPECT_EQ(call("get_mobile_device_config_modal", "mobile_device_id=" + first).body, "device[" + first + ":dev-1:]\n");
  EXPECT_EQ(call("get_mobile_device_config_modal", "mobile_device_id=777").body, "devicenone\n");

  auto [s1, renamed] = api("set_mobile_device_config", "mobile_device_id=" + first + "&friendly_name=Kitchen");
  EXPECT_EQ(renamed["message"], "Saved mobile device.") << renamed;
  EXPECT_EQ(call("get_mobile_device_config_modal", "mobile_device_id=" + first).body,
            "device[" + first + ":dev-1:Kitchen]\n");
  auto [s2, bad] = api("set_mobile_device_config", "mobile_device_id=x&friendly_name=Kitchen");
  EXPECT_EQ(bad["message"], "Failed to save mobile device.");

  // A device can be deleted by its device_id or by its row id, and both ways are used below. With
  // neither, the request fails and leaves both devices in place.
  auto [s3, neither] = api("delete_mobile_device");
  EXPECT_EQ(neither["message"], "Failed to delete device.");
  auto [s4, by_device] = api("delete_mobile_device", "device_id=dev-2");
  EXPECT_EQ(by_device["message"], "Deleted mobile device.");
  auto [s5, by_row] = api("delete_mobile_device", "mobile_device_id=" + first);
  EXPECT_EQ(by_row["message"], "Deleted mobile device.");
  EXPECT_TRUE(mobile_app::get_mobile_devices().empty());
}

}  // namespace
}  // namespace vornix::test

namespace vornix::test {
namespace {

// What each page and fragment route hands its template, against the golden
// files the theme's templates are checked with.
TEST_F(NewsletterRoutesTest, PageValuesMatchTheGoldenFiles) {
  const std::int64_t id = add_newsletter();
  ASSERT_TRUE(mobile_app::add_mobile_device({.device_id = "dev-1",
                                             .device_name = "Pixel",
                                             .device_token = "tok-1",
                                             .platform = "android",
                                             .version = "2.1"}));
  const std::string device = json::str(mobile_app::get_mobile_devices()[0], "id");
  // Password mode makes newsletter/abc with key=wrong end at the login page, so that case needs no
  // saved newsletter. The fragment routes are called as the administrator.
  CONFIG->set_setting("NEWSLETTER_AUTH", 1);
  CONFIG->set_setting("NEWSLETTER_PASSWORD", "pw");
  struct Case {
    std::string route, case_name, path, query;
  };
  const std::string nid = "newsletter_id=" + std::to_string(id);
  for (const auto& c : std::vector<Case>{
           {"get_newsletters_table", "one", "get_newsletters_table", ""},
           {"get_newsletter_config_modal", "recently_added", "get_newsletter_config_modal", nid},
           {"get_mobile_devices_table", "one", "get_mobile_devices_table", ""},
           {"get_mobile_device_config_modal", "one", "get_mobile_device_config_modal", "mobile_device_id=" + device},
           {"newsletter_preview", "one", "newsletter_preview", nid},
           {"newsletter", "login", "newsletter/abc", "key=wrong"}}) {
    SCOPED_TRACE(c.route);
    // Made before the request, because it has to be there when the page is rendered, and made anew
    // for each case, so that last() cannot return the values of the case before.
    PageValues recorder;
    // The public page under its own checks; the others as the administrator.
    const auto res = c.route == "newsletter" ? send({"GET", c.path, c.query}) : call(c.path, c.query);
    EXPECT_EQ(res.status, 200) << res.body;
    expect_page_golden(c.route, c.case_name, recorder.last());
  }
}

}  // namespace
}  // namespace vornix::test
