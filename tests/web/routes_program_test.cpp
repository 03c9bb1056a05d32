// The built program on a generated history (20,000 plays of 30 users) against
// fake_pms, over HTTP with form login: every home, graph, getter, history,
// item, search, library and user route as the administrator, as a guest and
// without a login; the guest's data routes hold nothing that is not his; and
// refused input answers 400 and leaves the database as it was, the media
// server unasked. One program serves every request of the file.
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_history.h"
#include "fakes/http_fake.h"
#include "fakes/plex_fakes.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/service_urls.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webauth.h"

namespace vornix {
namespace {

using nlohmann::json;

constexpr const char* kAdminName = "boss";
constexpr const char* kAdminPassword = "routes program pass";
constexpr const char* kJwtSecret = "routes-program-jwt-secret";
constexpr const char* kApiKey = "00112233445566778899aabbccddeeff";
// The seeded guest: one of the generated users, with the movie library
// (section 1) shared.
constexpr int kGuestId = 2;
constexpr const char* kGuestName = "user2";

enum class Kind { html, json, text, redirect, refused };

struct Answer {
  int status;
  Kind kind;
};

class RoutesProgramTest : public test::ProgramRoadTest {
 protected:
  RoutesProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_fakes(json::array()));
    bench::make_history_database(db_file, 20'000, 30);
    // The generated sections belong to the fake's server; the guest may
    // sign in with the movie library shared.
    exec("UPDATE library_sections SET server_id = '" + std::string(test::kMachineIdentifier) + "'");
    exec("UPDATE users SET allow_guest = 1, shared_libraries = '1' WHERE user_id = " + std::to_string(kGuestId));
    other_row = scalar("SELECT MIN(id) FROM session_history WHERE user_id = 9");

    Config config(data + "/config.ini");
    config.set_setting("HTTP_USERNAME", kAdminName);
    config.set_setting("HTTP_PASSWORD", hashing::make_hash(kAdminPassword));
    config.set_setting("JWT_SECRET", kJwtSecret);
    config.set_setting("PMS_UUID", "routes-program-uuid");
    config.set_setting("API_ENABLED", 1);
    config.set_setting("API_KEY", kApiKey);
    config.set_setting("ALLOW_GUEST_ACCESS", 1);
    // The generated users and sections stay as generated.
    config.set_setting("REFRESH_USERS_ON_STARTUP", 0);
    config.set_setting("REFRESH_LIBRARIES_ON_STARTUP", 0);
    ASSERT_TRUE(config.write());

    http_port = test::free_loopback_port();
    // Nothing leaves the machine.
    auto env = offline_services({Service::account, Service::plex_metadata, Service::pms_local});
    env["KESTRUNE_HTTP_PORT"] = std::to_string(http_port);
    list_sessions({"episode_transcode", "movie_direct"});
    ASSERT_NO_FATAL_FAILURE(start_program(1, env));
    ASSERT_TRUE(logged("Web server authentication is enabled"));
    ASSERT_NO_FATAL_FAILURE(sign_in_admin());
    guest_cookie = cookie_name + "=" + guest_token();
    // The first lookup of a user the history lacks refreshes the users from
    // the account service (the guest's server token among them): done here,
    // so that nothing changes the stored users behind the checks.
    for (const char* refresh : {"refresh_users_list", "refresh_libraries_list"}) {
      const auto res = request("POST", refresh, "", admin_cookie);
      ASSERT_TRUE(res);
      ASSERT_EQ(json::parse(res->body, nullptr, false).value("result", ""), "success") << refresh << res->body;
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // The administrator signs in through the login form (the key stands in
  // for the login page's CSRF token).
  void sign_in_admin() {
    auto c = client();
    auto res = c.Post("/auth/signin", httplib::Headers{{"X-Api-Key", kApiKey}},
                      httplib::Params{{"username", kAdminName}, {"password", kAdminPassword}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string cookie = res->get_header_value("Set-Cookie");
    const auto eq = cookie.find('=');
    ASSERT_NE(eq, std::string::npos) << cookie;
    cookie_name = cookie.substr(0, eq);
    ASSERT_TRUE(cookie_name.starts_with("kestrune_token_")) << cookie;
    admin_cookie = cookie.substr(0, cookie.find(';'));
  }

  // A guest login as a sign-in with his account leaves it: a token signed
  // with the program's secret, held by a row of the login log.
  std::string guest_token() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    const std::string token = webauth::encode_jwt(
        {{"user_id", kGuestId}, {"user", kGuestName}, {"user_group", "guest"}, {"exp", exp}, {"jti", "guest-1"}},
        kJwtSecret);
    EXPECT_FALSE(token.empty());
    exec(
        "INSERT INTO user_login (timestamp, user_id, user, user_group, ip_address, success, expiry, jwt_token) "
        "VALUES (" +
        std::to_string(exp - 3600) + ", " + std::to_string(kGuestId) + ", '" + kGuestName +
        "', 'guest', '127.0.0.1', 1, '" + std::to_string(exp) + "', '" + hashing::sha256_hex(token) + "')");
    return token;
  }

  // One request with `cookie` (none when empty); a POST sends `query` as its
  // form and the API key for the CSRF check.
  httplib::Result request(const std::string& method, const std::string& route, const std::string& query,
                          const std::string& cookie) const {
    auto c = client();
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    const std::string path = "/" + route;
    if (method == "GET") return c.Get(query.empty() ? path : path + "?" + query, headers);
    headers.emplace("X-Api-Key", kApiKey);
    return c.Post(path, headers, query, "application/x-www-form-urlencoded");
  }

  // The fake media server's request log.
  json pms_requests() { return json::parse(call("GET", "/requests?service=pms").value_or("[]")); }
  void clear_pms_requests() { call("DELETE", "/requests?service=pms"); }

  // A digest of every row the routes could change.
  std::string database_digest() const {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "unreadable";
    sqlite3_busy_timeout(db, test::kLiveDatabaseWaitMs);  // the program writes it meanwhile
    for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info", "users",
                              "library_sections", "user_login"}) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY id";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        out += table + std::string(": ") + sqlite3_errmsg(db);
        continue;
      }
      std::string rows;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          rows += text ? reinterpret_cast<const char*>(text) : "\x01";
          rows += '\x1f';
        }
        rows += '\n';
      }
      sqlite3_finalize(stmt);
      out += std::string(table) + " " + hashing::sha256_hex(rows) + "\n";
    }
    sqlite3_close(db);
    return out;
  }

  void check_routes();
  void check_guest_scope();
  void check_bad_input();
  void check_administration();

  int http_port = 0;
  std::string cookie_name, admin_cookie, guest_cookie;
  // A play of another user (9).
  std::int64_t other_row = 0;
};

// The theme the built program renders from (data/interfaces/default of the
// program folder).
bool theme_has(const std::string& template_name) {
  return std::filesystem::exists(std::filesystem::path(KESTRUNE_PROG_DIR) / "data" / "interfaces" / "default" /
                                 template_name);
}

struct RouteCase {
  std::string method;
  std::string route;
  std::string query;
  std::string page;  // the template of a page or fragment; "" for a JSON or text answer
  bool admin_only;
  bool text = false;  // a plain text answer (the two edits)
};

// Every route of the home, graph, getter, history, item, search, library and
// user families, with arguments that reach its data. Actions that change
// stored data come last.
const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> cases = {
      // Home page and live activity.
      {"GET", "home", "", "index.html", false},
      {"GET", "get_date_formats", "", "", false},
      {"GET", "get_current_activity", "", "current_activity.html", false},
      {"GET", "get_current_activity_instance", "session_key=12", "current_activity_instance.html", false},
      {"GET", "open_plex_xml", "endpoint=%2Flibrary%2Fsections", "xml_shortcut.html", true},
      {"GET", "home_stats", "", "home_stats.html", false},
      {"GET", "library_stats", "", "library_stats.html", false},
      {"GET", "get_recently_added", "count=3&media_type=movie", "recently_added.html", false},
      // Graphs.
      {"GET", "graphs", "", "graphs.html", false},
      {"GET", "get_user_names", "", "", false},
      {"GET", "history_table_modal", "user_id=2", "history_table_modal.html", false},
      {"GET", "get_plays_by_date", "", "", false},
      {"GET", "get_plays_by_dayofweek", "time_range=3650", "", false},
      {"GET", "get_plays_by_hourofday", "time_range=3650&y_axis=duration", "", false},
      {"GET", "get_plays_per_month", "time_range=60", "", false},
      {"GET", "get_plays_by_top_10_platforms", "time_range=3650", "", false},
      {"GET", "get_plays_by_top_10_users", "time_range=3650", "", false},
      {"GET", "get_plays_by_stream_type", "time_range=3650&grouping=1", "", false},
      {"GET", "get_concurrent_streams_by_stream_type", "time_range=3650", "", false},
      {"GET", "get_plays_by_source_resolution", "time_range=3650", "", false},
      {"GET", "get_plays_by_stream_resolution", "time_range=3650", "", false},
      {"GET", "get_stream_type_by_top_10_users", "time_range=3650", "", false},
      {"GET", "get_stream_type_by_top_10_platforms", "time_range=3650", "", false},
      // Getters of the media server, the account service and the program.
      {"GET", "get_activity", "", "", false},
      {"GET", "get_metadata_details", "rating_key=100", "", true},
      {"GET", "get_recently_added_details", "count=3", "", true},
      {"GET", "get_servers_info", "", "", true},
      {"GET", "get_server_identity", "", "", true},
      {"GET", "get_server_friendly_name", "", "", true},
      {"GET", "get_full_libraries_list", "", "", true},
      {"GET", "get_full_users_list", "", "", true},
      {"GET", "get_home_stats", "time_range=3650&stats_count=3", "", true},
      {"GET", "get_kestrune_info", "", "", true},
      {"GET", "get_pms_update", "", "", true},
      {"GET", "get_geoip_lookup", "ip_address=8.8.8.8", "", false},
      {"GET", "get_whois_lookup", "ip_address=8.8.8.8", "", false},
      {"GET", "get_vornix_url", "", "", true},
      {"GET", "get_synced_items", "", "", true},
      {"GET", "get_pms_sessions_json", "", "", true},
      {"GET", "get_friends_list", "", "", true},
      {"GET", "get_user_details", "", "", true},
      {"GET", "get_server_list", "", "", true},
      {"GET", "get_sync_lists", "", "", true},
      {"GET", "get_servers", "", "", true},
      {"GET", "get_sync_transcode_queue", "", "", true},
      // History and stream data.
      {"GET", "history", "", "history.html", false},
      {"GET", "get_history", "user_id=2&length=25", "", false},
      {"GET", "get_stream_data", "row_id=1", "stream_data.html", false},
      {"GET", "get_stream_data_api", "row_id=1", "", false},
      {"GET", "get_ip_address_details", "ip_address=8.8.8.8", "ip_address_modal.html", false},
      // Items, search and fix-match.
      {"GET", "info", "rating_key=100", "info.html", false},
      {"GET", "get_item_children", "rating_key=200&media_type=show", "info_children_list.html", false},
      {"GET", "get_item_children_related", "rating_key=100&title=Related", "info_collection_list.html", false},
      {"GET", "item_watch_time_stats", "rating_key=10001", "user_watch_time_stats.html", false},
      {"GET", "item_user_stats", "rating_key=10001", "library_user_stats.html", false},
      {"GET", "get_item_watch_time_stats", "rating_key=10001", "", true},
      {"GET", "get_item_user_stats", "rating_key=10001", "", true},
      {"GET", "get_children_metadata_details", "rating_key=200&media_type=show", "", true},
      {"GET", "search", "query=Fixture", "search.html", false},
      {"GET", "search_results", "query=Fixture", "", true},
      {"GET", "get_search_results_children", "query=Fixture&media_type=movie", "info_search_results_list.html", false},
      {"GET", "update_metadata", "rating_key=10001", "update_metadata.html", true},
      {"GET", "get_new_rating_keys", "rating_key=200&media_type=show", "", true},
      {"GET", "get_old_rating_keys", "rating_key=10001&media_type=movie", "", true},
      // Libraries.
      {"GET", "libraries", "", "libraries.html", false},
      {"GET", "get_library_list", "", "", false},
      {"GET", "get_library_sections", "", "", true},
      {"GET", "library", "section_id=1", "library.html", false},
      {"GET", "edit_library_dialog", "section_id=1", "edit_library.html", true},
      {"GET", "library_watch_time_stats", "section_id=1", "user_watch_time_stats.html", false},
      {"GET", "library_user_stats", "section_id=1", "library_user_stats.html", false},
      {"GET", "library_recently_watched", "section_id=1&limit=5", "user_recently_watched.html", false},
      {"GET", "library_recently_added", "section_id=1&limit=5", "library_recently_added.html", false},
      {"GET", "get_library_media_info", "section_id=1", "", true},
      {"GET", "get_collections_list", "section_id=1", "", false},
      {"GET", "get_playlists_list", "user_id=2", "", false},
      {"GET", "get_library", "section_id=1", "", true},
      {"GET", "get_library_watch_time_stats", "section_id=1", "", true},
      {"GET", "get_library_user_stats", "section_id=1", "", true},
      // Users.
      {"GET", "users", "", "users.html", false},
      {"GET", "get_user_list", "", "", false},
      {"GET", "user", "user_id=2", "user.html", false},
      {"GET", "edit_user_dialog", "user_id=2", "edit_user.html", true},
      {"GET", "user_watch_time_stats", "user_id=2", "user_watch_time_stats.html", false},
      {"GET", "user_player_stats", "user_id=2", "user_player_stats.html", false},
      {"GET", "get_user_recently_watched", "user_id=2", "user_recently_watched.html", false},
      {"GET", "get_user_ips", "user_id=2", "", false},
      {"GET", "get_user_logins", "user_id=2", "", false},
      {"GET", "get_user", "user_id=2", "", true},
      {"GET", "get_user_watch_time_stats", "user_id=2", "", true},
      {"GET", "get_user_player_stats", "user_id=2", "", true},
      // Actions.
      {"POST", "terminate_session", "session_key=12", "", true},
      {"POST", "send_manual_on_created", "rating_key=100", "", true},
      {"POST", "update_metadata_details", "old_rating_key=10002&new_rating_key=100&media_type=movie", "", true},
      {"POST", "delete_history_rows", "row_ids=5", "", true},
      {"POST", "edit_library", "section_id=1&keep_history=1", "", true, true},
      {"POST", "get_media_info_file_sizes", "section_id=1", "", true},
      {"POST", "delete_media_info_cache", "section_id=1", "", true},
      {"POST", "delete_all_library_history",
       "server_id=" + std::string(test::kMachineIdentifier) + "&section_id=999999", "", true},
      {"POST", "delete_library", "server_id=" + std::string(test::kMachineIdentifier) + "&section_id=999999", "", true},
      {"POST", "undelete_library", "section_id=999999", "", true},
      {"POST", "delete_duplicate_libraries", "", "", true},
      {"POST", "edit_user", "user_id=2&allow_guest=1", "", true, true},
      {"POST", "delete_all_user_history", "user_id=30", "", true},
      {"POST", "delete_user", "user_id=30", "", true},
      {"POST", "undelete_user", "user_id=30", "", true},
      {"POST", "refresh_libraries_list", "", "", true},
      {"POST", "refresh_users_list", "", "", true},
      {"POST", "logout_user_session", "row_ids=999999", "", true},
  };
  return cases;
}

void RoutesProgramTest::check_routes() {
  const auto& cases = route_cases();
  // Exactly the routes of the seven families, each once.
  std::set<std::string> names, family;
  for (const auto& c : cases) EXPECT_TRUE(names.insert(c.route).second) << c.route;
  for (const auto& rows : {web::routes::home_routes(), web::routes::graph_routes(), web::routes::getter_routes(),
                           web::routes::history_routes(), web::routes::item_routes(), web::routes::library_routes(),
                           web::routes::user_routes()})
    for (const auto& row : rows) family.insert(row.name);
  EXPECT_EQ(names, family);
  // 9 + 15 + 22 of the home, graph and getter families, 6 + 16 of the
  // history and item families, 23 + 18 of the library and user families.
  EXPECT_EQ(cases.size(), 109u);

  // Nobody: sent to the login page by way of the logout, which keeps the path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    const auto res = request(c.method, c.route, c.query, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(res->get_header_value("Location"), "/auth/logout?redirect_uri=" + c.route);
  }
  // A POST-only route refuses GET whoever asks.
  for (const auto& c : cases)
    if (c.method == "POST") {
      SCOPED_TRACE(c.route);
      const auto res = request("GET", c.route, c.query, admin_cookie);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 405) << res->body;
      EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }

  // The guest: the administrator's routes send him to the web root untouched.
  for (const auto& c : cases) {
    if (!c.admin_only) continue;
    SCOPED_TRACE(c.method + " " + c.route);
    const auto res = request(c.method, c.route, c.query, guest_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(res->get_header_value("Location"), "/");
  }

  // The administrator and, on his routes, the guest: the answer's kind. A
  // page renders its template where the program's theme has it; without it
  // the template's absence is the error (the route chose it).
  for (const std::string* cookie : {&guest_cookie, &admin_cookie})
    for (const auto& c : cases) {
      if (cookie == &guest_cookie && c.admin_only) continue;
      SCOPED_TRACE(c.method + " " + c.route + "?" + c.query + (cookie == &guest_cookie ? " (guest)" : ""));
      const auto res = request(c.method, c.route, c.query, *cookie);
      ASSERT_TRUE(res);
      const std::string type = res->get_header_value("Content-Type");
      if (!c.page.empty() && !theme_has(c.page)) {
        EXPECT_EQ(res->status, 500) << res->body;
        // A page route's error is the HTML error page.
        EXPECT_TRUE(type.starts_with("text/html")) << type;
        EXPECT_NE(res->body.find("500 Internal Server Error"), std::string::npos) << res->body;
        EXPECT_TRUE(logged("WebUI :: " + c.page + ": Template not found: " + c.page));
        continue;
      }
      EXPECT_EQ(res->status, 200) << res->body;
      if (!c.page.empty() || c.text) {
        EXPECT_TRUE(type.starts_with("text/html")) << type;
      } else {
        EXPECT_TRUE(type.starts_with("application/json")) << type;
        EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << res->body;
      }
    }
}

// Where a guest's answer shows what is not his: another user's id or
// generated name, or a section not shared with him, by path in the answer.
void guest_leaks(const json& value, const std::string& where, std::vector<std::string>& leaks) {
  static const std::regex generated_name(R"((?:^|[^A-Za-z0-9])(?:user|User )(\d+)(?![0-9]))");
  static const std::set<std::string> hidden_sections = {"TV Shows", "Music", "Live TV"};
  // The fake account service's other users, as the users refresh stores them.
  static const std::set<std::string> other_names = {"owner", "friend_two", "Friend Two"};
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const std::string text =
          item.is_string() ? item.get<std::string>() : (item.is_number_integer() ? item.dump() : std::string());
      if ((key == "user_id") && !text.empty() && text != std::to_string(kGuestId))
        leaks.push_back(where + "/" + key + "=" + text);
      if (key == "section_id" && !text.empty() && text != "1") leaks.push_back(where + "/" + key + "=" + text);
      if ((key == "section_name" || key == "library_name") && hidden_sections.count(text))
        leaks.push_back(where + "/" + key + "=" + text);
      guest_leaks(item, where + "/" + key, leaks);
    }
    return;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) guest_leaks(value[i], where + "/" + std::to_string(i), leaks);
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (other_names.count(text)) leaks.push_back(where + "=" + text);
  for (std::sregex_iterator it(text.begin(), text.end(), generated_name), end; it != end; ++it)
    if ((*it)[1] != std::to_string(kGuestId)) leaks.push_back(where + "=" + text);
}

void RoutesProgramTest::check_guest_scope() {
  struct Case {
    std::string route, query;
    bool empty;  // the answer holds no rows at all
  };
  // Each asks for other users' or other sections' data where it can.
  const std::vector<Case> cases = {
      {"get_activity", "", false},
      {"get_user_names", "user_id=9", false},
      {"get_history", "length=100", false},
      {"get_history", "user_id=9", true},
      {"get_history", "section_id=2&length=100", false},
      {"get_stream_data_api", "row_id=" + std::to_string(other_row), true},
      {"get_library_list", "", false},
      {"get_user_list", "", false},
      {"get_user_ips", "user_id=9", true},
      {"get_user_logins", "user_id=9", true},
      {"get_user_ips", "user_id=2", false},
      {"get_collections_list", "section_id=2", true},
      // A guest reads playlists with his own server token only.
      {"get_playlists_list", "user_id=9", false},
      {"get_geoip_lookup", "ip_address=10.0.9.9", false},
  };
  std::vector<std::string> charts;
  for (const auto& c : route_cases())
    if (c.route.starts_with("get_plays_") || c.route.starts_with("get_stream_type_") ||
        c.route == "get_concurrent_streams_by_stream_type")
      charts.push_back(c.route);
  ASSERT_EQ(charts.size(), 12u);
  std::vector<Case> all = cases;
  for (const auto& chart : charts) all.push_back({chart, "time_range=3650&user_id=9", false});
  for (const auto& c : all) {
    SCOPED_TRACE(c.route + "?" + c.query);
    const auto res = request("GET", c.route, c.query, guest_cookie);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << res->body;
    std::vector<std::string> leaks;
    guest_leaks(answer, "", leaks);
    EXPECT_TRUE(leaks.empty()) << testing::PrintToString(leaks);
    if (c.empty) {
      const bool nothing = answer.empty() || (answer.is_object() && answer.contains("data") && answer["data"].empty());
      EXPECT_TRUE(nothing) << res->body.substr(0, 400);
    }
  }
  // His own history is there.
  const auto own = request("GET", "get_history", "user_id=2&length=5", guest_cookie);
  ASSERT_TRUE(own);
  const json page = json::parse(own->body, nullptr, false);
  ASSERT_TRUE(page.is_object()) << own->body;
  EXPECT_GT(page.value("recordsFiltered", 0), 0) << own->body.substr(0, 400);
  // The administrator sees the other users the guest does not.
  const auto admin = request("GET", "get_user_names", "", admin_cookie);
  ASSERT_TRUE(admin);
  EXPECT_GE(json::parse(admin->body).size(), 30u);
  const auto guest = request("GET", "get_user_names", "user_id=9", guest_cookie);
  ASSERT_TRUE(guest);
  const json names = json::parse(guest->body);
  ASSERT_EQ(names.size(), 1u) << guest->body;
  EXPECT_EQ(names[0]["user_id"], kGuestId);
}

void RoutesProgramTest::check_bad_input() {
  struct Case {
    std::string method, route, query;
    std::string named;  // what the error names
    int status = 400;
  };
  const std::string bad_table = json{
      {"draw", 1},
      {"columns", {{{"data", "password"}, {"orderable", true}, {"searchable", true}}}},
      {"order", {{{"column", 0}, {"dir", "asc"}}}},
      {"start", 0},
      {"length", 10},
      {"search", {{"value", ""}}}}.dump();
  const std::vector<Case> cases = {
      {"GET", "get_current_activity_instance", "session_key=1%3B2", "session_key"},
      {"GET", "get_activity", "session_key=1%3B2", "session_key"},
      {"GET", "get_plays_by_date", "user_id=2%2Cx", "user_id"},
      {"GET", "get_concurrent_streams_by_stream_type", "user_id=2%2Cx", "user_id"},
      {"GET", "get_home_stats", "section_id=x", "section_id"},
      {"GET", "get_recently_added_details", "section_id=..%2F1", "section_id"},
      {"GET", "get_item_children", "rating_key=..%2F1", "rating_key"},
      {"GET", "get_history", "user_id=2%2Cx", "user_id"},
      {"GET", "get_history", "rating_key=..%2F1", "rating_key"},
      {"GET", "get_history", "start=-1", "start"},
      {"GET", "get_history", "length=-2", "length"},
      {"GET", "get_history", "start=99999999999999999999", "start"},
      {"GET", "get_history", "json_data=%7Bnot", "json_data"},
      {"GET", "get_history", "json_data=" + httplib::detail::encode_query_param(bad_table), "password"},
      {"GET", "get_stream_data_api", "row_id=1x", "row_id"},
      {"POST", "delete_history_rows", "row_ids=1%2Cx", "row_ids"},
      {"GET", "library", "section_id=1%20OR%201%3D1", "section_id"},
      {"GET", "get_user", "user_id=2x", "user_id"},
      {"GET", "get_library_media_info", "section_id=1&rating_key=1.5", "rating_key"},
      {"GET", "get_user_list", "start=ten", "start"},
      {"GET", "get_library_list", "length=18446744073709551616", "length"},
      {"GET", "get_user_ips", "user_id=2&json_data=%7B%22draw%22%3A1%7D", "json_data"},
      {"POST", "delete_user", "row_ids=4%2Cx", "row_ids"},
      {"POST", "delete_all_library_history", "server_id=" + std::string(test::kMachineIdentifier) + "&section_id=1e3",
       "section_id"},
      {"POST", "logout_user_session", "row_ids=1%3B2", "row_ids"},
      {"POST", "edit_library", "section_id=1x&keep_history=0", "Failed to update library."},
      {"POST", "edit_user", "user_id=x&allow_guest=0", "Failed to update user."},
  };
  const std::string before = database_digest();
  clear_pms_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + "?" + c.query);
    const auto res = request(c.method, c.route, c.query, admin_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(res->body.find(c.named), std::string::npos) << res->body;
  }
  // Where the route names its own answer: the error map, the redirect.
  auto res = request("GET", "get_metadata_details", "rating_key=..%2F1", admin_cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body, nullptr, false),
            (json{{"result", "error"}, {"message", "Unable to retrieve metadata for rating_key '../1'"}}));
  res = request("GET", "info", "rating_key=abc", admin_cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  // The next request is served.
  res = request("GET", "get_history", "length=1", admin_cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(pms_requests(), json::array());
  EXPECT_EQ(database_digest(), before);
}

TEST_F(RoutesProgramTest, EveryRouteOverHttpByLoginTheGuestsScopeAndRefusedInput) {
  {
    SCOPED_TRACE("refused input");
    check_bad_input();
  }
  {
    SCOPED_TRACE("the guest's scope");
    check_guest_scope();
  }
  {
    SCOPED_TRACE("every route");
    check_routes();
  }
  {
    SCOPED_TRACE("the administration pages");
    check_administration();
  }
}

// The settings page, its fragments and the state pages: the administrator's
// pages render; a guest is sent to the web root; a state page refuses GET
// and, posted by a guest, changes nothing (the program still answers).
void RoutesProgramTest::check_administration() {
  const std::vector<std::pair<std::string, std::string>> pages = {{"settings", ""},
                                                                  {"get_configuration_table", ""},
                                                                  {"get_scheduler_table", ""},
                                                                  {"get_queue_modal", "queue=notify"},
                                                                  {"get_queue_modal", "queue=main"},
                                                                  {"support", ""},
                                                                  {"import_config_tool", ""},
                                                                  {"import_database_tool", "app=plexwatch"},
                                                                  {"open_plex_xml", "endpoint=%2Fidentity"},
                                                                  {"get_changelog", ""}};
  for (const auto& [route, query] : pages) {
    SCOPED_TRACE(route + "?" + query);
    auto res = request("GET", route, query, admin_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 400);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/html"))
        << res->get_header_value("Content-Type");
    res = request("GET", route, query, guest_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
  }
  // The settings page holds the values it was given, the API key among them.
  const auto settings = request("GET", "settings", "", admin_cookie);
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->body.find(std::string("value=\"") + kApiKey + "\""), std::string::npos);
  EXPECT_EQ(settings->body.find("{{"), std::string::npos);

  for (const char* route :
       {"shutdown", "restart", "update", "checkout_git_branch", "reset_git_install", "restart_import_config"}) {
    SCOPED_TRACE(route);
    auto res = request("GET", route, "", admin_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << res->body.substr(0, 200);
    res = request("POST", route, "", guest_cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
  }
  const auto still = request("GET", "settings", "", admin_cookie);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  EXPECT_EQ(test::read_file(log_file).find("Received signal"), std::string::npos);
}
}  // namespace
}  // namespace vornix
