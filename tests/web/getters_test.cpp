// The JSON getters through the dispatcher and the HTTP API.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fakes/http_fake.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/whois.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/sources.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace routes = web::routes;

// The reverse resolver is set through a free function and not on the fixture, so it would outlive
// a test that replaced it. TearDown takes it out before the base fixture is torn down, and later
// tests do not inherit a stub.
class GettersTest : public RoutesTest {
 protected:
  void TearDown() override {
    helpers::set_reverse_resolver(nullptr);
    RoutesTest::TearDown();
  }
};

// The guest shares section 1 only: the movie (section 1) of the owner is his
// to see, the episode (section 2) of another user and the track (section 3)
// of a third are hidden. A hidden session keeps its masked item keys and
// what it shows of its state, progress, player and stream; every other value
// of the administrator's view of it is gone.
TEST_F(GettersTest, HiddenSessionsOfOtherUsersKeepOnlyTheirStateAndStream) {
  add_guest_world();
  set_user(kGuest, {{"shared_libraries", "1"}});
  // Cuts the sessions out of a fixture file so that several can share one container. The search
  // for '>' starts at "<MediaContainer", which steps over an XML declaration: from "<?xml
  // ?><MediaContainer size="1"><Video/></MediaContainer>" it returns "<Video/>".
  const auto inner = [](const std::string& name) {
    const std::string text = fixture("pms.status_sessions." + name + ".xml");
    const auto open = text.find('>', text.find("<MediaContainer")) + 1;
    return text.substr(open, text.rfind("</MediaContainer>") - open);
  };
  std::string episode = inner("episode_transcode");
  const std::string guest_user = "<User id=\"2\"";
  // std::string::replace throws when its position is npos, so a changed fixture should fail here
  // with a clear check instead.
  ASSERT_NE(episode.find(guest_user), std::string::npos);
  // The fixture's episode belongs to user 2, who is the guest himself. As user 9 it becomes
  // somebody else's session and has to be hidden by its section.
  episode.replace(episode.find(guest_user), guest_user.size(), "<User id=\"9\"");
  pms.on("GET", "/status/sessions",
         xml_response("<MediaContainer size=\"3\">" + inner("movie_direct") + episode + inner("track") +
                      "</MediaContainer>"));
  // The same request is made twice, first as the administrator and then as the guest; the first
  // answer is the measure for what the second one hides.
  const Json admin = body_of(call("get_activity"))["sessions"];
  const Json guest = body_of(call("get_activity", "", guest_login()))["sessions"];
  ASSERT_EQ(admin.size(), 3u) << admin.dump(1);
  // Hidden sessions stay in the list in masked form; they are not left out.
  ASSERT_EQ(guest.size(), 3u) << guest.dump(1);

  // What a hidden session may still show as the administrator sees it.
  const auto shown = [](const std::string& key) {
    for (const char* prefix : {"stream_", "transcode_", "video_", "audio_", "subtitle_"})
      if (key.starts_with(prefix)) return true;
    // These names must match in full, so a related key such as "title" or "file" is not let
    // through by resembling one of them.
    for (const char* fact : {"session_key",
                             "session_id",
                             "state",
                             "progress_percent",
                             "view_offset",
                             "duration",
                             "media_type",
                             "live",
                             "throttled",
                             "location",
                             "bandwidth",
                             "local",
                             "relayed",
                             "secure",
                             "platform",
                             "platform_name",
                             "platform_version",
                             "product",
                             "product_version",
                             "device",
                             "profile",
                             "quality_profile",
                             "optimized_version",
                             "optimized_version_profile",
                             "optimized_version_title",
                             "synced_version",
                             "synced_version_profile",
                             "container_decision",
                             "subtitles",
                             "container",
                             "bitrate",
                             "width",
                             "height",
                             "aspect_ratio"})
      if (key == fact) return true;
    return false;
  };
  // Values that tell nothing: empty ones and the theme's default pictures.
  const auto empty = [](const Json& v) {
    // An unset field is equal in both views without giving anything away. Left out of account
    // here, for instance, a "0" in both would be reported as a leak.
    return v.is_null() || v == "" || v == "0" || v == 0 || (v.is_array() && v.empty()) ||
           (v.is_object() && v.empty()) || json::to_text(v).starts_with("interfaces/default/images/");
  };
  // Counts the sessions that went through the hiding checks; without it the test would pass if no
  // session were hidden at all.
  int hidden = 0;
  for (const auto& seen : guest) {
    const Json* full = nullptr;
    // Pairs the two views by session key and not by position, so the order of the lists does not
    // matter. `full` points into `admin`, which stays unchanged while it is used.
    for (const auto& a : admin)
      if (a["session_key"] == seen["session_key"]) full = &a;
    ASSERT_NE(full, nullptr) << seen.dump(1);
    SCOPED_TRACE("session " + json::str(seen, "session_key"));
    EXPECT_NE(seen["user_id"], "2") << "no session is the guest's own";
    EXPECT_EQ(seen["friendly_name"], "Plex User");
    // Even in the guest's own section the user's name stays masked, as checked above, but the item
    // itself is shown.
    if ((*full)["section_id"] == "1") {
      EXPECT_EQ(seen["title"], (*full)["title"]) << "a session of his own section keeps its item";
      continue;
    }
    ++hidden;
    EXPECT_EQ(seen["title"], "Plex Media");
    EXPECT_EQ(seen["state"], (*full)["state"]);
    EXPECT_EQ(seen["progress_percent"], (*full)["progress_percent"]);
    EXPECT_EQ(seen["stream_container_decision"], (*full)["stream_container_decision"]);
    // Works from the data rather than a list of secrets: a value that is not empty and equals the
    // administrator's must be one of the permitted facts. An unchanged state passes, a title must
    // have become something else, and a field added later is covered as well.
    for (const auto& [key, value] : seen.items()) {
      // On a const object, operator[] with a missing key is undefined in nlohmann::json, so the
      // key has to be proven present before the next line reads it.
      ASSERT_TRUE(full->contains(key)) << "no key is added: " << key;
      if (value == (*full)[key] && !empty(value)) {
        EXPECT_TRUE(shown(key)) << key << " = " << value.dump();
      }
    }
    // These fields are named outright, so they stay covered even if the list of permitted facts
    // grows. Reading them from `full` is in order because the loop above found every key of `seen`
    // there.
    for (const char* gone : {"slug", "parent_slug", "grandparent_slug", "banner", "collections", "markers", "rating",
                             "audience_rating", "user_rating", "added_at", "updated_at", "last_viewed_at", "file_size",
                             "file", "guid", "key", "summary", "studio"})
      if (seen.contains(gone) && !empty((*full)[gone])) {
        EXPECT_NE(seen[gone], (*full)[gone]) << gone;
      }
    // Searches the whole session as text, which also finds an original name under another key or
    // in a nested value. The quotes limit the match to complete strings.
    const std::string text = seen.dump();
    // Values of one or two characters are passed over, since a key such as "1" could equally be a
    // stream index or a flag elsewhere in the session.
    for (const char* name : {"title", "grandparent_title", "parent_title", "rating_key", "grandparent_rating_key"})
      if (json::str(*full, name).size() > 2) {
        EXPECT_EQ(text.find("\"" + json::str(*full, name) + "\""), std::string::npos) << name << " " << text;
      }
  }
  // The episode and the track; the movie lies in the shared section.
  EXPECT_EQ(hidden, 2);
}

TEST_F(GettersTest, ActivityCountsStreamsAndBandwidth) {
  // A transcode of 4000 on the local network and a direct play of 2000 remote.
  const auto inner = [](const std::string& name) {
    const std::string text = fixture("pms.status_sessions." + name + ".xml");
    const auto open = text.find('>', text.find("<MediaContainer")) + 1;
    return text.substr(open, text.rfind("</MediaContainer>") - open);
  };
  std::string direct = inner("movie_direct");
  const std::string lan = "bandwidth=\"13000\" location=\"lan\"";
  ASSERT_NE(direct.find(lan), std::string::npos);
  // Turns the local 13000 into a remote 2000, so that each bandwidth total has exactly one session
  // behind it and a mix-up of the two would show.
  direct.replace(direct.find(lan), lan.size(), "bandwidth=\"2000\" location=\"wan\"");
  pms.on("GET", "/status/sessions",
         xml_response("<MediaContainer size=\"2\">" + inner("episode_transcode") + direct + "</MediaContainer>"));
  Json activity = body_of(call("get_activity"));
  ASSERT_EQ(activity["sessions"].size(), 2u) << activity.dump(1);
  // Taken out so that the remaining totals can be compared as one whole object, which also catches
  // an additional key.
  activity.erase("sessions");
  // The total is 4000 local plus 2000 remote. stream_count is text while the other counts are
  // numbers, and Json treats "2" and 2 as different, so the types are part of the check.
  EXPECT_EQ(activity, (Json{{"stream_count", "2"},
                            {"stream_count_direct_play", 1},
                            {"stream_count_direct_stream", 0},
                            {"stream_count_transcode", 1},
                            {"total_bandwidth", 6000},
                            {"lan_bandwidth", 4000},
                            {"wan_bandwidth", 2000}}));

  // With a key or an id the answer is the session itself, without the list and totals around it;
  // an unknown key gives an empty object.
  EXPECT_EQ(body_of(call("get_activity", "session_key=12"))["session_key"], "12");
  EXPECT_EQ(body_of(call("get_activity", "session_id=session-transcode-11"))["session_key"], "11");
  EXPECT_EQ(body_of(call("get_activity", "session_key=99")), Json::object());
  const auto [status, response] = api("get_activity", "session_key=12");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["data"]["session_key"], "12");

  // No sessions is a valid answer and not a failure: the totals are all there as zeros and nothing
  // is logged.
  pms.set_sessions({});
  EXPECT_EQ(body_of(call("get_activity")), (Json{{"stream_count", "0"},
                                                 {"stream_count_direct_play", 0},
                                                 {"stream_count_direct_stream", 0},
                                                 {"stream_count_transcode", 0},
                                                 {"total_bandwidth", 0},
                                                 {"lan_bandwidth", 0},
                                                 {"wan_bandwidth", 0},
                                                 {"sessions", Json::array()}}));
  // Checked before the broken answer below, whose warning would otherwise be in the log already.
  EXPECT_FALSE(logged("WARNING", "Unable to retrieve data for get_activity."));

  // A status of 200 with a body that is no session list counts as a failure, unlike the empty list
  // above: the answer is an empty object, with a warning.
  pms.on("GET", "/status/sessions", FakeResponse{200, "<html>", "text/html", {}, {}});
  EXPECT_EQ(body_of(call("get_activity")), Json::object());
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_activity."));
}

// Every getter when the servers and the database give nothing.
TEST_F(GettersTest, EachGetterWarnsAndAnswersItsEmptyValue) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  CONFIG->set_setting("PMS_URL", closed);
  // Keeps each failing request to the server short, as many of the cases below run into one.
  CONFIG->set_setting("PMS_TIMEOUT", 2);
  service_urls::set_base(Service::account, closed);
  service_urls::set_base(Service::registry_lookup, closed);
  // Every lookup finds no name, so the host's answer does not depend on the DNS of the machine
  // that runs the test.
  helpers::set_reverse_resolver([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  // Without these tables the getters that read users or the history fail in the database, just as
  // the others fail at the closed port.
  MonitorDatabase().action("DROP TABLE users");
  MonitorDatabase().action("DROP TABLE session_history");

  using Check = std::function<void(const Json&)>;
  // The expected value is captured by copy, because the check is kept in the table and runs long
  // after the argument is gone.
  auto is = [](Json want) -> Check { return [want](const Json& got) { EXPECT_EQ(got, want); }; };
  struct Case {
    std::string route, query;
    Check check;
    bool warns;
  };
  // What counts as empty differs from route to route: an object, a list, a text, null or false.
  // `warns` is false where the route treats the result as an answer in its own right, such as the
  // lookups, which put their error into the body. get_metadata_details does both.
  const std::vector<Case> cases = {
      {"get_activity", "", is(Json::object()), true},
      {"get_metadata_details", "rating_key=100",
       is({{"result", "error"}, {"message", "Unable to retrieve metadata for rating_key '100'"}}), true},
      {"get_recently_added_details", "count=5", is({{"recently_added", Json::array()}}), false},
      {"get_servers_info", "", is(Json::array()), true},
      {"get_server_identity", "", is(Json::object()), true},
      {"get_server_friendly_name", "", is(""), true},
      {"get_full_libraries_list", "", is(Json::array()), true},
      {"get_full_users_list", "", is(Json::array()), true},
      {"get_home_stats", "", is(nullptr), true},
      {"get_kestrune_info", "", [](const Json& got) { EXPECT_EQ(got.size(), 10u) << got.dump(); }, false},
      {"get_pms_update", "", is(Json::object()), false},
      {"get_geoip_lookup", "ip_address=8.8.8.8",
       is({{"result", "error"}, {"message", "Failed to lookup GeoIP info for address: 8.8.8.8"}}), false},
      {"get_whois_lookup", "ip_address=8.8.8.8",
       [](const Json& got) {
         EXPECT_EQ(got["host"], "Not available");
         EXPECT_EQ(got["nets"], Json::array());
         EXPECT_TRUE(json::str(got, "error").starts_with("Error: ")) << got.dump();
       },
       false},
      {"get_vornix_url", "", [](const Json& got) { EXPECT_TRUE(json::to_text(got).starts_with("http")); }, false},
      {"get_synced_items", "", is(nullptr), true},
      {"get_pms_sessions_json", "", is(false), true},
      {"get_friends_list", "", is(nullptr), true},
      {"get_user_details", "", is(nullptr), true},
      {"get_server_list", "", is(nullptr), true},
      {"get_sync_lists", "machine_id=abc", is(nullptr), true},
      {"get_servers", "", is(nullptr), true},
      {"get_sync_transcode_queue", "", is(nullptr), true},
  };
  // Guards the table against a row lost in an edit; a new getter has to raise this number too.
  ASSERT_EQ(cases.size(), 22u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto res = call(c.route, c.query);
    // A failed getter still answers 200, so a caller can tell the failure only by the body.
    EXPECT_EQ(res.status, 200) << res.body;
    c.check(body_of(res));
    // Comparing with `warns` checks both directions, so an unexpected warning fails as well. The
    // full stop after the name keeps get_servers apart from get_servers_info, whose warning is in
    // the same log.
    EXPECT_EQ(logged("WARNING", "Unable to retrieve data for " + c.route + "."), c.warns);
  }
}

TEST_F(GettersTest, GettersAnswerTheServersData) {
  // These two answers are set up here for get_server_list and get_sync_transcode_queue, which are
  // among the raw routes read below.
  account.on("GET", "/pms/servers.xml",
             xml_response("<MediaContainer size=\"1\"><Server name=\"Fake Server\"/></MediaContainer>"));
  pms.on("GET", "/sync/transcodeQueue", xml_response("<MediaContainer size=\"0\"/>"));
  const Json identity = body_of(call("get_server_identity"));
  EXPECT_EQ(identity["machine_identifier"], kMachineIdentifier);
  const Json servers = body_of(call("get_servers_info"));
  // An empty list has no element 0 to read, so the test has to stop here first.
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers[0]["machine_identifier"], kMachineIdentifier);
  const Json libraries = body_of(call("get_full_libraries_list"));
  ASSERT_FALSE(libraries.empty());
  EXPECT_TRUE(libraries[0].contains("section_id"));
  EXPECT_EQ(body_of(call("get_metadata_details", "rating_key=100"))["rating_key"], "100");
  EXPECT_FALSE(body_of(call("get_recently_added_details", "count=2"))["recently_added"].empty());

  // The raw routes answer one JSON string that holds the converted answer.
  for (const char* route : {"get_pms_sessions_json", "get_friends_list", "get_user_details", "get_server_list",
                            "get_servers", "get_sync_transcode_queue"}) {
    SCOPED_TRACE(route);
    const Json raw = body_of(call(route));
    ASSERT_TRUE(raw.is_string()) << raw.dump();
    // The text is parsed a second time because the first parse only gave the string. With
    // exceptions turned off, bad text yields a discarded value, which is no object and fails the
    // next check.
    const Json inner = Json::parse(raw.get<std::string>(), nullptr, false);
    EXPECT_TRUE(inner.is_object()) << raw;
    EXPECT_FALSE(logged("WARNING", std::string("Unable to retrieve data for ") + route + "."));
  }
  EXPECT_TRUE(
      Json::parse(body_of(call("get_sync_lists", std::string("machine_id=") + kMachineIdentifier)).get<std::string>())
          .is_object());
}

// "../1" and the empty key are refused before any request goes out, while "999" is well formed and
// is turned down only after the server was asked. The message is the same for all three and quotes
// the key as given.
TEST_F(GettersTest, MetadataErrorMapNamesTheKey) {
  for (const std::string key : {"../1", "", "999"}) {
    // Cleared for each key, so the count below belongs to this key alone.
    clear_fake_requests();
    EXPECT_EQ(body_of(call("get_metadata_details", "rating_key=" + key)),
              (Json{{"result", "error"}, {"message", "Unable to retrieve metadata for rating_key '" + key + "'"}}));
    if (key != "999") {
      EXPECT_EQ(fake_requests(), 0u) << key;
    }
  }
  // "..%2F1" is decoded to "../1" before it is checked, as the message shows. Through the API the
  // same error map comes with status 400.
  const auto [status, response] = api("get_metadata", "rating_key=..%2F1");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(response["result"], "error");
  EXPECT_EQ(response["message"], "Unable to retrieve metadata for rating_key '../1'");
}

TEST_F(GettersTest, RecentlyAddedTypeWinsOverMediaType) {
  std::vector<std::string> asked;
  // Puts a recorder in place of the data source, so the test sees the arguments as the route
  // passes them on.
  routes::sources().get_recently_added_details = [&](const std::string& start, const std::string& count,
                                                     const std::string& media_type,
                                                     const std::string& section_id) -> Json {
    // The separators keep empty arguments visible: "0|0|show|" ends in an empty section.
    asked.push_back(start + "|" + count + "|" + media_type + "|" + section_id);
    return {{"recently_added", Json::array({{{"rating_key", "1"}}})}};
  };
  call("get_recently_added_details", "type=movie&media_type=show&start=5&count=2&section_id=3");
  call("get_recently_added_details", "media_type=show");
  // The API's get_recently_added leads to the route get_recently_added_details, so it reaches the
  // same recorder.
  api("get_recently_added", "count=4&type=artist");
  // In the first call "movie" beats "show" although both are given; media_type counts only when
  // type is missing. A start or count left out arrives as "0".
  EXPECT_EQ(asked, (std::vector<std::string>{"5|2|movie|3", "0|0|show|", "0|4|artist|"}));
}

TEST_F(GettersTest, HomeStatsReadEveryOption) {
  std::vector<HomeStatsQuery> asked;
  routes::sources().get_home_stats = [&](const HomeStatsQuery& q) -> std::optional<Json> {
    asked.push_back(q);
    return Json::array({{{"stat_id", "top_movies"}}});
  };
  // Fills asked[0] to asked[3]. The numbers are another spelling of the names: 0 is plays and 1 is
  // duration.
  for (const char* type : {"0", "plays", "1", "duration"}) call("get_home_stats", std::string("stats_type=") + type);
  // This is asked[4], with every option given; the API call after it is asked[5], and the bare
  // call asked[6].
  call("get_home_stats",
       "grouping=1&time_range=7&stats_start=2&stats_count=3&stat_id=top_users&section_id=4&user_id=5"
       "&before=2023-11-10&after=2023-11-01");
  api("get_home_stats", "stats_type=1&grouping=0");
  call("get_home_stats");
  // The checks below read by index, so a missing call must end the test here.
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0].stats_type, "plays");
  EXPECT_EQ(asked[1].stats_type, "plays");
  EXPECT_EQ(asked[2].stats_type, "duration");
  EXPECT_EQ(asked[3].stats_type, "duration");
  const auto& all = asked[4];
  // Grouping is optional, so that "not given" differs from an explicit 0: asked[5] holds false,
  // while asked[6] holds no value.
  EXPECT_EQ(all.grouping, std::optional(true));
  EXPECT_EQ(all.time_range, "7");
  EXPECT_EQ(all.stats_start, "2");
  EXPECT_EQ(all.stats_count, "3");
  EXPECT_EQ(all.stat_id, "top_users");
  EXPECT_EQ(all.section_id, "4");
  EXPECT_EQ(all.user_id, "5");
  EXPECT_EQ(all.before, "2023-11-10");
  EXPECT_EQ(all.after, "2023-11-01");
  EXPECT_EQ(asked[5].stats_type, "duration");
  EXPECT_EQ(asked[5].grouping, std::optional(false));
  EXPECT_FALSE(asked[6].grouping.has_value());
  // An option that is given stays text, as "7" above, while a default is a number, so code that
  // reads the query has to cope with both.
  EXPECT_EQ(asked[6].time_range, 30);
  EXPECT_EQ(asked[6].stats_count, 10);
  EXPECT_EQ(asked[6].stats_type, "plays");

  // A date that is no date is refused by the data layer: a clear 400.
  routes::sources().get_home_stats = {};
  // The recorder was taken out just before, so this call is no longer answered by it, and the date
  // gets as far as the code that checks it.
  const auto res = call("get_home_stats", "before=yesterday");
  EXPECT_EQ(res.status, 400) << res.body;
}

TEST_F(GettersTest, HomeStatsByPlayTime) {
  add_user(1, "alice");
  add_user(3, "bob");
  // Alice plays more often, Bob for longer.
  for (int i = 0; i < 3; ++i) add_play({.user_id = 1, .user = "alice", .stopped = std::nullopt});
  // One play of 19000 from start to stop against three by Alice, so each way of ranking must put a
  // different user first.
  add_play({.user_id = 3, .user = "bob", .started = kNow - 20000, .stopped = kNow - 1000});
  // Returns the user in the first row of the top_users card for the given stats type.
  auto first_user = [&](const std::string& type) {
    const Json card = body_of(call("get_home_stats", "stat_id=top_users&stats_type=" + type));
    const Json& rows = json::field(card, "rows");
    if (!rows.is_array() || rows.empty()) {
      // ASSERT macros return without a value and so cannot be used in a lambda that returns a
      // string. The failure is recorded by hand, and the empty string then fails the caller's
      // comparison too.
      ADD_FAILURE() << card.dump();
      return std::string();
    }
    return json::str(rows[0], "user");
  };
  EXPECT_EQ(first_user("0"), "alice");
  EXPECT_EQ(first_user("1"), "bob");
}

TEST_F(GettersTest, GeoipRefusesMissingAndInvalidAddressesUnasked) {
  struct Case {
    std::string query, message;
  };
  // A missing and an empty address get the same message. In the last row "%26x%3Dy" is decoded to
  // "&x=y" and stays part of the address, so it is refused as a whole instead of opening a second
  // parameter.
  for (const auto& c : std::vector<Case>{{"", "No IP address provided."},
                                         {"ip_address=", "No IP address provided."},
                                         {"ip_address=999.1.1.1", "Invalid IP address provided: 999.1.1.1"},
                                         {"ip_address=1.2.3.4%26x%3Dy", "Invalid IP address provided: 1.2.3.4&x=y"}}) {
    EXPECT_EQ(body_of(call("get_geoip_lookup", c.query)), (Json{{"result", "error"}, {"message", c.message}}))
        << c.query;
  }
  // Counted before the answer for a valid address is set up: none of the four reached the service.
  EXPECT_EQ(fake_requests(), 0u);

  account.on("GET", "/api/v2/geoip",
             xml_response("<location code=\"US\" country=\"United States\" city=\"Mountain View\" "
                          "coordinates=\"37.4,-122.1\" postal_code=\"94035\" time_zone=\"America/Los_Angeles\"/>"));
  const Json found = body_of(call("get_geoip_lookup", "ip_address=8.8.8.8"));
  EXPECT_EQ(found["result"], "success");
  EXPECT_EQ(found["data"]["city"], "Mountain View");
  const auto [status, response] = api("get_geoip_lookup", "ip_address=8.8.8.8");
  EXPECT_EQ(status, 200);
  // The route keeps the location under "data" inside its result; the API uses that same "data" as
  // its own and does not nest it once more.
  EXPECT_EQ(response["data"]["code"], "US");
}

TEST_F(GettersTest, WhoisAgainstAFakeRegistry) {
  HttpFake registry;
  // The base carries a path of its own, so the lookup must arrive as /rdap/ip/8.8.8.8.
  service_urls::set_base(Service::registry_lookup, registry.url("/rdap"));
  // Knows one address and answers every other one with no name, without a real DNS query.
  helpers::set_reverse_resolver([](const std::string& ip) -> std::optional<std::string> {
    if (ip == "8.8.8.8") return "dns.google";
    return std::nullopt;
  });
  registry.on("GET", "/rdap/ip/8.8.8.8",
              {200, read_file(fixture_dir() + "/../data/rdap.ip.google.json"), "application/rdap+json", {}, {}});
  // Asked as a guest, since this route is open to any login.
  const Json found = body_of(as_guest("get_whois_lookup", "ip_address=8.8.8.8"));
  EXPECT_EQ(found["host"], "dns.google");
  ASSERT_EQ(found["nets"].size(), 1u) << found.dump();
  EXPECT_EQ(found["nets"][0]["country"], "United States");
  // On success the key is absent, not merely empty.
  EXPECT_FALSE(found.contains("error"));
  const Json invalid = body_of(call("get_whois_lookup", "ip_address=nope"));
  EXPECT_EQ(invalid["error"], "Invalid IP address provided: nope.");
  // Only the valid address was looked up; "nope" was refused before a request was made.
  EXPECT_EQ(registry.request_count(), 1u);
}

// Fixes who may call each route and under which names the API offers it, because a change there
// opens or closes a route without any getter failing.
TEST_F(GettersTest, AccessAndApiNames) {
  struct Case {
    std::string route;
    web::Access access;
    std::vector<std::string> api_names;
    bool sanitized;
  };
  const auto login = web::Access::any_login;
  const auto admin = web::Access::admin;
  // An empty name list means that the API does not offer the route. The names can mislead: the
  // API's get_recently_added belongs to get_recently_added_details, which is for the
  // administrator, while the route called get_recently_added is open to any login and has no API
  // name.
  const std::vector<Case> cases = {
      {"get_activity", login, {"get_activity"}, false},
      {"get_metadata_details", admin, {"get_metadata"}, false},
      {"get_recently_added_details", admin, {"get_recently_added"}, false},
      {"get_full_libraries_list", admin, {"get_libraries"}, false},
      {"get_full_users_list", admin, {"get_users"}, false},
      {"get_geoip_lookup", login, {"get_geoip_lookup"}, false},
      {"get_whois_lookup", login, {"get_whois_lookup"}, false},
      {"get_vornix_url", admin, {}, false},
      {"get_synced_items", admin, {}, true},
      {"get_user_names", login, {"get_user_names"}, true},
      {"get_server_list", admin, {}, false},
      {"get_recently_added", login, {}, false},
      {"terminate_session", admin, {"terminate_session"}, false},
      {"home_stats", login, {}, false},
      {"open_plex_xml", admin, {}, false},
  };
  for (const auto& c : cases) {
    const web::Route* route = web::web_interface().find(c.route);
    // Stops before the pointer is used, and names the route that is not registered.
    ASSERT_NE(route, nullptr) << c.route;
    EXPECT_EQ(route->access, c.access) << c.route;
    EXPECT_EQ(route->api_names, c.api_names) << c.route;
    EXPECT_EQ(route->sanitize_out, c.sanitized) << c.route;
    // Of these routes, only terminate_session may be restricted to POST.
    EXPECT_EQ(route->post_only, c.route == "terminate_session") << c.route;
    // The help text is checked only for routes that have an API name; with an empty list the loop
    // does nothing.
    for (const auto& name : c.api_names)
      EXPECT_EQ(web::api2::help_layout_error(route->api_help), std::nullopt) << name << ": " << route->api_help;
  }
}

}  // namespace
}  // namespace vornix::test
