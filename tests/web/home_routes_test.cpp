// The home page routes and the graph routes through the dispatcher.
#include <gtest/gtest.h>

#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/services.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/sources.h"
#include "web/routes_fixture.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

namespace routes = web::routes;

// Trailing newlines are stripped so that the expected strings need not depend on how a template
// ends. Newlines inside the text stay, and an empty body gives an empty string.
std::string body(const web::Response& res) {
  std::string text = res.body;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

using HomeRoutesTest = RoutesTest;

// The rendered text puts a comma after each list element, so two sections read
// "current_activity,watch_stats,".
TEST_F(HomeRoutesTest, HomePageGetsItsSettings) {
  CONFIG->set_setting("HOME_SECTIONS", Json::array({"current_activity", "watch_stats"}));
  CONFIG->set_setting("HOME_REFRESH_INTERVAL", 25);
  CONFIG->set_setting("PMS_NAME", "Stored Name");
  // Both names are set, and differ, so that "name=Shown Name" in the result shows the override
  // winning over the stored name.
  CONFIG->set_setting("PMS_NAME_OVERRIDE", "Shown Name");
  CONFIG->set_setting("FIRST_RUN_COMPLETE", 1);
  const auto res = call("home");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res),
            "home|Home|sections=current_activity,watch_stats,;refresh=25;name=Shown Name;changelog=1;first_run=1");
}

// Each case asks both the page route and the API command. The two must agree, but the page answers
// the bare object while the API puts it under "data".
TEST_F(HomeRoutesTest, DateFormatsFallBackWhenEmpty) {
  struct Case {
    std::string date_format, time_format, want_date, want_time;
  };
  for (const auto& c :
       std::vector<Case>{{"", "", "YYYY-MM-DD", "HH:mm"}, {"DD.MM.YYYY", "h:mm a", "DD.MM.YYYY", "h:mm a"}}) {
    CONFIG->set_setting("DATE_FORMAT", c.date_format);
    CONFIG->set_setting("TIME_FORMAT", c.time_format);
    EXPECT_EQ(body_of(call("get_date_formats")), (Json{{"date_format", c.want_date}, {"time_format", c.want_time}}));
    const auto [status, response] = api("get_date_formats");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response["data"], (Json{{"date_format", c.want_date}, {"time_format", c.want_time}}));
  }
}

// The three states run in this order on purpose: the check that no warning was logged has to come
// before the unreadable answer, which provokes that very warning.
TEST_F(HomeRoutesTest, ActivityFragmentWithSessionsWithoutAndUnreadable) {
  pms.set_sessions({"episode_transcode", "movie_direct"});
  std::string text = body(call("get_current_activity"));
  EXPECT_TRUE(text.starts_with("activity|count=2;[11|")) << text;
  EXPECT_NE(text.find("|Fixture Show - Pilot][12|1|owner|"), std::string::npos) << text;

  // No sessions is a valid answer, so the fragment still renders with count=0 and differs from the
  // "nothing" of a failed read.
  pms.set_sessions({});
  EXPECT_EQ(body(call("get_current_activity")), "activity|count=0;");
  EXPECT_FALSE(logged("WARNING", "Unable to retrieve data for get_current_activity."));

  // The status is 200 and the body is not XML, so the failure lies in reading the answer, not in
  // the HTTP exchange. The page itself still answers 200.
  pms.on("GET", "/status/sessions", FakeResponse{200, "this is no XML", "text/plain", {}, {}});
  const auto res = call("get_current_activity");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), "activity|nothing");
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_current_activity."));
}

// Key 12 belongs to the second of the two sessions, so a route that took the first one would fail.
// An unknown key, a missing key and a failing media server all end in the same "nothing" card.
TEST_F(HomeRoutesTest, OneActivityCardBySessionKey) {
  pms.set_sessions({"episode_transcode", "movie_direct"});
  EXPECT_EQ(body(call("get_current_activity_instance", "session_key=12")).substr(0, 12), "instance|12|");
  EXPECT_EQ(body(call("get_current_activity_instance", "session_key=99")), "instance|nothing");
  EXPECT_EQ(body(call("get_current_activity_instance")), "instance|nothing");
  pms.on("GET", "/status/sessions", FakeResponse{500, "", "text/plain", {}, {}});
  EXPECT_EQ(body(call("get_current_activity_instance", "session_key=12")), "instance|nothing");
  EXPECT_FALSE(logged("WARNING", "Unable to retrieve data for get_current_activity_instance."));
  // The text searched for has no closing period, so it matches the warning of the whole-activity
  // route as well as that of the single card.
  EXPECT_EQ(log_text().find("Unable to retrieve data for get_current_activity"), std::string::npos);
}

TEST_F(HomeRoutesTest, GuestSeesEverySessionWithOthersMasked) {
  add_guest_world();
  pms.set_sessions({"episode_transcode", "movie_direct", "track"});
  // The administrator's token reads the sessions, whoever asks.
  const Json activity = body_of(as_guest("get_activity"));
  for (const auto& r : pms.requests())
    if (r.path == "/status/sessions") {
      EXPECT_EQ(r.token(), kOwnerToken);
    }
  // Masking must not drop sessions: all three stay in the list and merely lose their details.
  ASSERT_EQ(activity["sessions"].size(), 3u) << activity.dump(1);
  for (const auto& s : activity["sessions"]) {
    // On his own stream the guest keeps his user id, while the title is replaced because the
    // library is closed to him. Ownership and library access are thus judged separately.
    if (s["session_key"] == "11") {
      // His own stream, of a section not shared with him.
      EXPECT_EQ(json::to_text(s["user_id"]), "2") << s.dump(1);
      EXPECT_EQ(s["full_title"], "Plex Media") << s.dump(1);
    } else {
      // On the streams of others the name becomes a placeholder and the id an empty string; the
      // keys themselves remain in the object.
      EXPECT_EQ(s["friendly_name"], "Plex User") << s.dump(1);
      EXPECT_EQ(s["user_id"], "") << s.dump(1);
    }
  }
  // Searching the whole dump catches leaks in fields the loop above does not name, such as avatar
  // paths.
  const std::string text = activity.dump();
  for (const char* other : {"owner/avatar", "friend-two/avatar", "friend_two", "Fixture Show"})
    EXPECT_EQ(text.find(other), std::string::npos) << other << " in " << text;

  // The rendered fragment is checked as well as the JSON, since masking in one would not prove
  // masking in the other.
  const std::string fragment = body(as_guest("get_current_activity"));
  EXPECT_TRUE(fragment.starts_with("activity|count=3;")) << fragment;
  for (const char* other : {"owner/avatar", "friend-two/avatar", "Fixture Show"})
    EXPECT_EQ(fragment.find(other), std::string::npos) << other << " in " << fragment;
}

TEST_F(HomeRoutesTest, IdsThatAreNotAllDigitsAreRefusedUnasked) {
  pms.set_sessions({"movie_direct"});
  // Requests made while setting up are forgotten here, so the zero at the end speaks for the loop
  // alone.
  clear_fake_requests();
  struct Case {
    std::string route, query;
  };
  // The escapes decode to separators: "1%3B2" becomes "1;2", "2%2Cx" becomes "2,x" and "..%2F1"
  // becomes "../1". In "2,x" the first part is a good id, yet the whole value is refused.
  for (const auto& c : std::vector<Case>{{"get_current_activity_instance", "session_key=1%3B2"},
                                         {"get_activity", "session_key=1%3B2"},
                                         {"get_plays_by_date", "user_id=2%2Cx"},
                                         {"get_home_stats", "section_id=x"},
                                         {"get_home_stats", "user_id=1%20or%201"},
                                         {"get_recently_added_details", "section_id=..%2F1"}}) {
    const auto res = call(c.route, c.query);
    EXPECT_EQ(res.status, 400) << c.route << " " << res.body;
    const Json page = test::error_of(res);
    // The message must name the offending parameter. The part of the query before '=' gives it, as
    // in "session_key" from "session_key=1%3B2".
    EXPECT_NE(json::str(page, "message").find(c.query.substr(0, c.query.find('='))), std::string::npos) << res.body;
    // The API answers an error envelope with that status.
    const auto [status, response] =
        api(c.route == "get_recently_added_details" ? "get_recently_added" : c.route, c.query);
    // Nothing is expected of the API answer for this route, but its call above still counts
    // towards the check that no request went out.
    if (c.route != "get_current_activity_instance") {
      EXPECT_EQ(status, 400) << c.route;
      EXPECT_EQ(response["result"], "error") << response.dump();
    }
  }
  EXPECT_EQ(fake_requests(), 0u);
}

TEST_F(HomeRoutesTest, TerminateSessionAnswers) {
  // Without the explicit POST argument the route answers 405, which keeps a plain link from ending
  // a stream.
  EXPECT_EQ(call("terminate_session", "session_key=12").status, 405);

  // The live-session store knows one stream.
  const Json row = {{"session_key", "12"}, {"session_id", "session-direct-12"}};
  // Each hook holds its own copy of the row and returns a null value for an unknown key or id,
  // which the route must treat as no such session.
  pms::hooks().get_session_by_key = [row](const std::string& key) { return key == "12" ? row : Json(); };
  pms::hooks().get_session_by_id = [row](const std::string& id) { return id == "session-direct-12" ? row : Json(); };
  struct Case {
    std::string query;
    // The status the fake media server gives to the terminate request, not the status of the
    // route's own answer.
    int pms_status;
    Json want;
  };
  // The first three cases find a session and reach the media server, whose 500 turns the third
  // into a plain failure. The last two fail at the lookup, and their message echoes both
  // parameters, leaving the brackets empty for one that was not given.
  const std::vector<Case> cases = {
      {"session_key=12", 200, {{"result", "success"}, {"message", "Session terminated."}}},
      {"session_id=session-direct-12&message=Bye", 200, {{"result", "success"}, {"message", "Session terminated."}}},
      {"session_key=12", 500, {{"result", "error"}, {"message", "Failed to terminate session."}}},
      {"",
       200,
       {{"result", "error"}, {"message", "Failed to terminate session: Invalid session_key () or session_id ()."}}},
      {"session_key=77",
       200,
       {{"result", "error"}, {"message", "Failed to terminate session: Invalid session_key (77) or session_id ()."}}},
  };
  for (const auto& c : cases) {
    pms.on("GET", "/status/sessions/terminate", FakeResponse{c.pms_status, "", "text/plain", {}, {}});
    EXPECT_EQ(body_of(call("terminate_session", c.query, std::nullopt, "POST")), c.want) << c.query;
  }
  // Three of the five cases found their session; the two failed lookups must send nothing.
  EXPECT_EQ(pms.count("GET", "/status/sessions/terminate"), 3u);
  const auto last = pms.requests();
  // Just one case sends a message. Its text has to arrive as "reason", together with the session
  // id the caller gave; if no request carries it, the flag stays false and the test fails.
  bool with_reason = false;
  for (const auto& r : last)
    if (r.param("reason") == "Bye") with_reason = r.param("sessionId") == "session-direct-12";
  EXPECT_TRUE(with_reason);

  // A malformed key is answered here with the route's own error object, showing the decoded "1;2",
  // and again nothing may reach the media server.
  clear_fake_requests();
  EXPECT_EQ(body_of(call("terminate_session", "session_key=1%3B2", std::nullopt, "POST")),
            (Json{{"result", "error"},
                  {"message", "Failed to terminate session: Invalid session_key (1;2) or session_id ()."}}));
  EXPECT_EQ(fake_requests(), 0u);
}

TEST_F(HomeRoutesTest, XmlShortcutComposesTheAddress) {
  const std::string server = pms.url();
  const std::string account_base = service_urls::base(Service::account);
  struct Case {
    std::string query, override_url, want;
  };
  // The endpoint is appended to the chosen base, and the remaining parameters follow in the order
  // given, with z before a, and escaped again: "a b&c" goes out as "a%20b%26c". The plextv switch
  // picks the account service and is not passed on. The {machine_id} placeholder is filled in, and
  // without an endpoint the bare server address is left.
  const std::vector<Case> cases = {
      {"endpoint=%2Flibrary%2Fsections", "", server + "/library/sections"},
      {"endpoint=%2Flibrary%2Fsections&type=1&title=a%20b%26c", "",
       server + "/library/sections?type=1&title=a%20b%26c"},
      {"endpoint=%2Fstatus", "http://override.example:32400", "http://override.example:32400/status"},
      {"endpoint=%2Fservers%2F%7Bmachine_id%7D%2Fsync_lists&plextv=true&z=1&a=2", "",
       account_base + "/servers/" + kMachineIdentifier + "/sync_lists?z=1&a=2"},
      {"plextv=0", "", server},
  };
  for (const auto& c : cases) {
    // Set in every round, also when empty, so that the override of one case does not carry over
    // into the next.
    CONFIG->set_setting("PMS_URL_OVERRIDE", c.override_url);
    const std::string text = body(call("open_plex_xml", c.query));
    EXPECT_EQ(text, "xml|Plex XML|" + c.want) << c.query;
    // The composed address is shown on a page, so the owner's token must not be part of it.
    EXPECT_EQ(text.find(kOwnerToken), std::string::npos);
  }
}

TEST_F(HomeRoutesTest, HomeStatsAndLibraryCardsPassTheirValues) {
  std::vector<HomeStatsQuery> asked;
  std::vector<std::vector<std::string>> cards_asked;
  // Both sources are replaced by recorders, so the test sees exactly what the pages ask for and
  // chooses what they render.
  routes::sources().get_home_stats = [&](const HomeStatsQuery& q) -> std::optional<Json> {
    asked.push_back(q);
    return Json::array({{{"stat_id", "top_users"}, {"rows", Json::array({{{"friendly_name", "Ann"}}})}}});
  };
  routes::sources().get_library_stats = [&](const std::vector<std::string>& cards) -> std::optional<Json> {
    cards_asked.push_back(cards);
    return Json{{"movie", Json::array({{{"section_name", "Films"}}})}};
  };
  // The 25 characters compared are exactly the length of "stats|Stats|top_users|Ann"; what the
  // template prints after them is left open.
  EXPECT_EQ(body(call("home_stats")).substr(0, 25), "stats|Stats|top_users|Ann");
  EXPECT_EQ(
      body(call("home_stats", "time_range=7&stats_type=duration&stats_count=3&stats_start=4&stat_id=x")).substr(0, 12),
      "stats|Stats|");
  ASSERT_EQ(asked.size(), 2u);
  // Defaults arrive as numbers, values from the query as text: 30 against "7", and 10 against "3".
  // The data layer has to take both forms.
  EXPECT_EQ(asked[0].time_range, 30);
  EXPECT_EQ(asked[0].stats_type, "plays");
  EXPECT_EQ(asked[0].stats_count, 10);
  EXPECT_EQ(asked[1].time_range, "7");
  EXPECT_EQ(asked[1].stats_type, "duration");
  EXPECT_EQ(asked[1].stats_count, "3");
  // Everything else stays at the data layer's defaults.
  for (const auto& q : asked) {
    // The second request did send stats_start=4 and stat_id=x, so the defaults here show that the
    // page ignores those two parameters.
    EXPECT_EQ(q.stats_start, 0);
    EXPECT_EQ(q.stat_id, "");
    EXPECT_FALSE(q.grouping.has_value());
    EXPECT_FALSE(q.stats_cards.has_value());
    // The joined string is empty only if all four fields are.
    EXPECT_EQ(q.section_id + q.user_id + q.before + q.after, "");
  }

  // The cards are stored out of numeric order to show that they are passed on as configured, not
  // sorted.
  CONFIG->set_setting("HOME_LIBRARY_CARDS", Json::array({"3", "1"}));
  EXPECT_EQ(body(call("library_stats")), "libraries|Library Stats|Films,");
  ASSERT_EQ(cards_asked.size(), 1u);
  EXPECT_EQ(cards_asked[0], (std::vector<std::string>{"3", "1"}));

  // A source without a value makes the page render its "nothing" form instead of failing.
  routes::sources().get_home_stats = [](const HomeStatsQuery&) -> std::optional<Json> { return std::nullopt; };
  routes::sources().get_library_stats = [](const std::vector<std::string>&) -> std::optional<Json> {
    return std::nullopt;
  };
  EXPECT_EQ(body(call("home_stats")), "stats|Stats|nothing");
  EXPECT_EQ(body(call("library_stats")), "libraries|Library Stats|nothing");
}

TEST_F(HomeRoutesTest, HomeStatsOfAGuestHoldOnlyHisOwn) {
  add_guest_world();
  // The fragment is text, so it is split at '|' into a JSON array for the shared guest check.
  expect_guest_sees_only_his_own("home_stats", [&] {
    Json parts = Json::array();
    for (const auto& p : helpers::split_string(body(call("home_stats")), "|")) parts.push_back(p);
    // Guards against an almost empty page, in which there would be nothing of other users to find.
    EXPECT_GT(parts.size(), 20u) << parts.dump();
    return parts;
  });
}

// The first request runs against the fake media server. The later ones replace the source to tell
// two failures apart: a lost connection gives "nothing" silently, an answer without the list gives
// "nothing" and a warning.
TEST_F(HomeRoutesTest, RecentlyAddedFragment) {
  const std::string text = body(call("get_recently_added", "count=3&media_type=movie"));
  // The home hub of films, as the server orders it.
  EXPECT_EQ(text, "recent|1100,1101,1102,");

  struct Asked {
    std::string start, count, media_type, section_id;
  };
  std::vector<Asked> asked;
  routes::sources().get_recently_added_details = [&](const std::string& start, const std::string& count,
                                                     const std::string& media_type,
                                                     const std::string& section_id) -> Json {
    // Recorded before the throw, so the arguments can be checked although the call fails.
    asked.push_back({start, count, media_type, section_id});
    throw std::ios_base::failure("connection reset");
  };
  EXPECT_EQ(body(call("get_recently_added", "count=5&media_type=show")), "recent|nothing");
  ASSERT_EQ(asked.size(), 1u);
  // The start defaults to "0" and the section to an empty string, hence the closing bar with
  // nothing after it.
  EXPECT_EQ(asked[0].start + "|" + asked[0].count + "|" + asked[0].media_type + "|" + asked[0].section_id, "0|5|show|");
  // This has to precede the empty answer below, which logs the same warning.
  EXPECT_FALSE(logged("WARNING", "Unable to retrieve data for get_recently_added."));

  routes::sources().get_recently_added_details = [](const std::string&, const std::string&, const std::string&,
                                                    const std::string&) -> Json { return Json::object(); };
  EXPECT_EQ(body(call("get_recently_added")), "recent|nothing");
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_recently_added."));
}

// A guest's list holds the items of his own libraries only, whatever the
// media server answered.
TEST_F(HomeRoutesTest, RecentlyAddedOfAGuestKeepsHisLibraries) {
  add_guest_world();
  // The section ids come as text, as a number and not at all, to cover the forms the filter must
  // cope with.
  routes::sources().get_recently_added_details = [](const std::string&, const std::string&, const std::string&,
                                                    const std::string&) -> Json {
    return {{"recently_added", Json::array({{{"rating_key", "1001"}, {"section_id", "1"}},
                                            {{"rating_key", "2001"}, {"section_id", "2"}},
                                            {{"rating_key", "3001"}, {"section_id", 3}},
                                            Json{{"rating_key", "4001"}}})}};
  };
  EXPECT_EQ(body(call("get_recently_added", "count=4")), "recent|1001,2001,3001,4001,");
  // Sections 1 and 3 are the guest's, and the numeric 3 matches like text. The item without a
  // section is dropped, since it cannot be shown to belong to him; the administrator sees all
  // four.
  EXPECT_EQ(body(as_guest("get_recently_added", "count=4")), "recent|1001,3001,");
}

// ---- Graphs ----------------------------------------------------------------

struct ChartCase {
  // The route is what the browser asks for, the operation is the name handed to the chart source.
  // The default range is kept as text because that is how the source receives it.
  std::string route, operation, default_range;
  bool full;  // y_axis and grouping are passed on
};

// Two rows stand out: the monthly chart defaults to 12 instead of 30, and the concurrent streams
// chart takes neither y_axis nor grouping. A new chart route needs a row here to be covered by
// both the argument test and the guest test.
const std::vector<ChartCase> kCharts = {
    {"get_plays_by_date", "get_total_plays_per_day", "30", true},
    {"get_plays_by_dayofweek", "get_total_plays_per_dayofweek", "30", true},
    {"get_plays_by_hourofday", "get_total_plays_per_hourofday", "30", true},
    {"get_plays_per_month", "get_total_plays_per_month", "12", true},
    {"get_plays_by_top_10_platforms", "get_total_plays_by_top_10_platforms", "30", true},
    {"get_plays_by_top_10_users", "get_total_plays_by_top_10_users", "30", true},
    {"get_plays_by_stream_type", "get_total_plays_per_stream_type", "30", true},
    {"get_concurrent_streams_by_stream_type", "get_total_concurrent_streams_per_stream_type", "30", false},
    {"get_plays_by_source_resolution", "get_total_plays_by_source_resolution", "30", true},
    {"get_plays_by_stream_resolution", "get_total_plays_by_stream_resolution", "30", true},
    {"get_stream_type_by_top_10_users", "get_stream_type_by_top_10_users", "30", true},
    {"get_stream_type_by_top_10_platforms", "get_stream_type_by_top_10_platforms", "30", true},
};

using GraphRoutesTest = RoutesTest;

TEST_F(GraphRoutesTest, EveryChartRoutePassesItsArguments) {
  std::vector<std::pair<std::string, routes::ChartArgs>> asked;
  // The source captures this by reference, so the loop can switch between a chart and no data
  // without installing the source again.
  std::optional<Json> answer;
  routes::sources().chart = [&](const std::string& operation, const routes::ChartArgs& args) {
    asked.emplace_back(operation, args);
    return answer;
  };
  const Json chart = {{"categories", Json::array({"a"})}, {"series", Json::array({{{"name", "TV"}, {"data", {1}}}})}};
  for (const auto& c : kCharts) {
    SCOPED_TRACE(c.route);
    // Clearing per chart makes the indexes 0 to 2 below stand for the three calls of this round.
    asked.clear();
    answer = chart;
    EXPECT_EQ(body_of(call(c.route)), chart);
    EXPECT_EQ(body_of(call(c.route, "time_range=7&y_axis=duration&user_id=2,9&grouping=0")), chart);
    EXPECT_EQ(body_of(call(c.route, "grouping=yes")), chart);
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& [operation, args] : asked) EXPECT_EQ(operation, c.operation);
    // With no query the source gets the defaults: "plays" as the axis, no user and an unset
    // grouping, which is distinct from false.
    EXPECT_EQ(asked[0].second, (routes::ChartArgs{c.default_range, c.full ? "plays" : "", "", std::nullopt}));
    // The user list "2,9" passes through unsplit and "0" becomes false. For the reduced chart the
    // same query leaves the axis empty and the grouping unset, so the extra parameters are ignored
    // rather than refused.
    EXPECT_EQ(asked[1].second,
              (routes::ChartArgs{"7", c.full ? "duration" : "", "2,9", c.full ? std::optional(false) : std::nullopt}));
    EXPECT_EQ(asked[2].second.grouping, c.full ? std::optional(true) : std::nullopt);

    // The API command of the same name, with its help text.
    const auto [status, response] = api(c.route, "time_range=5");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response["data"], chart);
    EXPECT_EQ(asked.back().second.time_range, "5");
    const auto* command = web::api2::commands().find(c.route);
    // A hard stop, because the pointer is dereferenced right after.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(web::api2::help_layout_error(command->help), std::nullopt);
    // The help text must mention grouping exactly when the chart accepts it.
    EXPECT_EQ(command->help.find("grouping") != std::string::npos, c.full);

    // Without data the route still answers 200, with a JSON null as body, and the warning names
    // the route concerned.
    answer = std::nullopt;
    const auto res = call(c.route);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body(res), "null");
    EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for " + c.route + "."));

    asked.clear();
    // One bad id in the list refuses the request before the source is asked.
    EXPECT_EQ(call(c.route, "user_id=2,x").status, 400);
    EXPECT_TRUE(asked.empty());
  }
}

// Every request names user 9, someone other than the guest. The charts answer 200 with his own
// plays instead of refusing. The administrator's request at the end shows that the data does hold
// the other user, so the name is there to be withheld.
TEST_F(GraphRoutesTest, AGuestChartsOnlyHisOwnPlays) {
  add_guest_world();
  for (const auto& c : kCharts) {
    expect_guest_sees_only_his_own(c.route, [&] {
      const auto res = call(c.route, "user_id=9");
      EXPECT_EQ(res.status, 200) << res.body;
      return body_of(res);
    });
  }
  expect_guest_sees_only_his_own("get_user_names", [&] {
    const Json names = body_of(call("get_user_names", "user_id=9"));
    // The filter for user 9 does not lead to an empty list either: the guest gets his own entry.
    EXPECT_EQ(names, (Json::array({{{"user_id", kGuest}, {"friendly_name", "friend_one"}}})));
    return names;
  });
  // The administrator's top users name the other user; the guest's do not.
  EXPECT_NE(body(call("get_plays_by_top_10_users")).find("Zed Secretname"), std::string::npos);
}

TEST_F(GraphRoutesTest, GraphsPageAndHistoryDialog) {
  add_guest_world();
  EXPECT_EQ(body(call("graphs")), "graphs|Graphs");
  EXPECT_EQ(body(call("history_table_modal", "user_id=9&start_date=2023-11-01")),
            "modal|History Data|user_id=9;start_date=2023-11-01");
  // Unlike the charts, the dialog does not swap in the guest's own id: asking for another user
  // gives "nothing".
  EXPECT_EQ(body(as_guest("history_table_modal", "user_id=9&start_date=2023-11-01")), "modal|History Data|nothing");
  EXPECT_EQ(body(as_guest("history_table_modal", "user_id=2&start_date=2023-11-01")),
            "modal|History Data|user_id=2;start_date=2023-11-01");
  // With no user named the dialog opens for the guest too, and the id stays empty rather than
  // being filled with his own.
  EXPECT_EQ(body(as_guest("history_table_modal", "start_date=2023-11-01")),
            "modal|History Data|user_id=;start_date=2023-11-01");
}

}  // namespace
}  // namespace vornix::test
