// The settings routes through the dispatcher: the page values, the save
// with what it sets off, the first-run routes and the media server set-up
// routes against the fakes.
#include "vornix/web/routes/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "fakes/websocket_front.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "web/page_values.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
namespace settings = web::settings;

// The API key each fresh_config() starts with. Calls through api/v2 pass it as apikey, and the
// page test expects it unmasked.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Drives the settings routes through web::dispatch with a temporary folder as program and data
// directory. The save's effects are recorded by name instead of being run, so tests can compare
// which ones fired and in what order.
class SettingsRoutesTest : public TempDirTest {
 protected:
  void SetUp() override {
    PROG_DIR = tmp.str();
    DATA_DIR = tmp.str();
    set_http_root("/");
    fresh_config(tmp.file("config.ini"));
    fs::create_directories(tmp.file("logs"));
    ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
    point_services_at_closed_port();
    // Comes after all services were pointed at the closed port, so the account fake is the one
    // service that answers.
    service_urls::set_base(Service::account, account.url());
    const fs::path theme = fs::path(tmp.str()) / "data" / "interfaces" / "default";
    fs::create_directories(theme);
    // The template fixtures take the place of a real theme. They print values in a fixed text
    // layout, which lets tests compare whole response bodies.
    for (const auto& entry : fs::directory_iterator(fixture_dir() + "/templates"))
      fs::copy_file(entry.path(), theme / entry.path().filename(), fs::copy_options::overwrite_existing);
    // Follows the copy, so that pages are rendered from this test's folder and not from templates
    // loaded earlier.
    web::reset_templates();
    table = std::make_unique<web::RouteTable>(web::routes::settings_routes());
    record_effects();
  }
  void TearDown() override {
    // The hooks and the random source are global, and tests install lambdas that capture the
    // fixture or their own locals by reference. They are dropped here so that no later test can
    // call into them.
    settings::set_save_hooks(std::nullopt);
    settings::set_random_source(std::nullopt);
    web::api2::set_companion_hooks({});
    web::reset_templates();
    WS_CONNECTED = false;
    set_http_root("");
    point_services_at_closed_port();
    logger::initLogger(false, "", false);
    CONFIG.reset();
    DB_FILE.clear();
    DATA_DIR.clear();
  }

  // Replaces the global CONFIG, so any reference into the old one is dead afterwards. Tests call
  // it again to start a clean case, or with a path in a folder that does not exist to make writing
  // fail.
  void fresh_config(const std::string& path) {
    CONFIG = std::make_unique<Config>(path);
    CONFIG->set_setting("API_KEY", kKey);
    // The stored password is a hash of "old", the text the save cases check against when the
    // password must stay as it was.
    CONFIG->set_setting("HTTP_PASSWORD", quick_hash("old"));
    CONFIG->set_setting("HTTP_USERNAME", "boss");
    CONFIG->set_setting("LOG_DIR", tmp.file("logs"));
    CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
  }

  // Every effect the save sets off, by name, in order.
  void record_effects() {
    settings::SaveHooks h;
    // Builds a hook that only appends its name. The inner lambda keeps the bare pointer, which is
    // fine for the string literals passed below because they live as long as the program.
    auto note = [this](const char* name) { return [this, name] { effects.emplace_back(name); }; };
    h.send_install_event = note("send_install_event");
    h.end_other_logins = note("end_other_logins");
    h.set_startup = note("set_startup");
    h.refresh_server = note("refresh_server");
    h.reconnect = note("reconnect");
    h.restart_web_server = note("restart_web_server");
    h.connect_server = note("connect_server");
    h.initialize_scheduler = note("initialize_scheduler");
    // This hook takes the two file paths, so it cannot use note(). The paths are ignored and no
    // certificate is written.
    h.create_certificate = [this](const std::string&, const std::string&) {
      effects.emplace_back("create_certificate");
    };
    h.refresh_libraries = note("refresh_libraries");
    h.refresh_users = note("refresh_users");
    settings::set_save_hooks(h);
  }

  // Builds a request by hand and dispatches it without a network. A null routes argument means the
  // settings table; the API tests pass a table of their own.
  web::Response call(const std::string& method, const std::string& path, Json params = Json::object(),
                     const web::RouteTable* routes = nullptr) {
    web::Request request;
    request.method = method;
    request.path = path;
    request.segments = helpers::split_string(path, "/");
    // The index page has the empty path, and its request must carry no segments at all, not one
    // empty segment.
    if (path.empty()) request.segments.clear();
    request.params = std::move(params);
    return web::dispatch(routes ? *routes : *table, request, {});
  }
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the parse
  // itself never throws.
  Json json_of(const web::Response& res) { return Json::parse(res.body, nullptr, false); }

  // What the settings page would post back unchanged.
  Json page_form() {
    Json form = Json::object();
    const Json config = settings::settings_config();
    for (const auto& name : config::settings_keys()) {
      const std::string key = helpers::lower_ascii(name);
      const Json& v = config[key];
      // The page holds these three lists as JSON text, but the form posts them comma-separated. A
      // value of ["1","2"] becomes "1,2".
      if (name == "HOME_SECTIONS" || name == "HOME_STATS_CARDS" || name == "HOME_LIBRARY_CARDS") {
        std::vector<std::string> items;
        for (const auto& item : Json::parse(v.get<std::string>())) items.push_back(json::to_text(item));
        form[key] = fmt::format("{}", fmt::join(items, ","));
      } else {
        form[key] = json::to_text(v);
      }
    }
    // Like a browser, the form carries a check box only when it is on. A box left out is read by
    // the save as switched off.
    for (const auto& name : config::checked_settings_keys())
      if (config[helpers::lower_ascii(name)] == "Checked") form[helpers::lower_ascii(name)] = "on";
    return form;
  }

  // Reads the log file from disk each time, so a test sees what has been written up to the call.
  std::string log_text() const { return read_file(tmp.file("logs/kestrune.log")); }

  FakeAccountService account;
  std::unique_ptr<web::RouteTable> table;
  std::vector<std::string> effects;
};

TEST_F(SettingsRoutesTest, PageShowsEveryEditableSettingWithSecretsMasked) {
  CONFIG->set_setting("GIT_TOKEN", "git-secret-value");
  CONFIG->set_setting("PMS_TOKEN", "pms-secret-value");
  CONFIG->set_setting("HOME_LIBRARY_CARDS", Json::array({"1", "2"}));
  CONFIG->set_setting("CHECK_GITHUB", 0);

  const Json config = settings::settings_config();
  // The two sets must be equal, so a key too many on the page fails the test just as a missing one
  // does.
  std::set<std::string> want, got;
  for (const auto& n : config::settings_keys()) want.insert(helpers::lower_ascii(n));
  for (const auto& n : config::checked_settings_keys()) want.insert(helpers::lower_ascii(n));
  for (const auto& [k, v] : config.items()) got.insert(k);
  EXPECT_EQ(got, want);

  const auto res = call("GET", "settings");
  ASSERT_EQ(res.status, 200) << res.body;
  // A stored secret is shown as four blanks, and one that is not set as nothing: compare git_token
  // with newsletter_password. The token set above prints empty because pms_token is not among the
  // page's keys at all. CHECK_GITHUB is 0 and gives an empty value, where an active box gives
  // Checked.
  EXPECT_EQ(res.body,
            "settings|Settings|http_password=[    ]|newsletter_password=[]|git_token=[    ]|cloudinary_api_secret=[]|"
            "api_key=[" +
                std::string(kKey) +
                "]|api_enabled=[Checked]|check_github=[]|backup_interval=[6]|"
                "home_sections=[[\"current_activity\",\"watch_stats\",\"library_stats\",\"recently_added\"]]|"
                "home_library_cards=[[\"1\",\"2\"]]|pms_token=[]\n");
}

// One save: the unchanged page form, the edits made to it, and what must be true afterwards in the
// response, the recorded effects, the memory and the file.
struct SaveCase {
  const char* name;
  Json changes;                         // over the page's own form; null removes a field
  Json expect;                          // stored values afterwards, in memory and in the file
  std::vector<std::string> effects;     // in order
  std::optional<std::string> password;  // what HTTP_PASSWORD must accept ("" for empty)
  // Expected JWT_UPDATE_SECRET in the file: 1 after a changed or cleared password, otherwise 0.
  // The wizard also sets a password but leaves the mark at 0 and does not end other logins.
  int jwt_mark = 0;
  bool ws_connected = false;
  // Name of a variable set to YYYY-MM-DD during the save, or null for none.
  const char* env = nullptr;  // KESTRUNE_<KEY>=value during the save
};

TEST_F(SettingsRoutesTest, SaveTable) {
  const std::vector<std::string> none;
  // Neighbouring cases differ in one input to show what triggers an effect. A live websocket adds
  // reconnect between refresh_server and the two refreshes, and the https domain leads to a
  // certificate only when enable_https is on too. In the home lists case one section has its hsec-
  // box and the other does not, yet both are stored in the posted order.
  const std::vector<SaveCase> cases = {
      {"unchanged", Json::object(), {{"API_KEY", kKey}}, none, "old"},
      {"four blanks keep the password", {{"http_password", "    "}}, Json::object(), none, "old"},
      {"new password", {{"http_password", "n3w pass"}}, Json::object(), {"end_other_logins"}, "n3w pass", 1},
      {"upper-case name", {{"HTTP_PASSWORD", "Upper Pw"}}, Json::object(), {"end_other_logins"}, "Upper Pw", 1},
      {"cleared password", {{"http_password", ""}}, {{"HTTP_PASSWORD", ""}}, {"end_other_logins"}, "", 1},
      {"omitted api_enabled", {{"api_enabled", nullptr}}, {{"API_ENABLED", 0}}, none, "old"},
      {"use_ field", {{"use_date_format", "DD.MM.YYYY"}}, {{"DATE_FORMAT", "DD.MM.YYYY"}}, none, "old"},
      {"backup interval", {{"backup_interval", "12"}}, {{"BACKUP_INTERVAL", 12}}, {"initialize_scheduler"}, "old"},
      {"pms_ssl",
       {{"pms_ssl", "1"}},
       {{"PMS_SSL", 1}},
       {"refresh_server", "refresh_libraries", "refresh_users"},
       "old"},
      {"pms_ssl while connected",
       {{"pms_ssl", "1"}},
       {{"PMS_SSL", 1}},
       {"refresh_server", "reconnect", "refresh_libraries", "refresh_users"},
       "old",
       0,
       true},
      {"server_changed flag",
       {{"server_changed", "1"}},
       Json::object(),
       {"refresh_server", "refresh_libraries", "refresh_users"},
       "old"},
      {"auth_changed", {{"auth_changed", "1"}}, Json::object(), {"refresh_users"}, "old"},
      {"start at login", {{"launch_startup", nullptr}}, {{"LAUNCH_STARTUP", 0}}, {"set_startup"}, "old"},
      {"https domain with both flags",
       {{"enable_https", "on"}, {"https_domain", "kestrune.example"}},
       {{"ENABLE_HTTPS", 1}, {"HTTPS_DOMAIN", "kestrune.example"}},
       {"create_certificate"},
       "old"},
      {"https domain without https",
       {{"https_domain", "kestrune.example"}},
       {{"HTTPS_DOMAIN", "kestrune.example"}},
       none,
       "old"},
      {"home lists",
       {{"home_sections", "watch_stats,current_activity"},
        {"hsec-watch_stats", "on"},
        {"home_stats_cards", "top_movies"},
        {"hscard-top_movies", "on"},
        {"home_library_cards", "2,1"},
        {"hlcard-2", "on"}},
       {{"HOME_SECTIONS", {"watch_stats", "current_activity"}},
        {"HOME_STATS_CARDS", {"top_movies"}},
        {"HOME_LIBRARY_CARDS", {"2", "1"}}},
       none,
       "old"},
      {"unknown keys dropped",
       {{"pms_token", "stolen"}, {"jwt_secret", "forged"}, {"first_run_complete", "1"}, {"no_such_key", "x"}},
       {{"PMS_TOKEN", ""}, {"JWT_SECRET", ""}, {"FIRST_RUN_COMPLETE", 0}},
       none,
       "old"},
      {"fixed by the environment",
       {{"date_format", "DD.MM"}},
       {{"DATE_FORMAT", "YYYY-MM-DD"}},
       none,
       "old",
       0,
       false,
       "KESTRUNE_DATE_FORMAT"},
      {"wizard",
       {{"first_run", "1"}, {"http_password", "wizard pw"}},
       {{"FIRST_RUN_COMPLETE", 1}},
       {"send_install_event", "refresh_server", "restart_web_server", "connect_server", "refresh_libraries",
        "refresh_users"},
       "wizard pw"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, case1.ini, case2.ini and so on, so that values saved by one
    // case cannot satisfy the checks of the next.
    const std::string file = tmp.file("case" + std::to_string(++n) + ".ini");
    fresh_config(file);
    ASSERT_TRUE(CONFIG->write());
    effects.clear();
    WS_CONNECTED = c.ws_connected;
    // Built before the environment variable is set, so the form shows the plain configuration.
    Json form = page_form();
    for (const auto& [k, v] : c.changes.items()) {
      // Null stands for a field the browser does not send, which is how a cleared check box such
      // as api_enabled is posted.
      if (v.is_null())
        form.erase(k);
      else
        form[k] = v;
    }
    // The variable surrounds the save alone. The form asks for DD.MM, but the setting must keep
    // YYYY-MM-DD because the environment fixes it.
    if (c.env) setenv(c.env, "YYYY-MM-DD", 1);
    const auto res = call("POST", "configUpdate", form);
    // Removed before the asserts, which may leave the test early, and before the file is read
    // back, so the variable cannot supply the value found there.
    if (c.env) unsetenv(c.env);
    WS_CONNECTED = false;
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_of(res), (Json{{"result", "success"}, {"message", "Settings saved."}}));
    // The vectors are compared element by element, so the order of the effects counts, and an
    // unexpected extra effect fails the case.
    EXPECT_EQ(effects, c.effects);

    // A second Config read from the case's file proves that the save reached the disk and did not
    // stop at the values in memory.
    const Config stored(file);
    for (const auto& [k, v] : c.expect.items()) {
      EXPECT_EQ(CONFIG->get_setting(k), v) << k;
      EXPECT_EQ(stored.get_setting(k), v) << k << " in the file";
    }
    EXPECT_EQ(stored.get_int("JWT_UPDATE_SECRET"), c.jwt_mark);
    if (c.password) {
      const std::string hash = stored.get_str("HTTP_PASSWORD");
      // An emptied password is stored as empty text, not as the hash of an empty string.
      if (c.password->empty()) {
        EXPECT_EQ(hash, "");
      } else {
        // Checked through check_hash rather than by comparing texts, so the case depends on which
        // password is accepted and not on how the hash is written.
        EXPECT_TRUE(hashing::check_hash(*c.password, hash)) << hash;
      }
    }
    const std::string text = read_file(file);
    // The hsec- boxes belong to the form only and must not turn up as settings in the file.
    EXPECT_EQ(text.find("hsec-"), std::string::npos);
    if (c.env) {
      // The log is shared by all cases of this test, but a single case sets a variable, so a hit
      // here belongs to it.
      EXPECT_NE(log_text().find("'DATE_FORMAT' set by environment variable"), std::string::npos);
    }
  }
}

TEST_F(SettingsRoutesTest, SaveThatCannotWriteTheFileSaysSo) {
  // The folder is never created, so the configuration can be changed in memory but not written.
  fresh_config(tmp.file("missing-folder/config.ini"));
  const auto res = call("POST", "configUpdate", {{"backup_interval", "12"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json_of(res)["result"], "error");
  // The failed write does not roll the change back: the new interval of 12 stays in force in
  // memory while the answer reports an error.
  EXPECT_EQ(CONFIG->get_int("BACKUP_INTERVAL"), 12);
  EXPECT_EQ(call("GET", "configUpdate").status, 405);
}

TEST_F(SettingsRoutesTest, IndexAndWelcomeFollowTheFirstRunFlag) {
  CONFIG->set_setting("PMS_IDENTIFIER", "abc");
  CONFIG->set_setting("PMS_NAME", "Den");
  auto res = call("GET", "");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(web::header_value(res.headers, "Location"), "/welcome");
  res = call("GET", "welcome");
  ASSERT_EQ(res.status, 200);
  // Compares the first line only, its line break included. The welcome page goes on with the list
  // of active check boxes, which another test reads.
  EXPECT_EQ(res.body.substr(0, res.body.find('\n') + 1),
            "welcome|Welcome|id=abc|ip=127.0.0.1|port=32400|ssl=0|name=Den|ignore=120|analytics=1\n");
  // Before the first run is complete, neither the redirect nor the welcome page may set off an
  // effect.
  EXPECT_TRUE(effects.empty());

  CONFIG->set_setting("FIRST_RUN_COMPLETE", 1);
  // The root now has a prefix, so the redirects must carry it: /kestrune/home and not /home.
  set_http_root("/kestrune/");
  res = call("GET", "");
  EXPECT_EQ(web::header_value(res.headers, "Location"), "/kestrune/home");
  res = call("GET", "welcome");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(web::header_value(res.headers, "Location"), "/kestrune/home");
  // Two requests were answered with a redirect home, but the scheduler is set up just once between
  // them.
  EXPECT_EQ(effects, std::vector<std::string>{"initialize_scheduler"});
}

// The wizard's save switches off every check box its form leaves out, so
// the welcome page lists the boxes that are on for the form to carry.
TEST_F(SettingsRoutesTest, TheWizardFormKeepsEveryCheckBoxThatIsOn) {
  // Sets boxes both ways, so the test notices a list that names all boxes as well as one that
  // names none.
  CONFIG->set_setting("GROUP_HISTORY_TABLES", 1);
  CONFIG->set_setting("WEEK_START_MONDAY", 1);
  CONFIG->set_setting("CHECK_GITHUB", 0);
  CONFIG->set_setting("API_ENABLED", 0);
  // Must exist before the request, since last() hands back the values of the page rendered most
  // recently.
  test::PageValues pages;
  auto res = call("GET", "welcome");
  ASSERT_EQ(res.status, 200);
  // The service addresses are replaced by fixed names, because the account fake's address belongs
  // to this run and would never match a stored golden.
  test::expect_page_golden("welcome", "first_run", pages.last(),
                           {{service_urls::base(Service::account), "{account_url}"},
                            {service_urls::base(Service::plex_auth), "{plex_auth_url}"}});
  const auto at = res.body.find("\non=");
  ASSERT_NE(at, std::string::npos) << res.body;
  // Skips the four characters of the line break and "on=" and stops before the next bar. For
  // "\non=a,b,|account" the bar is at 8, so 8 - 0 - 4 = 4 characters remain: "a,b,".
  const std::string listed = res.body.substr(at + 4, res.body.find('|', at) - at - 4);
  std::vector<std::pair<std::string, std::string>> form = {{"first_run", "true"}, {"pms_ip", "127.0.0.1"}};
  std::set<std::string> names;
  // Takes the text before each comma, so the list must end with one. "a,b," gives a and b, while
  // in "a,b" the b would be lost.
  for (std::size_t from = 0, comma; (comma = listed.find(',', from)) != std::string::npos; from = comma + 1)
    names.insert(listed.substr(from, comma - from));
  for (const auto& name : config::checked_settings_keys()) {
    const std::string lower = helpers::lower_ascii(name);
    // Works in both directions: an active box must be listed and an inactive one must not be.
    EXPECT_EQ(names.count(lower) == 1, CONFIG->get_bool(name)) << lower;
    if (names.count(lower)) form.emplace_back(lower, "1");
  }
  EXPECT_TRUE(names.count("group_history_tables"));
  EXPECT_FALSE(names.count("check_github"));
  EXPECT_NE(res.body.find("|account=" + service_urls::base(Service::account) +
                          "|auth=" + service_urls::base(Service::plex_auth) + "\n"),
            std::string::npos)
      << res.body;

  Json fields = Json::object();
  for (const auto& [k, v] : form) fields[k] = v;
  // Taken before the post, because the save changes the same CONFIG that the values are later
  // compared with.
  std::map<std::string, bool> was;
  for (const auto& name : config::checked_settings_keys()) was[name] = CONFIG->get_bool(name);
  res = call("POST", "configUpdate", fields);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res)["result"], "success");
  // The round trip must leave each box as it was. A box missing from the welcome page's list would
  // come back as off.
  for (const auto& name : config::checked_settings_keys()) EXPECT_EQ(CONFIG->get_bool(name), was[name]) << name;
  EXPECT_EQ(CONFIG->get_int("FIRST_RUN_COMPLETE"), 1);
}

TEST_F(SettingsRoutesTest, SavePmsTokenStoresWhatIsGivenAndWritesTheFile) {
  CONFIG->set_setting("PMS_TOKEN", "kept-token");
  CONFIG->set_setting("PMS_NAME", "only in memory");
  // Without a token the stored one is kept, but the file is still written. PMS_NAME, so far only
  // changed in memory, shows this by turning up on disk.
  auto res = call("POST", "save_pms_token", Json::object());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "null");
  EXPECT_EQ(Config(tmp.file("config.ini")).get_str("PMS_TOKEN"), "kept-token");
  EXPECT_EQ(Config(tmp.file("config.ini")).get_str("PMS_NAME"), "only in memory");

  // An empty token is not the same as a missing one: it is stored and clears the old value.
  res = call("POST", "save_pms_token", {{"token", ""}, {"client_id", "client-9"}});
  ASSERT_EQ(res.status, 200);
  const Config stored(tmp.file("config.ini"));
  EXPECT_EQ(stored.get_str("PMS_TOKEN"), "");
  EXPECT_EQ(stored.get_str("PMS_CLIENT_ID"), "client-9");
  EXPECT_EQ(call("GET", "save_pms_token").status, 405);
}

TEST_F(SettingsRoutesTest, DiscoverReadsOnlyFalseAsFalse) {
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  account.on("GET", "/api/resources", xml_response(fixture("account.resources.default.xml")));
  // The fixture's own server publishes a local and a remote connection; only
  // the local one counts when all_servers is off.
  const auto count = [&](Json params) { return json_of(call("GET", "discover", std::move(params))).size(); };
  // No parameter means all servers, and so do "False" and "0". Just the exact lower-case text
  // "false" narrows the list, here from 2 connections to 1.
  EXPECT_EQ(count(Json::object()), 2u);
  EXPECT_EQ(count({{"all_servers", "False"}}), 2u);
  EXPECT_EQ(count({{"all_servers", "0"}}), 2u);
  EXPECT_EQ(count({{"all_servers", "false"}}), 1u);

  // Registering the same route again replaces the earlier answer. An empty server list is reported
  // as null, not as an empty array.
  account.on("GET", "/api/resources", xml_response("<MediaContainer size=\"0\"/>"));
  EXPECT_EQ(call("GET", "discover").body, "null");
}

// Adds an account that publishes one server on a port where nobody listens. An answer with its
// identifier can therefore only come from the published list.
class ServerIdTest : public SettingsRoutesTest {
 protected:
  void SetUp() override {
    SettingsRoutesTest::SetUp();
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_TIMEOUT", 5);
    // Must be chosen before the answer below is built, because the port number is written into the
    // XML.
    published_port = closed_port();
    account.on("GET", "/api/resources",
               xml_response("<MediaContainer size=\"1\"><Device name=\"Published\" clientIdentifier=\"published-id\" "
                            "provides=\"server\" owned=\"1\" presence=\"1\" publicAddressMatches=\"1\">"
                            "<Connection protocol=\"http\" address=\"127.0.0.1\" port=\"" +
                            std::to_string(published_port) +
                            "\" uri=\"http://127.0.0.1\" local=\"1\"/></Device></MediaContainer>"));
  }
  // Expects status 200 even where the lookup fails. A failure is told by a null identifier in the
  // body, which the callers compare.
  Json server_id(Json params) {
    const auto res = call("POST", "get_server_id", std::move(params));
    EXPECT_EQ(res.status, 200) << res.body;
    return json_of(res);
  }
  int published_port = 0;
};

TEST_F(ServerIdTest, PublishedServersAnswerWithoutBeingAsked) {
  FakeMediaServer pms;
  EXPECT_EQ(server_id({{"hostname", "127.0.0.1"}, {"port", std::to_string(published_port)}}),
            (Json{{"identifier", "published-id"}}));

  // This port is not in the published list, so the server itself is asked through /identity.
  EXPECT_EQ(server_id({{"hostname", "127.0.0.1"}, {"port", std::to_string(pms.port())}}),
            (Json{{"identifier", kMachineIdentifier}}));
  // Stops the test if the count differs, so that front() below has a request to return.
  ASSERT_EQ(pms.count("GET", "/identity"), 1u);
  // The server asked here is not yet known to be the owner's, so the request must carry no token
  // although one is configured.
  EXPECT_EQ(pms.requests().front().token(), "");

  // Neither published nor listening, so both ways of finding an identifier fail.
  const int nobody = closed_port();
  EXPECT_EQ(server_id({{"hostname", "127.0.0.1"}, {"port", std::to_string(nobody)}}), (Json{{"identifier", nullptr}}));
  EXPECT_NE(log_text().find("Unable to retrieve the PMS identifier."), std::string::npos);
  // A host that would steer the request elsewhere is never asked.
  EXPECT_EQ(server_id({{"hostname", "127.0.0.1:" + std::to_string(pms.port()) + "/identity?"},
                       {"port", std::to_string(pms.port())}}),
            (Json{{"identifier", nullptr}}));
  // The host text above already contains a working port and path, so pasted into an address it
  // would reach this fake. The unchanged count of 1 shows that it was turned down before any
  // request went out.
  EXPECT_EQ(pms.count("GET", "/identity"), 1u);
}

TEST_F(ServerIdTest, WebsocketTestPlainAndTls) {
  FakeMediaServer plain;
  // With the websocket test asked for, the answer gains the address and the result of a real
  // handshake against the fake.
  Json answer = server_id({{"hostname", "127.0.0.1"},
                           {"port", std::to_string(plain.port())},
                           {"identifier", kMachineIdentifier},
                           {"get_url", "true"},
                           {"test_websocket", "true"}});
  EXPECT_EQ(answer, (Json{{"identifier", kMachineIdentifier},
                          {"url", "http://127.0.0.1:" + std::to_string(plain.port())},
                          {"ws", true}}));
  // The answer alone does not show what the fake received, so the test waits for the client before
  // reading the token.
  ASSERT_TRUE(plain.notifications().wait_client(std::chrono::seconds(5)));
  EXPECT_EQ(plain.notifications().token(), kOwnerToken);

  // Without test_websocket no connection is made.
  answer = server_id({{"hostname", "127.0.0.1"}, {"port", std::to_string(plain.port())}, {"get_url", "1"}});
  // Indexing a missing key yields null, so this holds whether ws is sent as null or left out.
  EXPECT_EQ(answer["ws"], nullptr);
  // Still the one handshake of the first call, so the second call opened nothing.
  EXPECT_EQ(plain.notifications().handshakes(), 1u);

  FakeMediaServer tls(make_self_signed());
  // The same parameters serve both TLS calls, so VERIFY_SSL_CERT is the only thing that differs
  // between them.
  const Json tls_params{{"hostname", "127.0.0.1"},
                        {"port", std::to_string(tls.port())},
                        {"ssl", "1"},
                        {"manual", "1"},
                        {"get_url", "true"},
                        {"test_websocket", "true"}};
  CONFIG->set_setting("VERIFY_SSL_CERT", 0);
  answer = server_id(tls_params);
  EXPECT_EQ(answer["url"], "https://127.0.0.1:" + std::to_string(tls.port()));
  EXPECT_EQ(answer["ws"], true);
  EXPECT_EQ(tls.notifications().token(), kOwnerToken);

  // The certificate is self-signed, so with checking switched on the connection must fail. The
  // handshake count stays at 1 because TLS breaks off before the websocket request.
  CONFIG->set_setting("VERIFY_SSL_CERT", 1);
  answer = server_id(tls_params);
  EXPECT_EQ(answer["ws"], false);
  EXPECT_NE(log_text().find("Websocket connection test failed: "), std::string::npos);
  EXPECT_EQ(tls.notifications().handshakes(), 1u);
}

// The web route refuses GET, while the same command through api/v2 accepts it and wraps the answer
// in response and data.
TEST_F(ServerIdTest, PostOnlyOnTheWebAnsweredByTheApi) {
  const std::string port = std::to_string(published_port);
  const auto res = call("GET", "get_server_id", {{"hostname", "127.0.0.1"}, {"port", port}});
  EXPECT_EQ(res.status, 405);

  // A table holding the API route alone, passed to call() in place of the settings table.
  const web::RouteTable api({web::api2::api_route()});
  const auto via_api = call(
      "GET", "api/v2", {{"cmd", "get_server_id"}, {"apikey", kKey}, {"hostname", "127.0.0.1"}, {"port", port}}, &api);
  ASSERT_EQ(via_api.status, 200) << via_api.body;
  EXPECT_EQ(json_of(via_api)["response"]["data"], (Json{{"identifier", "published-id"}}));
  for (const char* cmd : {"get_server_id", "get_server_info", "get_server_pref", "get_server_list"}) {
    const auto* command = web::api2::commands().find(cmd);
    // Stops the loop for an unknown command, as its help text is read through the pointer next.
    ASSERT_NE(command, nullptr) << cmd;
    EXPECT_EQ(web::api2::help_layout_error(web::api2::clean_help(command->help)), std::nullopt) << cmd;
  }
}

TEST_F(SettingsRoutesTest, TokenCheckDownloadsAndResources) {
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  // A refusal by the account service is passed on as 401, the sign that the token is no longer
  // valid.
  account.on("GET", "/api/v2/ping", FakeResponse{401, "{}", "application/json"});
  auto res = call("GET", "check_pms_token");
  EXPECT_EQ(res.status, 401);
  account.on("GET", "/api/v2/ping", FakeResponse{200, "{\"pong\": true}", "application/json"});
  res = call("GET", "check_pms_token");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "null");
  // An account service that cannot be reached proves nothing about the token, so the answer is the
  // same as for a valid one.
  point_services_at_closed_port();
  res = call("GET", "check_pms_token");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "null");
  // The call above moved the account service too, so it has to be put back on the fake for the
  // requests that follow.
  service_urls::set_base(Service::account, account.url());

  EXPECT_EQ(call("GET", "get_pms_downloads").status, 400);

  ASSERT_TRUE(CONFIG->write());
  // Kept as text, so that any change to the file by the next request would be noticed, not just
  // one to the server settings.
  const std::string before = read_file(tmp.file("config.ini"));
  res = call("GET", "get_server_resources",
             {{"pms_ip", "10.1.2.3"}, {"pms_port", "32499"}, {"pms_ssl", "0"}, {"pms_url_manual", "1"}});
  ASSERT_EQ(res.status, 200);
  // The address is built from the values in the request: ssl 0 gives http, followed by the given
  // host and port. The configured server must stay as it was in the file and in memory.
  EXPECT_EQ(json_of(res)["pms_url"], "http://10.1.2.3:32499");
  EXPECT_EQ(read_file(tmp.file("config.ini")), before);
  EXPECT_EQ(CONFIG->get_str("PMS_IP"), "127.0.0.1");
}

TEST_F(SettingsRoutesTest, BackupsSayWhatHappened) {
  DB_FILE = tmp.file("kestrune.db");
  // Creates the database, so that the backup has something to copy.
  database::dbcheck(DB_FILE);
  auto res = call("POST", "backup_config");
  EXPECT_EQ(json_of(res), (Json{{"result", "success"}, {"message", "Config backup successful."}}));
  res = call("POST", "backup_db");
  EXPECT_EQ(json_of(res), (Json{{"result", "success"}, {"message", "Database backup successful."}}));

  // Both sources now lie in a folder that does not exist. Each backup must report its own failure
  // in the message.
  fresh_config(tmp.file("missing-folder/config.ini"));
  DB_FILE = tmp.file("missing-folder/kestrune.db");
  res = call("POST", "backup_config");
  EXPECT_EQ(json_of(res), (Json{{"result", "error"}, {"message", "Config backup failed."}}));
  res = call("POST", "backup_db");
  EXPECT_EQ(json_of(res), (Json{{"result", "error"}, {"message", "Database backup failed."}}));
  EXPECT_EQ(call("GET", "backup_db").status, 405);
}

TEST_F(SettingsRoutesTest, ServerPrefAndUpdateParams) {
  FakeMediaServer pms;
  CONFIG->set_setting("PMS_URL", pms.url());
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  auto res = call("GET", "get_server_pref", {{"pref", "FriendlyName"}});
  EXPECT_EQ(res.body, "Fake Server");
  // Without a preference name the answer is an empty text with status 200, and the problem is told
  // in the log only.
  res = call("GET", "get_server_pref");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(log_text().find("Unable to retrieve data for get_server_pref."), std::string::npos);

  // The update parameters use another name for this platform: the stored MacOSX is answered as
  // Mac, while the distribution is passed through unchanged.
  CONFIG->set_setting("PMS_PLATFORM", "MacOSX");
  CONFIG->set_setting("PMS_UPDATE_DISTRO", "macos");
  res = call("GET", "get_server_update_params");
  EXPECT_EQ(json_of(res), (Json{{"plexpass", true},
                                {"pms_platform", "Mac"},
                                {"pms_update_channel", "plex"},
                                {"pms_update_distro", "macos"},
                                {"pms_update_distro_build", ""}}));
}

TEST_F(SettingsRoutesTest, Fragments) {
  // The page only prints the path, so no database has to be created for this test.
  DB_FILE = tmp.file("kestrune.db");
  auto res = call("GET", "get_configuration_table");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("config=" + tmp.file("config.ini")), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("db=" + DB_FILE), std::string::npos);
  EXPECT_NE(res.body.find("backups=" + tmp.file("backups")), std::string::npos);
  EXPECT_NE(res.body.find("version=" + get_kestrune_info()["kestrune_version"].get<std::string>()), std::string::npos);

  {
    // SCHED is shared with other threads, so it is replaced, filled and later dropped only under
    // its lock.
    std::lock_guard g(SCHED_LOCK);
    SCHED = std::make_unique<Scheduler>("MainScheduler");
    SCHED->add_job(
        "Backup Kestrune config", [] {}, interval_trigger(6));
  }
  res = call("GET", "get_scheduler_table");
  // The next run depends on the time of the test, so its digits are matched by pattern. The
  // interval is exact: a trigger of 6 must be shown as 6:00:00.
  EXPECT_TRUE(std::regex_search(
      res.body,
      std::regex(R"(\|main:\[Backup Kestrune config=interval\[6:00:00\]@\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\|activity:)")))
      << res.body;
  res = call("GET", "get_queue_modal", {{"queue", "main"}});
  // Depth belongs to the queues and stays empty for a scheduler, which lists its jobs instead.
  EXPECT_EQ(res.body, "queue=main|depth=|jobs=[Backup Kestrune config]\n");
  // The newsletter jobs are listed beside the main scheduler's.
  newsletter_handler::start_newsletter_scheduler();
  // The newsletter scheduler was started first, so the job has a next run time for the table to
  // show.
  newsletter_handler::schedule_newsletter_job(
      "newsletter-1", "Recently Added (newsletter_id 1)", [] {}, false, "0 0 * * 0");
  res = call("GET", "get_scheduler_table");
  EXPECT_TRUE(std::regex_search(
      res.body,
      std::regex(R"(\|newsletter:\[newsletter-1=cron\[0 0 \* \* 0[^\]]*\]@\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])")))
      << res.body;
  res = call("GET", "get_queue_modal", {{"queue", "newsletter"}});
  EXPECT_EQ(res.body, "queue=newsletter|depth=|jobs=[newsletter-1]\n");
  // Stopped here because the fixture's TearDown does not do it.
  newsletter_handler::stop_newsletter_scheduler();
  {
    std::lock_guard g(SCHED_LOCK);
    SCHED.reset();
  }
  // The queue is global. One entry must be shown as a depth of 1 with no jobs.
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_play"}});
  res = call("GET", "get_queue_modal", {{"queue", "notify"}});
  std::optional<Json> drained;
  // Empties the queue after the page was fetched, so that the entry does not reach a later test.
  while (NOTIFY_QUEUE.try_get(drained)) {
  }
  EXPECT_EQ(res.body, "queue=notify|depth=1|jobs=\n");
}

// The values the settings page and its fragments hand their templates, as
// the theme's templates are checked against.
TEST_F(SettingsRoutesTest, PageValuesOfTheSettingsPages) {
  DB_FILE = tmp.file("kestrune.db");
  CONFIG->set_setting("HOME_LIBRARY_CARDS", Json::array({"1", "3"}));
  // Paths below the temporary folder change from run to run, so the folder is replaced by a fixed
  // name before the comparison.
  Placeholders placeholders = {{tmp.str(), "{tmp}"}};
  test::PageValues pages;
  ASSERT_EQ(call("GET", "settings").status, 200);
  test::expect_page_golden("settings", "page", pages.last(), placeholders);

  // The install record differs from machine to machine.
  Placeholders machine = placeholders;
  const Json info = get_kestrune_info();
  // Turns each non-empty text of the install record into a placeholder named after its key. Empty
  // texts are skipped, as there is nothing in them to search for.
  for (const auto& [key, value] : info.items())
    if (value.is_string() && !value.get<std::string>().empty())
      machine.emplace_back(value.get<std::string>(), "{" + key + "}");
  // Longer texts first: the distribution's name holds the platform's.
  std::sort(machine.begin(), machine.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  ASSERT_EQ(call("GET", "get_configuration_table").status, 200);
  test::expect_page_golden("get_configuration_table", "page", pages.last(), machine);

  {
    std::lock_guard g(SCHED_LOCK);
    SCHED = std::make_unique<Scheduler>("MainScheduler");
    SCHED->add_job(
        "Backup Kestrune config", [] {}, interval_trigger(6));
  }
  ASSERT_EQ(call("GET", "get_scheduler_table").status, 200);
  // The run time is read from the page's own values, so the text to be replaced matches exactly
  // and no clock has to be faked.
  const std::string next_run = json::str(pages.last()["values"]["schedulers"][0]["jobs"][0], "next_run");
  ASSERT_FALSE(next_run.empty());
  test::expect_page_golden("get_scheduler_table", "main_job", pages.last(), {{next_run, "{next_run}"}});
  // Uses the run time read from the table, which is still right because the job has not been added
  // again in between.
  ASSERT_EQ(call("GET", "get_queue_modal", {{"queue", "main"}}).status, 200);
  test::expect_page_golden("get_queue_modal", "main", pages.last(), {{next_run, "{next_run}"}});
  {
    std::lock_guard g(SCHED_LOCK);
    SCHED.reset();
  }
  ASSERT_EQ(call("GET", "get_queue_modal", {{"queue", "notify"}}).status, 200);
  test::expect_page_golden("get_queue_modal", "notify", pages.last());
}

TEST_F(SettingsRoutesTest, ApiKeysAreNewMaskedAndHandedToPairing) {
  const auto res = call("POST", "generate_api_key");
  ASSERT_EQ(res.status, 200);
  const std::string key = json_of(res).get<std::string>();
  // 24 random bytes are 192 bits, and at 6 bits a character that makes 32 characters of
  // URL-friendly Base64 with no padding.
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{32}"))) << key;
  EXPECT_EQ(call("GET", "generate_api_key").status, 405);

  // The first draw is the current key, the second a device's token.
  const std::vector<std::string> draws = {"the current api key 24b!", "device-token-bytes-24byt",
                                          "a different key of 24 by"};
  const std::string device_token = "ZGV2aWNlLXRva2VuLWJ5dGVzLTI0Ynl0";
  CONFIG->set_setting("API_KEY", "dGiuCFL2eqWnkbNrAOBzHTumbTHyACBf");
  std::size_t at = 0;
  // Hands out the prepared draws in order and counts them in at. Past the end it repeats the last
  // one instead of reading outside the vector.
  settings::set_random_source([&](std::size_t n) {
    EXPECT_EQ(n, 24u);
    return draws[std::min(at++, draws.size() - 1)];
  });
  std::string paired;
  web::api2::CompanionHooks hooks;
  // Knows a single device token, the one that matches the second draw, so that draw must be
  // rejected as already in use.
  hooks.device_by_token = [&](const std::string& token) -> std::optional<Json> {
    if (token == device_token) return Json{{"device_id", "phone"}};
    return std::nullopt;
  };
  hooks.add_temp_device_token = [&](const std::string& token) { paired = token; };
  web::api2::set_companion_hooks(hooks);

  const auto again = call("POST", "generate_api_key", {{"device", "true"}});
  const std::string fresh = json_of(again).get<std::string>();
  // Two draws were turned down and the third was taken. Fewer would mean that one of the two
  // collisions went unnoticed.
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(fresh, "YSBkaWZmZXJlbnQga2V5IG9mIDI0IGJ5");
  // The device being paired must be given the very key that was returned, not one of the rejected
  // draws.
  EXPECT_EQ(paired, fresh);
  // Whatever writes the key to the log from now on writes the mask instead.
  logger::info("the key is {}", fresh);
  const std::string log = log_text();
  EXPECT_NE(log.find("New API key generated."), std::string::npos);
  EXPECT_NE(log.find("the key is "), std::string::npos);
  EXPECT_EQ(log.find(fresh), std::string::npos);
}

TEST_F(SettingsRoutesTest, NoSecretLeavesAnyRoute) {
  DB_FILE = tmp.file("kestrune.db");
  database::dbcheck(DB_FILE);
  for (const auto& def : config::definitions())
    if (def.flags & config::kSecret) CONFIG->set_setting(def.name, "MARKER-" + def.name);
  // Set by name as well, so these two are covered whether or not their definitions carry the
  // secret flag.
  CONFIG->set_setting("PMS_TOKEN", "MARKER-PMS_TOKEN");
  CONFIG->set_setting("JWT_SECRET", "MARKER-JWT_SECRET");
  // A page that prints every key of the configuration under its own name.
  std::string every;
  // Builds a template line such as PMS_TOKEN=[{{config.PMS_TOKEN}}] for each definition. A value
  // handed to the page under its own name would thus be printed, even if the normal page never
  // shows it.
  for (const auto& def : config::definitions()) every += def.ini_name() + "=[{{config." + def.ini_name() + "}}]\n";
  write_file(tmp.file("data/interfaces/default/settings.html"), every);
  // Needed after the file was rewritten, so that the new template is used and not one loaded
  // before.
  web::reset_templates();

  const web::RouteTable api({web::api2::api_route()});
  // Walks the route table itself, so a route added later is covered without a change here.
  for (const auto& route : table->routes()) {
    SCOPED_TRACE(route.name);
    // One set of parameters serves all routes, and each reads those it knows.
    const auto res = call(route.post_only ? "POST" : "GET", route.name,
                          {{"update_channel", "beta"}, {"queue", "notify"}, {"pref", "x"}});
    EXPECT_EQ(res.body.find("MARKER"), std::string::npos) << res.body;
    // The same data can also leave through the API, so each command name of the route is tried
    // there too.
    for (const auto& name : route.api_names) {
      const auto via_api = call("GET", "api/v2", {{"cmd", name}, {"apikey", kKey}}, &api);
      EXPECT_EQ(via_api.body.find("MARKER"), std::string::npos) << via_api.body;
    }
  }
  const std::string page = call("GET", "settings").body;
  // Shows that the special template really was rendered with the configuration. Without this, a
  // page that printed nothing would pass the search for markers as well.
  EXPECT_NE(page.find("http_password=[    ]"), std::string::npos);
  EXPECT_NE(page.find("pms_token=[]"), std::string::npos);
}

}  // namespace
}  // namespace vornix::test
