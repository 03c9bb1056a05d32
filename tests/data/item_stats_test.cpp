/*
 * Runs the per-item watch time and per-user statistics of DataFactory against a temporary database
 * filled with hand-placed plays. Each test first adds users and plays, then calls the two queries
 * with a rating key, a guid or a collection key and compares the JSON answer with sums worked out
 * from those plays. Play ages are counted back from kNow, so the window a play falls into is
 * fixed. The later tests put a database fault or a guest's login in the way and check what is
 * logged or held back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/data/datafactory.h"

namespace vornix::test {
namespace {

// The fake media server is a member, so it is already running when SetUp asks for its address, and
// each test gets a new one.
class ItemStatsTest : public DataTestBed {
 protected:
  // The base set-up goes first because the settings written here need the CONFIG it works with.
  // Services are pointed at a closed port, so that only the fake server can answer.
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  }
  // The fault hook is set through a free function, not on an object of this test. Left in place,
  // it would also hit the statements of the tests that follow.
  void TearDown() override {
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  // An episode of show 13 (season 12), its play resumed once: 4000 s today.
  void add_item_history() {
    // Only users 1 and 2 are stored. User 3 gets a play below but no row here, which lets the
    // tests tell totals per item from totals per stored user.
    add_user(1, "alice", "Alice");
    add_user(2, "bob");
    const auto episode = [](std::int64_t key, std::int64_t parent) {
      return Play{.rating_key = key,
                  .parent_rating_key = parent,
                  .grandparent_rating_key = 13,
                  .media_type = "episode",
                  .title = "E",
                  .grandparent_title = "Show",
                  .guid = "plex://episode/" + std::to_string(key)};
    };
    // Without explicit times a play lasts 3000 s, as the expected sums show. The resumed row adds
    // 1000 s and carries the first row's id as reference_id, so together they are one grouped play
    // of 4000 s or two ungrouped ones.
    Play first = episode(11, 12);
    const std::int64_t id = add_play(first);
    Play resumed = first;
    resumed.started = kNow - 2000;
    resumed.stopped = kNow - 1000;
    resumed.reference_id = id;
    add_play(resumed);
    Play older = episode(21, 22);  // another season, ten days ago, of bob
    older.user_id = 2;
    older.user = "bob";
    older.started = kNow - 10 * 86400;
    add_play(older);
    Play stranger = episode(31, 32);  // a user the registry does not know
    stranger.user_id = 3;
    stranger.started = kNow - 100 * 86400;
    add_play(stranger);
    // Movies 100 and 101 are what collection 500 adds up: five days old falls inside the 7-day
    // window, 40 days old only inside all time. Movie 300 starts and stops at the same second.
    add_play({.rating_key = 100, .started = kNow - 5 * 86400});
    add_play({.rating_key = 101, .started = kNow - 40 * 86400});
    add_play({.rating_key = 300, .started = kNow - 900, .stopped = kNow - 900});
  }

  FakeMediaServer server;
};

// {total_time, total_plays} per window of 1, 7, 30 days and all time.
using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Keeps the order of the answer, so a comparison also checks which window comes first.
Windows windows_of(const Json& answer) {
  Windows out;
  for (const auto& w : answer)
    out.emplace_back(w["total_time"].get<std::int64_t>(), w["total_plays"].get<std::int64_t>());
  return out;
}

TEST_F(ItemStatsTest, WatchTimeByKeyLevelGuidAndChildren) {
  add_item_history();
  struct Case {
    const char* name;
    std::string rating_key, guid, media_type;
    // True counts a resumed play once, false counts each stored row; the seconds are the same
    // either way.
    std::optional<bool> grouping;
    Windows expected;
  };
  // A well-formed key without watched time still gets four windows of zeros. The empty array is
  // kept for input that cannot be looked up.
  const Windows zero = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  const std::vector<Case> cases = {
      {"item", "11", "", "episode", true, {{4000, 1}, {4000, 1}, {4000, 1}, {4000, 1}}},
      {"item without grouping", "11", "", "episode", false, {{4000, 2}, {4000, 2}, {4000, 2}, {4000, 2}}},
      {"parent", "12", "", "season", true, {{4000, 1}, {4000, 1}, {4000, 1}, {4000, 1}}},
      {"grandparent", "13", "", "show", true, {{4000, 1}, {4000, 1}, {7000, 2}, {10000, 3}}},
      {"guid", "", "plex://episode/21", "", true, {{0, 0}, {0, 0}, {3000, 1}, {3000, 1}}},
      {"collection children", "500", "", "collection", true, {{0, 0}, {3000, 1}, {3000, 1}, {6000, 2}}},
      {"unreadable collection", "999", "", "collection", true, zero},
      {"zero seconds", "300", "", "movie", true, zero},
      {"never played", "4242", "", "movie", true, zero},
  };
  // For show 13 the windows grow from 4000 s to 4000 + 3000 = 7000 s at 30 days, when bob's play
  // comes in, and to 10000 s for all time with the play from 100 days ago. That last one counts
  // although its user is not stored.
  for (const auto& c : cases) {
    const Json answer = DataFactory().get_watch_time_stats(c.rating_key, c.guid, c.media_type, c.grouping);
    ASSERT_EQ(answer.size(), 4u) << c.name;
    EXPECT_EQ(answer[2]["query_days"], 30) << c.name;
    EXPECT_EQ(windows_of(answer), c.expected) << c.name;
  }
  EXPECT_EQ(DataFactory().get_watch_time_stats("abc", "", "movie"), Json::array());
  EXPECT_EQ(DataFactory().get_watch_time_stats("", "", "movie"), Json::array());
  // The window list may be given as text. Blanks are ignored, and both the unreadable "x" and 0
  // answer with the all-time sum, so three entries give three windows.
  EXPECT_EQ(windows_of(DataFactory().get_watch_time_stats("13", "", "show", true, "2, x,0")),
            (Windows{{4000, 1}, {10000, 3}, {10000, 3}}));
}

TEST_F(ItemStatsTest, UserStatsPerStoredUser) {
  add_item_history();
  // No grouping is passed here, and Alice's two rows still count as one play. Line by line the
  // expectations also fix the order of the users.
  const Json rows = DataFactory().get_user_stats("13", "", "show");
  ASSERT_EQ(rows.size(), 2u);  // user 3 is not in users
  EXPECT_EQ(rows[0]["friendly_name"], "Alice");
  EXPECT_EQ(rows[0]["total_plays"], 1);
  EXPECT_EQ(rows[0]["total_time"], 4000);
  EXPECT_EQ(rows[1]["friendly_name"], "bob");
  EXPECT_EQ(rows[1]["username"], "bob");
  EXPECT_EQ(rows[1]["user_thumb"], std::string(common::DEFAULT_USER_THUMB));
  EXPECT_EQ(DataFactory().get_user_stats("11", "", "episode", false)[0]["total_plays"], 2);
  EXPECT_EQ(DataFactory().get_user_stats("999", "", "collection"), Json::array());
  EXPECT_EQ(DataFactory().get_user_stats("x1", "", "movie"), Json::array());
}

TEST_F(ItemStatsTest, FailuresAreLoggedUnderTheOperation) {
  add_item_history();
  // Only statements that name session_history_metadata fail; the result 0 lets the others run.
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    return sql.find("session_history_metadata") != std::string_view::npos ? SQLITE_IOERR : 0;
  });
  EXPECT_EQ(DataFactory().get_watch_time_stats("11", "", "episode"), Json::array());
  EXPECT_NE(log_text().find("Unable to execute database query for get_watch_time_stats: "), std::string::npos);
  EXPECT_EQ(DataFactory().get_user_stats("11", "", "episode"), Json::array());
  EXPECT_NE(log_text().find("Unable to execute database query for get_user_stats: "), std::string::npos);
}

TEST_F(ItemStatsTest, GuestSeesItemsOfHisSectionsOnly) {
  add_guest_world();
  expect_guest_sees_only_his_own("get_user_stats", [] { return DataFactory().get_user_stats("1001", "", "movie"); });
  expect_guest_sees_only_his_own("get_watch_time_stats",
                                 [] { return DataFactory().get_watch_time_stats("1001", "", "movie"); });
  // Outside a guest scope an unplayed key gives four windows. The same key under the scope below
  // gives an empty array, so the difference comes from the viewer.
  EXPECT_EQ(windows_of(DataFactory().get_watch_time_stats("4242", "", "movie")).size(), 4u);
  // From here to the end of the test the calls run as the guest, because the scope object lives
  // that long.
  viewer::Scope scope(guest_login());
  EXPECT_EQ(windows_of(DataFactory().get_watch_time_stats("1001", "", "movie"))[3], std::make_pair(6000L, 2L));
  const Json users = DataFactory().get_user_stats("1001", "", "movie");
  // The guest gets a row for the other user's play too, but under the neutral name "Plex User" in
  // place of that user's own.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["friendly_name"], "friend_one");
  EXPECT_EQ(users[1]["friendly_name"], "Plex User");
  for (const char* key : {"2001", "4242"}) {
    EXPECT_EQ(DataFactory().get_watch_time_stats(key, "", "movie"), Json::array()) << key;
    EXPECT_EQ(DataFactory().get_user_stats(key, "", "movie"), Json::array()) << key;
  }
}

}  // namespace
}  // namespace vornix::test
