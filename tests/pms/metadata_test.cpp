// The metadata record: layouts of every type against the fixture library,
// the value rules on small answers, failures, parent lookups and sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/plex_fakes.h"
#include "library_fixture.h"
#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

// The golden records live in tests/fixtures/golden; run the tests with
// KESTRUNE_UPDATE_GOLDEN=1 to write them anew from what the code answers,
// then read the difference before committing it.
void expect_golden(const std::string& name, const Json& record) {
  // The record is compared as text, so the order of the keys and the difference between "1" and 1
  // count too, which a comparison of JSON values could miss.
  const std::string file = "golden.metadata_details." + name + ".json";
  const std::string text = record.dump(2) + "\n";
  // Being set is enough, so even the value 0 turns the rewriting on. In that mode nothing is
  // compared and the test cannot fail here.
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
    test::write_file((std::filesystem::path(test::fixture_dir()) / "golden" / file).string(), text);
    return;
  }
  EXPECT_EQ(text, test::fixture(file)) << name;
}

class FixtureMetadataTest : public test::LibraryFixtureTest {
 protected:
  // Leaves media_info out, which keeps the golden records to the metadata keys alone.
  Json read(const std::string& rating_key) {
    return PmsConnect().get_metadata_details({.rating_key = rating_key, .media_info = false});
  }
};

TEST_F(FixtureMetadataTest, EveryLayoutWithItsKeysInOrderAndItsRequestCount) {
  struct Case {
    const char* rating_key;
    const char* name;
    std::size_t keys;
    std::size_t requests;  // the item and its parents, each with its own parents
  };
  // The counts follow from the parents. A season costs 2, itself and its show. An episode costs 4:
  // itself, its season with that season's own show, and then the show once more. An episode
  // without a parent saves the two reads of the season and costs 2. A collection has five keys
  // more than the common 55, and a playlist only 17.
  const Case cases[] = {
      {"100", "movie", 55, 1},
      {"200", "show", 55, 1},
      {"201", "season", 55, 2},
      {"202", "episode", 55, 4},
      {"203", "episode_no_parent", 55, 2},
      {"300", "artist", 55, 1},
      {"301", "album", 55, 2},
      {"303", "track", 55, 3},
      {"400", "photo_album", 55, 1},
      {"401", "photo", 55, 2},
      {"500", "collection", 60, 1},
      {"700", "clip", 55, 1},
      {"600", "playlist", 17, 1},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count covers a single record and its parents.
    server.clear_requests();
    Json record = read(c.rating_key);
    EXPECT_EQ(record.size(), c.keys) << c.name;
    EXPECT_FALSE(record.contains("media_info")) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    expect_golden(c.name, record);
  }
  // Reads by rating key stay with the server; the provider is only for reads by guid.
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_TRUE(quiet()) << log();
}

// The query leaves media_info at its default, which includes it: the movie's 55 keys plus one make
// 56. It comes from the same answer, so there is still only one request.
TEST_F(FixtureMetadataTest, MediaInfoComesLast) {
  Json record = PmsConnect().get_metadata_details({.rating_key = "100"});
  ASSERT_EQ(record.size(), 56u);
  EXPECT_EQ(std::prev(record.end()).key(), "media_info");
  expect_golden("movie_media_info", record);
  EXPECT_EQ(server.request_count(), 1u);
}

// An episode, a season, a track and a photo take values they lack from the records of their
// parents. The checks name values that belong to the parent, so they fail if a parent is no longer
// read or its value is not passed down.
TEST_F(FixtureMetadataTest, ParentValuesReachTheChildren) {
  Json episode = read("202");
  EXPECT_EQ(episode["studio"], "Fixture Network");
  EXPECT_EQ(episode["banner"], "/library/metadata/200/banner/1700002000");
  EXPECT_EQ(episode["parent_year"], "2018");
  EXPECT_EQ(episode["actors"], Json::array({"Ed Host"}));
  EXPECT_EQ(episode["directors"], Json::array({"Fi Director"}));
  // The parent's guids and the grandparent's are kept in separate lists, so the season's ids do
  // not mix with those of the show.
  EXPECT_EQ(episode["parent_guids"], Json::array({"tvdb://2010"}));
  EXPECT_EQ(episode["grandparent_guids"], Json::array({"imdb://tt0000200", "tvdb://200"}));
  EXPECT_EQ(episode["full_title"], "Fixture Show - Pilot");

  Json season = read("201");
  // The show's 45 minutes become 45 * 60 * 1000 = 2700000 milliseconds before the season takes
  // them over.
  EXPECT_EQ(season["duration"], "2700000");  // the show's, in minutes on the server
  EXPECT_EQ(season["summary"], "A show about fixtures.");
  EXPECT_EQ(season["genres"], Json::array({"Comedy"}));
  EXPECT_EQ(season["guids"], Json::array({"tvdb://2010"}));

  Json track = read("303");
  EXPECT_EQ(track["year"], "2001");
  EXPECT_EQ(track["grandparent_guids"], Json::array({"mbid://00000000-0000-0000-0000-000000000300"}));
  EXPECT_EQ(track["full_title"], "Opening Number - Guest Singer");

  Json photo = read("401");
  EXPECT_EQ(photo["labels"], Json::array({"Family"}));
  EXPECT_EQ(photo["guids"], Json::array());
}

TEST_F(FixtureMetadataTest, ProviderIsAskedByTheGuidsIdWithTheOwnersToken) {
  // A guest's client still asks the provider with the owner's token.
  viewer::Scope scope({"7", "friend", "guest", 0});
  // The hook offers a different token for the guest, so the check of the owner's token below would
  // notice if that one were sent.
  pms::hooks().get_tokens = [](const std::string&) { return pms::UserTokens{1, "", test::kFriendToken}; };
  // The last part of the guid, 2, becomes the id in the provider's path, as the request below
  // shows.
  Json movie = PmsConnect().get_metadata_details({.plex_guid = "plex://movie/2", .media_info = false});
  EXPECT_EQ(movie["title"], "Late Film");
  EXPECT_EQ(movie["genres"], Json::array({"Science Fiction"}));
  auto asked = only_request(provider);
  EXPECT_EQ(asked.target, "/library/metadata/2?includeMarkers=1");
  EXPECT_EQ(asked.token(), test::kOwnerToken);
  EXPECT_EQ(server.request_count(), 0u);

  provider.clear_requests();
  // None of these guids leads to a request, the last one because nothing follows the slash. The
  // empty record is answered without asking either server.
  for (const char* guid : {"plex://show/x", "plex://season/y", "com.plexapp.agents.none://1", "plex://movie/"})
    EXPECT_EQ(PmsConnect().get_metadata_details({.plex_guid = guid}), Json::object()) << guid;
  EXPECT_EQ(provider.request_count() + server.request_count(), 0u);
}

TEST_F(FixtureMetadataTest, ProviderIdIsEncodedIntoThePath) {
  // No answer is set for this id, so the record is empty; what matters is the path that was asked.
  // Unencoded, the question mark would start the query and cut the id short.
  EXPECT_EQ(PmsConnect().get_metadata_details({.plex_guid = "plex://movie/a b?c"}), Json::object());
  EXPECT_EQ(only_request(provider).target, "/library/metadata/a%20b%3Fc?includeMarkers=1");
}

// Small answers of a scripted server, one rating key each.
class MetadataRuleTest : public test::PmsTest {
 protected:
  // The default attributes place the item in section 1, named "Lib". Pass an empty text to leave
  // the section out. The size is always given as 1, however many items are put in.
  static std::string container(const std::string& items,
                               const std::string& attributes = R"(librarySectionID="1" librarySectionTitle="Lib")") {
    return "<?xml version=\"1.0\"?><MediaContainer size=\"1\" " + attributes + ">" + items + "</MediaContainer>";
  }
  // Serving the same key again replaces the earlier answer, which the loops over cases rely on.
  void serve(const std::string& rating_key, const std::string& body) {
    pms.on("GET", "/library/metadata/" + rating_key, test::xml_response(body));
  }
  void serve_item(const std::string& rating_key, const std::string& item) { serve(rating_key, container(item)); }
  // Sets the rating key and turns media_info off whatever the query says, so a caller only fills
  // in other fields such as section_id.
  Json read(const std::string& rating_key, MetadataQuery query = {}) {
    query.rating_key = rating_key;
    query.media_info = false;
    return PmsConnect().get_metadata_details(query);
  }
};

TEST_F(MetadataRuleTest, ShowDurationInMinutesBecomesMilliseconds) {
  // Below 1000 the value is taken as minutes: 999 becomes 999 * 60000 = 59940000. From 1000 on it
  // is left alone, as is text that is no number. Leading zeros do not change the value, so "0045"
  // is 45 and the long row of zeros is 1000, but an unconverted text keeps its zeros.
  const std::pair<const char*, const char*> cases[] = {
      {"45", "2700000"}, {"999", "59940000"}, {"1000", "1000"},
      {"abc", "abc"},    {"0045", "2700000"}, {"00000000000000000000001000", "00000000000000000000001000"},
      {"", ""},
  };
  for (const auto& [given, expected] : cases) {
    serve_item("1", std::string(R"(<Directory type="show" ratingKey="1" duration=")") + given + "\"/>");
    EXPECT_EQ(read("1")["duration"], expected) << given;
  }
  // Only a show's duration is converted. A movie's 45 stays 45.
  serve_item("2", R"(<Video type="movie" ratingKey="2" duration="45"/>)");
  EXPECT_EQ(read("2")["duration"], "45");
}

TEST_F(MetadataRuleTest, CreditsMarkersFirstAndFinal) {
  serve_item("1", R"(<Video type="movie" ratingKey="1">
      <Marker id="9" type="credits" startTimeOffset="100" endTimeOffset="200" final="0"/>
      <Marker id="3" type="intro" startTimeOffset="0" endTimeOffset="50" final="1"/>
      <Marker id="4" type="credits" startTimeOffset="300" endTimeOffset="x" final="true"/>
    </Video>)");
  // The markers keep document order and are not sorted by id. Among the credits, the first in the
  // document gets first = true, so id 9 does and id 4 does not. The intro has null for both flags
  // even though its XML says final="1". Here "true" counts as final, and the end offset "x" reads
  // as 0.
  EXPECT_EQ(read("1")["markers"], Json::parse(R"([
      {"id": 9, "type": "credits", "start_time_offset": 100, "end_time_offset": 200, "first": true, "final": false},
      {"id": 3, "type": "intro", "start_time_offset": 0, "end_time_offset": 50, "first": null, "final": null},
      {"id": 4, "type": "credits", "start_time_offset": 300, "end_time_offset": 0, "first": false, "final": true}])"));
}

TEST_F(MetadataRuleTest, ValueRulesOfOneAttribute) {
  // Each case names one attribute rule: the item as served, the key to look at and the value it
  // must have, including its JSON type.
  struct Case {
    const char* item;
    const char* key;
    Json expected;
  };
  // Flags need the text "1", and a count that is no whole number, such as "1.5", becomes 0. A
  // collection's thumb is cut at the question mark, and its children_count is the number 3 while
  // child_count keeps the text "3". A track's title prefers the original artist to the band.
  // Repeated tags are kept, a tag without a name becomes an empty text, and a Guid is found at any
  // depth, except on a photo, whose list stays empty.
  const Case cases[] = {
      {R"(<Video type="movie" live="1"/>)", "live", 1},
      {R"(<Video type="movie" live="true"/>)", "live", 0},
      {R"(<Video type="movie"/>)", "live", 0},
      {R"(<Directory type="show" leafCount="12"/>)", "children_count", 12},
      {R"(<Directory type="show" leafCount="1.5"/>)", "children_count", 0},
      {R"(<Directory type="collection" thumb="/t?x=1" childCount="3" leafCount="9"/>)", "thumb", "/t"},
      {R"(<Directory type="collection" thumb="/t" childCount="3" leafCount="9"/>)", "thumb", "/t"},
      {R"(<Directory type="collection" childCount="3" leafCount="9"/>)", "children_count", 3},
      {R"(<Directory type="collection" childCount="3" leafCount="9"/>)", "child_count", "3"},
      {R"(<Directory type="collection" smart="1"/>)", "smart", 1},
      {R"(<Playlist type="playlist" composite="/c" thumb="/t"/>)", "thumb", "/c"},
      {R"(<Track type="track" title="Song" originalTitle="Singer" grandparentTitle="Band"/>)", "full_title",
       "Song - Singer"},
      {R"(<Track type="track" title="Song" grandparentTitle="Band"/>)", "full_title", "Song - Band"},
      {R"(<Photo type="photo" title="Beach"><Guid id="local://1"/></Photo>)", "guids", Json::array()},
      {R"(<Photo type="photo" title="Beach"/>)", "full_title", "Lib - Beach"},
      {R"(<Directory type="season" title="S1"/>)", "parent_thumb", nullptr},
      {R"(<Directory type="season" title="S1" parentThumb="/p"/>)", "parent_thumb", "/p"},
      {R"(<Directory type="season" title="S1" parentTitle="Show"/>)", "full_title", "Show - S1"},
      {R"(<Directory type="photo" title="Album"/>)", "media_type", "photo_album"},
      {R"(<Video type="movie"><Director tag="A"/><Director tag="B"/><Director tag="A"/><Director/></Video>)",
       "directors", Json::array({"A", "B", "A", ""})},
      {R"(<Video type="movie"><Media><Part><Guid id="deep"/></Part></Media></Video>)", "guids", Json::array({"deep"})},
  };
  for (const auto& c : cases) {
    serve_item("1", c.item);
    Json record = read("1");
    EXPECT_EQ(record[c.key], c.expected) << c.item;
  }
  // None of these values is worth a log line, not even the malformed ones.
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(MetadataRuleTest, ClipAndPlaylistLeaveOutKeys) {
  serve_item("1", R"(<Video type="clip" extraType="5" subtype="trailer"/>)");
  Json clip = read("1");
  // The key is absent and not null, so a reader has to test for it before using it. The same holds
  // for the playlist's keys below.
  EXPECT_FALSE(clip.contains("grandparent_year"));
  EXPECT_FALSE(clip.contains("children_count"));
  EXPECT_EQ(clip["extra_type"], "5");
  serve_item("2", R"(<Playlist type="playlist" title="P"/>)");
  Json playlist = read("2");
  EXPECT_FALSE(playlist.contains("markers"));
  EXPECT_FALSE(playlist.contains("full_title"));
}

TEST_F(MetadataRuleTest, SectionFromTheCallerAndLibraryNameFromTheLibraryRecord) {
  std::vector<std::string> asked;
  // Stands in for the library record and notes each id it is asked for, so the test can also tell
  // when it was not asked.
  pms::hooks().library_details = [&](const std::string& id) {
    asked.push_back(id);
    return Json{{"section_id", 7}, {"section_name", "Kids"}};
  };
  // With no section on the container, the section can only come from the caller.
  serve("1", container(R"(<Video type="movie"/>)", ""));
  Json record = read("1", {.section_id = "7"});
  EXPECT_EQ(record["section_id"], "7");
  EXPECT_EQ(record["library_name"], "Kids");
  // Without a section from either side there is no id to look up, so the name stays empty and the
  // hook is not called.
  EXPECT_EQ(read("1")["library_name"], "");
  serve("2", container(R"(<Video type="movie"/>)", R"(librarySectionID="3")"));
  EXPECT_EQ(read("2")["library_name"], "Kids");
  // The section on the container is used when the caller names none.
  EXPECT_EQ(read("2")["section_id"], "3");
  // One entry for the first read and one for each of the two reads of item 2. The read without a
  // section adds nothing, and the name is looked up again every time.
  EXPECT_EQ(asked, (std::vector<std::string>{"7", "3", "3"}));
}

TEST_F(MetadataRuleTest, EpisodeParentKeyFromItsParentThumb) {
  // The episode has no parentRatingKey, but its parentThumb carries the season's key: the number
  // after /library/metadata/, here 123.
  serve_item("10", R"(<Video type="episode" ratingKey="10" grandparentRatingKey="11" parentIndex="1"
                      parentThumb="/library/metadata/123/thumb/456"/>)");
  serve_item("11", R"(<Directory type="show" ratingKey="11" year="2020"><Guid id="show://1"/></Directory>)");
  Json record = read("10");
  EXPECT_EQ(record["parent_rating_key"], "123");
  // The derived key is only reported. The season itself is not read, so its year and guids stay
  // empty, and the last check confirms that no request was made for it.
  EXPECT_EQ(record["parent_year"], "");
  EXPECT_EQ(record["parent_guids"], Json::array());
  EXPECT_EQ(record["grandparent_year"], "2020");
  EXPECT_EQ(pms.count("GET", "/library/metadata/123"), 0u);
}

TEST_F(MetadataRuleTest, EpisodeParentKeyFromTheShowsSeasonWithItsIndex) {
  serve_item("11", R"(<Directory type="show" ratingKey="11"/>)");
  // Two seasons, so that the match has to go by index and cannot simply take the first.
  pms.on("GET", "/library/metadata/11/children",
         test::xml_response(container(R"(<Directory type="season" ratingKey="21" index="1"/>
                                         <Directory type="season" ratingKey="22" index="2"/>)")));
  // Index 2 finds season 22, and index 3 finds none, so the key stays empty. In the last case the
  // thumb is not a library path, so the 21 in it is not used and the index leads to the same
  // season instead.
  const std::pair<const char*, const char*> cases[] = {
      {R"(parentIndex="2")", "22"},
      {R"(parentIndex="3")", ""},
      {R"(parentIndex="1" parentThumb="/other/21/thumb")", "21"},
  };
  for (const auto& [attributes, expected] : cases) {
    serve_item("10",
               std::string(R"(<Video type="episode" ratingKey="10" grandparentRatingKey="11" )") + attributes + "/>");
    // The show's own route stays in place from above; only the episode is served anew, and the
    // count starts again at zero.
    pms.clear_requests();
    Json record = read("10");
    EXPECT_EQ(record["parent_rating_key"], expected) << attributes;
    EXPECT_EQ(record["parent_year"], "") << attributes;
    EXPECT_EQ(pms.request_count(), 3u) << attributes;  // episode, show, the show's seasons
  }
}

// The thumb holds 123, which would give a key in a read by rating key. In a read by guide path or
// by guid the key must stay empty.
TEST_F(MetadataRuleTest, EpisodeByGuidNeverDerivesItsParentKey) {
  pms.on("GET", "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F5",
         test::xml_response(container(R"(<Video type="episode" guid="plex://episode/5" grandparentGuid="plex://show/6"
                                         parentThumb="/library/metadata/123/thumb/456"/>)")));
  Json record = PmsConnect().get_metadata_details({.epg_key = "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F5"});
  EXPECT_EQ(record["parent_rating_key"], "");
  // The show is asked under the guide by its own guid.
  EXPECT_EQ(pms.count("GET", "/tv.epg/metadata/plex%3A%2F%2Fshow%2F6"), 1u);

  // The provider is a second fake server, and its address has to be set before the read by guid
  // below.
  test::HttpFake provider;
  service_urls::set_base(Service::plex_metadata, provider.url());
  provider.on("GET", "/library/metadata/5",
              test::xml_response(container(R"(<Video type="episode" guid="plex://episode/5" grandparentRatingKey="11"
                                             parentThumb="/library/metadata/123/thumb/456"/>)")));
  // The answer does name a show, by rating key 11, but that key is not looked up under the
  // provider.
  record = PmsConnect().get_metadata_details({.plex_guid = "plex://episode/5", .media_info = false});
  EXPECT_EQ(record["parent_rating_key"], "");
  EXPECT_EQ(provider.request_count(), 1u);  // no show by rating key under the provider
}

// Neither guide item has a parent guid, only the rating key of show 11, which has a year to pass
// on.
TEST_F(MetadataRuleTest, GuideRecordsWithoutParentGuidsReadTheShowOnlyForEpisodes) {
  serve_item("11", R"(<Directory type="show" ratingKey="11" year="2020"/>)");
  pms.on("GET", "/tv.epg/metadata/s1",
         test::xml_response(container(R"(<Directory type="season" parentRatingKey="11" title="S"/>)")));
  pms.on("GET", "/tv.epg/metadata/e1",
         test::xml_response(container(R"(<Video type="episode" grandparentRatingKey="11" title="E"/>)")));
  // The season does not fetch its show, so the year stays empty and the library is not asked.
  EXPECT_EQ(PmsConnect().get_metadata_details({.epg_key = "/tv.epg/metadata/s1"})["parent_year"], "");
  EXPECT_EQ(pms.count("GET", "/library/metadata/11"), 0u);
  // The episode does fetch it, by rating key from the library and not from the guide, and takes
  // the year 2020.
  EXPECT_EQ(PmsConnect().get_metadata_details({.epg_key = "/tv.epg/metadata/e1"})["grandparent_year"], "2020");
  EXPECT_EQ(pms.count("GET", "/library/metadata/11"), 1u);
}

TEST_F(MetadataRuleTest, ParentKeyCycleEndsAfterThreeReads) {
  // The season names itself as its parent, so following parents without a limit would never end.
  serve_item("5", R"(<Directory type="season" ratingKey="5" parentRatingKey="5" title="Loop" parentTitle="Loop"/>)");
  Json record = read("5");
  EXPECT_EQ(record["media_type"], "season");
  // The item, its parent and the parent's parent are read, all of them key 5, and then it stops.
  // The outer record is still complete enough to have its type.
  EXPECT_EQ(pms.request_count(), 3u);
}

TEST_F(MetadataRuleTest, UnreadableItemsAnswerTheEmptyRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nothing: no route, the server answers 404
    const char* level;                // the line logged, "" for none
    const char* line;
  };
  // The cases differ in what is logged. No answer and broken XML are warnings, and a container
  // that holds something but no known item is noted at debug level. An empty container, a wrong
  // root and an unknown type pass without a line.
  const Case cases[] = {
      {"unknown key", std::nullopt, "WARNING", "Unable to parse XML for get_metadata_details: no answer"},
      {"empty container", R"(<MediaContainer size="0"/>)", "", ""},
      {"no item tag", R"(<MediaContainer size="1"><Hub/></MediaContainer>)", "DEBUG", "Metadata failed"},
      {"no container", R"(<Other><Video type="movie"/></Other>)", "", ""},
      {"broken XML", R"(<MediaContainer size="1"><Video)", "WARNING",
       "Unable to parse XML for get_metadata_details: the answer is not XML"},
      {"unknown type", R"(<MediaContainer size="1"><Video type="trailer"/></MediaContainer>)", "", ""},
  };
  for (const auto& c : cases) {
    // Derived from the position in the array, giving "1" to "6", so no case sees another's answer.
    // The loop has to take c by reference for this to work, as a copy would not lie inside the
    // array.
    const std::string key = std::to_string(&c - cases + 1);
    if (c.body) serve(key, *c.body);
    mark();
    EXPECT_EQ(read(key), Json::object()) << c.name;
    if (*c.level)
      EXPECT_TRUE(logged(c.level, c.line)) << c.name << log();
    else
      EXPECT_TRUE(quiet()) << c.name << log();
  }
  pms.clear_requests();
  // A query that names no item by any key is answered at once, without a request.
  EXPECT_EQ(PmsConnect().get_metadata_details({}), Json::object());
  EXPECT_EQ(pms.request_count(), 0u);
}

TEST_F(MetadataRuleTest, MediaInfoOffLeavesTheKeyOut) {
  serve_item("1", R"(<Video type="movie"/>)");
  EXPECT_FALSE(read("1").contains("media_info"));
}

}  // namespace
}  // namespace vornix
