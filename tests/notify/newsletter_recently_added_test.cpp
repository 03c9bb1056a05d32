// The recently-added newsletter against the fake media server: what it
// gathers per media type, how it pages, the window's bounds, image links per
// hosting mode and the library selector.
#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "newsletter_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/data/datafactory.h"
#include "vornix/notify/newsletter_recently_added.h"

namespace vornix::test {
namespace {

// Just after the newest fixture item of the recently added hubs.
constexpr std::int64_t kRunAt = 1'710'000'200;

// Adds a fake media server and a set of library sections to the shared bed. Tests replace single
// answers in `pms` and take the rest from its fixtures.
class RecentlyAddedTest : public NewsletterTestBed {
 protected:
  void SetUp() override {
    NewsletterTestBed::SetUp();
    set("PMS_URL", pms.url());
    set("PMS_TOKEN", kOwnerToken);
    set("PMS_IDENTIFIER", kMachineIdentifier);
    // A fixed clock ends the window at the same moment in each run, just past the fixture dates;
    // by real time the items would have aged out of it.
    manual_clock->set_wall(clock::WallTime(std::chrono::seconds(kRunAt)));
  }
  void add_sections() {
    add_section(1, "Movies", "movie", kServerId, {{"agent", "tv.plex.agents.movie"}});
    add_section(2, "TV Shows", "show", kServerId, {{"agent", "tv.plex.agents.series"}});
    add_section(3, "Music", "artist", kServerId, {{"agent", "tv.plex.agents.music"}});
    add_section(4, "Photos", "photo", kServerId, {{"agent", "com.plexapp.agents.none"}});
    // Section 6 has type movie like section 1; its agent is what makes its items other_video.
    add_section(6, "Home Videos", "movie", kServerId, {{"agent", "com.plexapp.agents.none"}});
  }
  std::unique_ptr<RecentlyAdded> make(const Json& libraries, const Json& extra = Json::object()) {
    Json config = {{"incl_libraries", libraries}};
    config.update(extra);
    return RecentlyAdded::create({.config = config, .email_config = email_config()});
  }
  // A movie hub of items added at `times`, in section 1.
  void serve_movie_hub(const std::vector<std::int64_t>& times) {
    std::string items;
    int key = 9000;
    // The title carries the added time, so a time of 100 gives "M100" and a test can tell from the
    // titles which times were kept. Items are listed in the order given, and the tests pass them
    // newest first.
    for (auto t : times)
      items += "<Video ratingKey=\"" + std::to_string(++key) + "\" type=\"movie\" title=\"M" + std::to_string(t) +
               "\" librarySectionID=\"1\" librarySectionTitle=\"Movies\" addedAt=\"" + std::to_string(t) + "\"/>";
    // Only requests with type=1 get this answer, so the hubs of the other media types are not
    // affected.
    pms.on("GET", "/hubs/home/recentlyAdded",
           paged("<MediaContainer size=\"" + std::to_string(times.size()) + "\">" + items + "</MediaContainer>"),
           {.query = {{"type", "1"}}});
  }
  static std::vector<std::string> titles(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(json::str(item, "title"));
    return out;
  }

  FakeMediaServer pms;
};

TEST_F(RecentlyAddedTest, GathersEveryMediaTypeOfTheIncludedLibraries) {
  add_sections();
  auto n = make({"1", "2", "3", "4", "6"});
  const Json data = n->retrieve_data()["recently_added"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // Json keeps insertion order, so the key order is part of the check: alphabetically, artist
  // would come first. The photo section was included but adds no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"movie", "show", "artist", "other_video"}));

  EXPECT_EQ(titles(data["movie"]),
            (std::vector<std::string>{"Movie 0", "Movie 1", "Movie 2", "Movie 3", "Movie 4", "Movie 5"}));
  EXPECT_EQ(titles(data["other_video"]), (std::vector<std::string>{"Home Video 0", "Home Video 1", "Home Video 2"}));

  // Show 0 only: Show 1 has no new episode, the others cannot be read.
  ASSERT_EQ(titles(data["show"]), std::vector<std::string>{"Show 0"});
  const Json& show = data["show"][0];
  // Neighbouring numbers join into a range and a gap starts a new part, padded to two digits:
  // seasons 1, 2 and 10 give "01-02,10", and episodes 2, 3 and 5 give "02-03,05".
  EXPECT_EQ(show["season_range"], "01-02,10");
  EXPECT_EQ(show["season_count"], 3);
  struct Season {
    const char* index;
    const char* title;
    const char* range;
    std::vector<std::string> episodes;
  };
  const Season seasons[] = {{"1", "Season 1", "02-03,05", {"Two", "Three", "Five"}},
                            {"2", "Season 2", "01", {"Second Start"}},
                            {"10", "Season 10", "01", {"Tenth Season"}}};
  ASSERT_EQ(show["season"].size(), std::size(seasons));
  for (std::size_t i = 0; i < std::size(seasons); ++i) {
    SCOPED_TRACE(seasons[i].title);
    const Json& season = show["season"][i];
    EXPECT_EQ(season["media_index"], seasons[i].index);
    EXPECT_EQ(season["title"], seasons[i].title);
    EXPECT_EQ(season["episode_range"], seasons[i].range);
    EXPECT_EQ(season["episode_count"], seasons[i].episodes.size());
    EXPECT_EQ(titles(season["episode"]), seasons[i].episodes);
  }

  ASSERT_EQ(titles(data["artist"]), std::vector<std::string>{"Some Band"});
  const Json& artist = data["artist"][0];
  EXPECT_EQ(artist["album_count"], 3);
  EXPECT_EQ(titles(artist["album"]), (std::vector<std::string>{"Album 2", "Album 1", "Album 0"}));
  std::vector<Json> tracks;
  for (const auto& album : artist["album"]) tracks.push_back(album["track_count"]);
  EXPECT_EQ(tracks, (std::vector<Json>{1, 9, 12}));
  // JSON equality treats 1 and 1.0 as the same, so the type needs its own check.
  EXPECT_TRUE(artist["album"][0]["track_count"].is_number_integer());

  EXPECT_TRUE(n->_has_data());
  const Json params = n->parameters().to_json();
  // Names are sorted, not in id order, and Photos is listed though it contributed no items.
  EXPECT_EQ(params["newsletter_libraries"], "Home Videos, Movies, Music, Photos, TV Shows");
  EXPECT_EQ(params["pms_identifier"], kMachineIdentifier);
}

// A page counts as short after items outside the window are dropped. With pages of ten, 5 new and
// 7 old items leave 5 on the first page, so the second is not fetched, while 20 new items need a
// third, empty page to end the loop.
TEST_F(RecentlyAddedTest, PagingStopsAtTheFirstShortPage) {
  add_sections();
  // Thirty days back has to lie outside the default window, since these cases pass no time_frame.
  const std::int64_t old = kRunAt - 30 * 86400;
  struct Case {
    const char* name;
    int in_window, outside;
    std::size_t requests, kept;
  };
  const Case cases[] = {
      {"one short page", 6, 0, 1, 6},
      {"a full page, then a short one", 12, 0, 2, 12},
      {"old items end a page early", 5, 7, 1, 5},
      {"two full pages, then an empty one", 20, 0, 3, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> times;
    for (int i = 0; i < c.in_window; ++i) times.push_back(kRunAt - 10 - i);
    for (int i = 0; i < c.outside; ++i) times.push_back(old - i);
    serve_movie_hub(times);
    pms.clear_requests();
    auto n = make({"1"});
    const Json movies = n->retrieve_data()["recently_added"]["movie"];
    EXPECT_EQ(pms.count("GET", "/hubs/home/recentlyAdded"), c.requests);
    EXPECT_EQ(movies.size(), c.kept);
  }
}

// Both bounds are exclusive. The one-hour window runs from 1709996600 to 1710000200, so of the six
// items only M1710000199 and M1709996601 remain.
TEST_F(RecentlyAddedTest, ItemsAtEitherBoundAreLeftOut) {
  add_sections();
  const std::int64_t start = kRunAt - 3600;
  serve_movie_hub({kRunAt + 1, kRunAt, kRunAt - 1, start + 1, start, start - 1});
  auto n = make({"1"}, {{"time_frame", 1}, {"time_frame_units", "hours"}});
  EXPECT_EQ(titles(n->retrieve_data()["recently_added"]["movie"]),
            (std::vector<std::string>{"M" + std::to_string(kRunAt - 1), "M" + std::to_string(start + 1)}));
}

TEST_F(RecentlyAddedTest, ImageLinksFollowTheHostingMode) {
  add_sections();
  set("IMGUR_CLIENT_ID", "imgur-client-9876");
  const std::string hosted = "https://i.example/up.png";  // the host's link, made https
  struct Case {
    const char* name;
    int upload_posters;
    bool preview;
    int imgur_status;
    bool hashes;
    std::string thumb_url, art_url;
  };
  // The preview flag wins over the upload setting: with 1 set, a preview still gives hashes and no
  // links. When the upload fails, thumbnails fall back to a default online poster, the album's
  // included, but art stays empty.
  const Case cases[] = {
      {"no service", 0, false, 200, false, "", ""},
      {"self-hosted", 2, false, 200, true, "", ""},
      {"a preview is self-hosted", 0, true, 200, true, "", ""},
      {"a preview is self-hosted beside another service", 1, true, 200, true, "", ""},
      {"imgur", 1, false, 200, false, hosted, hosted},
      {"imgur failing", 1, false, 500, false, common::ONLINE_POSTER_THUMB(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("NOTIFY_UPLOAD_POSTERS", c.upload_posters);
    // Rows left by one case could otherwise supply the next with a link, so the failing upload has
    // to start from none.
    exec("DELETE FROM imgur_lookup");
    fake.on("POST", "/3/image",
            FakeResponse{c.imgur_status, R"({"data": {"link": "http://i.example/up.png", "deletehash": "dh"}})"});
    auto n = make({"1", "2", "3"});
    const Json data = n->raw_data(c.preview)["data"]["recently_added"];
    const Json& movie = data["movie"][0];
    const Json& show = data["show"][0];
    const Json& no_thumb_album = data["artist"][0]["album"][0];  // Album 2
    for (const Json* entry : {&movie, &show, &no_thumb_album}) {
      EXPECT_EQ((*entry)["thumb_url"], c.thumb_url) << entry->dump();
      EXPECT_EQ((*entry)["poster_url"], c.thumb_url);
    }
    // A hosted art image is the item's own art path when the entry names none.
    EXPECT_EQ(movie["art_url"], c.art_url);
    EXPECT_EQ(show["art_url"], c.art_url);
    EXPECT_FALSE(data["artist"][0].contains("thumb_hash"));
    // Without self-hosting the hash keys are still present, as empty strings, and there is nothing
    // to look up below.
    if (!c.hashes) {
      for (const Json* entry : {&movie, &show, &no_thumb_album}) {
        EXPECT_EQ((*entry)["thumb_hash"], "");
        EXPECT_EQ((*entry)["art_hash"], "");
      }
      continue;
    }
    // A missing thumbnail gets the plain name "cover" in place of a stored hash; for an album that
    // has one, the same word is the fallback.
    EXPECT_EQ(no_thumb_album["thumb_hash"], "cover");
    // The movie entry names no art, so it gets no hash, although the hosted mode above still finds
    // a link for it.
    EXPECT_EQ(movie["art_hash"], "");
    DataFactory factory;
    // Looking the hash up again shows that gathering the data also stored the source path, size
    // and fallback under it.
    const Json thumb = factory.get_hash_image_info(json::str(movie, "thumb_hash"));
    EXPECT_EQ(thumb["img"], "/library/metadata/1100/thumb");
    EXPECT_EQ(thumb["width"], 150);
    EXPECT_EQ(thumb["height"], 225);
    EXPECT_EQ(thumb["fallback"], "poster");
    const Json album = factory.get_hash_image_info(json::str(data["artist"][0]["album"][2], "thumb_hash"));
    EXPECT_EQ(album["height"], 150);
    EXPECT_EQ(album["fallback"], "cover");
    const Json art = factory.get_hash_image_info(json::str(show, "art_hash"));
    EXPECT_EQ(art["img"], "/library/metadata/2100/art");
    EXPECT_EQ((std::vector<Json>{art["width"], art["height"], art["opacity"], art["background"], art["blur"],
                                 art["fallback"]}),
              (std::vector<Json>{500, 280, 25, "282828", 3, "art"}));
  }
}

TEST_F(RecentlyAddedTest, SelectorGroupsTheSectionsInOrderWithoutPhotos) {
  // Ids go in out of order (6, 3, 4, 1, 7), so a list in insertion order would fail: the movie
  // group comes before the other videos and has 1 before 7. There is no show section, and so no
  // group for one.
  add_section(6, "Home Videos", "movie", kServerId, {{"agent", "tv.plex.agents.none"}});
  add_section(3, "Music", "artist", kServerId, {{"agent", "tv.plex.agents.music"}});
  add_section(4, "Photos", "photo", kServerId);
  add_section(1, "Movies", "movie", kServerId, {{"agent", "tv.plex.agents.movie"}});
  add_section(7, "More Movies", "movie", kServerId, {{"agent", "tv.plex.agents.movie"}});
  auto n = make({"3"});
  const Json options = n->return_config_options();
  ASSERT_EQ(options.size(), 1u);
  const Json& option = options[0];
  EXPECT_EQ(option["name"], "newsletter_config_incl_libraries");
  EXPECT_EQ(option["input_type"], "selectize");
  EXPECT_EQ(option["value"], Json::array({"3"}));
  EXPECT_EQ(option["select_all"], true);
  EXPECT_EQ(
      option["select_options"],
      Json::parse(R"({"Movie Libraries": [{"value": "1", "text": "Movies"}, {"value": "7", "text": "More Movies"}],
                            "Music Libraries": [{"value": "3", "text": "Music"}],
                            "Other Video Libraries": [{"value": "6", "text": "Home Videos"}]})"));
}

TEST_F(RecentlyAddedTest, NoLibrariesMeansNoDataAndNoSend) {
  add_sections();
  auto n = make(Json::array());
  EXPECT_EQ(n->retrieve_data()["recently_added"], Json::object());
  EXPECT_TRUE(logged("WARNING", "Failed to retrieve Recently Added newsletter data: no libraries selected."));
  // The template exists, so a missing file cannot be the reason why send() refuses.
  write_file("recently_added.html", "<html><body>{{subject}}</body></html>");
  EXPECT_FALSE(n->send());
  EXPECT_TRUE(logged("WARNING", "Recently Added newsletter has no data. Newsletter not sent."));
  EXPECT_TRUE(sink.mails().empty());
  EXPECT_EQ(pms.count("GET", "/hubs/home/recentlyAdded"), 0u);
}

TEST_F(RecentlyAddedTest, DefaultsAndSubject) {
  add_sections();
  set("PMS_NAME", "Home");
  // Ids may be numbers or strings: both resolve to names below, while the list itself keeps its
  // types. The text "3" for time_frame becomes the number 3, and a key the newsletter does not
  // know is dropped.
  auto n = make(Json::array({1, "2"}), {{"unknown", 1}, {"time_frame", "3"}});
  EXPECT_EQ(n->config()["time_frame"], 3);
  EXPECT_FALSE(n->config().contains("unknown"));
  EXPECT_EQ(n->config()["incl_libraries"], Json::array({1, "2"}));
  // The date comes from the clock set in SetUp: 1710000200 is 9 March 2024 in UTC.
  EXPECT_EQ(n->subject_formatted(), "Recently Added to Home! (2024-03-09)");
  EXPECT_EQ(n->parameters().to_json()["newsletter_libraries"], "Movies, TV Shows");
}

}  // namespace
}  // namespace vornix::test
