// The media info table of the library pages, its cache files and the file
// size step, against the fake media server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/viewer.h"
#include "vornix/data/libraries.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Section 7: three movies of three resolutions, the 480 one without a size.
constexpr const char* kSectionSeven = R"(<MediaContainer size="3" librarySectionID="7" librarySectionTitle="Seven">
  <Video ratingKey="71" type="movie" title="Big Picture" year="2020" addedAt="1700000071">
    <Media bitrate="40000" videoResolution="4k" container="mkv"><Part size="30000000000"/></Media></Video>
  <Video ratingKey="72" type="movie" title="A Small One" titleSort="Small One" addedAt="1700000072">
    <Media bitrate="1500" videoResolution="480" container="avi"><Part size=""/></Media></Video>
  <Video ratingKey="73" type="movie" title="Middle Ground" addedAt="1700000073">
    <Media bitrate="8000" videoResolution="1080" container="mp4"><Part size="4000000000"/></Media></Video>
</MediaContainer>)";

// What the friend's token sees of section 7.
constexpr const char* kSectionSevenShared = R"(<MediaContainer size="1" librarySectionID="7">
  <Video ratingKey="73" type="movie" title="Middle Ground" addedAt="1700000073">
    <Media bitrate="8000" videoResolution="1080" container="mp4"><Part size="4000000000"/></Media></Video>
</MediaContainer>)";

// Builds the request as the table widget sends it: one json_data entry holding the whole request
// as JSON text. A length of -1 asks for all rows from start on. The draw number is sent as text
// and is expected back as a number.
Json table_request(Json order = Json::array(), const std::string& search = "", int start = 0, int length = -1) {
  Json columns = Json::array();
  // The column numbers given to order_by are positions in this list: 1 is the resolution, 2 the
  // file size, 3 the play count. Moving a name changes what the tests sort by.
  for (const char* name : {"sort_title", "video_resolution", "file_size", "play_count", "last_played", "container"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  return {{"json_data", Json{{"draw", "4"},
                             {"columns", columns},
                             {"order", std::move(order)},
                             {"start", start},
                             {"length", length},
                             {"search", {{"value", search}}}}
                            .dump()}};
}

// Sorting by a single column, as an array because a request may name several.
Json order_by(int column, const char* dir = "asc") { return Json::array({{{"column", column}, {"dir", dir}}}); }

// Page order is kept, so comparing titles checks sorting and paging together.
std::vector<std::string> titles(const Json& page) {
  std::vector<std::string> out;
  for (const auto& row : page["data"]) out.push_back(row["title"].get<std::string>());
  return out;
}

// Each test has its own fake server and its own cache directory. Whether a page came from the
// server or from a file is told by the number of reads of section 7.
class MediaInfoTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    libraries::reset_refresh_limits();
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    // The cache directory lies inside the test's temporary folder and is made up front, because
    // some tests write cache files there before any page is asked for.
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    fs::create_directories(tmp.file("cache"));
    // The reply depends on the token of the request: the friend's token gets one movie, any other
    // token all three. A page therefore shows in whose name it was read.
    server.on("GET", "/library/sections/7/all", [](const RecordedRequest& r) {
      return paged(r.token() == kFriendToken ? kSectionSevenShared : kSectionSeven)(r);
    });
    // A movie, a show and a photo section, all of the current server, so the tests can cover
    // different kinds of library.
    add_section(7, "Seven", "movie", kMachineIdentifier);
    add_section(2, "TV Shows", "show", kMachineIdentifier);
    add_section(4, "Photos", "photo", kMachineIdentifier);
  }

  // The rating key comes before the type here, while the function called takes the type first. The
  // arguments are swapped on the way, so keep both orders in mind when adding a call.
  Json page(const std::string& section_id, const Json& kwargs = table_request(), bool refresh = false,
            const std::string& rating_key = "", const std::string& type = "") {
    return Libraries().get_datatables_media_info(section_id, type, rating_key, refresh, kwargs);
  }
  std::size_t section_reads() const { return server.count("GET", "/library/sections/7/all"); }
  std::string cache(const std::string& name) { return tmp.file("cache") + "/" + name; }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next page reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(cache(name)) << text; }

  FakeMediaServer server;
};

TEST_F(MediaInfoTest, FirstPageReadsTheServerAndWritesTheCacheTheSecondReadsTheCache) {
  // Movie 73 gets two separate plays. Movie 71 gets two rows of one group, because the second
  // refers to the first. Movie 72 stays unplayed.
  add_play({.rating_key = 73, .section_id = 7, .started = kNow - 500});
  add_play({.rating_key = 73, .section_id = 7, .started = kNow - 900});
  const auto first_group = add_play({.rating_key = 71, .section_id = 7, .started = kNow - 50});
  add_play({.rating_key = 71, .section_id = 7, .started = kNow - 40, .reference_id = first_group});

  const Json first = page("7", table_request(order_by(1)));
  EXPECT_EQ(section_reads(), 1u);
  ASSERT_TRUE(fs::exists(cache("media_info_7.json")));
  // The time comes from the test's clock, which makes an exact comparison possible.
  EXPECT_EQ(first["last_refreshed"], kNow);
  EXPECT_EQ(first["recordsTotal"], 3);
  EXPECT_EQ(first["recordsFiltered"], 3);
  EXPECT_EQ(first["draw"], 4);
  // "480" < "1080" < "4k".
  EXPECT_EQ(titles(first), (std::vector<std::string>{"A Small One", "Middle Ground", "Big Picture"}));
  const Json& middle = first["data"][1];
  EXPECT_EQ(middle["play_count"], 2);
  // The later of the two starts counts, 500 s ago and not 900 s ago.
  EXPECT_EQ(middle["last_played"], kNow - 500);
  EXPECT_EQ(first["data"][2]["play_count"], 1);  // one group of two rows
  // An unplayed movie has null here, not 0.
  EXPECT_EQ(first["data"][0]["play_count"], nullptr);
  EXPECT_EQ(middle["section_id"], 7);
  EXPECT_EQ(middle["section_type"], "movie");
  EXPECT_EQ(middle["sort_title"], "Middle Ground");
  // The size is passed on as the text the server sent; only the totals turn it into a number.
  EXPECT_EQ(middle["file_size"], "4000000000");
  EXPECT_EQ(middle["parent_rating_key"], "");

  // The stored rows hold no play counts, in ASCII.
  std::ifstream in(cache("media_info_7.json"));
  const Json stored = Json::parse(in);
  EXPECT_EQ(stored["last_refreshed"], kNow);
  // Play counts are looked up for each page and left out of the file, so a cached list does not
  // show old counts.
  EXPECT_FALSE(stored["rows"][0].contains("play_count"));

  // The clock moves on, but a page from the cache keeps the time of the read that filled it. Only
  // the sort direction differs from the first page.
  manual_clock->advance(std::chrono::seconds(100));
  const Json second = page("7", table_request(order_by(1, "desc")));
  EXPECT_EQ(section_reads(), 1u);
  EXPECT_EQ(second["last_refreshed"], kNow);
  EXPECT_EQ(titles(second), (std::vector<std::string>{"Big Picture", "Middle Ground", "A Small One"}));

  // A refresh reads the server again and takes its time.
  const Json refreshed = page("7", table_request(), true);
  EXPECT_EQ(section_reads(), 2u);
  EXPECT_EQ(refreshed["last_refreshed"], kNow + 100);
}

TEST_F(MediaInfoTest, PlayCountsGroupByTheColumnOfTheType) {
  // Rows of a show section: each show counts the plays of its episodes.
  add_play({.rating_key = 202,
            .parent_rating_key = 201,
            .grandparent_rating_key = 200,
            .section_id = 2,
            .media_type = "episode"});
  add_play({.rating_key = 203,
            .parent_rating_key = 201,
            .grandparent_rating_key = 200,
            .section_id = 2,
            .media_type = "episode"});
  // Episodes 202 and 203 are different items with the same show key 200, so the show's row counts
  // 1 + 1 = 2 plays.
  const Json shows = page("2", table_request(order_by(3, "desc")));
  ASSERT_EQ(shows["data"].size(), 1u);
  EXPECT_EQ(shows["data"][0]["rating_key"], "200");
  EXPECT_EQ(shows["data"][0]["play_count"], 2);
  // The seasons of a show count by their own key.
  const Json seasons = page("2", table_request(), false, "200", "season");
  // The season type groups by the parent key instead, and both episodes belong to season 201. The
  // second season is still unplayed here and gets its plays below.
  ASSERT_EQ(seasons["data"].size(), 2u);
  EXPECT_EQ(seasons["data"][0]["rating_key"], "201");
  EXPECT_EQ(seasons["data"][0]["play_count"], 2);
  // Lists below an item have a file of their own, with the item's key after the section id, so
  // they do not overwrite the list of the whole section.
  EXPECT_TRUE(fs::exists(cache("media_info_2-200.json")));
  // Without grouping every row is a play; with it a resumed play is one.
  CONFIG->set_setting("GROUP_HISTORY_TABLES", 0);
  // Two rows of one group for the second season, so the grouping setting alone decides between 2
  // and 1.
  const auto first = add_play({.rating_key = 204,
                               .parent_rating_key = 204,
                               .grandparent_rating_key = 200,
                               .section_id = 2,
                               .media_type = "episode"});
  add_play({.rating_key = 204,
            .parent_rating_key = 204,
            .grandparent_rating_key = 200,
            .section_id = 2,
            .media_type = "episode",
            .reference_id = first});
  // The same list is asked for twice without a refresh, and only the setting changes in between.
  // The count follows it at once.
  EXPECT_EQ(page("2", table_request(), false, "200", "season")["data"][1]["play_count"], 2);
  CONFIG->set_setting("GROUP_HISTORY_TABLES", 1);
  EXPECT_EQ(page("2", table_request(), false, "200", "season")["data"][1]["play_count"], 1);
}

TEST_F(MediaInfoTest, SeasonsOfAnItemSortByNumber) {
  // The server lists the seasons as 10, 1, 9. Neither that order nor plain text order, which puts
  // "Season 10" before "Season 9", would pass the check below.
  server.on("GET", "/library/metadata/900/children", xml_response(R"(<MediaContainer size="3" librarySectionID="2">
      <Directory ratingKey="910" type="season" title="Season 10" index="10"/>
      <Directory ratingKey="901" type="season" title="Season 1" index="1"/>
      <Directory ratingKey="909" type="season" title="Season 9" index="9"/></MediaContainer>)"));
  const Json seasons = page("2", table_request(order_by(0)), false, "900", "season");
  EXPECT_EQ(titles(seasons), (std::vector<std::string>{"Season 1", "Season 9", "Season 10"}));
  // Without a rating key the sort title is text.
  EXPECT_EQ(seasons["recordsTotal"], 3);
  // An item asked for without a section keeps its file under section 0.
  page("", table_request(), false, "900", "season");
  EXPECT_TRUE(fs::exists(cache("media_info_0-900.json")));
}

TEST_F(MediaInfoTest, SearchAndPagingAndTheFileSizeTotals) {
  // Matches "mkv" (Big Picture) and "mp4" (Middle Ground) by container.
  const Json found = page("7", table_request(order_by(2, "desc"), "m", 0, 1));
  EXPECT_EQ(found["recordsFiltered"], 3);  // "A Small One" holds an "m" in its title
  const Json mp = page("7", table_request(order_by(2, "desc"), "M", 0, 1));
  // Upper case finds the same rows as lower case. Of the three hits, the page of length 1 holds
  // the largest, Big Picture with 30000000000 bytes.
  EXPECT_EQ(titles(mp), (std::vector<std::string>{"Big Picture"}));
  const Json by_container = page("7", table_request(order_by(2, "desc"), "mkv"));
  EXPECT_EQ(titles(by_container), (std::vector<std::string>{"Big Picture"}));
  // Paging comes after sorting: start 1 skips Big Picture, and the movie with an empty size comes
  // last in descending order.
  const Json two = page("7", table_request(order_by(2, "desc"), "", 1, 2));
  EXPECT_EQ(titles(two), (std::vector<std::string>{"Middle Ground", "A Small One"}));
  // The total adds up the matching rows on all pages, 30000000000 + 4000000000, while the filtered
  // sum covers just this page, 4000000000. The empty size adds nothing to either.
  EXPECT_EQ(two["total_file_size"], 34000000000LL);
  EXPECT_EQ(two["filtered_file_size"], 4000000000LL);
  // With length -1 the page runs to the end: three rows less the one skipped.
  const Json rest = page("7", table_request(order_by(2, "desc"), "", 1, -1));
  EXPECT_EQ(rest["data"].size(), 2u);
  // A search narrows the total as well, so it is the size of what was found and not of the whole
  // section.
  EXPECT_EQ(page("7", table_request(Json::array(), "ground"))["total_file_size"], 4000000000LL);
}

TEST_F(MediaInfoTest, BareListCacheHasNoTimeAndAnUnreadableOneIsNoCache) {
  // A file that is a plain array of rows is accepted as a cache. It has no place for a time, so
  // last_refreshed is null although rows are present.
  write("media_info_7.json", R"([{"rating_key": "71", "title": "From A List", "sort_title": "From A List",
      "file_size": "10"}])");
  const Json listed = page("7");
  EXPECT_EQ(section_reads(), 0u);
  EXPECT_EQ(titles(listed), (std::vector<std::string>{"From A List"}));
  EXPECT_EQ(listed["last_refreshed"], nullptr);
  EXPECT_EQ(listed["recordsTotal"], 1);

  // Not JSON, and a raw line break inside a string, which JSON does not allow.
  std::size_t reads = 0;
  for (const char* unreadable :
       {"{not json", "[{\"rating_key\": \"71\", \"title\": \"Line\nbreak\", \"sort_title\": \"x\"}]"}) {
    SCOPED_TRACE(unreadable);
    // Written anew on each turn, because the page below reads the server and replaces the
    // unreadable file with a good one.
    write("media_info_7.json", unreadable);
    EXPECT_EQ(page("7")["recordsTotal"], 3);
    // Exactly one more read for each bad file: the cache is passed over and the list is fetched
    // again.
    EXPECT_EQ(section_reads(), ++reads);
  }
}

TEST_F(MediaInfoTest, HandWrittenCacheRowsReadAlikeFlatOrNested) {
  // Blanks around names and values and an escaped title; a list value in a
  // row makes the file one that only the full parser reads.
  const std::string rows =
      R"( { "rating_key" : "82" , "sort_title" : "B\u00e9ta \"two\"", "title": "Beta", "file_size" : 5 } ,
      {"rating_key":"81","sort_title":"Alpha","title":"Alpha","file_size":"7"} )";
  // This third row has no file size, so the size checks below hold for both texts.
  const std::string nested = R"(, {"rating_key": "83", "title": "Gamma", "sort_title": "Gamma", "labels": ["x"]})";
  // The same rows are tried without and with the nested one, and each expectation must hold for
  // both.
  for (const std::string& text : {"{\"last_refreshed\": 5, \"rows\": [" + rows + "]}",
                                  "{\"last_refreshed\": 5, \"rows\": [" + rows + nested + "]}"}) {
    SCOPED_TRACE(text);
    write("media_info_7.json", text);
    // No order is asked for. Beta stands first in the file but second on the page, so rows are not
    // simply given in file order.
    const Json by_title = page("7");
    EXPECT_EQ(section_reads(), 0u);
    EXPECT_EQ(by_title["last_refreshed"], 5);
    // The escapes are decoded: the accented letter becomes its two UTF-8 bytes and the quotes lose
    // their backslashes.
    EXPECT_EQ(by_title["data"][1]["sort_title"], "B\xc3\xa9ta \"two\"");
    // One size is the number 5 and the other the text "7"; both are counted, 5 + 7 = 12.
    EXPECT_EQ(by_title["total_file_size"], 12);
    // In descending order 7 comes before 5. Gamma has no size and falls behind them, outside the
    // page of two.
    const Json by_size = page("7", table_request(order_by(2, "desc"), "", 0, 2));
    EXPECT_EQ(titles(by_size), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(by_size["filtered_file_size"], 12);
    // The word stands only in Beta's sort title, not in its title, so the search must run over the
    // decoded sort title.
    EXPECT_EQ(titles(page("7", table_request(order_by(0), "two"))), (std::vector<std::string>{"Beta"}));
  }
}

TEST_F(MediaInfoTest, RefusalsGiveTheEmptyPage) {
  add_user(kGuest, "friend_one");
  // The guest may see section 2 only, which makes section 7 the refused one at the end of the
  // test.
  set_user(kGuest, {{"shared_libraries", "2"}, {"server_token", kFriendToken}});
  // The full shape of a refusal. draw is 0 here and not the 4 that the request carried.
  const Json empty = {{"recordsFiltered", 0},    {"recordsTotal", 0},    {"data", Json::array()},    {"draw", 0},
                      {"filtered_file_size", 0}, {"total_file_size", 0}, {"last_refreshed", nullptr}};
  struct Case {
    const char* section;
    const char* rating_key;
    const char* warning;
  };
  // The first three fail on the input alone: a section id with a letter, a rating key with more
  // than digits, and neither of the two. Section 99 is well formed, but no list can be had for it.
  for (const Case& c :
       std::vector<Case>{{"7a", "", "Datatable media info called but invalid section_id provided."},
                         {"7", "1 or 1", "Datatable media info called but invalid rating_key provided."},
                         {"", "", "Datatable media info called but no input provided."},
                         {"99", "", "Unable to get a list of library items."}}) {
    EXPECT_EQ(page(c.section, table_request(), false, c.rating_key), empty) << c.section << c.rating_key;
    EXPECT_TRUE(logged("WARNING", std::string("Kestrune Libraries :: ") + c.warning)) << c.warning;
  }
  // A well-formed request for a section that is not shared with the guest gets the same empty
  // page.
  viewer::Scope scope(guest_login());
  EXPECT_EQ(page("7"), empty);
  // Holds for the whole test: neither the refused inputs nor the guest's request read section 7.
  EXPECT_EQ(section_reads(), 0u);
}

TEST_F(MediaInfoTest, AGuestsPageIsWhatTheServerGivesHisTokenAndIsNotCached) {
  add_user(kGuest, "friend_one");
  set_user(kGuest, {{"shared_libraries", "7"}, {"server_token", kFriendToken}});
  {
    // The guest's view ends with this block, and the calls after it run as the administrator
    // again.
    viewer::Scope scope(guest_login());
    EXPECT_EQ(titles(page("7")), (std::vector<std::string>{"Middle Ground"}));
    // The file size step is refused to a guest, even for a section he may see.
    EXPECT_FALSE(Libraries().get_media_info_file_sizes("7", ""));
  }
  EXPECT_FALSE(fs::exists(cache("media_info_7.json")));
  ASSERT_EQ(section_reads(), 1u);
  EXPECT_EQ(server.requests().back().token(), kFriendToken);
  // The administrator's page is his own read.
  EXPECT_EQ(page("7")["recordsTotal"], 3);
  EXPECT_EQ(server.requests().back().token(), kOwnerToken);
  // A guest without a server token reads nothing, and never the
  // administrator's cache.
  set_user(kGuest, {{"server_token", nullptr}});
  viewer::Scope scope(guest_login());
  EXPECT_EQ(page("7")["recordsTotal"], 0);
  EXPECT_EQ(section_reads(), 2u);
}

TEST_F(MediaInfoTest, FileSizeStepFillsContainersAndRewritesTheCache) {
  // Asks for the list first, so that a cache is there for the size step to fill in.
  page("2");
  // Moving the clock tells the time of the rewrite, kNow + 60, from the time of the first read.
  manual_clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(Libraries().get_media_info_file_sizes("2", ""));
  const Json filled = page("2");
  ASSERT_EQ(filled["data"].size(), 1u);
  // A show carries no size of its own, so the step adds up what lies below it and stores a number,
  // not text.
  EXPECT_EQ(filled["data"][0]["file_size"], 5200000000LL);  // the two episodes of season 1
  EXPECT_EQ(filled["last_refreshed"], kNow + 60);
  EXPECT_EQ(filled["total_file_size"], 5200000000LL);

  // Three refusals: a photo section, a section id with a letter in it and a rating key with a
  // blank in it.
  EXPECT_FALSE(Libraries().get_media_info_file_sizes("4", ""));
  EXPECT_FALSE(Libraries().get_media_info_file_sizes("2x", ""));
  EXPECT_FALSE(Libraries().get_media_info_file_sizes("2", "20 0"));
}

TEST_F(MediaInfoTest, DeletingASectionsCacheLeavesTheOtherSections) {
  // The first two names belong to section 1 and must go. The next two begin with the same
  // characters but belong to section 10. The last two do not have the form of a cache file.
  for (const char* name : {"media_info_1.json", "media_info_1-100.json", "media_info_10.json", "media_info_10-5.json",
                           "media_info_1-x.json.bak", "other.json"})
    write(name, "[]");
  EXPECT_EQ(Libraries().delete_media_info_cache("1"), "Deleted media info table cache for library with id 1.");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.file("cache"))) left.push_back(entry.path().filename());
  // Directory order is not defined, so the names are sorted before comparing. "-" sorts before
  // both "." and digits, which puts media_info_10-5.json ahead of media_info_10.json.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"media_info_1-x.json.bak", "media_info_10-5.json", "media_info_10.json",
                                            "other.json"}));
  // The id becomes part of a file name, so anything but a plain number is turned down with a
  // message and no file is touched.
  EXPECT_EQ(Libraries().delete_media_info_cache("../1"),
            "Unable to delete media info table cache, section_id not valid.");
}

}  // namespace
}  // namespace vornix::test
