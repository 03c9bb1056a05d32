// Who may use the home, graph and getter routes: every route under the
// login check as the administrator, as a guest and without a login, with
// the kind of its answer.
#include <gtest/gtest.h>

#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/data/users.h"
#include "vornix/web/api2.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

// Requests here pass through the real login check, unlike RoutesTest::call, which writes the login
// into the context and dispatches without hooks. SetUp stores one login of each kind, and the
// tests send its cookie or none.
class RouteAccessTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // login_cookie signs with this setting, so it must be stored before the two cookies are made.
    CONFIG->set_setting("JWT_SECRET", "route-access-secret");
    add_guest_world();
    // The administrator has a name and a group but a null user_id; only the guest is tied to a
    // user, kGuest.
    admin_cookie = login_cookie({{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}});
    guest_cookie = login_cookie({{"user_id", std::to_string(kGuest)}, {"user", "friend_one"}, {"user_group", "guest"}});
  }

  // A login token that the login log holds, as its cookie.
  std::string login_cookie(Json record) {
    // The record is a by-value copy, so the caller's stays as it was. Token and login row get the
    // same expiry, one hour past kNow.
    record["exp"] = kNow + 3600;
    const std::string token = webauth::encode_jwt(record, CONFIG->get_str("JWT_SECRET"));
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_FALSE(token.empty());
    LoginAttempt attempt;
    // The administrator's user_id is null, and get<std::string>() would throw on it; his attempt
    // keeps its default user_id.
    if (record["user_id"].is_string()) attempt.user_id = record["user_id"].get<std::string>();
    attempt.user = record["user"];
    attempt.user_group = record["user_group"];
    attempt.success = true;
    attempt.expiry = kNow + 3600;
    attempt.jwt_token = token;
    Users().set_user_login(attempt);
    return webauth::jwt_cookie_name() + "=" + token;
  }

  // Sends the bare route with no query or form values, so every route must cope with missing
  // arguments. The name goes in as a single segment, which suits the routes here as none contains
  // a slash.
  web::Response request(const std::string& route, const std::string& method, const std::string& cookie) {
    web::Request r;
    r.method = method;
    r.path = route;
    r.segments = {route};
    // An empty cookie means no Cookie header at all, which is the visitor without a login.
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    web::RequestContext context;
    // The context is declared before the scope that refers to it, so it is destroyed after the
    // scope ends.
    web::RequestScope scope(context);
    web::DispatchHooks hooks;
    hooks.auth_enabled = true;
    hooks.check_auth = webauth::check_auth;
    return web::dispatch(web::web_interface(), r, hooks);
  }

  std::string admin_cookie, guest_cookie;
};

// Each case is asked as administrator, then guest, then visitor, and a POST case once more with
// GET. All cases share one set-up, so what an earlier row changes is still changed for the later
// ones.
TEST_F(RouteAccessTest, EveryRouteByLogin) {
  pms.set_sessions({"movie_direct"});
  enum Kind { page, json };
  struct Case {
    std::string route;
    bool admin_only;
    Kind kind;
    // Last and defaulted, so a GET row can leave it out: {"home", false, page} is a GET, while
    // terminate_session names "POST".
    std::string method = "GET";
  };
  const std::vector<Case> cases = {
      {"home", false, page},
      {"get_date_formats", false, json},
      {"get_current_activity", false, page},
      {"get_current_activity_instance", false, page},
      {"terminate_session", true, json, "POST"},
      {"open_plex_xml", true, page},
      {"home_stats", false, page},
      {"library_stats", false, page},
      {"get_recently_added", false, page},
      {"graphs", false, page},
      {"get_user_names", false, json},
      {"history_table_modal", false, page},
      {"get_plays_by_date", false, json},
      {"get_plays_by_dayofweek", false, json},
      {"get_plays_by_hourofday", false, json},
      {"get_plays_per_month", false, json},
      {"get_plays_by_top_10_platforms", false, json},
      {"get_plays_by_top_10_users", false, json},
      {"get_plays_by_stream_type", false, json},
      {"get_concurrent_streams_by_stream_type", false, json},
      {"get_plays_by_source_resolution", false, json},
      {"get_plays_by_stream_resolution", false, json},
      {"get_stream_type_by_top_10_users", false, json},
      {"get_stream_type_by_top_10_platforms", false, json},
      {"get_activity", false, json},
      {"get_metadata_details", true, json},
      {"get_recently_added_details", true, json},
      {"get_servers_info", true, json},
      {"get_server_identity", true, json},
      {"get_server_friendly_name", true, json},
      {"get_full_libraries_list", true, json},
      {"get_full_users_list", true, json},
      {"get_home_stats", true, json},
      {"get_kestrune_info", true, json},
      {"get_pms_update", true, json},
      {"get_geoip_lookup", false, json},
      {"get_whois_lookup", false, json},
      {"get_vornix_url", true, json},
      {"get_synced_items", true, json},
      {"get_pms_sessions_json", true, json},
      {"get_friends_list", true, json},
      {"get_user_details", true, json},
      {"get_server_list", true, json},
      {"get_sync_lists", true, json},
      {"get_servers", true, json},
      {"get_sync_transcode_queue", true, json},
      {"sync", false, page},
      {"get_sync", false, json},
      {"delete_sync_rows", true, json, "POST"},
      {"logs", true, page},
      {"get_log", true, json},
      {"get_plex_log", true, json},
      {"get_notification_log", true, json},
      {"get_newsletter_log", true, json},
      {"delete_notification_log", true, json, "POST"},
      {"delete_newsletter_log", true, json, "POST"},
      {"logFile", true, page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto admin = request(c.route, c.method, admin_cookie);
    // As no arguments are sent, 200 shows that the login let the request through and the route
    // answered, not that it found data.
    EXPECT_EQ(admin.status, 200) << admin.body;
    // Only the start is compared, so a charset after the type is accepted.
    EXPECT_TRUE(admin.content_type.starts_with(c.kind == page ? "text/html" : "application/json"))
        << admin.content_type;

    const auto guest = request(c.route, c.method, guest_cookie);
    // A refused guest is redirected rather than given an error status: get_servers gives him 303,
    // home gives 200.
    EXPECT_EQ(guest.status, c.admin_only ? 303 : 200) << guest.body;

    const auto none = request(c.route, c.method, "");
    EXPECT_EQ(none.status, 303) << none.body;
    // The status alone would match a refused guest's, so the target is checked too: a visitor goes
    // by way of the logout.
    EXPECT_NE(web::header_value(none.headers, "Location").find("auth/logout"), std::string::npos);

    if (c.method == "POST") {
      // Asked with the administrator's cookie, so the refusal can only come from the method and
      // not from the login.
      EXPECT_EQ(request(c.route, "GET", admin_cookie).status, 405);
    }
  }
}

// The notifier routes are the administrator's: a guest and a visitor are
// sent to the login, whatever the route would do.
TEST_F(RouteAccessTest, NotifierRoutesRefuseAGuest) {
  // Each route is paired with the method it accepts, which also serves as the expected value of
  // its post_only flag.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"get_notifiers", "GET"},        {"get_notifiers_table", "GET"},       {"delete_notifier", "POST"},
      {"get_notifier_config", "GET"},  {"get_notifier_config_modal", "GET"}, {"add_notifier_config", "POST"},
      {"set_notifier_config", "POST"}, {"get_notify_text_preview", "GET"},   {"get_notifier_parameters", "GET"},
      {"send_notification", "POST"},   {"get_browser_notifications", "GET"}, {"facebook_auth", "POST"},
      {"facebook_redirect", "GET"},    {"facebook_retrieve_token", "GET"},   {"osxnotifyregister", "POST"},
      {"zapier_test_hook", "POST"}};
  for (const auto& [route, method] : routes) {
    SCOPED_TRACE(route);
    const web::Route* row = web::web_interface().find(route);
    // Fatal, because the next lines dereference the row.
    ASSERT_NE(row, nullptr);
    // The table entry is checked as well as the answers below, so a wrong access level shows up as
    // such and not just as a wrong status.
    EXPECT_EQ(row->access, web::Access::admin);
    EXPECT_EQ(row->post_only, method == "POST");
    // Using the route's own method keeps a 405 from hiding the login's answer.
    EXPECT_EQ(request(route, method, guest_cookie).status, 303);
    EXPECT_EQ(request(route, method, "").status, 303);
  }
  // The counterpart to the refusals: with the administrator's cookie the same dispatch path
  // answers, so the 303s above depend on who asks.
  EXPECT_EQ(request("get_notifiers", "GET", admin_cookie).status, 200);
}

}  // namespace
}  // namespace vornix::test
