// Library listings and search against the fake media server and its fixture
// library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "vornix/core/config.h"
#include "vornix/pms/listing_items.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

// Checks the listing calls of PmsConnect against the fixture library: children, recently added,
// related items, sections and their counts, labels, search and rating-key trees. A test makes a
// call, compares the JSON with literal values and then looks at the recorded requests and the log,
// so that paging, filters and refusals are pinned as well as results. Requests and log lines add
// up during a test; clear_requests() and mark() come before a step that must be judged by itself.
// Near the end, one table feeds broken bodies to the calls, and the title keys are tested without
// a server.
class ListingsTest : public test::LibraryFixtureTest {
 protected:
  // The rating keys of a list of listing items, in order.
  static std::vector<std::string> keys(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(json::str(item, "rating_key"));
    return out;
  }
  // Returns the names in iteration order, so a test can pin the order of the fields and not just
  // which ones are there.
  static std::vector<std::string> key_names(const Json& item) {
    std::vector<std::string> out;
    for (const auto& [key, value] : item.items()) out.push_back(key);
    return out;
  }
  // The requests whose path is exactly `path`.
  std::vector<test::RecordedRequest> requests_to(const std::string& path) const {
    // Compares the path without the query and returns the requests themselves, so a test can go on
    // to read their parameters.
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// ---- children -----------------------------------------------------------

TEST_F(ListingsTest, ChildrenComeFromTheSourceOfTheMediaType) {
  struct Case {
    std::string rating_key, media_type;
    bool grandchildren;
    std::string path;  // the listing request
    std::int64_t count;
    std::string type, title;
    std::vector<std::string> keys, media_types;
  };
  // The children type belongs to the whole answer and can differ from an item's own type: album
  // 410 answers "photo" although its first child is a photo_album. A playlist has no title here.
  // Show 200 appears twice, since the grandchildren flag switches it from seasons to episodes.
  const std::vector<Case> cases{
      {"600", "playlist", false, "/playlists/600/items", 2, "track", "", {"303", "304"}, {"track", "track"}},
      {"500",
       "collection",
       false,
       "/library/collections/500/children",
       2,
       "movie",
       "Test Collection",
       {"100", "101"},
       {"movie", "movie"}},
      {"200",
       "show",
       true,
       "/library/metadata/200/grandchildren",
       2,
       "episode",
       "Fixture Show",
       {"202", "203"},
       {"episode", "episode"}},
      {"200",
       "show",
       false,
       "/library/metadata/200/children",
       2,
       "season",
       "Fixture Show",
       {"201", "204"},
       {"season", "season"}},
      {"410",
       "photo_album",
       false,
       "/library/metadata/410/children",
       2,
       "photo",
       "Trips",
       {"411", "412"},
       {"photo_album", "photo"}},
      {"300",
       "artist",
       false,
       "/library/sections/3/all",
       2,
       "album",
       "The Fixtures",
       {"301", "302"},
       {"album", "album"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rating_key + " " + c.media_type);
    // Several rows use the same item, so the record is emptied for each row; the count of one
    // further down then belongs to this row.
    server.clear_requests();
    Json answer = PmsConnect().get_item_children(c.rating_key, c.media_type, c.grandchildren);
    EXPECT_EQ(key_names(answer),
              (std::vector<std::string>{"children_count", "children_type", "title", "children_list"}));
    EXPECT_EQ(answer["children_count"], c.count);
    EXPECT_EQ(answer["children_type"], c.type);
    EXPECT_EQ(answer["title"], c.title);
    EXPECT_EQ(keys(answer["children_list"]), c.keys);
    std::vector<std::string> types;
    for (const auto& item : answer["children_list"]) types.push_back(json::str(item, "media_type"));
    EXPECT_EQ(types, c.media_types);
    // Only the listing request is counted; a row may need other requests, such as one to learn an
    // artist's section.
    EXPECT_EQ(requests_to(c.path).size(), 1u);
  }
  // The artist's albums are his, in his section.
  auto albums = requests_to("/library/sections/3/all");
  // The record still holds the requests of the last row, because the loop clears it only at the
  // start of a row. The artist row must therefore stay last in the table.
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].param("artist.id"), "300");
  EXPECT_EQ(albums[0].param("type"), "9");
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ListingsTest, ChildItemHasTheFortyOneFieldsOfItsElementAndContainer) {
  Json answer = PmsConnect().get_item_children("500", "collection");
  ASSERT_EQ(answer["children_list"].size(), 2u);
  // Numbers such as the duration and the year stay strings as the server sent them. A missing
  // attribute becomes an empty string and a missing tag list an empty array, so that the item
  // keeps all 41 fields.
  const Json expected = Json::parse(R"({
    "media_type": "movie", "section_id": "1", "library_name": "Movies", "rating_key": "100",
    "parent_rating_key": "", "grandparent_rating_key": "", "title": "The Long Test", "parent_title": "",
    "grandparent_title": "", "original_title": "Der lange Test", "sort_title": "Long Test, The",
    "media_index": "", "parent_media_index": "", "studio": "Fixture Studios", "content_rating": "PG-13",
    "summary": "A film that runs through every check.", "tagline": "", "rating": "7.5", "rating_image": "",
    "audience_rating": "", "audience_rating_image": "", "user_rating": "", "duration": "7200000",
    "year": "2019", "thumb": "/library/metadata/100/thumb/1700000500", "parent_thumb": "",
    "grandparent_thumb": "", "art": "/library/metadata/100/art/1700000500", "banner": "",
    "originally_available_at": "2019-05-04", "added_at": "1700000000", "updated_at": "1700000500",
    "last_viewed_at": "", "guid": "plex://movie/5d776b59ad5437001f79c6f8", "directors": ["Ada Example"],
    "writers": [], "actors": ["Cy Actor"], "genres": ["Drama", "Thriller"], "labels": [],
    "collections": ["Test Collection"], "full_title": "The Long Test"})");
  EXPECT_EQ(answer["children_list"][0], expected);
  // Checks the order of the fields separately, by name.
  EXPECT_EQ(key_names(answer["children_list"][0]), key_names(expected));
}

TEST_F(ListingsTest, ArtistWithMoreThanAPageOfAlbumsListsThemAll) {
  Json answer = PmsConnect().get_item_children("3000", "artist");
  // The count and the list differ on purpose: the count is taken from the first page (100), while
  // the list joins both pages (100 + 20 = 120).
  EXPECT_EQ(answer["children_count"], 100);  // the first page's size
  ASSERT_EQ(answer["children_list"].size(), 120u);
  EXPECT_EQ(answer["children_list"][0]["rating_key"], "3001");
  EXPECT_EQ(answer["children_list"][119]["rating_key"], "3120");
  EXPECT_EQ(answer["children_list"][119]["section_id"], "5");
  // Two requests are enough for 120 albums at 100 a page; a third would mean that paging does not
  // stop at the total.
  EXPECT_EQ(server.count("GET", "/library/sections/5/all"), 2u);
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ListingsTest, ChildrenThatCannotBeHadAnswerTheDefault) {
  // The default has no children_type and no title, unlike a filled answer, so a reader of the
  // answer cannot count on those two fields.
  const Json fallback = Json::parse(R"({"children_count": 0, "children_list": []})");
  EXPECT_EQ(PmsConnect().get_item_children("204"), fallback);  // an empty season
  EXPECT_TRUE(logged("DEBUG", "Kestrune Pmsconnect :: No children data.")) << log();
  EXPECT_TRUE(quiet()) << log();

  EXPECT_EQ(PmsConnect().get_item_children("999"), fallback);  // unknown to the server
  EXPECT_TRUE(logged("WARNING", "Unable to parse XML for get_item_children")) << log();
  // Sets the log apart from the warning just checked.
  mark();
  EXPECT_EQ(PmsConnect().get_item_children("999", "artist"), fallback);
  // Without a record for 999 there is no section to ask, so no section listing may be requested;
  // the braces stand for any section id.
  EXPECT_EQ(server.count("GET", "/library/sections/{}/all"), 0u);
  mark();
  EXPECT_EQ(PmsConnect().get_item_children("abc"), fallback);  // refused before any request
  EXPECT_TRUE(logged("WARNING", "refused")) << log();
}

// ---- recently added ---------------------------------------------------------

TEST_F(ListingsTest, RecentlyAddedOfAMediaTypeReadsItsHub) {
  struct Case {
    std::string media_type, type, personal, first_key;
  };
  // The types movie and other_video ask for the same type number, 1, and only the personal
  // parameter tells them apart. The other rows must leave that parameter empty.
  for (const auto& c : std::vector<Case>{{"movie", "1", "", "1100"},
                                         {"show", "2", "", "2100"},
                                         {"artist", "8", "", "3100"},
                                         {"other_video", "1", "1", "4100"}}) {
    SCOPED_TRACE(c.media_type);
    server.clear_requests();
    Json answer = PmsConnect().get_recently_added_details("0", "2", c.media_type);
    ASSERT_EQ(answer["recently_added"].size(), 2u);
    EXPECT_EQ(answer["recently_added"][0]["rating_key"], c.first_key);
    auto hub = only_request(server);
    EXPECT_EQ(hub.path, "/hubs/home/recentlyAdded");
    EXPECT_EQ(hub.param("type"), c.type);
    EXPECT_EQ(hub.param("personal"), c.personal);
    // With a single type, the start and the count go to the server as they are, since the hub's
    // own order is already the order of the answer.
    EXPECT_EQ(hub.param("X-Plex-Container-Start"), "0");
    EXPECT_EQ(hub.param("X-Plex-Container-Size"), "2");
  }
}

TEST_F(ListingsTest, RecentlyAddedItemHasTheFortyThreeFields) {
  Json item = PmsConnect().get_recently_added_details("0", "1", "movie")["recently_added"][0];
  // Two more than the 41 fields of a child item; guids and child_count are not among those 41.
  EXPECT_EQ(item.size(), 43u);
  EXPECT_EQ(key_names(item).front(), "media_type");
  EXPECT_EQ(key_names(item).back(), "child_count");
  EXPECT_EQ(item["section_id"], "1");
  EXPECT_EQ(item["library_name"], "Movies");
  EXPECT_EQ(item["genres"], Json::parse(R"(["Action"])"));
  EXPECT_EQ(item["directors"], Json::parse(R"(["Dee Rector"])"));
  EXPECT_EQ(item["guids"], Json::parse(R"(["imdb://tt0000100", "tmdb://100"])"));
  EXPECT_EQ(item["full_title"], "Movie 0");
}

TEST_F(ListingsTest, RecentlyAddedOfASectionIsSortedNewestFirstUnderTheSectionAskedFor) {
  Json answer = PmsConnect().get_recently_added_details("0", "10", "", "2");
  // Seasons and episodes share one list here, ordered by the time they were added and not grouped
  // by type: season 204 comes first, then the episodes 203 and 202.
  EXPECT_EQ(keys(answer["recently_added"]), (std::vector<std::string>{"204", "203", "202"}));
  EXPECT_EQ(answer["recently_added"][0]["media_type"], "season");
  EXPECT_EQ(answer["recently_added"][0]["section_id"], "2");  // the items name no section
  EXPECT_EQ(requests_to("/library/sections/2/recentlyAdded").size(), 1u);

  // A section with nothing new is no error: the answer keeps its shape with an empty list, and no
  // warning is logged.
  EXPECT_EQ(PmsConnect().get_recently_added_details("0", "10", "", "4"), Json::parse(R"({"recently_added": []})"));
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ListingsTest, RecentlyAddedMergesTheFourTypesByAddedTime) {
  // "episode" is none of the hub types: with no section it merges too.
  Json answer = PmsConnect().get_recently_added_details("0", "18", "episode");
  // The list holds all that the four hubs have: 6 movies (11xx), 5 shows (21xx), 4 artists (31xx)
  // and 3 other videos (41xx) make the 18 asked for.
  const std::vector<std::string> all{"1100", "2100", "3100", "1101", "2101", "4100", "1102", "2102", "3101",
                                     "1103", "2103", "4101", "1104", "2104", "3102", "1105", "3103", "4102"};
  EXPECT_EQ(keys(answer["recently_added"]), all);  // 1104 and 2104 tie: the join order stands
  EXPECT_EQ(server.count("GET", "/hubs/home/recentlyAdded"), 4u);

  EXPECT_EQ(PmsConnect().get_recently_added_details("0", "0"), Json::parse(R"({"recently_added": []})"));

  // Pages of the merged list follow on from each other.
  server.clear_requests();
  // The second page, positions 5 to 9, must be 4100, 1102, 2102, 3101 and 1103. Its first item is
  // the very first of its hub, so passing start 5 on to the hubs would lose it.
  std::vector<std::string> paged;
  for (const char* start : {"0", "5", "10"}) {
    auto page = keys(PmsConnect().get_recently_added_details(start, "5")["recently_added"]);
    EXPECT_EQ(page.size(), 5u) << start;
    paged.insert(paged.end(), page.begin(), page.end());
  }
  // Three pages of five must equal the first 15 merged items, with no gap and no repeat at the
  // page borders.
  EXPECT_EQ(paged, std::vector<std::string>(all.begin(), all.begin() + 15));
  // Each hub is read from 0 for every page, because only the merge shows which of its items fall
  // on the page asked for.
  for (const auto& r : server.requests()) EXPECT_EQ(r.param("X-Plex-Container-Start"), "0");
  EXPECT_TRUE(quiet()) << log();

  // A start that is no number is refused with a warning and still gives the usual empty answer.
  EXPECT_EQ(PmsConnect().get_recently_added_details("x", "5"), Json::parse(R"({"recently_added": []})"));
  EXPECT_TRUE(logged("WARNING", "refused")) << log();
}

// ---- related, sections, section items ------------------------------------

TEST_F(ListingsTest, RelatedItemsComeOnlyFromCollectionHubsOfListedTypes) {
  Json answer = PmsConnect().get_item_children_related("100");
  // One movie and two albums make 3; the skipped playlist hub adds nothing to the count.
  EXPECT_EQ(answer["results_count"], 3);
  const auto& lists = answer["results_list"];
  // Seven lists, and they are there even when empty. The search answer has an eighth, for
  // collections, which is not offered here.
  EXPECT_EQ(key_names(lists),
            (std::vector<std::string>{"movie", "show", "season", "episode", "artist", "album", "track"}));
  EXPECT_EQ(keys(lists["movie"]), std::vector<std::string>{"101"});
  EXPECT_EQ(keys(lists["album"]), (std::vector<std::string>{"301", "302"}));
  EXPECT_EQ(lists["track"], Json::array());  // the playlist hub is skipped
  // Related items have a short form of ten fields. The parent of the movie is the collection, 500,
  // and the media index is its place there.
  EXPECT_EQ(lists["movie"][0], Json::parse(R"({"section_id": "1", "rating_key": "101", "parent_rating_key": "500",
      "title": "Bright Frames", "parent_title": "", "media_index": "2", "duration": "5400000", "year": "2021",
      "thumb": "/library/metadata/101/thumb/1700001500", "parent_thumb": "/library/metadata/500/thumb/1700005000"})"));
  EXPECT_EQ(key_names(lists["movie"][0]).size(), 10u);
  EXPECT_EQ(key_names(lists["movie"][0])[0], "section_id");
}

TEST_F(ListingsTest, ServerChildrenListTheSections) {
  Json answer = PmsConnect().get_server_children();
  // The count is a string here, unlike the numeric results_count of related items and of the
  // search.
  EXPECT_EQ(answer["libraries_count"], "5");
  EXPECT_EQ(answer["title"], "Plex Library");
  ASSERT_EQ(answer["libraries_list"].size(), 5u);
  EXPECT_EQ(answer["libraries_list"][1], Json::parse(R"({"section_id": "2", "section_type": "show",
      "section_name": "TV Shows", "agent": "tv.plex.agents.series", "thumb": "/:/resources/show.png",
      "art": "/:/resources/show-fanart.jpg"})"));

  server.on("GET", "/library/sections", test::xml_response(R"(<MediaContainer size="0" title1="Plex Library"/>)"));
  // The title is dropped when there are no sections, although the server still sends one in
  // title1.
  EXPECT_EQ(PmsConnect().get_server_children(), Json::parse(R"({"libraries_count": "0", "libraries_list": []})"));
  EXPECT_TRUE(logged("DEBUG", "No libraries data.")) << log();
}

TEST_F(ListingsTest, SectionItemsAskForTheTypeOfTheSectionType) {
  struct Case {
    std::string section_id, section_type, type, cluster, library_count;
  };
  // An empty type means that the request carries none: the server then lists its default kind, as
  // for "photo" and for the unknown type "anything". Only picture and clip ask for a cluster zoom
  // level. The counts are strings, and the clip row covers an empty list.
  const std::vector<Case> cases{
      {"1", "movie", "1", "", "2"},     {"2", "show", "2", "", "1"},   {"2", "season", "3", "", "2"},
      {"2", "episode", "4", "", "2"},   {"3", "artist", "8", "", "1"}, {"3", "album", "9", "", "2"},
      {"3", "track", "10", "", "2"},    {"4", "photo", "", "", "1"},   {"4", "photo_album", "14", "", "1"},
      {"4", "picture", "13", "1", "1"}, {"4", "clip", "12", "1", "0"}, {"1", "anything", "", "", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section_type);
    server.clear_requests();
    // The fields not named here keep their defaults, so no rating key is given and the section is
    // listed as a whole.
    Json answer =
        PmsConnect().get_library_children_details({.section_id = c.section_id, .section_type = c.section_type});
    EXPECT_EQ(answer["library_count"], c.library_count);
    auto list = only_request(server);
    EXPECT_EQ(list.path, "/library/sections/" + c.section_id + "/all");
    EXPECT_EQ(list.param("type"), c.type);
    EXPECT_EQ(list.param("clusterZoomLevel"), c.cluster);
  }
  EXPECT_TRUE(logged("DEBUG", "No library data.")) << log();  // the empty clip list

  Json photos = PmsConnect().get_library_children_details({.section_id = "4", .section_type = "photo"});
  EXPECT_EQ(photos["children_list"][0]["media_type"], "photo_album");
  // These 17 fields are the plain form of a section item; asking for media info adds nine more.
  EXPECT_EQ(photos["children_list"][0].size(), 17u);
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ListingsTest, SectionItemsOfAnArtistsAlbumsAndOfAnItem) {
  // An artist's albums are read from the section with an artist filter, not from the children of
  // the artist's record, so the section id is needed along with the rating key.
  Json albums =
      PmsConnect().get_library_children_details({.section_id = "3", .section_type = "album", .rating_key = "300"});
  EXPECT_EQ(albums["library_count"], "2");  // the page's size when a rating key is given
  EXPECT_EQ(keys(albums["children_list"]), (std::vector<std::string>{"301", "302"}));
  auto list = requests_to("/library/sections/3/all");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].param("artist.id"), "300");
  EXPECT_EQ(list[0].param("type"), "9");

  // A rating key of another type lists the item's own children.
  Json seasons = PmsConnect().get_library_children_details({.section_type = "season", .rating_key = "200"});
  EXPECT_EQ(seasons["library_count"], "2");
  EXPECT_EQ(keys(seasons["children_list"]), (std::vector<std::string>{"201", "204"}));
  // The call named no section, so the section of the items has to come from the answer itself.
  EXPECT_EQ(seasons["children_list"][0]["section_id"], "2");
  EXPECT_TRUE(quiet()) << log();

  server.clear_requests();
  // With neither a valid section nor a valid rating key there is nothing to list, so the call ends
  // with an empty array before a request is made.
  EXPECT_EQ(PmsConnect().get_library_children_details({.section_id = "x", .section_type = "movie", .rating_key = "y"}),
            Json::array());
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Pmsconnect :: get_library_children called by invalid section_id or "
                     "rating_key provided."))
      << log();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ListingsTest, SectionItemMediaFieldsAreThoseOfTheLastMedia) {
  Json answer = PmsConnect().get_library_children_details({.rating_key = "110", .get_media_info = true});
  ASSERT_EQ(answer["children_list"].size(), 1u);
  const auto& item = answer["children_list"][0];
  // The 17 plain fields and the 9 media fields make 26.
  EXPECT_EQ(item.size(), 26u);
  // Item 110 has more than one media version, and the fields of each one overwrite those before
  // it. What stays is the last version, here the 4k file, whichever is the better one.
  const Json media = Json::parse(R"({"container": "mkv", "bitrate": "20000", "video_codec": "hevc",
      "video_resolution": "4k", "video_framerate": "24p", "audio_codec": "dca", "audio_channels": "6",
      "file": "/media/movies/Two Cuts/uhd.mkv", "file_size": "30000000000"})");
  for (const auto& [key, value] : media.items()) EXPECT_EQ(item[key], value) << key;
  // Position 17, counted from 0, is the first after the 17 plain fields, so the media fields
  // follow as a block.
  EXPECT_EQ(key_names(item)[17], "container");

  // A photo album has no media: its media fields are empty.
  Json photos =
      PmsConnect().get_library_children_details({.section_id = "4", .section_type = "photo", .get_media_info = true});
  EXPECT_EQ(photos["children_list"][0]["file"], "");
  // The nine media fields are there even when empty, so that the rows of a table have the same
  // columns whatever the item is.
  EXPECT_EQ(photos["children_list"][0].size(), 26u);
}

// ---- section counts ---------------------------------------------------------

TEST_F(ListingsTest, LibraryDetailsCountEachSectionWithAFewOneItemPages) {
  Json sections = PmsConnect().get_library_details();
  // The counts are strings while is_active is a number. A movie section has one level and so no
  // parent_count or child_count; show, artist and photo sections have both, even where the child
  // count is "0".
  const Json expected = Json::parse(R"([
    {"section_id": "1", "section_name": "Movies", "section_type": "movie", "agent": "tv.plex.agents.movie",
     "thumb": "/:/resources/movie.png", "art": "/:/resources/movie-fanart.jpg", "count": "2", "is_active": 1},
    {"section_id": "2", "section_name": "TV Shows", "section_type": "show", "agent": "tv.plex.agents.series",
     "thumb": "/:/resources/show.png", "art": "/:/resources/show-fanart.jpg", "count": "1", "is_active": 1,
     "parent_count": "2", "child_count": "2"},
    {"section_id": "3", "section_name": "Music", "section_type": "artist", "agent": "tv.plex.agents.music",
     "thumb": "/:/resources/artist.png", "art": "/:/resources/artist-fanart.jpg", "count": "1", "is_active": 1,
     "parent_count": "2", "child_count": "2"},
    {"section_id": "4", "section_name": "Photos", "section_type": "photo", "agent": "com.plexapp.agents.none",
     "thumb": "/:/resources/photo.png", "art": "/:/resources/photo-fanart.jpg", "count": "1", "is_active": 1,
     "parent_count": "1", "child_count": "0"},
    {"section_id": "5", "section_name": "Big Music", "section_type": "artist", "agent": "tv.plex.agents.music",
     "thumb": "/:/resources/artist.png", "art": "/:/resources/artist-fanart.jpg", "count": "1", "is_active": 1,
     "parent_count": "120", "child_count": "0"}])");
  EXPECT_EQ(sections, expected);
  EXPECT_EQ(requests_to("/library/sections/1/all").size(), 1u);
  // One request for each of the three levels. Movies have just one level and need one request, so
  // the five sections take 1 + 4 * 3 = 13 listing requests in all.
  for (const char* id : {"2", "3", "4", "5"})
    EXPECT_EQ(requests_to(std::string("/library/sections/") + id + "/all").size(), 3u);
  for (const auto& r : server.requests()) {
    if (r.path.ends_with("/all")) {
      // A page of one item keeps the answers small. The count can then only be the total the
      // server states: section 5 gives "120" for its albums from a one-item page.
      EXPECT_EQ(r.param("X-Plex-Container-Size"), "1");
    }
  }
}

TEST_F(ListingsTest, LibraryDetailsLeaveOutASectionThatCannotBeCounted) {
  server.on("GET", "/library/sections/2/all", test::FakeResponse{500, "boom", "text/plain", {}, {}});
  Json sections = PmsConnect().get_library_details();
  std::vector<std::string> ids;
  for (const auto& s : sections) ids.push_back(json::str(s, "section_id"));
  // A failure in one section must not cost the others: section 2 is dropped whole, with a warning,
  // and the order of the rest stands.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4", "5"}));
  EXPECT_TRUE(logged("WARNING", "Unable to parse XML for get_library_children_details")) << log();

  server.on("GET", "/library/sections", test::xml_response(R"(<MediaContainer size="0"/>)"));
  EXPECT_EQ(PmsConnect().get_library_details(), Json::array());
}

// ---- operations without a caller ------------------------------------------

TEST_F(ListingsTest, SectionMetadataAndLabels) {
  PmsConnect client;
  // The field "library" holds the type of the section, show, while section_type names the level
  // below it that is played, episode.
  EXPECT_EQ(client.get_library_metadata_details("2"), Json::parse(R"({"metadata": {"media_type": "library",
      "section_id": "2", "library": "show", "title": "TV Shows", "art": "/:/resources/show-fanart.jpg",
      "thumb": "/:/resources/show.png", "section_type": "episode"}})"));
  // A photo section has no such level, so the field is left out and not set to null.
  EXPECT_FALSE(client.get_library_metadata_details("4")["metadata"].contains("section_type"));
  // A section the server does not list gives a null inside the object; an answer that cannot be
  // parsed gives an empty array instead.
  EXPECT_EQ(client.get_library_metadata_details("9"), Json::parse(R"({"metadata": null})"));

  EXPECT_EQ(client.get_library_label_details("1"), Json::parse(R"([{"label_key": "7", "label_title": "Favourites"},
      {"label_key": "8", "label_title": "Rainy Day"}])"));
  // No labels gives an empty array and only a DEBUG line, which quiet() allows. A broken label
  // answer gives null, so the two can be told apart.
  EXPECT_EQ(client.get_library_label_details("2"), Json::array());
  EXPECT_TRUE(logged("DEBUG", "Kestrune Pmsconnect :: No labels data.")) << log();
  EXPECT_TRUE(quiet()) << log();
}

// ---- broken answers ---------------------------------------------------------

TEST_F(ListingsTest, BrokenXmlGivesEachParsersEmptyValueAndWarning) {
  struct Case {
    std::string path;
    test::Fields query;
    std::function<Json(PmsConnect&)> call;
    Json empty;
    std::string name;
  };
  // The name is the one the warning carries, and it need not be the method called:
  // get_server_children and get_library_details both report get_libraries_list. The empty value
  // differs too: an object with its usual fields, an empty array, an empty object or, for the
  // labels, null.
  const std::vector<Case> cases{
      {"/library/metadata/{}/children",
       {},
       [](PmsConnect& c) { return c.get_item_children("200"); },
       Json::parse(R"({"children_count": 0, "children_list": []})"),
       "get_item_children"},
      {"/playlists/{}/items",
       {},
       [](PmsConnect& c) { return c.get_item_children("600", "playlist"); },
       Json::parse(R"({"children_count": 0, "children_list": []})"),
       "get_item_children"},
      {"/hubs/home/recentlyAdded",
       {{"type", "2"}},
       [](PmsConnect& c) { return c.get_recently_added_details("0", "5", "show"); },
       Json::parse(R"({"recently_added": []})"),
       "get_recently_added"},
      {"/library/sections/{}/recentlyAdded",
       {},
       [](PmsConnect& c) { return c.get_recently_added_details("0", "5", "", "2"); },
       Json::parse(R"({"recently_added": []})"),
       "get_recently_added"},
      {"/hubs/metadata/{}/related",
       {},
       [](PmsConnect& c) { return c.get_item_children_related("100"); },
       Json::array(),
       "get_item_children_related"},
      {"/library/sections",
       {},
       [](PmsConnect& c) { return c.get_server_children(); },
       Json::array(),
       "get_libraries_list"},
      {"/library/metadata/{}/children",
       {},
       [](PmsConnect& c) { return c.get_library_children_details({.rating_key = "200"}); },
       Json::array(),
       "get_library_children_details"},
      {"/library/sections",
       {},
       [](PmsConnect& c) { return c.get_library_details(); },
       Json::array(),
       "get_libraries_list"},
      {"/library/sections",
       {},
       [](PmsConnect& c) { return c.get_library_metadata_details("1"); },
       Json::array(),
       "get_library_metadata_details"},
      {"/library/sections/{}/label",
       {},
       [](PmsConnect& c) { return c.get_library_label_details("1"); },
       nullptr,
       "get_library_label_details"},
      {"/hubs/search",
       {},
       [](PmsConnect& c) { return c.get_search_results("fixture"); },
       Json::array(),
       "get_search_result"},
      {"/library/metadata/{}/children",
       {},
       [](PmsConnect& c) { return c.get_metadata_children_details("201"); },
       Json::array(),
       "get_metadata_children"},
      // The episode's own record reads well; the show's children do not.
      {"/library/metadata/{}/children",
       {},
       [](PmsConnect& c) { return c.get_rating_keys_list("202", "episode"); },
       Json::object(),
       "get_rating_keys_list"},
  };
  for (const std::string body : {"<MediaContainer size=\"2\"><Video", "not xml at all", ""}) {
    // Every call's first request meets a broken answer.
    test::FakeMediaServer broken;
    CONFIG->set_setting("PMS_PORT", broken.port());
    // All broken answers are registered before the first call. Several rows share a path, which
    // does no harm because every row gets the same body.
    for (const auto& c : cases) broken.on("GET", c.path, test::xml_response(body), {.query = c.query});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + c.path + " body: " + body);
      mark();
      PmsConnect client;
      EXPECT_EQ(c.call(client), c.empty);
      EXPECT_TRUE(logged("WARNING", "Kestrune Pmsconnect :: Unable to parse XML for " + c.name + ": ")) << log();
    }
  }
  // An answer that is XML but holds no container.
  CONFIG->set_setting("PMS_PORT", server.port());
  // This body parses, so it gets past the XML check and fails only at the search for the
  // container.
  server.on("GET", "/hubs/metadata/{}/related", test::xml_response("<Other/>"));
  // The result is null here, whereas the same call gives an empty array for a body that cannot be
  // parsed.
  EXPECT_EQ(PmsConnect().get_item_children_related("100"), nullptr);
}

// ---- listings of metadata records -----------------------------------------

TEST_F(ListingsTest, SearchListsRecordsByTheirTypeAndAShowBringsItsSeasons) {
  Json answer = PmsConnect().get_search_results("fixture", "10");
  ASSERT_TRUE(answer.is_object()) << answer;
  const auto& lists = answer["results_list"];
  std::vector<std::string> types;
  for (const auto& [type, list] : lists.items()) types.push_back(type);
  // A vector is compared, so the order of the lists is fixed as well as their names.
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
  // The empty album list adds 0 and season 201 counts twice: 1 + 1 + 3 + 1 + 1 + 0 + 1 + 1 = 9.
  EXPECT_EQ(answer["results_count"], 9);
  EXPECT_EQ(lists["season"][0]["media_type"], "season");
  EXPECT_TRUE(lists["movie"][0].contains("media_info"));

  // Hubs of other types are not looked into.
  EXPECT_EQ(server.count("GET", "/library/metadata/600"), 0u);
  EXPECT_EQ(server.count("GET", "/library/metadata/400"), 0u);
  EXPECT_EQ(server.count("GET", "/library/metadata/101"), 0u);
  auto search = server.requests().front();
  EXPECT_EQ(search.path, "/hubs/search");
  EXPECT_EQ(search.param("query"), "fixture");
  EXPECT_EQ(search.param("limit"), "10");

  Json nothing = PmsConnect().get_search_results("nothing at all");
  EXPECT_EQ(nothing["results_count"], 0);
  // A search without hits still carries its eight lists, so a caller can read each one without
  // testing for it.
  EXPECT_EQ(nothing["results_list"].size(), 8u);
}

TEST_F(ListingsTest, PlayableChildrenReachTheEpisodesOnlyWhenAsked) {
  EXPECT_EQ(keys(PmsConnect().get_metadata_children_details("200", true)), (std::vector<std::string>{"202", "203"}));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("200"), Json::array());  // seasons are not playable
  EXPECT_EQ(keys(PmsConnect().get_metadata_children_details("201")), (std::vector<std::string>{"202", "203"}));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("400", true), Json::array());  // photos are not listed

  // An artist's albums come from his section; a track the server cannot
  // describe (304) is left out.
  server.clear_requests();
  // The artist is reached through section 3, and the flag takes the call on from his albums to
  // their tracks.
  Json tracks = PmsConnect().get_metadata_children_details("300", true, "artist", "3");
  EXPECT_EQ(keys(tracks), std::vector<std::string>{"303"});
  EXPECT_EQ(tracks[0]["media_type"], "track");
  EXPECT_EQ(server.count("GET", "/library/sections/3/all"), 1u);
}

TEST_F(ListingsTest, PlayableChildrenOfAnAnswerThatContainsItselfEnd) {
  // The only child of 900 is 900 again, so going down by the flag would not end without a limit on
  // the depth.
  server.on(
      "GET", "/library/metadata/900/children",
      test::xml_response(R"(<MediaContainer size="1"><Directory ratingKey="900" type="season"/></MediaContainer>)"));
  EXPECT_EQ(PmsConnect().get_metadata_children_details("900", true), Json::array());
  EXPECT_LE(server.count("GET", "/library/metadata/900/children"), 3u);
  EXPECT_TRUE(logged("WARNING", "nested too deep")) << log();
}

TEST_F(ListingsTest, RatingKeyTreeOfAnEpisodeMatchesByIndex) {
  // Season 2 gets episodes: one without a whole index and one numbered 0
  // (each keyed by its title, as the history keys them) and one without a
  // rating key (left out).
  server.on("GET", "/library/metadata/204/children", test::xml_response(R"(<MediaContainer size="4">
      <Video ratingKey="205" type="episode" title="Five" index="5"/>
      <Video ratingKey="206" type="episode" title="Bonus Ëxtra" index="x"/>
      <Video ratingKey="207" type="episode" title="Special Zero" index="0"/>
      <Video type="episode" title="Keyless" index="7"/></MediaContainer>)"));
  // The title stands in for the index in two cases, "x" and 0, so "Special Zero" becomes "special
  // zero" and not "0". The episode without a rating key is dropped although its index 7 is good.
  const Json expected = Json::parse(R"({
    "0": {"rating_key": 200, "children": {
      "1": {"rating_key": 201, "children": {"1": {"rating_key": 202}, "2": {"rating_key": 203}}},
      "2": {"rating_key": 204, "children": {"5": {"rating_key": 205}, "bonus ëxtra": {"rating_key": 206},
                                            "special zero": {"rating_key": 207}}}}},
    "section_id": "2", "library_name": "TV Shows"})");
  // The same tree has to come back from each of the three levels, since the call first looks up
  // the show and then lists downwards.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("202", "episode"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("201", "season"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("200", "show"), expected);
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ListingsTest, RatingKeyTreeOfATrackMatchesByLowerCasedTitle) {
  // Both albums are "Greatest Hits": the later one stands.
  const Json expected = Json::parse(R"({
    "the fixtures": {"rating_key": 300, "children": {
      "greatest hits": {"rating_key": 302, "children": {"hidden track": {"rating_key": 304}}}}},
    "section_id": "3", "library_name": "Music"})");
  // A title can stand only once among its siblings, so the tree may lack the very track it was
  // asked for: here it holds 304 and not 303.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("303", "track"), expected);
  EXPECT_EQ(PmsConnect().get_rating_keys_list("300", "artist"), expected);
  auto albums = server.requests();
  std::erase_if(albums, [](const auto& r) { return r.path != "/library/sections/3/all"; });
  // Stops the test unless both calls listed the albums, so that reading the first request below is
  // valid.
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].param("artist.id"), "300");
}

TEST_F(ListingsTest, RatingKeyTreeOfAnArtistWithMoreThanAPageOfAlbums) {
  Json tree = PmsConnect().get_rating_keys_list("3000", "artist");
  // Must hold before the next line, because indexing a missing name would not fail clearly; the
  // dump is cut to 300 characters to keep a failure readable.
  ASSERT_TRUE(tree.contains("prolific band")) << tree.dump().substr(0, 300);
  const auto& albums = tree["prolific band"]["children"];
  EXPECT_EQ(albums.size(), 120u);
  EXPECT_EQ(albums["album 120"], Json::parse(R"({"rating_key": 3120, "children": {"1": {"rating_key": 13120}}})"));
  EXPECT_EQ(tree["section_id"], "5");
}

TEST_F(ListingsTest, RatingKeyTreeEdges) {
  server.clear_requests();
  EXPECT_EQ(PmsConnect().get_rating_keys_list("100", "movie"), Json::parse(R"({"0": {"rating_key": 100}})"));
  EXPECT_EQ(server.request_count(), 0u);

  // Season 2 of the fixture show has no episodes.
  EXPECT_EQ(PmsConnect().get_rating_keys_list("200", "show"), Json::object());
  EXPECT_TRUE(quiet()) << log();

  // An unknown key ends the climb at its first step. The warning names the ancestor that was
  // needed, the parent for a season and the grandparent for a track.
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

// The rating-key trees match by these keys, so accented and Greek capitals must be lowered too: É
// becomes é and Ω becomes ω, which a lowering of ASCII letters alone would leave as they are. An
// empty title gives an empty key.
TEST(ListingItemsTest, TitleKeysAreLowerCasedByUnicodeRules) {
  EXPECT_EQ(listing_items::title_key("Greatest Hits"), "greatest hits");
  EXPECT_EQ(listing_items::title_key("ÉCOUTE ÇA Ω"), "écoute ça ω");
  EXPECT_EQ(listing_items::title_key(""), "");
}

}  // namespace
}  // namespace vornix
