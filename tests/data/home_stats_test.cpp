/*
 * Checks the cards that DataFactory builds for the home page and for the libraries, from plays
 * written to a test database. A test adds plays and settings, asks for one card or the whole list,
 * and compares columns as text in the order of the rows, so ranking is checked along with content.
 * Times hang on the fixed clock kNow, apart from the date window test, which uses fixed moments
 * around a clock change. Settings and the statement fault are shared beyond a single query, so a
 * test that queries repeatedly sees the value it set last.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datafactory.h"

namespace vornix::test {
namespace {

class HomeStatsTest : public DataTestBed {
 protected:
  // The fault goes first, so that a hook still installed by a test does not reach the base
  // teardown or the next test.
  void TearDown() override {
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  // A failed query is reported here as an expectation, and the test goes on with a null value
  // instead of reading an empty optional.
  Json card(HomeStatsQuery query) {
    auto answer = DataFactory().get_home_stats(query);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Json());
  }
  // Overwrites the caller's stat_id and raises stats_count to 100, so that no default limit cuts
  // the list. A test of paging has to call card() itself. The id must be a known one, since an
  // unknown id answers an array that has no "rows" key.
  Json rows(const std::string& id, HomeStatsQuery query = {}) {
    query.stat_id = id;
    query.stats_count = 100;
    return card(query)["rows"];
  }
  // Turns each value into text, so one expected type serves titles and numbers alike; a count of 2
  // is expected as "2".
  static std::vector<std::string> values(const Json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(json::to_text(json::field(row, key)));
    return out;
  }
};

using Titles = std::vector<std::string>;

TEST_F(HomeStatsTest, WindowsTakeLocalDatesOfTheZone) {
  // Oslo goes from UTC+2 to UTC+1 on the 29th, so the 28th and 29th together last 49 hours.
  // Counting 48 hours back from the start of the 30th would land at 01:00 on the 28th and lose the
  // play that stops at 00:30; the window has to step by calendar days.
  use_time_zone("Europe/Oslo");
  // Local times around the end of summer time on 2023-10-29.
  const auto movie = [&](const std::string& title, std::int64_t started, std::int64_t stopped) {
    add_play({.title = title, .started = started, .stopped = stopped});
  };
  // This play starts at 23:50 on the 27th and stops on the 28th, so it tells a bound on the start
  // from a bound on the stop.
  movie("stops 00:30 on the 28th", 1698443400, 1698445800);
  movie("stops 23:30 on the 27th", 1698442200 - 1200, 1698442200);
  movie("28th 01:00 to 02:00", 1698447600, 1698451200);
  movie("stops 00:30 on the 30th", 1698621000, 1698622200);
  struct Case {
    std::string before, after;
    std::int64_t time_range;
    Titles expected;
  };
  // A window reaching back from "before" goes by the stop and keeps the play that crosses midnight
  // into the 28th, while "after" goes by the start and drops it. The "before" day itself is
  // outside. The plain 18 day range reaches back to 00:13 local time on the 28th, so a stop at
  // 00:30 is in. The huge range would overflow 64 bits once multiplied by 86,400 and must act as
  // no lower limit. Each title has one play, and such ties list the latest first.
  const std::vector<Case> cases = {
      {"2023-10-30", "", 2, {"28th 01:00 to 02:00", "stops 00:30 on the 28th"}},
      {"", "2023-10-28", 2, {"28th 01:00 to 02:00"}},
      {"2023-10-29", "2023-10-28", 2, {"28th 01:00 to 02:00"}},
      // 18 days of 86,400 s before the clock (2023-11-14 23:13 local).
      {"", "", 18, {"stops 00:30 on the 30th", "28th 01:00 to 02:00", "stops 00:30 on the 28th"}},
      {"",
       "",
       1'000'000'000'000'000,
       {"stops 00:30 on the 30th", "28th 01:00 to 02:00", "stops 00:30 on the 28th", "stops 23:30 on the 27th"}},
      {"2023-10-30",
       "",
       1'000'000'000'000'000,
       {"28th 01:00 to 02:00", "stops 00:30 on the 28th", "stops 23:30 on the 27th"}},
  };
  for (const auto& c : cases) {
    const Json found = rows("top_movies", {.time_range = c.time_range, .before = c.before, .after = c.after});
    EXPECT_EQ(values(found, "title"), c.expected) << c.before << " / " << c.after << " / " << c.time_range;
  }
  // The last of these has the right shape but names a day that does not exist, so checking the
  // pattern is not enough. A bad date throws, unlike a failed query, which answers an empty
  // optional.
  for (const char* bad : {"2023-10-3x", "30.10.2023", "2023-02-30"})
    EXPECT_THROW(DataFactory().get_home_stats({.before = bad}), helpers::HelperError) << bad;
}

TEST_F(HomeStatsTest, RanksByPlaysOrDurationWithAndWithoutGrouping) {
  const std::int64_t t = kNow - 20000;
  // Movie X: one play resumed twice (three rows under one reference id).
  const std::int64_t first = add_play({.title = "Movie X", .started = t, .stopped = t + 1000});
  // Sharing the first row's id as reference makes the three rows one play when grouped and three
  // when not.
  add_play({.title = "Movie X", .started = t + 2000, .stopped = t + 3000, .reference_id = first});
  add_play({.title = "Movie X", .started = t + 4000, .stopped = t + 5000, .reference_id = first});
  // Movie Y: one play each of two users, the later ones.
  add_play({.user_id = 1, .rating_key = 200, .title = "Movie Y", .started = t + 6000, .stopped = t + 6500});
  add_play(
      {.user_id = 2, .user = "bob", .rating_key = 200, .title = "Movie Y", .started = t + 7000, .stopped = t + 7500});
  struct Case {
    const char* card;
    bool grouping;
    const char* stats_type;
    Titles order;
    std::vector<std::string> plays;
  };
  // Grouped, X has 1 play and Y has 2, but X lasts 3 x 1000 = 3000 seconds against 2 x 500 = 1000,
  // so the order turns with stats_type. Ungrouped, X leads by 3 rows to 2. The popular card ranks
  // by distinct users, so Y with two users leads although X has more rows.
  const std::vector<Case> cases = {
      {"top_movies", true, "plays", {"Movie Y", "Movie X"}, {"2", "1"}},
      {"top_movies", true, "duration", {"Movie X", "Movie Y"}, {"1", "2"}},
      {"top_movies", false, "plays", {"Movie X", "Movie Y"}, {"3", "2"}},
      {"popular_movies", false, "plays", {"Movie Y", "Movie X"}, {"2", "3"}},
  };
  for (const auto& c : cases) {
    const Json found = rows(c.card, {.grouping = c.grouping, .stats_type = c.stats_type});
    EXPECT_EQ(values(found, "title"), c.order) << c.card << " " << c.grouping << " " << c.stats_type;
    EXPECT_EQ(values(found, "total_plays"), c.plays) << c.card << " " << c.grouping << " " << c.stats_type;
  }
  const Json top = rows("top_movies", {.grouping = true});
  // Asserted, not just expected, because the rows below are read by position.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1]["total_duration"], 3000);
  EXPECT_EQ(top[1]["row_id"], first + 2);  // its latest row
  // last_play is the start of bob's later play, not its stop at t + 7500.
  EXPECT_EQ(top[0]["last_play"], t + 7000);
  // Both kinds of card share the column, but only the popular one fills it with a number; the top
  // card leaves it as empty text.
  EXPECT_EQ(top[0]["users_watched"], "");
  const Json popular = rows("popular_movies", {.grouping = true});
  ASSERT_FALSE(popular.empty());
  EXPECT_EQ(popular[0]["users_watched"], 2);
  EXPECT_FALSE(popular[0].contains("total_duration"));

  // Paging applies after ranking: Y is first with 2 plays, so skipping one row and taking one
  // gives X.
  const Json one = card({.grouping = true, .stats_start = 1, .stats_count = 1, .stat_id = "top_movies"});
  EXPECT_EQ(one["stat_type"], "total_plays");
  EXPECT_EQ(one["stat_title"], "Most Watched Movies");
  EXPECT_EQ(values(one["rows"], "title"), Titles{"Movie X"});
  EXPECT_EQ(card({.stats_type = "duration", .stat_id = "top_users"})["stat_type"], "total_duration");
}

// Three plays of different kinds by the same user feed the whole list at once. Section 3 is used
// by the track but never stored, which gives the libraries card a row without a name.
TEST_F(HomeStatsTest, CardsInOrderWithTheirShapes) {
  add_user(1, "alice", "Alice A");
  add_section(1, "Movies");
  add_play({.title = "Movie X", .labels = "Family;Feel Good"});
  add_play({.rating_key = 300,
            .grandparent_rating_key = 30,
            .media_type = "episode",
            .title = "Pilot",
            .grandparent_title = "Show S"});
  add_play({.rating_key = 400,
            .grandparent_rating_key = 40,
            .section_id = 3,
            .media_type = "track",
            .title = "Song",
            .grandparent_title = "Artist A"});
  const auto answer = DataFactory().get_home_stats({});
  ASSERT_TRUE(answer.has_value());
  // The checks below take cards by position, so a change of this order moves them too: 2 is
  // top_tv, 4 top_music, 7 top_libraries and 8 top_users.
  const Titles ids = {"top_movies",   "popular_movies", "top_tv",    "popular_tv",    "top_music",      "popular_music",
                      "last_watched", "top_libraries",  "top_users", "top_platforms", "most_concurrent"};
  EXPECT_EQ(values(*answer, "stat_id"), ids);
  // Labels are stored as one text joined by semicolons and answered as a list.
  EXPECT_EQ((*answer)[0]["rows"][0]["labels"], Json::array({"Family", "Feel Good"}));
  // An episode counts for its show, so the row carries the show's title and key 30 instead of the
  // episode's own key 300. The track and its artist work the same way.
  const Json show = (*answer)[2]["rows"][0];
  EXPECT_EQ(show["title"], "Show S");
  EXPECT_EQ(show["rating_key"], 30);
  const Json artist = (*answer)[4]["rows"][0];
  EXPECT_EQ(artist["title"], "Artist A");
  EXPECT_EQ(artist["grandparent_rating_key"], 40);
  const Json library = (*answer)[7]["rows"];
  ASSERT_EQ(library.size(), 2u);  // sections 1 and 3 (the latter not stored)
  EXPECT_EQ(library[0]["section_name"], "Movies");
  EXPECT_EQ(library[0]["total_plays"], 2);
  EXPECT_EQ(library[1]["section_name"], nullptr);
  const Json user = (*answer)[8]["rows"][0];
  EXPECT_EQ(user["friendly_name"], "Alice A");
  EXPECT_EQ(user["total_plays"], 3);
  EXPECT_EQ(user["title"], "Artist A - Song");  // the latest play's item
  EXPECT_EQ(user["user_thumb"], std::string(common::DEFAULT_USER_THUMB));

  // The cards come in the order asked for, not the standard one, where top_tv stands before
  // top_users. Unknown ids are dropped without failing the query.
  const auto picked = DataFactory().get_home_stats({.stats_cards = Titles{"top_users", "no_such", "top_tv"}});
  EXPECT_EQ(values(*picked, "stat_id"), (Titles{"top_users", "top_tv"}));
  // A single stat_id answers the card itself instead of a list around it. An unknown id gives an
  // empty list, which differs from the empty optional of a failed query.
  EXPECT_TRUE(card({.stat_id = "top_users"}).is_object());
  EXPECT_EQ(card({.stat_id = "no_such_card"}), Json::array());
}

TEST_F(HomeStatsTest, ShowWhoseLatestPlayIsLiveLinksThatPlay) {
  add_play({.rating_key = 301,
            .grandparent_rating_key = 30,
            .media_type = "episode",
            .title = "Old Episode",
            .grandparent_title = "News",
            .started = kNow - 9000});
  add_play({.rating_key = 777,
            .grandparent_rating_key = 30,
            .media_type = "episode",
            .title = "Tonight",
            .grandparent_title = "News",
            .started = kNow - 5000,
            .live = true});
  // Both episodes fall into one row under show 30. Since the latest play was live, rating_key
  // points to that episode, 777, where it would otherwise be the show's key;
  // grandparent_rating_key still names the show.
  const Json show = rows("top_tv")[0];
  EXPECT_EQ(show["total_plays"], 2);
  EXPECT_EQ(show["rating_key"], 777);
  EXPECT_EQ(show["grandparent_rating_key"], 30);
}

// Grouping uses the stored text, so "osx" and "macos" stay two rows even though both are displayed
// as macOS.
TEST_F(HomeStatsTest, PlatformsRankAsStored) {
  add_play({.platform = "osx"});
  add_play({.platform = "osx"});
  add_play({.platform = "macos"});
  const Json found = rows("top_platforms");
  EXPECT_EQ(values(found, "platform"), (Titles{"macOS", "macOS"}));
  EXPECT_EQ(values(found, "total_plays"), (Titles{"2", "1"}));
  EXPECT_EQ(found[0]["platform_name"], "macos");
}

TEST_F(HomeStatsTest, SectionAndUserConditionsHoldOnEveryCardButConcurrency) {
  add_play({.user_id = 1, .section_id = 1, .title = "Kept"});
  add_play({.user_id = 2, .user = "bob", .section_id = 1, .title = "Other User", .platform = "Roku"});
  add_play({.user_id = 1, .section_id = 2, .title = "Other Section", .platform = "Roku"});
  // With a watched limit of zero percent every play counts as watched, so a play can be absent
  // from last_watched only because of the section or user condition.
  CONFIG->set_setting("WATCHED_MARKER", 0);
  CONFIG->set_setting("MOVIE_WATCHED_PERCENT", 0);
  const HomeStatsQuery query{.section_id = "1", .user_id = "1"};
  for (const char* id :
       {"top_movies", "popular_movies", "last_watched", "top_libraries", "top_users", "top_platforms"}) {
    HomeStatsQuery q = query;
    q.stats_type = "plays";
    const Json found = rows(id, q);
    ASSERT_EQ(found.size(), 1u) << id;
    // The fallback of 1 lets a card pass whose rows have no total_plays; there the row count
    // asserted above is the real check.
    EXPECT_EQ(json::integer(found[0], "total_plays", 1), 1) << id;
  }
  EXPECT_EQ(values(rows("last_watched", query), "title"), Titles{"Kept"});
  // All three plays overlap and are counted, although only one of them matches the section and
  // user asked for.
  EXPECT_EQ(rows("most_concurrent", query)[0]["count"], 3);
}

TEST_F(HomeStatsTest, LastWatchedByMarker) {
  CONFIG->set_setting("TV_WATCHED_PERCENT", 95);
  const auto episode = [&](const std::string& title, std::int64_t offset, std::int64_t started) {
    // The start time doubles as the rating key, which makes each episode an item of its own.
    add_play({.rating_key = started,
              .media_type = "episode",
              .title = title,
              .grandparent_title = "Show",
              .started = started,
              .view_offset = offset,
              .duration = 1'000'000,
              .marker_credits_first = 800'000,
              .marker_credits_final = 900'000});
  };
  episode("at final credits", 900'000, kNow - 5000);
  episode("between the markers", 850'000, kNow - 6000);
  episode("watched by percent", 960'000, kNow - 7000);
  episode("before the credits", 700'000, kNow - 8000);
  // Of 1,000,000 ms, 95 percent is 950,000. Setting 0 goes by the percentage, so only 960,000
  // passes. Setting 1 goes by the final credits at 900,000, which adds the play that stands
  // exactly there. Setting 2 goes by the first credits at 800,000 and adds 850,000. Setting 3
  // gives the same list here, and 700,000 passes under none.
  const std::vector<std::pair<int, Titles>> cases = {
      {0, {"Show - watched by percent"}},
      {1, {"Show - at final credits", "Show - watched by percent"}},
      {2, {"Show - at final credits", "Show - between the markers", "Show - watched by percent"}},
      {3, {"Show - at final credits", "Show - between the markers", "Show - watched by percent"}},
  };
  for (const auto& [marker, expected] : cases) {
    CONFIG->set_setting("WATCHED_MARKER", marker);
    EXPECT_EQ(values(rows("last_watched"), "title"), expected) << marker;
  }
  // The loop leaves the marker at 3, under which the play at final credits is the latest watched
  // one.
  const Json row = rows("last_watched")[0];
  EXPECT_EQ(row["last_watch"], kNow - 5000);
  EXPECT_EQ(row["player"], "Firefox");
}

TEST_F(HomeStatsTest, ConcurrencySweep) {
  using datafactory::StreamSpan;
  struct Case {
    const char* name;
    std::vector<StreamSpan> streams;
    datafactory::Concurrency expected;
  };
  // A stream that stops in the second another starts does not overlap it, so 0-100 and 100-200
  // peak at 1. The input need not be sorted: in the third case two streams overlap during 10-50
  // and again during 120-150, and the later interval is reported. No streams give zeros, not an
  // error.
  const std::vector<Case> cases = {
      {"none", {}, {0, 0, 0}},
      {"meet at one second", {{0, 100}, {100, 200}}, {1, 100, 200}},
      {"latest interval at the peak", {{120, 170}, {0, 50}, {100, 150}, {10, 60}}, {2, 120, 150}},
      {"three at once", {{0, 100}, {10, 90}, {20, 30}, {95, 99}}, {3, 20, 30}},
  };
  for (const auto& c : cases) {
    const auto got = datafactory::calc_most_concurrent(c.streams);
    EXPECT_EQ(got.count, c.expected.count) << c.name;
    EXPECT_EQ(got.started, c.expected.started) << c.name;
    EXPECT_EQ(got.stopped, c.expected.stopped) << c.name;
  }
}

TEST_F(HomeStatsTest, MostConcurrentListsTheKindsPresent) {
  // The two transcodes only touch at t + 100, so they peak at 1. The direct play starts at t + 150
  // and overlaps the second until t + 200, which makes the overall peak 2. A kind without plays
  // gets no row.
  const std::int64_t t = kNow - 9000;
  add_play({.started = t, .stopped = t + 100, .transcode_decision = "transcode"});
  add_play({.started = t + 100, .stopped = t + 200, .transcode_decision = "transcode"});
  add_play({.started = t + 150, .stopped = t + 300, .transcode_decision = "direct play"});
  const Json found = rows("most_concurrent");
  EXPECT_EQ(values(found, "title"), (Titles{"Concurrent Streams", "Concurrent Transcodes", "Concurrent Direct Plays"}));
  EXPECT_EQ(values(found, "count"), (Titles{"2", "1", "1"}));
  // The times of this card are answered as text, hence the conversion.
  EXPECT_EQ(found[0]["started"], std::to_string(t + 150));
  EXPECT_EQ(found[0]["stopped"], std::to_string(t + 200));
  EXPECT_EQ(found[1]["started"], std::to_string(t + 100));  // the later of two equal peaks
}

TEST_F(HomeStatsTest, AFailedCardIsNamedAndAnswersNothing) {
  add_play({});
  // A nonzero code makes the matching statement fail, and 0 lets it run. Only the concurrency card
  // of the two reads this table, so top_movies succeeds, yet the whole answer is still withheld.
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    return sql.find("session_history_media_info") != std::string_view::npos ? SQLITE_IOERR : 0;
  });
  EXPECT_EQ(DataFactory().get_home_stats({.stats_cards = Titles{"top_movies", "most_concurrent"}}), std::nullopt);
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for get_home_stats: "
                            "most_concurrent: "),
            std::string::npos);
  // The fault is still in place; the card passes because its query does not touch the table.
  EXPECT_TRUE(DataFactory().get_home_stats({.stats_cards = Titles{"top_movies"}}).has_value());
  database::set_statement_fault([](sqlite3*, std::string_view) { return SQLITE_IOERR; });
  EXPECT_EQ(DataFactory().get_home_stats({.stat_id = "top_users"}), std::nullopt);
  // The log still holds the earlier failure, so the search includes the card's name to match only
  // the new one.
  EXPECT_NE(log_text().find("for get_home_stats: top_users: "), std::string::npos);
}

TEST_F(HomeStatsTest, LibraryCardsByTypeWithTheirLastPlay) {
  add_section(1, "Small Movies", "movie", kServerId, {{"count", 5}});
  add_section(4, "Big Movies", "movie", kServerId, {{"count", 50}, {"custom_thumb_url", "/mine.png"}});
  add_section(2, "Shows", "show", kServerId, {{"count", 3}, {"parent_count", 6}, {"child_count", 40}});
  add_section(5, "Gone", "movie", kServerId, {{"deleted_section", 1}});
  add_play({.section_id = 1, .title = "Older", .started = kNow - 9000});
  const std::int64_t latest = add_play({.section_id = 1, .title = "Latest", .started = kNow - 5000});
  // Section 5 is marked deleted and "x" is no number; both are left out without failing the rest.
  const auto cards = DataFactory().get_library_stats({"1", "2", "4", "5", "x"});
  ASSERT_TRUE(cards.has_value());
  EXPECT_EQ(cards->size(), 2u);
  // Ordered by item count, 50 before 5, not by the order of the ids asked for.
  EXPECT_EQ(values((*cards)["movie"], "section_name"), (Titles{"Big Movies", "Small Movies"}));
  const Json small = (*cards)["movie"][1];
  EXPECT_EQ(small["row_id"], latest);
  EXPECT_EQ(small["title"], "Latest");
  EXPECT_EQ((*cards)["movie"][0]["library_thumb"], "/mine.png");
  const Json shows = (*cards)["show"][0];
  // A library without plays still gets its card, with a null row_id and an empty thumb.
  EXPECT_EQ(shows["row_id"], nullptr);
  EXPECT_EQ(shows["thumb"], "");
  // The names shift by one level: the stored parent_count is answered as child_count, and the
  // stored child_count as grandchild_count.
  EXPECT_EQ(shows["child_count"], 6);
  EXPECT_EQ(shows["grandchild_count"], 40);
  // An empty list of ids means no libraries, not all of them.
  EXPECT_EQ(DataFactory().get_library_stats({}), Json::object());
}

TEST_F(HomeStatsTest, GuestSeesHisSectionsOnly) {
  add_guest_world();
  add_section(1, "Shared Movies", "movie", kServerId, {{"count", 9}});
  add_section(3, "Shared Filtered", "movie", kServerId, {{"count", 2}});
  CONFIG->set_setting("WATCHED_MARKER", 0);
  CONFIG->set_setting("MOVIE_WATCHED_PERCENT", 0);
  CONFIG->set_setting("TV_WATCHED_PERCENT", 0);
  const std::vector<std::string> all = {"1", "2", "3"};
  expect_guest_sees_only_his_own("get_library_stats", [&] { return *DataFactory().get_library_stats(all); });
  expect_guest_sees_only_his_own("get_home_stats", [&] { return *DataFactory().get_home_stats({}); });
  {
    // The scope makes the guest the viewer until the end of the block. Section 2 is asked for as
    // well but does not come back. The two cards order differently: the library cards by item
    // count, 9 before 2, and top_libraries by plays.
    viewer::Scope scope(guest_login());
    const auto cards = DataFactory().get_library_stats(all);
    EXPECT_EQ(values((*cards)["movie"], "section_id"), (Titles{"1", "3"}));
    EXPECT_FALSE(cards->contains("show"));
    EXPECT_EQ(values(rows("top_libraries"), "section_id"), (Titles{"3", "1"}));
    const Json users = rows("top_users");
    EXPECT_EQ(values(users, "friendly_name"), (Titles{"friend_one", "Plex User"}));
  }
  // An empty list of shared libraries means that nothing is shared. The earlier scope has ended by
  // now, and a new login follows the change.
  set_user(kGuest, {{"shared_libraries", ""}});
  viewer::Scope scope(guest_login());
  EXPECT_EQ(DataFactory().get_library_stats(all), Json::object());
  EXPECT_EQ(rows("top_libraries"), Json::array());
}

}  // namespace
}  // namespace vornix::test
