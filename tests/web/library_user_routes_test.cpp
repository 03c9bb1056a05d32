// The library and user routes through the dispatcher of the program's own
// route table: pages and fragments under the guest's scope, the tables and
// records, refused input, the administrator's actions, the file-size hold and
// the web logins; the same commands under the HTTP API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "data/data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/pms/plex.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/libraries.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "vornix/web/webstart.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Most tests build a request by hand, pass it to web::dispatch in the same process and compare the
// status, body, log text and database rows with fixed values; EveryRouteAnswersOverHttp sends its
// requests through a loopback server instead. The fixture fills a temporary database and points
// the media server and the other services at a closed port, so a test that needs answers from them
// starts fakes itself. The helpers get, post, as_guest and api all end in call, which installs the
// request context. Program directory, file-size job and statement fault are shared by the whole
// process, so TearDown must put them back.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Parsing runs with exceptions off, so an HTML body gives a discarded value instead of a throw. A
// comparison with an expected object then fails as a normal test failure, and a caller that
// accepts both kinds can ask is_discarded().
Json body_json(const web::Response& res) { return Json::parse(res.body, nullptr, false); }

// Holds what the route tests share: a private program directory with the test templates, the
// settings, the seeded database and the request helpers. A request helper without a login acts as
// the administrator, so access refusals only come into play through as_guest or an explicit login.
class LibraryUserRoutesTest : public DataTestBed {
 protected:
  // The order matters: the base set-up comes first, the program directory is redirected before the
  // templates are reset, and the settings are stored before the world of users and sections is
  // added.
  void SetUp() override {
    DataTestBed::SetUp();
    // The program directory is a process-wide value, so the old one is kept here for TearDown to
    // restore. Otherwise later tests would look for templates in a temporary directory that
    // belonged to this one.
    saved_prog_dir_ = PROG_DIR;
    PROG_DIR = tmp.str();
    const fs::path theme = fs::path(tmp.str()) / "data" / "interfaces" / "default";
    fs::create_directories(theme);
    // The fixture templates print their values as flat text, for example "data=1|Shared Movies;"
    // or "rows=none". The tests search for these exact strings, so a change in a template's layout
    // has to be made in the assertions too.
    for (const auto& entry : fs::directory_iterator(fixture_dir() + "/templates"))
      fs::copy_file(entry.path(), theme / entry.path().filename(), fs::copy_options::overwrite_existing);
    // Done only after PROG_DIR points to the new directory and the files are in it, so that the
    // next page is rendered from the copies just made.
    web::reset_templates();
    point_services_at_closed_port();
    // The refresh limits live outside the fixture. They are reset so that refreshes requested by
    // one test do not count against the next.
    users::reset_refresh_limits();
    libraries::reset_refresh_limits();
    // API_KEY must equal the key that api() sends, and JWT_SECRET must equal the secret with which
    // the login test signs its tokens. PMS_URL names a port where nothing listens, so media server
    // requests fail until a test stores the address of a fake.
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, Json>>{{"PMS_IDENTIFIER", kServerId},
                                                   {"PMS_URL", "http://127.0.0.1:" + std::to_string(closed_port())},
                                                   {"PMS_TOKEN", kOwnerToken},
                                                   {"PMS_UUID", "test-uuid"},
                                                   {"JWT_SECRET", "test-secret"},
                                                   {"CACHE_DIR", tmp.file("cache")},
                                                   {"API_ENABLED", 1},
                                                   {"API_KEY", kKey}})
      CONFIG->set_setting(k, v);
    // The directory has to exist beforehand because TablesUseTheApiColumnsAndDefaults writes a
    // cache file into it with std::ofstream, which does not create directories.
    fs::create_directories(tmp.file("cache"));
    // The assertions depend on this data: sections 1 "Shared Movies" and 3 "Shared Filtered" are
    // shared with the guest, section 2 "Hidden Section Name" is not. The guest is user 2,
    // friend_one; user 9, zed_secretname, is the other user whose data he must not see.
    add_guest_world();
  }
  // The file-size job may hold references to a test's local variables, and a statement fault stays
  // set when a failed ASSERT leaves a test early. Both are removed first, before the base class
  // tears down the database they could still affect.
  void TearDown() override {
    web::routes::set_file_sizes_job(nullptr);
    database::set_statement_fault(nullptr);
    web::reset_templates();
    PROG_DIR = saved_prog_dir_;
    point_services_at_closed_port();
    DataTestBed::TearDown();
  }

  // One request of the web interface, as the login check would leave it for
  // `login` (none: the administrator without form login).
  web::Response call(const std::string& method, const std::string& path, const Json& params = Json::object(),
                     const std::optional<viewer::Login>& login = std::nullopt, const std::string& token = "") {
    web::Request request;
    request.method = method;
    request.path = path;
    request.segments = helpers::split_string(path, "/");
    // Real query and form parameters arrive as text, so a value that is not a string is replaced
    // by its JSON text: the number 5 becomes "5". Strings pass unchanged, without added quotes.
    for (const auto& [k, v] : params.items()) request.params[k] = v.is_string() ? v : Json(v.dump());
    web::RequestContext ctx;
    ctx.client_address = "127.0.0.1";
    if (login) {
      // These are the same fields the login test puts into its tokens. An absent user id or name
      // becomes JSON null, not an empty string, and the expiry lies an hour after the bed's fixed
      // time.
      ctx.login = {{"user_id", login->user_id ? Json(*login->user_id) : Json()},
                   {"user", login->user ? Json(*login->user) : Json()},
                   {"user_group", login->user_group},
                   {"exp", kNow + 3600}};
      ctx.login_token = token;
    }
    // The scope refers to ctx and makes it the current context while dispatch runs. It is declared
    // after ctx and lives until the response has been built, so the handlers see the login for the
    // whole request.
    web::RequestScope scope(ctx);
    return web::dispatch(web::web_interface(), request, {});
  }
  // Without a login argument the request runs as the administrator. A refusal seen through get or
  // post therefore comes from the input or the method, not from missing rights.
  web::Response get(const std::string& path, const Json& params = Json::object()) { return call("GET", path, params); }
  web::Response post(const std::string& path, const Json& params = Json::object()) {
    return call("POST", path, params);
  }
  // Sends only GET requests, with the guest's login but no login token. A test that needs a token,
  // such as the one for the "current" mark, has to use call directly.
  web::Response as_guest(const std::string& path, const Json& params = Json::object()) {
    return call("GET", path, params, guest_login());
  }
  // An HTTP API call of `cmd`: the response status and the envelope's inside.
  std::pair<int, Json> api(const std::string& cmd, Json params = Json::object()) {
    // params is taken by value, so the key and command are added to a copy and the caller's object
    // can be used again, as the 500 test does with c.params.
    params["apikey"] = kKey;
    params["cmd"] = cmd;
    const web::Response res = call("GET", "api/v2", params);
    const Json body = body_json(res);
    // The status is the HTTP status, not a field of the envelope. A body that is not a JSON object
    // gives a null value, so the caller's comparisons fail instead of the helper.
    return {res.status, body.is_object() ? body["response"] : Json()};
  }

  // Opens its own MonitorDatabase on the bed's file for each query, so a check reads what the
  // routes stored and not a value remembered by the test.
  Json select(const std::string& sql) { return MonitorDatabase(db_path).select(sql); }
  // Every row the routes could change.
  Json snapshot() {
    // The rows are sorted by id so that two snapshots can be compared with ==. Of user_login only
    // the id and the token are taken, so a change in its other columns would not be noticed.
    return {select("SELECT * FROM session_history ORDER BY id"), select("SELECT * FROM users ORDER BY id"),
            select("SELECT * FROM library_sections ORDER BY id"),
            select("SELECT id, jwt_token FROM user_login ORDER BY id")};
  }
  int count_of(const std::string& text) const {
    int n = 0;
    const std::string log = log_text();
    // The search goes on one character after the last hit, not after its end, so overlapping
    // matches count as well: "aa" is found twice in "aaa". The log is read once, before the loop.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Fails every statement that names `table`.
  static void fail_statements_on(std::string table) {
    // The callback outlives this function, so it keeps its own copy of the name. The match is a
    // plain substring test on the SQL text, so a join that merely mentions the table fails too.
    // Returning 0 lets a statement run; the fault stays until it is set to nullptr.
    database::set_statement_fault([table](sqlite3*, std::string_view sql) {
      return sql.find(table) != std::string_view::npos ? SQLITE_IOERR : 0;
    });
  }

 private:
  std::string saved_prog_dir_;
};

// Compares the registered routes with a table written out by hand, so a change of access, method,
// output or API name has to be made here as well. For POST-only routes it also checks that the
// dispatcher acts on the marker.
TEST_F(LibraryUserRoutesTest, EveryRouteCarriesItsMarkers) {
  struct Row {
    const char* name;
    web::Access access;
    bool post_only;
    web::Output output;
    const char* api_name;  // "" for none
    bool sanitized;
  };
  using A = web::Access;
  using O = web::Output;
  const std::vector<Row> rows = {
      {"libraries", A::any_login, false, O::page, "", false},
      {"get_library_list", A::any_login, false, O::json, "get_libraries_table", true},
      {"get_library_sections", A::admin, false, O::json, "get_library_names", true},
      {"refresh_libraries_list", A::admin, true, O::json, "", false},
      {"library", A::any_login, false, O::page, "", false},
      {"edit_library_dialog", A::admin, false, O::page, "", false},
      {"edit_library", A::admin, true, O::page, "edit_library", false},
      {"library_watch_time_stats", A::any_login, false, O::page, "", false},
      {"library_user_stats", A::any_login, false, O::page, "", false},
      {"library_recently_watched", A::any_login, false, O::page, "", false},
      {"library_recently_added", A::any_login, false, O::page, "", false},
      {"get_library_media_info", A::admin, false, O::json, "get_library_media_info", false},
      {"get_collections_list", A::any_login, false, O::json, "get_collections_table", false},
      {"get_playlists_list", A::any_login, false, O::json, "get_playlists_table", false},
      {"get_media_info_file_sizes", A::admin, true, O::json, "", false},
      {"get_library", A::admin, false, O::json, "get_library", false},
      {"get_library_watch_time_stats", A::admin, false, O::json, "get_library_watch_time_stats", false},
      {"get_library_user_stats", A::admin, false, O::json, "get_library_user_stats", false},
      {"delete_all_library_history", A::admin, true, O::json, "delete_all_library_history", false},
      {"delete_library", A::admin, true, O::json, "delete_library", false},
      {"undelete_library", A::admin, true, O::json, "undelete_library", false},
      {"delete_media_info_cache", A::admin, true, O::json, "delete_media_info_cache", false},
      {"delete_duplicate_libraries", A::admin, true, O::json, "", false},
      {"users", A::any_login, false, O::page, "", false},
      {"get_user_list", A::any_login, false, O::json, "get_users_table", true},
      {"refresh_users_list", A::admin, true, O::json, "", false},
      {"user", A::any_login, false, O::page, "", false},
      {"edit_user_dialog", A::admin, false, O::page, "", false},
      {"edit_user", A::admin, true, O::page, "edit_user", false},
      {"user_watch_time_stats", A::any_login, false, O::page, "", false},
      {"user_player_stats", A::any_login, false, O::page, "", false},
      {"get_user_recently_watched", A::any_login, false, O::page, "", false},
      {"get_user_ips", A::any_login, false, O::json, "get_user_ips", true},
      {"get_user_logins", A::any_login, false, O::json, "get_user_logins", true},
      {"logout_user_session", A::admin, true, O::json, "logout_user_session", false},
      {"get_user", A::admin, false, O::json, "get_user", false},
      {"get_user_watch_time_stats", A::admin, false, O::json, "get_user_watch_time_stats", false},
      {"get_user_player_stats", A::admin, false, O::json, "get_user_player_stats", false},
      {"delete_all_user_history", A::admin, true, O::json, "delete_all_user_history", false},
      {"delete_user", A::admin, true, O::json, "delete_user", false},
      {"undelete_user", A::admin, true, O::json, "undelete_user", false},
  };
  // Guards the table above against a row lost in editing, which the loop could not notice. It does
  // not detect a route that was added to the program without a row here.
  ASSERT_EQ(rows.size(), 41u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const web::Route* route = web::web_interface().find(r.name);
    // An ASSERT and not an EXPECT, because the following lines dereference the pointer.
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->access, r.access);
    EXPECT_EQ(route->post_only, r.post_only);
    EXPECT_EQ(route->output, r.output);
    EXPECT_EQ(route->sanitize_out, r.sanitized);
    // The test looks at the first character, so "" takes the else branch, where the route must
    // have no API name at all. Otherwise it must have exactly the one given, which may differ from
    // the route: get_library_sections is the command get_library_names.
    if (*r.api_name) {
      EXPECT_EQ(route->api_names, std::vector<std::string>{r.api_name});
      EXPECT_EQ(web::api2::help_layout_error(route->api_help), std::nullopt);
      EXPECT_NE(web::api2::commands().find(r.api_name), nullptr);
    } else {
      EXPECT_TRUE(route->api_names.empty());
    }
    // The GET carries no parameters and must be refused by its method alone. A 405 answer has to
    // name the permitted method in its Allow header, which a client can use to correct itself.
    if (r.post_only) {
      const web::Response res = get(r.name);
      EXPECT_EQ(res.status, 405);
      EXPECT_EQ(web::header_value(res.headers, "Allow"), "POST");
    }
  }
  // The two refreshes are the API's own commands, not these routes.
  EXPECT_TRUE(web::api2::commands().find("refresh_users_list")->own);
  EXPECT_TRUE(web::api2::commands().find("refresh_libraries_list")->own);
}

// Each case has one bad value, and the message must name it. The requests run as the
// administrator, so a 400 can only be a judgement on the input. The cases cover trailing text,
// signs, fractions, exponents, spaces, empty list items and numbers too large for 64 bits.
TEST_F(LibraryUserRoutesTest, BadInputIsRefusedWith400AndChangesNothing) {
  struct Case {
    const char* method;
    const char* route;
    Json params;
    const char* named;  // what the error message names
  };
  // A complete table request whose only fault is the column it wants to sort by. The expected
  // message names "password" and not json_data, which shows that the request was parsed and then
  // refused for the column.
  const Json order_by_secret = {{"draw", 1},
                                {"columns", {{{"data", "password"}, {"orderable", true}, {"searchable", true}}}},
                                {"order", {{{"column", 0}, {"dir", "asc"}}}},
                                {"start", 0},
                                {"length", 10},
                                {"search", {{"value", ""}}}};
  // Starts from the request above but replaces the refused column with friendly_name, so the
  // negative start is the only fault left and must be the one reported.
  Json negative_start = order_by_secret;
  negative_start["columns"][0]["data"] = "friendly_name";
  negative_start["start"] = -5;
  // Start goes back to 0 so that only the length is wrong. Its 20 digits exceed
  // 18446744073709551615, the largest unsigned 64-bit number. The separate case
  // 18446744073709551616 is exactly one above that limit and would become 0 if it were allowed to
  // wrap around.
  Json huge_length = negative_start;
  huge_length["start"] = 0;
  huge_length["length"] = "99999999999999999999";
  const std::vector<Case> cases = {
      {"GET", "library", {{"section_id", "1 OR 1=1"}}, "section_id"},
      {"GET", "user", {{"user_id", "2x"}}, "user_id"},
      {"GET", "get_library", {{"section_id", "-1"}}, "section_id"},
      {"GET", "get_user_watch_time_stats", {{"user_id", "9;"}}, "user_id"},
      {"GET", "library_user_stats", {{"section_id", "../1"}}, "section_id"},
      {"GET", "get_library_media_info", {{"section_id", "1"}, {"rating_key", "1.5"}}, "rating_key"},
      {"GET", "get_playlists_list", {{"user_id", "abc"}}, "user_id"},
      {"POST", "delete_all_user_history", {{"user_id", " 9"}}, "user_id"},
      {"POST", "delete_user", {{"row_ids", "4,x"}}, "row_ids"},
      {"POST", "delete_library", {{"row_ids", "1,,2"}}, "row_ids"},
      {"POST", "delete_all_library_history", {{"server_id", kServerId}, {"section_id", "1e3"}}, "section_id"},
      {"POST", "logout_user_session", {{"row_ids", "1;2"}}, "row_ids"},
      {"POST", "delete_media_info_cache", {{"section_id", "1/../2"}}, "section_id"},
      {"POST", "get_media_info_file_sizes", {{"section_id", "x"}}, "section_id"},
      {"GET", "get_user_list", {{"start", "-1"}}, "start"},
      {"GET", "get_user_list", {{"length", "-2"}}, "length"},
      {"GET", "get_library_list", {{"start", "ten"}}, "start"},
      {"GET", "get_library_list", {{"length", "18446744073709551616"}}, "length"},
      {"GET", "get_user_list", {{"json_data", "not a table request"}}, "json_data"},
      {"GET", "get_user_ips", {{"user_id", "2"}, {"json_data", "{\"draw\": 1}"}}, "json_data"},
      {"GET", "get_user_list", {{"json_data", order_by_secret.dump()}}, "password"},
      {"GET", "get_user_list", {{"json_data", negative_start.dump()}}, "start"},
      {"GET", "get_library_list", {{"json_data", huge_length.dump()}}, "length"},
  };
  // Taken once for all cases and compared after the loop. A case that deletes or edits something
  // fails the test, but the message does not tell which one; run the cases singly to find it.
  const Json before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.params.dump());
    const web::Response res = call(c.method, c.route, c.params);
    EXPECT_EQ(res.status, 400) << res.body;
    const Json body = test::error_of(res);
    EXPECT_EQ(body["error"], true);
    // Checks only that the name occurs somewhere in the message. The full wording is compared
    // further down, in the two API calls.
    EXPECT_NE(body["message"].get<std::string>().find(c.named), std::string::npos) << res.body;
  }
  EXPECT_EQ(snapshot(), before);

  // The API answers the same refusal in its envelope.
  auto [status, answer] = api("delete_user", {{"user_id", "9 "}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["result"], "error");
  // The value is echoed as it was received, with its trailing space. Ids are not trimmed: "9 " is
  // refused here just as " 9" is in the table above, and neither may delete user 9.
  EXPECT_EQ(answer["message"], "Invalid user_id: 9 ");
  std::tie(status, answer) = api("get_users_table", {{"start", "-3"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "Invalid start: -3");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LibraryUserRoutesTest, AGuestSeesOnlyHisOwnUserAndSharedSections) {
  // Pages: another user or an unshared section sends him to the web root.
  for (const auto& [path, params] : std::vector<std::pair<std::string, Json>>{
           {"library", {{"section_id", "2"}}}, {"user", {{"user_id", "9"}}}, {"user", Json::object()}}) {
    // The list includes a request for the user page without an id. It is refused like a foreign
    // id, while the administrator gets an empty page for the same request.
    const web::Response res = as_guest(path, params);
    EXPECT_EQ(res.status, 303) << path << " " << params.dump();
    EXPECT_EQ(web::header_value(res.headers, "Location"), "/");
  }
  // The counterpart of the redirects: with a shared section and his own id the guest gets the real
  // pages. Without these two checks a route that sent every guest away would pass.
  EXPECT_NE(as_guest("library", {{"section_id", "1"}}).body.find("data=1|Shared Movies;"), std::string::npos);
  EXPECT_NE(as_guest("user", {{"user_id", "2"}}).body.find("data=2|friend_one"), std::string::npos);

  // Fragments outside his scope render nothing, without a warning, where the
  // administrator is shown the plays of that section or user (the recently
  // added list comes from the media server, which is not there).
  struct Refused {
    std::string path;
    Json params;
    // False only where the administrator would have no rows either, so that the comparison with
    // his answer is skipped.
    bool admin_sees_rows;
  };
  const std::vector<Refused> refused = {{"library_watch_time_stats", {{"section_id", "2"}}, true},
                                        {"library_user_stats", {{"section_id", "2"}}, true},
                                        {"library_recently_watched", {{"section_id", "2"}}, true},
                                        {"library_recently_added", {{"section_id", "2"}}, false},
                                        {"user_watch_time_stats", {{"user_id", "9"}}, true},
                                        {"user_player_stats", {{"user_id", "9"}}, true},
                                        {"get_user_recently_watched", {{"user_id", "9"}}, true}};
  for (const auto& [path, params, admin_sees_rows] : refused) {
    SCOPED_TRACE(path);
    // An empty answer to the guest proves something only if there was data to hide. The
    // administrator's request comes first, and the ASSERT stops the test when the seeded data no
    // longer holds such rows.
    if (admin_sees_rows) {
      const web::Response shown = get(path, params);
      ASSERT_EQ(shown.status, 200);
      ASSERT_EQ(shown.body.find("rows=none"), std::string::npos) << "no data to refuse: " << shown.body;
    }
    const web::Response res = as_guest(path, params);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("rows=none"), std::string::npos) << path << ": " << res.body;
  }
  // The section's users, as the administrator sees them, are not the guest's.
  const std::string users_shown = get("library_user_stats", {{"section_id", "2"}}).body;
  // The bracket and the colon belong to the template's row format. They keep the id from matching
  // as a part of a longer number: with id 9, "[9:" does not occur in "[19:".
  EXPECT_NE(users_shown.find("[" + std::to_string(kOther) + ":"), std::string::npos) << users_shown;
  EXPECT_EQ(as_guest("library_user_stats", {{"section_id", "2"}}).body.find("[" + std::to_string(kOther) + ":"),
            std::string::npos);
  // Counts over the whole log so far, the administrator's requests included. This is why his
  // recently added list is not fetched above: with no rows that fragment logs this warning, as the
  // test of the media server lists shows.
  EXPECT_EQ(count_of("Unable to retrieve data for"), 0) << log_text();
  // His own fragments hold his plays.
  EXPECT_NE(as_guest("user_player_stats", {{"user_id", "2"}}).body.find("[Guest Phone:"), std::string::npos);

  // Another user's addresses and logins: the empty page.
  for (const char* route : {"get_user_ips", "get_user_logins"}) {
    const Json page = body_json(as_guest(route, {{"user_id", "9"}}));
    // The total must be 0 as well as the rows empty. A true total beside an empty page would still
    // tell the guest how many records the other user has.
    EXPECT_EQ(page["recordsTotal"], 0) << route;
    EXPECT_TRUE(page["data"].empty()) << route;
  }
  const Json own = body_json(as_guest("get_user_ips", {{"user_id", "2"}}));
  // Ends the test before the first element is read from an empty array.
  ASSERT_FALSE(own["data"].empty());
  EXPECT_EQ(own["data"][0]["ip_address"], "10.0.0.2");

  // Nothing of the data routes shows what is not his.
  const std::vector<std::pair<std::string, Json>> data_routes = {
      {"get_library_list", Json::object()},
      {"get_user_list", Json::object()},
      {"get_user_ips", {{"user_id", "2"}}},
      {"get_user_logins", {{"user_id", "2"}}},
      {"library", {{"section_id", "3"}}},
      {"library_user_stats", {{"section_id", "1"}}},
      {"library_user_stats", {{"section_id", "3"}}},
      {"library_recently_watched", {{"section_id", "3"}}},
      {"library_watch_time_stats", {{"section_id", "1"}}},
      {"user_watch_time_stats", {{"user_id", "2"}}},
      {"get_user_recently_watched", {{"user_id", "2"}}},
  };
  // The lambda names path and params in its capture list to take copies, because structured
  // bindings could not be captured directly before C++20. The helper calls it to obtain the
  // guest's answer and then searches that for foreign data.
  for (const auto& [path, params] : data_routes)
    expect_guest_sees_only_his_own(path + " " + params.dump(), [&, path = path, params = params] {
      const web::Response res = as_guest(path, params);
      EXPECT_EQ(res.status, 200) << path;
      const Json parsed = body_json(res);
      // A page or fragment is not JSON, so its text is wrapped as one JSON string. The helper thus
      // gets a Json value from both kinds of route.
      return parsed.is_discarded() ? Json(res.body) : parsed;
    });
}

TEST_F(LibraryUserRoutesTest, TablesUseTheApiColumnsAndDefaults) {
  // The libraries table by default: section_name, descending.
  auto [status, answer] = api("get_libraries_table");
  ASSERT_EQ(status, 200) << answer.dump();
  std::vector<std::string> names;
  for (const auto& r : answer["data"]["data"]) names.push_back(r["section_name"]);
  // Descending order puts "Shared Movies" before "Shared Filtered", since M follows F, and "Hidden
  // Section Name" last. The call sent no sort parameters, so this is the default order.
  EXPECT_EQ(names, (std::vector<std::string>{"Shared Movies", "Shared Filtered", "Hidden Section Name"}));
  // With only the direction changed, the column stays section_name and the last name becomes the
  // first. A length of 1 cuts the page to one row, while recordsFiltered still counts all 3
  // matching sections.
  std::tie(status, answer) = api("get_libraries_table", {{"order_dir", "asc"}, {"length", "1"}});
  ASSERT_EQ(answer["data"]["data"].size(), 1u);
  EXPECT_EQ(answer["data"]["data"][0]["section_name"], "Hidden Section Name");
  EXPECT_EQ(answer["data"]["recordsFiltered"], 3);

  // The users table by default: friendly_name, descending.
  std::tie(status, answer) = api("get_users_table");
  ASSERT_EQ(status, 200);
  ASSERT_FALSE(answer["data"]["data"].empty());
  EXPECT_EQ(answer["data"]["data"][0]["friendly_name"], "Zed Secretname") << answer.dump();

  // The media info table reads "title" as "sort_title".
  std::ofstream(tmp.file("cache") + "/media_info_1.json")
      << Json{{"last_refreshed", kNow},
              {"rows",
               {{{"rating_key", "11"}, {"title", "A Film"}, {"sort_title", "Zz Film"}, {"section_id", 1}},
                {{"rating_key", "12"}, {"title", "B Film"}, {"sort_title", "Aa Film"}, {"section_id", 1}},
                {{"rating_key", "13"}, {"title", "C Film"}, {"sort_title", "Mm Film"}, {"section_id", 1}}}}}
             .dump();
  std::tie(status, answer) =
      api("get_library_media_info", {{"section_id", "1"}, {"order_column", "title"}, {"order_dir", "asc"}});
  ASSERT_EQ(status, 200) << answer.dump();
  std::vector<std::string> keys;
  for (const auto& r : answer["data"]["data"]) keys.push_back(r["rating_key"]);
  // The cache file is built so that the two sort keys disagree. Sorting by title would give 11,
  // 12, 13; by sort_title it is "Aa Film" (12), "Mm Film" (13), "Zz Film" (11).
  EXPECT_EQ(keys, (std::vector<std::string>{"12", "13", "11"}));
}

// A failing query must be told apart from an empty table. The route and the API command run under
// the same fault, and both have to answer 500 with the same message.
TEST_F(LibraryUserRoutesTest, TablesAnswer500WhenTheDataLayerGivesNothing) {
  struct Case {
    const char* route;
    const char* api_name;
    const char* table;
    Json params;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"get_library_list", "get_libraries_table", "library_sections", Json::object(),
       "Unable to retrieve library list."},
      {"get_user_list", "get_users_table", "users", Json::object(), "Unable to retrieve user list."},
      {"get_user_ips", "get_user_ips", "session_history", {{"user_id", "2"}}, "Unable to retrieve user IP history."},
      {"get_user_logins",
       "get_user_logins",
       "user_login",
       {{"user_id", "2"}},
       "Unable to retrieve user login history."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Set before both requests and named after the table the route reads. The fault works on the
    // SQL text, so the table itself and its rows stay untouched.
    fail_statements_on(c.table);
    const web::Response res = get(c.route, c.params);
    EXPECT_EQ(res.status, 500);
    // The route answers with the bare result and message. The API puts the same two values into
    // its envelope, so there they are read from the inner object.
    EXPECT_EQ(body_json(res), (Json{{"result", "error"}, {"message", c.message}}));
    const auto [status, answer] = api(c.api_name, c.params);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer["result"], "error");
    EXPECT_EQ(answer["message"], c.message);
    // Has to be removed within the loop, since the next request would otherwise fail too. The 200
    // that follows shows that the 500 came from the fault and not from the parameters.
    database::set_statement_fault(nullptr);
    EXPECT_EQ(get(c.route, c.params).status, 200);
  }
}

TEST_F(LibraryUserRoutesTest, RecordsAndStatisticsWithTheirWarnings) {
  struct Missing {
    const char* route;
    const char* warning;
  };
  for (const auto& m : std::vector<Missing>{
           {"get_library", "Library details requested but no section_id received."},
           {"get_library_watch_time_stats", "Library watch time stats requested but no section_id received."},
           {"get_library_user_stats", "Library user stats requested but no section_id received."},
           {"get_user", "User details requested but no user_id received."},
           {"get_user_watch_time_stats", "User watch time stats requested but no user_id received."},
           {"get_user_player_stats", "User player stats requested but no user_id received."}}) {
    // A missing id is not a refusal: the answer is 200 with the JSON value null, and only the log
    // says what was missing. An id of the wrong form, by contrast, gets a 400.
    const web::Response res = get(m.route);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "null") << m.route;
    EXPECT_TRUE(logged("WARNING", m.warning)) << m.route;
  }

  const Json library = body_json(get("get_library", {{"section_id", "1"}}));
  EXPECT_EQ(library["section_name"], "Shared Movies");
  // The answer holds one entry for each requested number of days, in the order given, so stats[1]
  // belongs to the 0. Its 5 plays agree with the fragment further down, which shows 5 for each of
  // 1, 7, 30 and 0.
  const Json stats = body_json(get("get_user_watch_time_stats", {{"user_id", "2"}, {"query_days", "1,0"}}));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1]["query_days"], 0);
  EXPECT_EQ(stats[1]["total_plays"], 5);
  const Json users = body_json(get("get_library_user_stats", {{"section_id", "1"}}));
  ASSERT_EQ(users.size(), 2u);

  // Empty results: the warning and the empty value.
  add_section(8, "Empty Section");
  // Section 8 exists but has no plays, so the answer is an empty list with a warning. This differs
  // from null, which stands for a request without an id.
  EXPECT_EQ(get("get_library_user_stats", {{"section_id", "8"}}).body, "[]");
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_library_user_stats."));
  EXPECT_EQ(get("get_user_player_stats", {{"user_id", "77"}}).body, "[]");
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_user_player_stats."));

  // A user fragment given only a user name renders nothing, with the warning.
  EXPECT_NE(get("user_watch_time_stats", {{"user", "friend_one"}}).body.find("rows=none"), std::string::npos);
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for user_watch_time_stats."));
  EXPECT_NE(get("library_user_stats", {{"section_id", "8"}}).body.find("rows=none"), std::string::npos);
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for library_user_stats."));
  EXPECT_NE(get("user_watch_time_stats", {{"user_id", "2"}}).body.find("rows=[1:5][7:5][30:5][0:5]"),
            std::string::npos);

  // Pages without an id render with nothing; the dialogs say so.
  EXPECT_NE(get("library").body.find("title=Library;data=none;sizes=0;held=\n"), std::string::npos)
      << get("library").body;
  EXPECT_TRUE(logged("DEBUG", "Library page requested but no section_id received."));
  EXPECT_NE(get("user").body.find("title=User;data=none"), std::string::npos);
  EXPECT_TRUE(logged("DEBUG", "User page requested but no user_id received."));
  // Without a section the dialog still opens and reports the error in its status field. The next
  // check, with a valid user id, expects the user's data in the matching dialog.
  EXPECT_NE(get("edit_library_dialog").body.find("data=none;server=bed-server;status=An error occurred."),
            std::string::npos);
  EXPECT_NE(get("edit_user_dialog", {{"user_id", "9"}}).body.find("data=9|zed_secretname;status="), std::string::npos);
  EXPECT_EQ(get("libraries").body, "page=libraries;title=Libraries\n");
  EXPECT_EQ(get("users").body, "page=users;title=Users\n");

  // The sections list of the administrator.
  const Json sections = body_json(get("get_library_sections"));
  ASSERT_EQ(sections.size(), 4u);  // with the empty section 8
  // Only the number of fields in the first entry is checked, so a field added to the list makes
  // this fail even if the others are unchanged.
  EXPECT_EQ(sections[0].size(), 4u);
}

TEST_F(LibraryUserRoutesTest, EditsChangeOnlyTheValuesSent) {
  // Gives the section two custom values that the edit below does not send. If the route stored
  // missing parameters as empty, these would be lost and the comparison would show it.
  MonitorDatabase(db_path).action(
      "UPDATE library_sections SET custom_thumb_url = 'thumb.png', custom_art_url = 'art.png' WHERE section_id = 1");
  web::Response res = post("edit_library", {{"section_id", "1"}, {"keep_history", "0"}});
  EXPECT_EQ(res.body, "Successfully updated library.");
  Json section = MonitorDatabase(db_path).select_single(
      "SELECT keep_history, custom_thumb_url, custom_art_url FROM library_sections WHERE section_id = 1");
  // Compares the three columns at once: the text "0" has been stored as the number 0, and the two
  // image addresses are as before.
  EXPECT_EQ(section, (Json{{"keep_history", 0}, {"custom_thumb_url", "thumb.png"}, {"custom_art_url", "art.png"}}));

  MonitorDatabase(db_path).action("UPDATE users SET custom_avatar_url = 'me.png' WHERE user_id = 9");
  const Json user_before = MonitorDatabase(db_path).select_single("SELECT * FROM users WHERE user_id = 9");
  res = post("edit_user", {{"user_id", "9"}, {"allow_guest", "1"}});
  EXPECT_EQ(res.body, "Successfully updated user.");
  Json user_after = MonitorDatabase(db_path).select_single("SELECT * FROM users WHERE user_id = 9");
  EXPECT_EQ(user_after["allow_guest"], 1);
  // Puts the old value back into the one column that was meant to change. The rows are then equal
  // only if no other column was touched, without listing the columns here.
  user_after["allow_guest"] = user_before["allow_guest"];
  EXPECT_EQ(user_after, user_before);

  // An id that is not a number changes nothing and says so.
  const Json before = snapshot();
  for (const auto& [route, params, text] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"edit_library", {{"section_id", "1x"}, {"keep_history", "1"}}, "Failed to update library."},
           {"edit_user", {{"user_id", "9-"}, {"friendly_name", "Mallory"}}, "Failed to update user."}}) {
    res = post(route, params);
    // The id must be a number as a whole: "9-" may not be read as 9, or user 9 would be renamed.
    // These two routes answer with plain text, so the body is compared directly and not parsed as
    // JSON.
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, text);
  }
  const auto [status, answer] = api("edit_user", {{"user_id", "x"}, {"allow_guest", "0"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "Failed to update user.");
  EXPECT_EQ(snapshot(), before);
  // Without an id: nothing.
  EXPECT_EQ(post("edit_library", {{"keep_history", "1"}}).body, "");
}

// Follows one database through a chain of steps, so their order matters: later counts depend on
// earlier deletions, and a restore needs the record that was deleted before it.
TEST_F(LibraryUserRoutesTest, DeletingAndRestoring) {
  // The condition is pasted into the SQL as it stands, which will do for the fixed texts used
  // here.
  auto plays_of = [&](const std::string& where) {
    return MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM session_history WHERE " + where)["n"];
  };
  auto result_of = [&](const std::string& route, const Json& params) { return body_json(post(route, params)); };
  auto ok = [](const char* message) { return Json{{"result", "success"}, {"message", message}}; };
  auto failed = [](const char* message) { return Json{{"result", "error"}, {"message", message}}; };

  // A section id alone is not enough, because a section is identified by server and section
  // together. Either both are needed or the row ids of the table.
  EXPECT_EQ(result_of("delete_all_library_history", {{"section_id", "1"}}),
            failed("No server id and section id or row ids received."));
  EXPECT_EQ(result_of("delete_library", Json::object()), failed("No server id and section id or row ids received."));
  EXPECT_EQ(result_of("delete_all_user_history", Json::object()), failed("No user id or row ids received."));
  EXPECT_EQ(result_of("delete_user", Json::object()), failed("No user id or row ids received."));

  EXPECT_EQ(result_of("delete_all_library_history", {{"server_id", kServerId}, {"section_id", "1"}}),
            ok("Deleted library history."));
  // Only the plays of section 1 are gone. The 6 plays of section 3 must still be there, both as
  // proof of the limit and as data for the next deletion.
  EXPECT_EQ(plays_of("section_id = 1"), 0);
  EXPECT_EQ(plays_of("section_id = 3"), 6);
  // row_ids refers to the table's own id column, not to section_id, so the row is looked up first.
  // The number is turned into text because row_ids is a text list such as "4,7".
  const Json row_of_3 = select("SELECT id FROM library_sections WHERE section_id = 3")[0]["id"];
  EXPECT_EQ(result_of("delete_library", {{"row_ids", json::to_text(row_of_3)}}), ok("Deleted library."));
  // Deleting a library removes its plays too, but the section's row stays and is only marked with
  // deleted_section = 1. That remaining row is what the restore below works on.
  EXPECT_EQ(plays_of("section_id = 3"), 0);
  EXPECT_EQ(select("SELECT deleted_section FROM library_sections WHERE section_id = 3")[0]["deleted_section"], 1);

  EXPECT_EQ(result_of("undelete_library", {{"section_id", "3"}, {"section_name", "Shared Movies"}}),
            ok("Restored library with section_id 3."));
  // The request named section 3 by id and section 1 by name. The message and this row show that
  // the id wins when both are given.
  EXPECT_EQ(select("SELECT deleted_section FROM library_sections WHERE section_id = 3")[0]["deleted_section"], 0);
  // Unlike the routes that refuse a malformed id with 400, this one passes over "x" and goes on to
  // the name. It fails only when neither leads to a section.
  EXPECT_EQ(result_of("undelete_library", {{"section_id", "x"}, {"section_name", "Shared Filtered"}}),
            ok("Restored library with section_name Shared Filtered."));
  EXPECT_EQ(result_of("undelete_library", {{"section_id", "404"}}),
            failed("Unable to restore library. Invalid section_id or section_name."));
  EXPECT_EQ(result_of("undelete_library", Json::object()),
            failed("Unable to restore library. Invalid section_id or section_name."));

  EXPECT_EQ(result_of("delete_all_user_history", {{"user_id", "9"}}), ok("Deleted user history."));
  EXPECT_EQ(plays_of("user_id = 9"), 0);
  // User 2 is unaffected by deleting user 9's history. His plays in sections 1 and 3 went with
  // those sections earlier in this test.
  EXPECT_EQ(plays_of("user_id = 2"), 1);  // the guest's play of section 2 is left
  const Json guest_row = select("SELECT id FROM users WHERE user_id = 2")[0]["id"];
  EXPECT_EQ(result_of("delete_user", {{"row_ids", json::to_text(guest_row)}}), ok("Deleted user."));
  // As with libraries, the row is kept and only marked, so the user can be restored by id or by
  // name.
  EXPECT_EQ(select("SELECT deleted_user FROM users WHERE user_id = 2")[0]["deleted_user"], 1);
  // The name given here belongs to user 9, but the answer names user 2: the id takes precedence,
  // as it does for sections.
  EXPECT_EQ(result_of("undelete_user", {{"user_id", "2"}, {"username", "zed_secretname"}}),
            ok("Restored user with user_id 2."));
  EXPECT_EQ(select("SELECT deleted_user FROM users WHERE user_id = 2")[0]["deleted_user"], 0);
  EXPECT_EQ(result_of("undelete_user", {{"username", "friend_one"}}), ok("Restored user with username friend_one."));
  EXPECT_EQ(result_of("undelete_user", {{"user_id", "555"}}),
            failed("Unable to restore user. Invalid user_id or username."));

  // Under the API the map's result and message make the envelope.
  const auto [status, answer] = api("delete_user", Json::object());
  // The same refusal that the route gives as a result map becomes a 400 in the API, because the
  // map's result is "error".
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "No user id or row ids received.");
}

// Uses a job that waits on a promise, so the test decides how long the hold lasts. It checks what
// is refused meanwhile, then the normal end of a job and finally one that throws.
TEST_F(LibraryUserRoutesTest, TheFileSizeHoldKeepsOneJobPerSectionAndAlwaysLetsGo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  // The section id selects the behaviour: "1" blocks until the test releases it, "3" throws, and
  // anything else succeeds at once. The counter is atomic because the job runs on the test's
  // thread and on the one started below.
  web::routes::set_file_sizes_job([&](const std::string& section_id, const std::string&) {
    ++runs;
    if (section_id == "1") released.wait();
    if (section_id == "3") throw std::runtime_error("media server went away");
    return true;
  });
  // std::launch::async forces a thread of its own. A deferred call would not start before get(),
  // and the hold awaited below would never appear.
  auto first = std::async(std::launch::async, [&] { return post("get_media_info_file_sizes", {{"section_id", "1"}}); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The other thread needs a moment to reach the hold, so its state is polled. The deadline of 10
  // seconds turns a hold that never comes into a failed assertion instead of an endless loop. The
  // section is listed as the number 1, although it was sent as text.
  while (web::routes::file_sizes_hold()["section_ids"] != Json::array({1}) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(web::routes::file_sizes_hold()["section_ids"], Json::array({1}));

  // While it runs: a second job for the section is refused at once, the cache
  // stays, the page shows the hold, and a settings save writes no hold.
  EXPECT_EQ(body_json(post("get_media_info_file_sizes", {{"section_id", "1"}})), (Json{{"success", false}}));
  EXPECT_EQ(body_json(post("delete_media_info_cache", {{"section_id", "1"}})),
            (Json{{"message", "Cannot delete media info cache while getting file sizes."}}));
  EXPECT_NE(get("library", {{"section_id", "1"}}).body.find("held=1,"), std::string::npos);
  // The hold applies to one section and not to the route, so a job for a single item may run
  // beside it. This is the second run counted below.
  EXPECT_EQ(body_json(post("get_media_info_file_sizes", {{"rating_key", "55"}})), (Json{{"success", true}}));
  // Writes the settings while the hold is in force. The list with section 1 would appear as "[1]"
  // in the file, and a stored hold would still be there after a restart.
  ASSERT_TRUE(CONFIG->write());
  std::ifstream in(tmp.file("config.ini"));
  const std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ini.find("[1]"), std::string::npos) << ini;
  // The first job and the one for item 55. The refused request for section 1 must not have reached
  // the job.
  EXPECT_EQ(runs, 2);

  // Must come before get(), which waits for the job to end.
  release.set_value();
  const web::Response done = first.get();
  EXPECT_EQ(body_json(done), (Json{{"success", true}}));
  EXPECT_EQ(web::routes::file_sizes_hold(), (Json{{"section_ids", Json::array()}, {"rating_keys", Json::array()}}));
  // The same request that was refused during the job now succeeds, so it was the hold that stopped
  // it.
  EXPECT_EQ(body_json(post("delete_media_info_cache", {{"section_id", "1"}})),
            (Json{{"message", "Deleted media info table cache for library with id 1."}}));

  // A job that raises leaves no hold behind.
  EXPECT_EQ(post("get_media_info_file_sizes", {{"section_id", "3"}}).status, 500);
  // The hold must be lifted on the way out of an exception too. Otherwise section 3 could not be
  // started again as long as the program runs.
  EXPECT_EQ(web::routes::file_sizes_hold()["section_ids"], Json::array());
  EXPECT_EQ(post("get_media_info_file_sizes", {{"section_id", "3"}}).status, 500);
  // Two runs from before and two that threw. The second attempt on section 3 really reached the
  // job; a leftover hold would have refused it without a run.
  EXPECT_EQ(runs, 4);

  EXPECT_EQ(body_json(post("get_media_info_file_sizes")), (Json{{"success", false}}));
  EXPECT_EQ(body_json(post("delete_media_info_cache")), (Json{{"message", "no data received"}}));
}

// Two sessions of the same user are needed: one shows which login is the caller's own, the other
// shows that ending a session leaves the rest alone.
TEST_F(LibraryUserRoutesTest, LoginsMarkTheCallersOwnTokenAndLogoutEndsThem) {
  const Json record = {{"user_id", "2"}, {"user", "friend_one"}, {"user_group", "guest"}, {"exp", kNow + 3600}};
  const std::string mine = webauth::encode_jwt(record, "test-secret");
  Json other_record = record;
  // The later expiry makes the second token different. The same content signed with the same
  // secret would give the same token, and the two sessions could not be told apart.
  other_record["exp"] = kNow + 7200;
  const std::string other = webauth::encode_jwt(other_record, "test-secret");
  ASSERT_FALSE(mine.empty());
  for (const auto& token : {mine, other})
    Users().set_user_login({.user_id = "2",
                            .user = "friend_one",
                            .user_group = "guest",
                            .ip_address = "10.0.0.2",
                            .success = true,
                            .expiry = kNow + 3600,
                            .jwt_token = token});
  // Passes the token along with the guest's login, which as_guest does not do. The route compares
  // it with the stored tokens to find the caller's own session.
  const Json page = body_json(call("GET", "get_user_logins", {{"user_id", "2"}}, guest_login(), mine));
  ASSERT_EQ(page["data"].size(), 2u);
  int current = 0;
  for (const auto& r : page["data"]) current += r["current"] == true;
  EXPECT_EQ(current, 1);
  // The tokens were stored in the order mine, other, so the lowest id belongs to mine. The
  // following loop checks the mark of each row against it and not just the number of marks.
  const Json mine_row = select("SELECT id FROM user_login ORDER BY id")[0]["id"];
  for (const auto& r : page["data"]) EXPECT_EQ(r["current"], r["row_id"] == mine_row) << r.dump();

  const auto [status, answer] = api("get_user_logins", {{"user_id", "2"}});
  ASSERT_EQ(status, 200);
  // An API call is identified by its key and carries no login token, so none of the sessions can
  // be the caller's own.
  for (const auto& r : answer["data"]["data"]) EXPECT_EQ(r["current"], false);

  auto request_with = [](const std::string& token) {
    web::Request r;
    r.headers.emplace_back("Cookie", webauth::jwt_cookie_name() + "=" + token);
    return r;
  };
  // Shows that the token is accepted before the logout, so that the refusal afterwards can be put
  // down to the logout.
  ASSERT_TRUE(webauth::check_jwt_token(request_with(mine)));
  EXPECT_EQ(body_json(post("logout_user_session", {{"row_ids", json::to_text(mine_row)}})),
            (Json{{"result", "success"}, {"message", "Users session logged out."}}));
  // The signature and the expiry of the token are unchanged, so the refusal must come from the
  // stored login. A token counts only as long as its row still carries it.
  EXPECT_FALSE(webauth::check_jwt_token(request_with(mine)));
  EXPECT_TRUE(webauth::check_jwt_token(request_with(other)));
  EXPECT_EQ(body_json(post("logout_user_session")),
            (Json{{"result", "error"}, {"message", "Unable to logout user session."}}));
}

// Checks what the direct calls pass over: parsing of the address and of form bodies, and the
// content type that is really sent.
TEST_F(LibraryUserRoutesTest, EveryRouteAnswersOverHttp) {
  // Replaces the real job, which would need a media server, with one that succeeds at once.
  web::routes::set_file_sizes_job([](const std::string&, const std::string&) { return true; });
  const test::LoopbackWebServer server(web::web_interface());
  ASSERT_FALSE(server.error.has_value()) << *server.error;
  auto client = server.client();

  struct Case {
    const char* method;
    const char* route;
    const char* query;  // the query, or the form body of a POST
    int status;
    const char* kind;  // the start of the answer's content type
  };
  // The cases share one database and run from top to bottom. Section 3 and user 9 are deleted and
  // then restored, and the edit of user 2 is read back at the end, so rows should not be reordered
  // freely.
  const std::vector<Case> cases = {
      {"GET", "libraries", "", 200, "text/html"},
      {"GET", "get_library_list", "", 200, "application/json"},
      {"GET", "get_library_sections", "", 200, "application/json"},
      {"POST", "refresh_libraries_list", "", 200, "application/json"},
      {"GET", "library", "section_id=1", 200, "text/html"},
      {"GET", "edit_library_dialog", "section_id=1", 200, "text/html"},
      {"POST", "edit_library", "section_id=1&custom_thumb=t.png", 200, "text/html"},
      {"GET", "library_watch_time_stats", "section_id=1", 200, "text/html"},
      {"GET", "library_user_stats", "section_id=1", 200, "text/html"},
      {"GET", "library_recently_watched", "section_id=1&limit=5", 200, "text/html"},
      {"GET", "library_recently_added", "section_id=1", 200, "text/html"},
      {"GET", "get_library_media_info", "section_id=1", 200, "application/json"},
      {"GET", "get_collections_list", "section_id=1", 200, "application/json"},
      {"GET", "get_playlists_list", "user_id=2", 200, "application/json"},
      {"POST", "get_media_info_file_sizes", "section_id=1", 200, "application/json"},
      {"GET", "get_library", "section_id=1", 200, "application/json"},
      {"GET", "get_library_watch_time_stats", "section_id=1", 200, "application/json"},
      {"GET", "get_library_user_stats", "section_id=1", 200, "application/json"},
      {"POST", "delete_all_library_history", "server_id=bed-server&section_id=3", 200, "application/json"},
      {"POST", "delete_library", "server_id=bed-server&section_id=3", 200, "application/json"},
      {"POST", "undelete_library", "section_id=3", 200, "application/json"},
      {"POST", "delete_media_info_cache", "section_id=1", 200, "application/json"},
      {"POST", "delete_duplicate_libraries", "", 200, "application/json"},
      {"GET", "users", "", 200, "text/html"},
      {"GET", "get_user_list", "", 200, "application/json"},
      {"POST", "refresh_users_list", "", 200, "application/json"},
      {"GET", "user", "user_id=2", 200, "text/html"},
      {"GET", "edit_user_dialog", "user_id=2", 200, "text/html"},
      {"POST", "edit_user", "user_id=2&friendly_name=Friend", 200, "text/html"},
      {"GET", "user_watch_time_stats", "user_id=2", 200, "text/html"},
      {"GET", "user_player_stats", "user_id=2", 200, "text/html"},
      {"GET", "get_user_recently_watched", "user_id=2", 200, "text/html"},
      {"GET", "get_user_ips", "user_id=2", 200, "application/json"},
      {"GET", "get_user_logins", "user_id=2", 200, "application/json"},
      {"POST", "logout_user_session", "row_ids=1", 200, "application/json"},
      {"GET", "get_user", "user_id=2", 200, "application/json"},
      {"GET", "get_user_watch_time_stats", "user_id=2", 200, "application/json"},
      {"GET", "get_user_player_stats", "user_id=2", 200, "application/json"},
      {"POST", "delete_all_user_history", "user_id=9", 200, "application/json"},
      {"POST", "delete_user", "user_id=9", 200, "application/json"},
      {"POST", "undelete_user", "user_id=9", 200, "application/json"},
      // Refused input and methods.
      {"GET", "get_user", "user_id=9x", 400, "application/json"},
      {"GET", "get_media_info_file_sizes", "section_id=1", 405, "application/json"},
      {"GET", "delete_duplicate_libraries", "", 405, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route + "?" + c.query);
    const std::string path = std::string("/") + c.route;
    // A GET carries the text behind a question mark, which is left out when there is nothing to
    // send. A POST sends the same text as a form body, so one column of the table serves both.
    auto res = std::string(c.method) == "GET" ? client.Get(*c.query ? path + "?" + c.query : path)
                                              : client.Post(path, c.query, "application/x-www-form-urlencoded");
    // The client's result is empty when no answer came at all. The ASSERT stops here, before the
    // result is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Compares only the beginning, because a character set may follow the type.
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.kind)) << res->get_header_value("Content-Type");
  }
  // A status of 200 alone would not prove that the form fields arrived. The stored name shows that
  // the POST body was read and used.
  EXPECT_EQ(
      MonitorDatabase(db_path).select_single("SELECT friendly_name FROM users WHERE user_id = 2")["friendly_name"],
      "Friend");
}

// Runs first against two fakes and then, with both addresses pointed at a closed port, through the
// failures. The fakes count their requests, which shows that a refresh really asked the server.
TEST_F(LibraryUserRoutesTest, RefreshesAndTheListsOfTheMediaServer) {
  FakeMediaServer server;
  FakeAccountService account;
  // The base address is process-wide. TearDown points the services at the closed port again, so no
  // later test addresses this fake after it has gone.
  service_urls::set_base(Service::account, account.url());
  CONFIG->set_setting("PMS_URL", server.url());
  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);

  EXPECT_EQ(body_json(post("refresh_libraries_list")),
            (Json{{"result", "success"}, {"message", "Libraries list refreshed."}}));
  EXPECT_TRUE(logged("INFO", "Manual libraries list refresh requested."));
  // One manual refresh must lead to exactly one request. The message alone would not reveal a
  // refresh that asked twice or not at all.
  EXPECT_EQ(server.count("GET", "/library/sections"), 1u);
  EXPECT_EQ(body_json(post("refresh_users_list")), (Json{{"result", "success"}, {"message", "Users list refreshed."}}));
  EXPECT_TRUE(logged("INFO", "Manual users list refresh requested."));
  EXPECT_EQ(account.count("GET", "/api/users"), 1u);

  // Section 2's recently added list of the fake server.
  const std::string fragment = get("library_recently_added", {{"section_id", "2"}, {"limit", "2"}}).body;
  // The limit of 2 cuts the list to two items. The heading is part of the expected text, so the
  // fragment's title is checked along with the rows.
  EXPECT_NE(fragment.find("title=Recently Added;rows=[204][203]"), std::string::npos) << fragment;
  EXPECT_NE(get("library_recently_added", {{"section_id", "4"}}).body.find("rows=none"), std::string::npos);
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for library_recently_added."));

  // Collections and playlists of section 1, read from the media server;
  // nothing of a section that is not shared with a guest.
  plex::initialize_object_client();
  // The destructor unbinds the client even when one of the ASSERTs below ends the test early.
  // Declared after the fake server, the guard is destroyed before it, so the client is let go
  // while the server still exists.
  struct Unbind {
    ~Unbind() { plex::unbind_object_client(); }
  } unbind;
  auto [status, answer] = api("get_collections_table", {{"section_id", "1"}});
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["data"]["data"].size(), 1u) << answer.dump();
  // to_text makes the comparison independent of whether the key comes as a number or as text.
  EXPECT_EQ(json::to_text(answer["data"]["data"][0]["ratingKey"]), "500");
  std::tie(status, answer) = api("get_playlists_table", {{"section_id", "1"}});
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["data"]["data"].size(), 1u) << answer.dump();
  EXPECT_EQ(json::to_text(answer["data"]["data"][0]["ratingKey"]), "620");
  const Json refused = body_json(as_guest("get_collections_list", {{"section_id", "2"}}));
  // The administrator can read this server, so the guest's empty page is due to section 2 not
  // being shared with him. The total must not reveal the number of collections either.
  EXPECT_EQ(refused["recordsTotal"], 0) << refused.dump();
  EXPECT_TRUE(refused["data"].empty());

  // Without the media server the refreshes say so.
  CONFIG->set_setting("PMS_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  // The fakes are still running; only the addresses change. The failures below therefore come from
  // refused connections, and both refreshes must report them in their answer.
  service_urls::set_base(Service::account, "http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(body_json(post("refresh_libraries_list")),
            (Json{{"result", "error"}, {"message", "Unable to refresh libraries list."}}));
  EXPECT_EQ(body_json(post("refresh_users_list")),
            (Json{{"result", "error"}, {"message", "Unable to refresh users list."}}));
}

}  // namespace
}  // namespace vornix::test
