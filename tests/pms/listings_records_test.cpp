// The listings made of metadata records (search, playable children, the
// rating-key tree) against the fake media server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/plex_fakes.h"
#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

// Runs the record-based calls of PmsConnect against a fake media server and checks the JSON
// answer, the requests the server recorded and the lines in the log. SetUp writes the server's
// port and token to the settings before a test body makes its client. Recorded requests add up
// over a test, so a test clears them first where a count must cover one call only. Answers
// registered with on() change the fixture library for that test alone, because each test has its
// own server.
class RecordListingsTest : public test::PmsTest {
 protected:
  void SetUp() override {
    test::PmsTest::SetUp();
    // The server is a member, built before SetUp runs, so its port is already known here. Writing
    // the setting after the base set-up keeps the base from replacing it.
    CONFIG->set_setting("PMS_PORT", server.port());
    CONFIG->set_setting("PMS_TOKEN", test::kOwnerToken);
  }
  // Keeps order and duplicates, which the season check of the search test relies on.
  static std::vector<std::string> keys(const Json& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(json::str(record, "rating_key"));
    return out;
  }
  test::FakeMediaServer server;
};

TEST_F(RecordListingsTest, SearchListsRecordsByTheirTypeAndAShowBringsItsSeasons) {
  Json answer = PmsConnect().get_search_results("fixture", "10");
  ASSERT_TRUE(answer.is_object()) << answer;
  const auto& lists = answer["results_list"];
  std::vector<std::string> types;
  for (const auto& [type, list] : lists.items()) types.push_back(type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"movie", "show", "season", "episode", "artist", "album", "track", "collection"}));
  EXPECT_EQ(keys(lists["movie"]), std::vector<std::string>{"100"});  // 999 is unknown, 101's hub is empty
  EXPECT_EQ(keys(lists["show"]), std::vector<std::string>{"200"});
  EXPECT_EQ(keys(lists["season"]), (std::vector<std::string>{"201", "204", "201"}));  // found twice, listed twice
  EXPECT_EQ(keys(lists["episode"]), std::vector<std::string>{"202"});
  EXPECT_EQ(keys(lists["artist"]), std::vector<std::string>{"300"});
  EXPECT_EQ(lists["album"], Json::array());
  EXPECT_EQ(keys(lists["track"]), std::vector<std::string>{"303"});
  EXPECT_EQ(keys(lists["collection"]), std::vector<std::string>{"500"});
  // The count is the sum of the lists: 1 movie, 1 show, 3 seasons, 1 episode, 1 artist, 0 albums,
  // 1 track and 1 collection make 9, so the season listed twice counts twice.
  EXPECT_EQ(answer["results_count"], 9);
  EXPECT_EQ(lists["season"][0]["media_type"], "season");
  EXPECT_TRUE(lists["movie"][0].contains("media_info"));

  // Hubs of other types are not looked into.
  EXPECT_EQ(server.count("GET", "/library/metadata/600"), 0u);
  EXPECT_EQ(server.count("GET", "/library/metadata/400"), 0u);
  EXPECT_EQ(server.count("GET", "/library/metadata/101"), 0u);
  // The search has to be the first request; the look-ups of single records can only follow from
  // its hits.
  auto search = server.requests().front();
  EXPECT_EQ(search.path, "/hubs/search");
  EXPECT_EQ(search.param("query"), "fixture");
  EXPECT_EQ(search.param("limit"), "10");

  Json nothing = PmsConnect().get_search_results("nothing at all");
  EXPECT_EQ(nothing["results_count"], 0);
  EXPECT_EQ(nothing["results_list"].size(), 8u);
}

TEST_F(RecordListingsTest, PlayableChildrenReachTheEpisodesOnlyWhenAsked) {
  // With the flag set, the call goes down from show 200 through its seasons to the episodes;
  // without it, the call stops at the seasons and finds nothing playable.
  EXPECT_EQ(keys(PmsConnect().get_metadata_children_details("200", true)), (std::vector<std::string>{"202", "203"}));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("200"), Json::array());  // seasons are not playable
  EXPECT_EQ(keys(PmsConnect().get_metadata_children_details("201")), (std::vector<std::string>{"202", "203"}));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("400", true), Json::array());  // photos are not listed

  // An artist's albums come from his section; a track the server cannot
  // describe (304) is left out.
  server.clear_requests();
  Json tracks = PmsConnect().get_metadata_children_details("300", true, "artist", "3");
  EXPECT_EQ(keys(tracks), std::vector<std::string>{"303"});
  EXPECT_EQ(tracks[0]["media_type"], "track");
  EXPECT_EQ(server.count("GET", "/library/sections/3/all"), 1u);
}

TEST_F(RecordListingsTest, PlayableChildrenOfAnAnswerThatContainsItselfEnd) {
  server.on(
      "GET", "/library/metadata/900/children",
      test::xml_response(R"(<MediaContainer size="1"><Directory ratingKey="900" type="season"/></MediaContainer>)"));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("900", true), Json::array());
  // The bound leaves the exact depth limit open but fails if the self-reference is followed more
  // than a few levels.
  EXPECT_LE(server.count("GET", "/library/metadata/900/children"), 3u);
  EXPECT_TRUE(logged("WARNING", "nested too deep")) << log();
}

TEST_F(RecordListingsTest, RatingKeyTreeOfAnEpisodeMatchesByIndex) {
  // Season 2 gets episodes: one without a whole index (keyed by its title)
  // and one without a rating key (left out).
  server.on("GET", "/library/metadata/204/children", test::xml_response(R"(<MediaContainer size="3">
      <Video ratingKey="205" type="episode" title="Five" index="5"/>
      <Video ratingKey="206" type="episode" title="Bonus Ëxtra" index="x"/>
      <Video type="episode" title="Keyless" index="7"/></MediaContainer>)"));
  // The index "x" is no whole number, so that episode is keyed by its title in lower case, the Ë
  // included. Rating keys are numbers in this tree, not strings.
  const Json expected = Json::parse(R"({
    "0": {"rating_key": 200, "children": {
      "1": {"rating_key": 201, "children": {"1": {"rating_key": 202}, "2": {"rating_key": 203}}},
      "2": {"rating_key": 204, "children": {"5": {"rating_key": 205}, "bonus ëxtra": {"rating_key": 206}}}}},
    "section_id": "2", "library_name": "TV Shows"})");
  // Starting from the episode, the season or the show must give the same whole tree, so each call
  // has to climb to the show before it lists anything.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("202", "episode"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("201", "season"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("200", "show"), expected);
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(RecordListingsTest, RatingKeyTreeOfATrackMatchesByLowerCasedTitle) {
  // Both albums are "Greatest Hits": the later one stands.
  const Json expected = Json::parse(R"({
    "the fixtures": {"rating_key": 300, "children": {
      "greatest hits": {"rating_key": 302, "children": {"hidden track": {"rating_key": 304}}}}},
    "section_id": "3", "library_name": "Music"})");
  // The answer for track 303 does not contain 303: album 302 holds the shared title alone, with
  // its own track 304.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("303", "track"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("300", "artist"), expected);
  auto albums = server.requests();
  // Leaves only the album listings: one for each of the two calls above, both made through the
  // artist's section.
  std::erase_if(albums, [](const auto& r) { return r.path != "/library/sections/3/all"; });
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].param("artist.id"), "300");
}

TEST_F(RecordListingsTest, RatingKeyTreeOfAnArtistWithMoreThanAPageOfAlbums) {
  Json tree = PmsConnect().get_rating_keys_list("3000", "artist");
  ASSERT_TRUE(tree.contains("prolific band")) << tree.dump().substr(0, 300);
  const auto& albums = tree["prolific band"]["children"];
  EXPECT_EQ(albums.size(), 120u);
  // Album 120 lies past the first page, so it is here only if paging went on; its track has index
  // 1 and therefore the key "1".
  EXPECT_EQ(albums["album 120"], Json::parse(R"({"rating_key": 3120, "children": {"1": {"rating_key": 13120}}})"));
  EXPECT_EQ(tree["section_id"], "5");
}

TEST_F(RecordListingsTest, RatingKeyTreeEdges) {
  // Clearing first makes the zero below cover the movie call alone: its tree is built from the
  // given key without asking the server.
  server.clear_requests();
  EXPECT_EQ(PmsConnect().get_rating_keys_list("100", "movie"), Json::parse(R"({"0": {"rating_key": 100}})"));
  EXPECT_EQ(server.request_count(), 0u);

  // Season 2 of the fixture show has no episodes.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("200", "show"), Json::object());
  EXPECT_TRUE(quiet()) << log();

  // The level decides which ancestor is missing: a season needs its parent, a track its
  // grandparent, and each has its own warning.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("999", "season"), Json::object());
  EXPECT_TRUE(
      logged("WARNING", "Kestrune Pmsconnect :: Unable to get parent_rating_key for get_rating_keys_list: 999."))
      << log();
  EXPECT_EQ(PmsConnect().get_rating_keys_list("999", "track"), Json::object());
  EXPECT_TRUE(
      logged("WARNING", "Kestrune Pmsconnect :: Unable to get grandparent_rating_key for get_rating_keys_list: 999."))
      << log();

  // A type without a record: the given key on top, no section; an item
  // whose children are no directories has no parents.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("201", "clip"),
            Json::parse(R"({"0": {"rating_key": 201, "children": {}}, "section_id": null, "library_name": null})"));
}

TEST_F(RecordListingsTest, BrokenXmlGivesEachParsersEmptyValueAndWarning) {
  struct Case {
    std::string path;
    std::function<Json(PmsConnect&)> call;
    Json empty;
    std::string name;
  };
  // The last case breaks only the children of season 201, so one unreadable season costs the whole
  // tree and not just its own branch.
  const std::vector<Case> cases{
      {"/hubs/search", [](PmsConnect& c) { return c.get_search_results("fixture"); }, Json::array(),
       "get_search_result"},
      {"/library/metadata/{}/children", [](PmsConnect& c) { return c.get_metadata_children_details("201"); },
       Json::array(), "get_metadata_children"},
      {"/library/metadata/201/children", [](PmsConnect& c) { return c.get_rating_keys_list("202", "episode"); },
       Json::object(), "get_rating_keys_list"},
  };
  // The bodies are XML cut off in the middle, text that is no XML and nothing at all; all three
  // must end in the same empty value and warning.
  for (const std::string body : {"<MediaContainer size=\"1\"><Hub", "plain text", ""})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " body: " + body);
      // A new server for each case keeps one case's broken answer from reaching the next. It has
      // its own port, so the setting must follow before the client is made.
      test::FakeMediaServer broken;
      CONFIG->set_setting("PMS_PORT", broken.port());
      broken.on("GET", c.path, test::xml_response(body));
      mark();
      PmsConnect client;
      EXPECT_EQ(c.call(client), c.empty);
      EXPECT_TRUE(logged("WARNING", "Kestrune Pmsconnect :: Unable to parse XML for " + c.name + ": ")) << log();
    }
}

}  // namespace
}  // namespace vornix
