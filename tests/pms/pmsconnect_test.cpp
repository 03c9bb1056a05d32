/*
 * Checks the media server client at three depths: the method and target a wrapper sends, the input
 * it refuses before any request, and the records its parsers build from XML. The fake keeps the
 * requests it received and the log grows through a test, so loops over cases clear the one or mark
 * the other before they count or search. Settings are looked up in CONFIG and in the file on disk,
 * because a changed setting reaches the file only when it is saved. The first image test fixes the
 * clock, which makes refreshed addresses comparable as whole text.
 */
#include "vornix/pms/pmsconnect.h"

#include <gtest/gtest.h>

#include <functional>

#include "pms_test.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/viewer.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::HttpFake;
using test::RecordedRequest;

FakeResponse xml(std::string body) { return FakeResponse{200, std::move(body), "application/xml"}; }

class PmsConnectTest : public test::PmsTest {
 protected:
  // The setting as the configuration file on disk holds it ("" when the
  // file was never written).
  std::string saved(const std::string& key) const {
    if (!std::filesystem::exists(tmp.file("config.ini"))) return "";
    // Opens the file through its own Config, because CONFIG would also show values that were set
    // but not saved.
    return Config(tmp.file("config.ini")).get_str(key);
  }
  bool config_written() const { return std::filesystem::exists(tmp.file("config.ini")); }
};

// Compares the raw target, so the encoding and the order of the parameters are part of what is
// checked. The answers do not matter here; each case looks at the request alone.
TEST_F(PmsConnectTest, EveryWrapperSendsItsMethodAndTarget) {
  struct Case {
    std::string name;
    std::function<void(PmsConnect&)> call;
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"get_sessions", [](PmsConnect& c) { c.get_sessions(); }, "GET", "/status/sessions"},
      {"get_sessions_terminate", [](PmsConnect& c) { c.get_sessions_terminate("ab", "a b&c"); }, "GET",
       "/status/sessions/terminate?sessionId=ab&reason=a+b%26c"},
      {"get_metadata", [](PmsConnect& c) { c.get_metadata("100"); }, "GET", "/library/metadata/100?includeMarkers=1"},
      {"get_epg_metadata", [](PmsConnect& c) { c.get_epg_metadata("/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1"); },
       "GET", "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1"},
      {"get_metadata_children", [](PmsConnect& c) { c.get_metadata_children("201"); }, "GET",
       "/library/metadata/201/children"},
      {"get_metadata_children of a collection", [](PmsConnect& c) { c.get_metadata_children("500", true); }, "GET",
       "/library/collections/500/children"},
      {"get_metadata_grandchildren", [](PmsConnect& c) { c.get_metadata_grandchildren("200"); }, "GET",
       "/library/metadata/200/grandchildren"},
      {"get_playlist_items", [](PmsConnect& c) { c.get_playlist_items("600"); }, "GET", "/playlists/600/items"},
      {"get_recently_added", [](PmsConnect& c) { c.get_recently_added(); }, "GET",
       "/library/recentlyAdded?X-Plex-Container-Start=0&X-Plex-Container-Size=0"},
      {"get_library_recently_added", [](PmsConnect& c) { c.get_library_recently_added("1", "5", "10"); }, "GET",
       "/library/sections/1/recentlyAdded?X-Plex-Container-Start=5&X-Plex-Container-Size=10"},
      {"get_children_list_related", [](PmsConnect& c) { c.get_children_list_related("100"); }, "GET",
       "/hubs/metadata/100/related"},
      {"get_childrens_list", [](PmsConnect& c) { c.get_childrens_list("200"); }, "GET",
       "/library/metadata/200/allLeaves"},
      {"get_server_list", [](PmsConnect& c) { c.get_server_list(); }, "GET", "/servers"},
      {"get_server_prefs", [](PmsConnect& c) { c.get_server_prefs(); }, "GET", "/:/prefs"},
      {"get_local_server_identity", [](PmsConnect& c) { c.get_local_server_identity(); }, "GET", "/identity"},
      {"get_libraries_list", [](PmsConnect& c) { c.get_libraries_list(); }, "GET", "/library/sections"},
      {"get_library_list defaults", [](PmsConnect& c) { c.get_library_list("1"); }, "GET",
       "/library/sections/1/all?X-Plex-Container-Start=0&X-Plex-Container-Size=0"},
      {"get_library_list with every piece",
       [](PmsConnect& c) {
         // A path segment and a label are percent-encoded: "by genre" becomes by%20genre and "a
         // b/c" becomes a%20b%2Fc. The reason of get_sessions_terminate above is form-encoded
         // instead, so "a b&c" becomes a+b%26c. The parts follow in a fixed order: start, size,
         // type filter, label.
         c.get_library_list("3", "by genre", "100", "50", pmsconnect::artist_albums_filter("300"), "a b/c");
       },
       "GET",
       "/library/sections/3/by%20genre?X-Plex-Container-Start=100&X-Plex-Container-Size=50&artist.id=300&type=9&"
       "label=a%20b%2Fc"},
      {"get_library_list with a type filter",
       [](PmsConnect& c) { c.get_library_list("4", "all", "0", "10", pmsconnect::type_filter("picture")); }, "GET",
       "/library/sections/4/all?X-Plex-Container-Start=0&X-Plex-Container-Size=10&type=13&clusterZoomLevel=1"},
      {"get_library_labels", [](PmsConnect& c) { c.get_library_labels("1"); }, "GET", "/library/sections/1/label"},
      {"get_sync_item", [](PmsConnect& c) { c.get_sync_item("42"); }, "GET", "/sync/items/42"},
      {"get_sync_transcode_queue", [](PmsConnect& c) { c.get_sync_transcode_queue(); }, "GET", "/sync/transcodeQueue"},
      {"get_search", [](PmsConnect& c) { c.get_search("a/b é"); }, "GET",
       "/hubs/search?query=a/b%20%C3%A9&includeCollections=1"},
      {"get_search with a limit", [](PmsConnect& c) { c.get_search("x&y=1", "5"); }, "GET",
       "/hubs/search?query=x%26y%3D1&includeCollections=1&limit=5"},
      {"get_account", [](PmsConnect& c) { c.get_account(); }, "GET", "/myplex/account"},
      {"put_refresh_reachability", [](PmsConnect& c) { c.put_refresh_reachability(); }, "PUT",
       "/myplex/refreshReachability"},
      {"put_updater", [](PmsConnect& c) { c.put_updater(); }, "PUT", "/updater/check?download=0"},
      {"get_updater", [](PmsConnect& c) { c.get_updater(); }, "GET", "/updater/status"},
      {"get_hub_recently_added", [](PmsConnect& c) { c.get_hub_recently_added("0", "10", "1", true); }, "GET",
       "/hubs/home/recentlyAdded?X-Plex-Container-Start=0&X-Plex-Container-Size=10&type=1&personal=1"},
      {"get_hub_recently_added defaults", [](PmsConnect& c) { c.get_hub_recently_added(); }, "GET",
       "/hubs/home/recentlyAdded?X-Plex-Container-Start=0&X-Plex-Container-Size=0&type="},
      {"get_dvrs", [](PmsConnect& c) { c.get_dvrs(); }, "GET", "/livetv/dvrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, only_request() would also count the requests of earlier cases and fail.
    pms.clear_requests();
    PmsConnect client;
    c.call(client);
    auto request = only_request(pms);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    // The client is built without arguments, so its token is the PMS_TOKEN of the base set-up.
    EXPECT_EQ(request.header("X-Plex-Token"), "admin-token");
  }
}

// Without a format the answer's text is the body as received. With "json" it is JSON text in which
// XML attributes get an "@" before their name; both sides are parsed, so spacing does not matter.
// The terminate call has an empty body, yet still gives a response whose status the caller can
// read.
TEST_F(PmsConnectTest, WrappersPassTheOutputFormatOn) {
  pms.on("GET", "/status/sessions", xml(R"(<MediaContainer size="0"/>)"));
  PmsConnect client;
  auto raw = client.get_sessions();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, R"(<MediaContainer size="0"/>)");
  auto json = client.get_sessions("json");
  ASSERT_TRUE(json);
  EXPECT_EQ(Json::parse(json->text), Json::parse(R"({"MediaContainer":{"@size":"0"}})"));

  pms.on("GET", "/status/sessions/terminate", FakeResponse{200, "", "text/plain"});
  auto response = client.get_sessions_terminate("s1", "bye");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

// A missing guide entry is an ordinary outcome: no result, and neither a warning nor an error. The
// count of 1 shows that the server was really asked and that the path was not refused beforehand.
TEST_F(PmsConnectTest, GuideEntryTheServerDoesNotKnowIsNothingWithoutAnError) {
  EXPECT_FALSE(PmsConnect().get_epg_metadata("/tv.epg/metadata/unknown"));
  EXPECT_EQ(pms.request_count(), 1u);
  EXPECT_TRUE(quiet()) << log();
}

// These ids become part of the path or the query, where "1/../x" or "1?a=b" would change which
// resource is asked for. The lambdas put the bad id into one argument at a time and leave the
// others valid. A refusal gives no answer, logs a warning and sends nothing.
TEST_F(PmsConnectTest, IdsThatAreNotAllDigitsMakeNoRequest) {
  // The type of get_hub_recently_added and the limit of get_search may be empty, as the wrapper
  // table shows with "&type=" and with a search that has no limit. The added "x" keeps the empty
  // id from being a valid value there.
  const std::vector<std::function<PmsConnect::Answer(PmsConnect&, const std::string&)>> wrappers = {
      [](PmsConnect& c, const std::string& id) { return c.get_metadata(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_metadata_children(id, true); },
      [](PmsConnect& c, const std::string& id) { return c.get_metadata_grandchildren(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_playlist_items(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_children_list_related(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_childrens_list(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_recently_added(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_recently_added("1", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_recently_added("1", "0", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_recently_added(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_recently_added("0", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_list(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_list("1", "all", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_list("1", "all", "0", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_library_labels(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_sync_item(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_hub_recently_added(id); },
      [](PmsConnect& c, const std::string& id) { return c.get_hub_recently_added("0", id); },
      [](PmsConnect& c, const std::string& id) { return c.get_hub_recently_added("0", "0", id + "x"); },
      [](PmsConnect& c, const std::string& id) { return c.get_search("q", id + "x"); },
  };
  PmsConnect client;
  // The list includes an empty id, a sign and a leading space. The last two would pass a
  // conversion such as std::stoi, which skips leading blanks and accepts a minus, so a digit check
  // has to look at each character.
  for (const std::string id : {"1/../x", "1?a=b", "", "-1", " 1"}) {
    for (std::size_t i = 0; i < wrappers.size(); ++i) {
      SCOPED_TRACE("'" + id + "' into wrapper " + std::to_string(i));
      mark();
      EXPECT_FALSE(wrappers[i](client, id));
      EXPECT_TRUE(logged("WARNING", "refused")) << log();
    }
  }
  // This method returns containers and not an answer, so a refused count shows as an empty vector.
  EXPECT_TRUE(client.fetch_library_list("1", "all", "1x").empty());
  // Checked once after the loops: none of the combinations reached the server.
  EXPECT_EQ(pms.request_count(), 0u);
}

// The suffix goes into the query, so it has to consist entirely of known pieces. "&type=1&x=1"
// begins well but ends in an unknown part, "type=1" lacks the leading ampersand, and "&type=7" has
// the right shape with a value that is not accepted.
TEST_F(PmsConnectTest, SortSuffixMustComeFromTheTable) {
  PmsConnect client;
  for (const std::string bad : {"&sort=titleSort", "&type=1&x=1", "type=1", "&type=7", "&artist.id=1/2", "&"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(client.get_library_list("1", "all", "0", "10", bad));
  }
  EXPECT_EQ(pms.request_count(), 0u);
  // An unknown kind and an artist id with a letter in it both give an empty suffix and no error.
  // "picture" is a known kind, as the wrapper table shows, but "photo" is not. A caller who needs
  // a filter must check for the empty text, because it adds nothing to the query.
  EXPECT_EQ(pmsconnect::type_filter("photo"), "");
  EXPECT_EQ(pmsconnect::type_filter("nonsense"), "");
  EXPECT_EQ(pmsconnect::artist_albums_filter("3a"), "");
  // The pieces may come in either order: the type stands first here, while artist_albums_filter()
  // puts artist.id first.
  for (const std::string& good : {pmsconnect::type_filter("album") + "&artist.id=300", pmsconnect::type_filter("clip")})
    client.get_library_list("1", "all", "0", "10", good);
  auto requests = pms.requests();
  // Has to be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].target.ends_with("&type=9&artist.id=300")) << requests[0].target;
  EXPECT_TRUE(requests[1].target.ends_with("&type=12&clusterZoomLevel=1")) << requests[1].target;
}

// A section of `total` items paged by the request's start and size; pages
// from `no_total_from` on leave "totalSize" out.
test::FakeHandler paging(int total, int no_total_from = -1) {
  // Captures by copy, because the handler runs after paging() has returned and its parameters are
  // gone.
  return [=](const RecordedRequest& r) {
    int start = std::stoi(r.param("X-Plex-Container-Start"));
    int size = std::stoi(r.param("X-Plex-Container-Size"));
    // Limited at both ends: with a total of 250, start 200 and size 100 give 50 items, and a start
    // beyond the total gives 0 instead of a negative count.
    int n = std::max(0, std::min(size, total - start));
    // The offset repeats the requested start, so a test can see which pages were kept as well as
    // which were asked for.
    std::string body = "<MediaContainer size=\"" + std::to_string(n) + "\" offset=\"" + std::to_string(start) + "\"";
    // With -1 each page states the total. With 100 the page at start 0 states it and the page at
    // 100 does not; with 0 none does.
    if (no_total_from < 0 || start < no_total_from) body += " totalSize=\"" + std::to_string(total) + "\"";
    body += ">";
    for (int i = 0; i < n; ++i) body += "<Video ratingKey=\"" + std::to_string(1000 + start + i) + "\"/>";
    body += "</MediaContainer>";
    return xml(body);
  };
}

// An empty count lists the whole section in pages of 100, while a count of "1" makes one request
// and stops although 250 items exist. A page without totalSize is dropped with a warning and ends
// the listing, but the pages before it are kept: the starts are then 0 and 100, the offsets just
// 0.
TEST_F(PmsConnectTest, FetchLibraryListPages) {
  struct Case {
    std::string name;
    int no_total_from;
    std::string count;
    std::vector<std::string> starts;   // of the requests made
    std::vector<std::string> offsets;  // of the containers answered
    bool warns;
    // Cases that leave this out use 250, so their listing ends in a partial page of 50.
    int total = 250;  // items in the section
  };
  const std::vector<Case> cases = {
      {"one page asked", -1, "1", {"0"}, {"0"}, false},
      {"whole section", -1, "", {"0", "100", "200"}, {"0", "100", "200"}, false},
      // The last full page ends the listing: no request for an empty page.
      {"a whole number of pages", -1, "", {"0", "100"}, {"0", "100"}, false, 200},
      {"empty section", -1, "", {"0"}, {"0"}, false, 0},
      {"page without totalSize", 100, "", {"0", "100"}, {"0"}, true},
      {"first page without totalSize", 0, "", {"0"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pms.on("GET", "/library/sections/{}/all", paging(c.total, c.no_total_from));
    pms.clear_requests();
    mark();
    auto containers = PmsConnect().fetch_library_list("1", "all", c.count, pmsconnect::type_filter("movie"));
    std::vector<std::string> starts, offsets;
    for (const auto& r : pms.requests()) {
      starts.push_back(r.param("X-Plex-Container-Start"));
      // The full size is asked for even on the last page; the server shortens the answer.
      EXPECT_EQ(r.param("X-Plex-Container-Size"), c.count.empty() ? "100" : c.count);
      EXPECT_EQ(r.param("type"), "1");
    }
    for (const auto& e : containers) {
      EXPECT_STREQ(e.node.name(), "MediaContainer");
      offsets.push_back(e.node.attribute("offset").value());
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(offsets, c.offsets);
    // Compared with the flag in both directions, so an unexpected warning fails the case as well.
    EXPECT_EQ(logged("WARNING", "Kestrune Pmsconnect :: Unable to parse XML for fetch_library_list: "), c.warns)
        << log();
  }
}

// An answer that cannot be read gives the empty value of that parser. The name in the warning is
// not always that of the method called: get_servers_info() warns as get_server_list, and
// get_server_pref() as get_local_server_name. Anyone who searches the log for these failures
// depends on the names in this table.
TEST_F(PmsConnectTest, ParsersWarnUnderTheirNamesAndAnswerTheirEmptyValue) {
  struct Case {
    std::string path;
    std::string name;
    std::function<Json(PmsConnect&)> call;
    Json empty;
  };
  const std::vector<Case> cases = {
      {"/servers", "get_server_list", [](PmsConnect& c) { return c.get_servers_info(); }, Json::array()},
      {"/identity", "get_local_server_identity", [](PmsConnect& c) { return c.get_server_identity(); }, Json::object()},
      {"/:/prefs", "get_local_server_name", [](PmsConnect& c) { return Json(*c.get_server_pref("FriendlyName")); }, ""},
      {"/myplex/account", "get_server_response",
       [](PmsConnect& c) {
         // The text "nothing" stands for the absent optional. It has to differ from an empty
         // object, which is the result for readable XML without a MyPlex element.
         auto r = c.get_server_response();
         return r ? *r : Json("nothing");
       },
       "nothing"},
      {"/livetv/dvrs", "get_dvrs_list", [](PmsConnect& c) { return c.get_dvrs_list(); }, Json::array()},
      {"/library/sections/1/all", "fetch_library_list",
       [](PmsConnect& c) { return Json(c.fetch_library_list("1").size()); }, 0},
  };
  for (bool reachable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (reachable ? " (not XML)" : " (unreachable)"));
      // The routes matter in the first round alone; in the second the client gets a closed address
      // and does not reach the fake.
      if (reachable) pms.on("GET", c.path, FakeResponse{200, "<not xml", "text/plain"});
      mark();
      // An empty address leaves the client on the configured server, which is the fake.
      PmsConnect client(reachable ? "" : "http://127.0.0.1:" + std::to_string(test::closed_port()));
      EXPECT_EQ(c.call(client), c.empty);
      EXPECT_TRUE(logged("WARNING", "Kestrune Pmsconnect :: Unable to parse XML for " + c.name + ": ")) << log();
    }
  }
}

// An attribute the server leaves out becomes empty text, so the second server still has its host,
// port and version keys. Most record keys are respelled, such as machineIdentifier to
// machine_identifier, but refreshedAt keeps the spelling of the XML.
TEST_F(PmsConnectTest, ServerInformation) {
  pms.on(
      "GET", "/servers",
      xml(R"(<MediaContainer size="2"><Server name="Box" host="10.0.0.2" port="32400" machineIdentifier="abc" version="1.40.1"/>
                <Server name="Other" machineIdentifier="def"/></MediaContainer>)"));
  pms.on("GET", "/identity", xml(R"(<MediaContainer size="0" machineIdentifier="abc" version="1.40.1"/>)"));
  pms.on(
      "GET", "/livetv/dvrs",
      xml(R"(<MediaContainer size="2"><Dvr key="1" uuid="u1" language="eng" lineupTitle="Air" lineup="l1" country="nz" refreshedAt="1700" epgIdentifier="tv.plex.providers.epg.cloud:1"/>
                <Dvr key="2"/></MediaContainer>)"));
  PmsConnect client;
  EXPECT_EQ(
      client.get_servers_info(),
      Json::parse(R"([{"name":"Box","machine_identifier":"abc","host":"10.0.0.2","port":"32400","version":"1.40.1"},
                           {"name":"Other","machine_identifier":"def","host":"","port":"","version":""}])"));
  EXPECT_EQ(client.get_server_identity(), Json::parse(R"({"machine_identifier":"abc","version":"1.40.1"})"));
  auto dvrs = client.get_dvrs_list();
  ASSERT_EQ(dvrs.size(), 2u);
  EXPECT_EQ(dvrs[0], Json::parse(R"({"key":"1","uuid":"u1","language":"eng","lineup_title":"Air","lineup":"l1",
                                    "country":"nz","refreshedAt":"1700","epg_identifier":"tv.plex.providers.epg.cloud:1"})"));
  EXPECT_EQ(dvrs[1]["key"], "2");
  EXPECT_EQ(dvrs[1]["epg_identifier"], "");
  EXPECT_TRUE(quiet()) << log();
}

// The second id differs from FriendlyName only in case, and its value must not be returned for it.
// NoValue lacks the value attribute altogether.
constexpr const char* kPrefs = R"(<MediaContainer size="3">
  <Setting id="FriendlyName" value="Box"/>
  <Setting id="friendlyname" value="wrong case"/>
  <Setting id="ButlerUpdateChannel" value="8"/>
  <Setting id="NoValue"/>
</MediaContainer>)";

// An empty id gives nullopt and a debug line, without a request. An unknown id and a setting
// without a value both give empty text, so a caller cannot tell from "" whether the setting
// exists.
TEST_F(PmsConnectTest, ServerPreference) {
  pms.on("GET", "/:/prefs", xml(kPrefs));
  PmsConnect client;
  EXPECT_EQ(client.get_server_pref(""), std::nullopt);
  EXPECT_TRUE(logged("DEBUG", "Kestrune Pmsconnect :: Server preferences queried but no parameter received."));
  EXPECT_EQ(pms.request_count(), 0u);
  EXPECT_EQ(client.get_server_pref("FriendlyName"), "Box");
  EXPECT_EQ(client.get_server_pref("Unknown"), "");
  EXPECT_EQ(client.get_server_pref("NoValue"), "");
  EXPECT_TRUE(quiet()) << log();
}

// The preference comes first. When it is empty, the name is taken from the /servers entry whose
// machineIdentifier equals PMS_IDENTIFIER, so "def" leads to "Other". The configuration is saved
// only for a name that was found and differs from the stored one; when none is found the result is
// "" and PMS_NAME keeps "Old name".
TEST_F(PmsConnectTest, FriendlyName) {
  struct Case {
    std::string name;
    std::string prefs;
    std::string identifier;
    std::string stored;
    std::string want;
    bool written;
  };
  const std::string no_name = R"(<MediaContainer><Setting id="FriendlyName" value=""/></MediaContainer>)";
  const std::vector<Case> cases = {
      {"unchanged", kPrefs, "def", "Box", "Box", false},
      {"changed", kPrefs, "def", "Old name", "Box", true},
      {"empty preference: /servers", no_name, "def", "Old name", "Other", true},
      {"no preference and no matching server", "<MediaContainer/>", "xyz", "Old name", "", false},
  };
  pms.on(
      "GET", "/servers",
      xml(R"(<MediaContainer><Server name="Box" machineIdentifier="abc"/><Server name="Other" machineIdentifier="def"/></MediaContainer>)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set_setting() calls below change memory only. With the file gone, its existence later
    // shows that get_server_friendly_name() itself saved.
    std::filesystem::remove(tmp.file("config.ini"));
    CONFIG->set_setting("PMS_NAME", c.stored);
    CONFIG->set_setting("PMS_IDENTIFIER", c.identifier);
    pms.on("GET", "/:/prefs", xml(c.prefs));
    mark();
    EXPECT_EQ(pmsconnect::get_server_friendly_name(), c.want);
    EXPECT_TRUE(logged("INFO", "Kestrune Pmsconnect :: Requesting name from server..."));
    // This line goes with a saved change: the unchanged case reads a name too, but does not log
    // it.
    EXPECT_EQ(logged("INFO", "Kestrune Pmsconnect :: Server name retrieved."), c.written);
    EXPECT_EQ(config_written(), c.written);
    EXPECT_EQ(CONFIG->get_str("PMS_NAME"), c.written ? c.want : c.stored);
    if (c.written) {
      EXPECT_EQ(saved("PMS_NAME"), c.want);
    }
  }
}

// An unknown state decides the reason even when an error is present, and a failed or missing state
// counts as not mapped. The states "mapped" and "waiting" give no reason by themselves; with an
// error they give the text that begins with "mapped, but". When the container holds several MyPlex
// elements the last one counts, so the error of the first does not survive.
TEST_F(PmsConnectTest, RemoteAccessReason) {
  struct Case {
    std::string myplex;  // the elements inside the container
    Json want;           // the record, or just its reason (a text)
  };
  const std::string mapped = "Plex remote access port mapped, but ";
  const std::vector<Case> cases = {
      {R"(<MyPlex mappingState="unknown" mappingError="unreachable"/>)", "Plex remote access port mapping unknown"},
      {R"(<MyPlex signInState="ok"/>)", "Plex remote access port not mapped"},
      {R"(<MyPlex mappingState="failed"/>)", "Plex remote access port not mapped"},
      {R"(<MyPlex mappingState="waiting"/>)", ""},
      {R"(<MyPlex mappingState="mapped" mappingError="unreachable"/>)",
       mapped + "the Plex account service cannot reach it"},
      {R"(<MyPlex mappingState="waiting" mappingError="publisherror"/>)",
       mapped + "it could not be published to the Plex account service"},
      {R"(<MyPlex mappingState="mapped" mappingError="unreachable"/><MyPlex mappingState="mapped"/>)", ""},
      {R"(<MyPlex mappingState="mapped" signInState="ok" publicAddress="203.0.113.5" publicPort="443"
                  privateAddress="10.0.0.2" privatePort="32400"/>)",
       Json::parse(R"({"mapping_state":"mapped","mapping_error":"","sign_in_state":"ok",
                       "public_address":"203.0.113.5","public_port":"443","private_address":"10.0.0.2",
                       "private_port":"32400","reason":""})")},
      {"", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.myplex);
    pms.on("GET", "/myplex/account", xml("<MediaContainer>" + c.myplex + "</MediaContainer>"));
    auto record = PmsConnect().get_server_response();
    ASSERT_TRUE(record.has_value());
    // A text in want is compared with the reason alone, an object with the whole record. The case
    // without a MyPlex element therefore expects a record that is present but has no keys.
    if (c.want.is_string())
      EXPECT_EQ((*record)["reason"], c.want);
    else
      EXPECT_EQ(*record, c.want);
  }
}

// A readable answer without a version overwrites the setting with empty text, whereas a failed
// read leaves "1.0.0" in place. So an empty PMS_VERSION means that the server answered without
// stating one.
TEST_F(PmsConnectTest, ServerVersion) {
  struct Case {
    std::string name;
    FakeResponse identity;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read", xml(R"(<MediaContainer machineIdentifier="abc" version="1.41.0"/>)"), "1.41.0"},
      {"attribute missing", xml(R"(<MediaContainer machineIdentifier="abc"/>)"), ""},
      {"failed read keeps the value", FakeResponse{500, "down", "text/plain"}, "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.file("config.ini"));
    CONFIG->set_setting("PMS_VERSION", "1.0.0");
    pms.on("GET", "/identity", c.identity);
    PmsConnect().set_server_version();
    EXPECT_EQ(CONFIG->get_str("PMS_VERSION"), c.want);
    // The file was removed above and set_setting() does not write it, so set_server_version() has
    // saved the configuration, even after the failed read.
    EXPECT_TRUE(config_written());
    EXPECT_EQ(saved("PMS_VERSION"), c.want);
  }
}

// The setting "plex" leaves the choice to the server's ButlerUpdateChannel, where "8" gives beta
// and an empty value or "0" gives public. A setting of "beta" or "public" is final and needs no
// request: "public" stays public although the server says "8".
TEST_F(PmsConnectTest, UpdateChannel) {
  struct Case {
    std::string setting, butler, want;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"plex", "8", "beta", 1}, {"plex", "", "public", 1},    {"plex", "0", "public", 1},
      {"beta", "8", "beta", 0}, {"public", "8", "public", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + "/" + c.butler);
    CONFIG->set_setting("PMS_UPDATE_CHANNEL", c.setting);
    // The quotes around the value belong to the XML: the first raw literal ends in value=" and the
    // second begins with the closing quote.
    pms.on("GET", "/:/prefs",
           xml(R"(<MediaContainer><Setting id="ButlerUpdateChannel" value=")" + c.butler + R"("/></MediaContainer>)"));
    pms.clear_requests();
    EXPECT_EQ(PmsConnect().get_server_update_channel(), c.want);
    EXPECT_EQ(pms.request_count(), c.requests);
  }
}

// The PUT has to come before the status read, otherwise the status could not reflect the check it
// asked for. The test therefore compares the order of the two requests and not just their
// presence.
TEST_F(PmsConnectTest, UpdateStatusAsksForTheCheckFirst) {
  pms.on("PUT", "/updater/check", FakeResponse{200, "", "text/plain"});
  pms.on("GET", "/updater/status", xml(R"(<MediaContainer canInstall="0"/>)"));
  auto status = PmsConnect().get_update_staus("dict");
  ASSERT_TRUE(status);
  // With "dict" the parsed value is in the dict member, where "json" above gave text to be parsed.
  EXPECT_EQ(status->dict, Json::parse(R"({"MediaContainer":{"@canInstall":"0"}})"));
  auto requests = pms.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "PUT /updater/check?download=0");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /updater/status");
}

// Images come from the server's transcode endpoint, which is told the source in its "url"
// parameter. A local path gets the base address and the token, and a web address stays as it is,
// without a token. A clip keeps its bare path, and the token follows its existing query after an
// ampersand.
TEST_F(PmsConnectTest, Image) {
  // A refresh writes the current second into the path, so the clock has to stand still for
  // 1700000123 to be the expected text. TearDown() resets the clock.
  auto manual = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(1'700'000'123)));
  clock::set_clock(manual);
  // Only the source address in the "url" parameter uses this base; the request itself still goes
  // to the fake's own port.
  service_urls::set_base(Service::pms_local, "http://127.0.0.1:32400");
  pms.on("GET", "/photo/:/transcode", FakeResponse{200, "PNGDATA", "image/png"});
  const std::string local = "http://127.0.0.1:32400";
  const std::string token = "?X-Plex-Token=admin-token";

  struct Case {
    std::string name;
    ImageRequest request;
    std::string url;  // the decoded "url" parameter; "" when no request may be made
    // Names in the order sent. Optional parameters appear only when given, and a blur of "0"
    // counts as not given.
    std::vector<std::string> params = {"url", "width", "height", "format"};
    std::string width = "1000";
  };
  // A refresh replaces a trailing number, appends the time where there is none, and leaves
  // resources and web addresses alone. The word composite becomes thumb for a collection but not
  // under /library/metadata. A width of "0" gives 1000 and an empty height 1500.
  const std::vector<Case> cases = {
      {"width 0 asks 1000",
       {.img = "/library/metadata/100/thumb/1699", .width = "0"},
       local + "/library/metadata/100/thumb/1699" + token},
      {"composite of a collection",
       {.img = "/library/collections/500/composite/1699"},
       local + "/library/collections/500/thumb/1699" + token},
      {"composite elsewhere stays",
       {.img = "/library/metadata/600/composite/1699"},
       local + "/library/metadata/600/composite/1699" + token},
      {"refresh replaces the number",
       {.img = "/library/metadata/100/thumb/1699", .refresh = true},
       local + "/library/metadata/100/thumb/1700000123" + token},
      {"refresh appends the time",
       {.img = "/library/metadata/100/thumb", .refresh = true},
       local + "/library/metadata/100/thumb/1700000123" + token},
      {"refresh leaves a resource",
       {.img = "/:/resources/movie-fanart.jpg", .refresh = true},
       local + "/:/resources/movie-fanart.jpg" + token},
      {"web image goes without token",
       {.img = "HTTPS://images.test/poster.jpg", .refresh = true},
       "HTTPS://images.test/poster.jpg"},
      {"clip",
       {.img = "/library/metadata/700/thumb?t=5", .clip = true},
       "/library/metadata/700/thumb?t=5&X-Plex-Token=admin-token"},
      {"every parameter",
       {.img = "/library/metadata/100/art",
        .width = "300",
        .height = "",
        .opacity = "50",
        .background = "000000",
        .blur = "0",
        .img_format = "jpg"},
       local + "/library/metadata/100/art" + token,
       {"url", "width", "height", "format", "opacity", "background"},
       "300"},
      {"user part", {.img = "@evil/x"}, ""},
      {"host part", {.img = "//evil/x"}, ""},
      {"dot segment", {.img = "/a/../b"}, ""},
      {"encoded dot segment", {.img = "/a/%2E%2e/b"}, ""},
      {"backslash", {.img = "/a\\b"}, ""},
      {"fragment", {.img = "/a#b"}, ""},
      {"control character", {.img = "/a\nb"}, ""},
      {"clip with a user part", {.img = "@evil/x?a=1", .clip = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pms.clear_requests();
    mark();
    auto image = PmsConnect().get_image(c.request);
    if (c.url.empty()) {
      EXPECT_FALSE(image);
      EXPECT_EQ(pms.request_count(), 0u);
      EXPECT_TRUE(logged("WARNING", "Kestrune Pmsconnect :: Image proxy refused")) << log();
      continue;
    }
    ASSERT_TRUE(image);
    // The content comes first and the content type second, both as the server answered them.
    EXPECT_EQ(*image, (std::pair<std::string, std::string>{"PNGDATA", "image/png"}));
    auto request = only_request(pms);
    EXPECT_EQ(request.path, "/photo/:/transcode");
    EXPECT_EQ(request.param("url"), c.url);
    EXPECT_EQ(request.param("width"), c.width);
    EXPECT_EQ(request.param("height"), "1500");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.query) names.push_back(name);
    EXPECT_EQ(names, c.params);
  }

  pms.clear_requests();
  // Empty input is told apart from a refused source: it is logged as an error and not as a
  // warning, but makes no request either.
  EXPECT_FALSE(PmsConnect().get_image({.img = ""}));
  EXPECT_TRUE(logged("ERROR", "Kestrune Pmsconnect :: Image proxy queried but no input received."));
  EXPECT_EQ(pms.request_count(), 0u);
}

// Looks at the raw target, where the table above compares decoded parameters. The token "a b" is
// encoded twice: it becomes a+b inside the source address, and the plus becomes %2B when that
// address goes into the outer query. The server decodes the outer query to a+b, and reading the
// source address then gives "a b" again.
TEST_F(PmsConnectTest, ImageSourceIsFormEncodedInTheTarget) {
  service_urls::set_base(Service::pms_local, "http://127.0.0.1:32400");
  pms.on("GET", "/photo/:/transcode", FakeResponse{200, "PNGDATA", "image/png"});
  // The empty first argument keeps the configured server and the second replaces the token. A
  // height of "0" falls back to 1500, while a blur of "20" is sent.
  ASSERT_TRUE(PmsConnect("", "a b").get_image({.img = "/library/metadata/1/thumb/2", .height = "0", .blur = "20"}));
  EXPECT_EQ(only_request(pms).target,
            "/photo/:/transcode?url=http%3A%2F%2F127.0.0.1%3A32400%2Flibrary%2Fmetadata%2F1%2Fthumb%2F2%3FX-Plex-Token%"
            "3Da%2Bb&width=1000&height=1500&format=png&blur=20");
}

}  // namespace
}  // namespace vornix
