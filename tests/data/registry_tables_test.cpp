// The users and libraries tables and the figures of the user and library
// pages, against plays written as the history writer writes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

// A table request over `columns`, ordered by the first one.
Json table_request(const std::vector<std::string>& columns, const std::string& dir = "desc") {
  // The position of a name in this list matters, because the request's order entry refers to
  // columns by index and not by name.
  Json list = Json::array();
  for (const auto& name : columns) list.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  // Column 0 is the first name passed in, so callers choose the sort by what they list first. A
  // length of -1 is the DataTables way to ask for the rows unpaged, and draw 3 is a marker that
  // UsersTableRows expects back in the answer.
  const Json request = {{"draw", 3},  {"columns", list}, {"order", Json::array({{{"column", 0}, {"dir", dir}}})},
                        {"start", 0}, {"length", -1},    {"search", {{"value", ""}}}};
  // The request travels as one JSON string under json_data, which leaves room beside it for
  // further arguments such as the user_id that users_page merges in.
  return {{"json_data", request.dump()}};
}

// Keeps the order of the rows, so comparing the result with an array checks membership and sorting
// at once. The rows are read as const, so the key has to exist in each of them.
Json values_of(const Json& rows, const char* key) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row[key]);
  return out;
}

// The row of `rows` whose `key` is `value`; {} when none.
Json row_with(const Json& rows, const char* key, const Json& value) {
  // The first match wins, so the key should be one that is unique among the rows, such as a user
  // id or an address.
  for (const auto& row : rows)
    if (row[key] == value) return row;
  return Json::object();
}

// Fixture for the table and figure tests. A test writes users, sections and plays through the
// helpers of DataTestBed, then reads them back through Users and Libraries. The page helpers sort
// ascending by id, which is what lets tests address rows by index.
class RegistryTablesTest : public DataTestBed {
 protected:
  void SetUp() override {
    // The base goes first, so that the settings below are laid over what it prepares.
    DataTestBed::SetUp();
    point_services_at_closed_port();
    // The refresh limits belong to the users and libraries namespaces and not to this fixture, so
    // they are reset here instead of carrying over from an earlier test in the same process.
    users::reset_refresh_limits();
    libraries::reset_refresh_limits();
    // The same server id that LibrariesTableRows stores its sections under.
    CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
    CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
  }
  void TearDown() override {
    // The statement fault is set outside the fixture object and would outlast it. Clearing it here
    // covers a test that ends before its own reset, and it happens ahead of the base's tear-down
    // so that this runs without the fault.
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  Json select(const std::string& sql) { return MonitorDatabase(db_path).select(sql); }
  // Opens a connection for this one statement; the temporary is gone when the call returns, so a
  // test's direct change leaves no handle open behind it.
  void run(const std::string& sql) { MonitorDatabase(db_path).action(sql); }

  // An empty grouping leaves the choice to the code under test. An answer that is missing
  // altogether becomes a null Json, which matches no expected page.
  Json users_page(std::optional<bool> grouping, const Json& extra = Json::object()) {
    Json kwargs = table_request({"user_id"}, "asc");
    // Merged over the table request, so an extra key is added next to json_data and would replace
    // a key of the same name.
    kwargs.update(extra);
    return Users().get_datatables_list(kwargs, grouping).value_or(Json());
  }
  // Ascending by section_id to line up with the ORDER BY in joined_figures.
  Json libraries_page(std::optional<bool> grouping) {
    return Libraries().get_datatables_list(table_request({"section_id"}, "asc"), grouping).value_or(Json());
  }
};

// The figures as one grouped join over the history gives them, the way the
// tables were once counted.
Json joined_figures(MonitorDatabase& db, const std::string& main, const std::string& key, bool grouping) {
  // The left join keeps a user or section without plays, with 0 plays and 0 seconds. Grouped
  // counting takes distinct reference_id values, so the rows of a resumed play count once;
  // ungrouped counting takes row ids. Time is the same in both: stop minus start, less the paused
  // seconds, where a row without a stop still loses its pauses. Nothing here filters deleted users
  // or sections, so the comparison only holds while none are marked so.
  return db.select("SELECT " + main + "." + key + " AS id, COUNT(DISTINCT h." + (grouping ? "reference_id" : "id") +
                   ") AS plays, SUM(CASE WHEN h.stopped > 0 THEN h.stopped - h.started ELSE 0 END) - "
                   "SUM(COALESCE(h.paused_counter, 0)) AS duration FROM " +
                   main + " LEFT JOIN session_history AS h ON h." + key + " = " + main + "." + key +
                   " LEFT JOIN session_history_metadata AS m ON m.id = h.id GROUP BY " + main + "." + key +
                   " ORDER BY " + main + "." + key);
}

// Instead of fixed numbers, the same comparison is repeated after each change to the history: as
// written, after a deletion, after a regrouping, and with the kept totals made useless. A kept
// figure that misses one of these changes differs from the fresh join.
TEST_F(RegistryTablesTest, KeptFiguresEqualTheJoinedCountThroughDeletionAndRegrouping) {
  add_user(1, "alice");
  add_user(2, "bob");
  add_user(3, "carol");  // no plays
  add_section(1, "Movies");
  add_section(2, "Shows", "show");
  add_section(3, "Empty");
  const std::int64_t t = kNow - 20000;
  // Adds 1000 - 30 = 970 seconds to alice.
  add_play({.user_id = 1, .rating_key = 10, .started = t, .stopped = t + 1000, .paused_counter = 30});
  // A resumed episode: two rows of one group, the second one paused.
  const std::int64_t first = add_play({.user_id = 1,
                                       .rating_key = 20,
                                       .section_id = 2,
                                       .media_type = "episode",
                                       .started = t + 2000,
                                       .stopped = t + 2600,
                                       .view_offset = 600000});
  // The reference_id ties this row to the first one. Alice then has 970 + 600 + (900 - 100) = 2370
  // seconds, in 2 plays grouped or 3 ungrouped.
  add_play({.user_id = 1,
            .rating_key = 20,
            .section_id = 2,
            .media_type = "episode",
            .started = t + 3000,
            .stopped = t + 3900,
            .paused_counter = 100,
            .view_offset = 1500000,
            .reference_id = first});
  add_play({.user_id = 2, .user = "bob", .rating_key = 10, .started = t + 100, .stopped = t + 700});
  // A row without a stop time adds nothing but its paused seconds.
  add_play({.user_id = 2, .user = "bob", .rating_key = 11, .started = t + 5000, .stopped = 0, .paused_counter = 5});

  // Compares the user table, the library table and the all-time figures of the detail pages with
  // the join, for both groupings. An ASSERT inside a lambda leaves only the lambda, so the test
  // still goes on to its next step after a failed one.
  const auto check = [&](const std::string& step) {
    MonitorDatabase db(db_path);
    for (const bool grouping : {true, false}) {
      SCOPED_TRACE(step + (grouping ? ", grouped" : ", ungrouped"));
      const Json expected_users = joined_figures(db, "users", "user_id", grouping);
      const Json users = users_page(grouping)["data"];
      // Guards the indexing below. Both sides are sorted by ascending id, so equal sizes and equal
      // ids mean that index i is the same user on each side.
      ASSERT_EQ(users.size(), expected_users.size());
      for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(users[i]["user_id"], expected_users[i]["id"]);
        EXPECT_EQ(users[i]["plays"], expected_users[i]["plays"]) << users[i]["user_id"];
        EXPECT_EQ(users[i]["duration"], expected_users[i]["duration"]) << users[i]["user_id"];
        // The statistics take the id as text, hence the dump of the number. The period "0" asks
        // for all time, which is the only span comparable with the join.
        const Json all_time =
            Users().get_watch_time_stats(users[i]["user_id"].dump(), grouping, "0").at(0)["total_time"];
        const Json& seconds = expected_users[i]["duration"];
        EXPECT_EQ(all_time, seconds.is_null() ? Json(0) : seconds) << users[i]["user_id"];
      }
      const Json expected_sections = joined_figures(db, "library_sections", "section_id", grouping);
      const Json sections = libraries_page(grouping)["data"];
      ASSERT_EQ(sections.size(), expected_sections.size());
      for (std::size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i]["plays"], expected_sections[i]["plays"]) << sections[i]["section_id"];
        EXPECT_EQ(sections[i]["duration"], expected_sections[i]["duration"]) << sections[i]["section_id"];
        const Json watch = Libraries().get_watch_time_stats(sections[i]["section_id"].dump(), grouping, "0");
        ASSERT_EQ(watch.size(), 1u);
        // A span whose time adds up to 0 reports 0 plays even when it has some, as
        // WatchTimeByPeriod expects, so the counts are compared only for sections that have time.
        if (expected_sections[i]["duration"] != 0) {
          EXPECT_EQ(watch[0]["total_plays"], expected_sections[i]["plays"]) << sections[i]["section_id"];
        }
      }
    }
  };
  check("as written");
  EXPECT_EQ(row_with(users_page(true)["data"], "user_id", 1)["plays"], 2);  // the resumed episode counts once
  EXPECT_EQ(row_with(users_page(false)["data"], "user_id", 1)["plays"], 3);
  // Bob had 600 - 5 = 595 seconds in two plays; both figures must fall to 0 while his row stays in
  // the table.
  ASSERT_EQ(database::delete_user_history("2"), true);
  check("after deleting bob's history");
  // Regrouping may assign reference_id values anew. The join is made afresh in the check, so it
  // follows whatever groups result.
  ASSERT_TRUE(activity_processor::regroup_history());
  check("after regrouping");
  // Without the triggers that keep them, the totals are counted instead.
  run("DROP TRIGGER history_totals_update");
  // A value that no play here adds up to: if a page still read the kept table, its duration would
  // differ from the join at once.
  run("UPDATE history_totals SET played_seconds = 999999");
  check("without kept totals");
}

TEST_F(RegistryTablesTest, UsersTableRows) {
  add_user(1, "alice", "Alice A", "https://plex.tv/alice.png", "https://example.org/custom.png");
  add_user(3, "carol", "  ");
  add_user(4, "dave");
  // Marked as deleted but still stored, so dave counts in recordsTotal and is left out of the
  // listed rows.
  set_user(4, {{"deleted_user", 1}});
  add_section(1, "Movies");
  // Two plays share the newest start: the greater id is the newest play,
  // whatever order the rows come in.
  add_play({.user_id = 1, .rating_key = 100, .title = "Older Film", .started = kNow - 9000});
  add_play({.user_id = 1, .rating_key = 101, .title = "Tied Film A", .started = kNow - 5000, .ip_address = "10.0.0.8"});
  const std::int64_t newest = add_play({.user_id = 1,
                                        .rating_key = 102,
                                        .title = "Tied Film B",
                                        .started = kNow - 5000,
                                        .platform = "osx",
                                        .ip_address = "10.0.0.9",
                                        .transcode_decision = "transcode"});
  const Json page = users_page(std::nullopt);
  EXPECT_EQ(page["draw"], 3);
  EXPECT_EQ(page["recordsTotal"], 4);  // with the schema's own "Local" user
  // The deleted user is not listed.
  ASSERT_EQ(values_of(page["data"], "user_id"), Json::array({0, 1, 3})) << page;
  // Index 1 is alice because the schema's user 0 comes first in the ascending order asserted just
  // above.
  const Json alice = page["data"][1];
  EXPECT_EQ(alice["friendly_name"], "Alice A");
  // The custom picture takes precedence over the account's own thumb.
  EXPECT_EQ(alice["user_thumb"], "https://example.org/custom.png");
  EXPECT_EQ(alice["last_seen"], kNow - 5000);
  EXPECT_EQ(alice["last_played"], "Tied Film B");
  EXPECT_EQ(alice["rating_key"], 102);
  EXPECT_EQ(alice["history_row_id"], newest);
  EXPECT_EQ(alice["ip_address"], "10.0.0.9");
  EXPECT_EQ(alice["platform"], "macOS");
  EXPECT_EQ(alice["transcode_decision"], "transcode");
  EXPECT_EQ(alice["plays"], 3);
  // None of the three plays gives a stop time, so this sum rests on the defaults of add_play and
  // changes with them.
  EXPECT_EQ(alice["duration"], 9000);
  const Json carol = page["data"][2];
  EXPECT_EQ(carol["friendly_name"], "carol");  // a blank friendly name shows the user name
  EXPECT_EQ(carol["user_thumb"], "interfaces/default/images/gravatar-default-80x80.png");
  EXPECT_EQ(carol["plays"], 0);
  EXPECT_EQ(carol["duration"], 0);
  // What describes a last play is null for a user without one, whereas the counts above are 0.
  for (const char* key : {"last_seen", "last_played", "history_row_id", "rating_key", "platform"})
    EXPECT_EQ(carol[key], nullptr) << key;

  // Sorted by what it shows, and narrowed to one user on request.
  Json by_plays = table_request({"plays"}, "desc");
  // Only the plays column is requested, yet the rows still carry user_id. Alice leads with 3
  // plays; users 0 and 3 tie at none.
  EXPECT_EQ(values_of(Users().get_datatables_list(by_plays).value()["data"], "user_id"), Json::array({1, 0, 3}));
  EXPECT_EQ(values_of(users_page(true, {{"user_id", "3"}})["data"], "user_id"), Json::array({3}));
  // The id must be a number as a whole. Reading only its leading digits would list carol, and
  // pasting it into the SQL would list everyone.
  EXPECT_EQ(users_page(true, {{"user_id", "3 OR 1=1"}})["data"], Json::array());
}

TEST_F(RegistryTablesTest, GuestTablesShowHisOwnAndHisSharedSections) {
  add_guest_world();
  // From here to the end of the test the calls are answered as for the guest, so the data has to
  // be written first.
  viewer::Scope scope(guest_login());

  const Json users = users_page(true);
  ASSERT_EQ(users["data"].size(), 1u);
  EXPECT_EQ(users["data"][0]["user_id"], kGuest);
  EXPECT_EQ(users["data"][0]["friendly_name"], "friend_one");
  EXPECT_EQ(users["recordsTotal"], 3);  // the total counts every stored user, "Local" too
  // Asking for another user by id does not widen what the guest sees; the result is empty and not
  // his own row.
  EXPECT_EQ(users_page(true, {{"user_id", std::to_string(kOther)}})["data"], Json::array());

  const Json libraries = libraries_page(true)["data"];
  // Section 2 is not shared with him, which is why the calls for "2" further down come back empty.
  EXPECT_EQ(values_of(libraries, "section_id"), Json::array({1, 3}));
  // Section 3's last play is a film his label exclusion hides.
  EXPECT_EQ(libraries[1]["last_played"], "Plex Media");
  EXPECT_EQ(libraries[1]["section_name"], "Shared Filtered");
  EXPECT_EQ(libraries[0]["last_played"], "Open Film");

  EXPECT_EQ(Users().get_datatables_unique_ips(table_request({"ip_address"}), std::to_string(kOther)).value(),
            datatables::empty_table_page());
  EXPECT_EQ(Libraries().get_watch_time_stats("2"), Json::array());
  EXPECT_EQ(Libraries().get_recently_watched("2"), Json::array());

  const Json section_users = Libraries().get_user_stats("1");
  ASSERT_EQ(section_users.size(), 2u);
  // In a section he may see, the other user's row and its figures remain, but the id is blanked.
  // The row can therefore only be found by the empty user_id.
  const Json other = row_with(section_users, "user_id", "");
  EXPECT_EQ(other["friendly_name"], "Plex User");
  EXPECT_EQ(other["username"], "Plex User");

  // A guest without shared sections sees no library.
  set_user(kGuest, {{"shared_libraries", ""}});
  // The scope was opened before the shares were cleared, so this also shows that the stored user's
  // shares are looked up at the time of the call. An empty list means no section, not no
  // restriction.
  EXPECT_EQ(libraries_page(true)["data"], Json::array());
}

TEST_F(RegistryTablesTest, AddressesCountEveryRowAndShowTheirNewestPlay) {
  add_user(1, "alice");
  add_user(2, "bob");
  const std::int64_t t = kNow - 50000;
  const std::int64_t first = add_play({.rating_key = 1, .started = t, .ip_address = "10.0.0.5"});
  add_play({.rating_key = 1, .started = t + 4000, .reference_id = first, .ip_address = "10.0.0.5"});
  add_play({.rating_key = 2, .title = "Tied One", .started = t + 8000, .ip_address = "10.0.0.5"});
  // Starts in the same second as the play before it, so the greater row id has to decide which one
  // the address shows.
  const std::int64_t newest =
      add_play({.rating_key = 3, .title = "Tied Two", .started = t + 8000, .ip_address = "10.0.0.5"});
  add_play({.rating_key = 4, .started = t + 9000, .platform = "windows", .ip_address = "192.168.1.4"});
  // The same address used by bob must not add to alice's count or replace her newest play.
  add_play({.user_id = 2, .user = "bob", .rating_key = 5, .ip_address = "10.0.0.5"});

  const Json page = Users().get_datatables_unique_ips(table_request({"last_seen"}), "1").value();
  ASSERT_EQ(page["data"].size(), 2u) << page;
  EXPECT_EQ(page["recordsFiltered"], 2);
  // The total counts the rows of the whole history, bob's included, while recordsFiltered counts
  // alice's two addresses.
  EXPECT_EQ(page["recordsTotal"], 6);
  const Json lan = row_with(page["data"], "ip_address", "192.168.1.4");
  EXPECT_EQ(lan["play_count"], 1);
  EXPECT_EQ(lan["platform"], "Windows");
  const Json home = row_with(page["data"], "ip_address", "10.0.0.5");
  EXPECT_EQ(home["play_count"], 4);  // the resumed play's two rows both count
  EXPECT_EQ(home["first_seen"], t);
  EXPECT_EQ(home["last_seen"], t + 8000);
  EXPECT_EQ(home["history_row_id"], newest);
  EXPECT_EQ(home["last_played"], "Tied Two");
  EXPECT_EQ(home["friendly_name"], "alice");
  EXPECT_EQ(home["user_id"], 1);

  // Covers an empty id, one that is not a number, and a well-formed id that belongs to no user.
  for (const std::string id : {"", "x", "3"})
    EXPECT_EQ(Users().get_datatables_unique_ips(table_request({"last_seen"}), id).value()["data"], Json::array()) << id;
}

TEST_F(RegistryTablesTest, WatchTimeByPeriod) {
  add_user(1, "alice");
  add_section(1, "Movies");
  add_play({.rating_key = 1, .started = kNow - 3 * 86400, .stopped = kNow - 3 * 86400 + 1000});
  add_play({.rating_key = 2, .started = kNow - 20 * 86400, .stopped = kNow - 20 * 86400 + 500});
  // Within the day, but of no length.
  add_play({.rating_key = 3, .started = kNow - 600, .stopped = kNow - 600});
  // The play of three days ago falls within 7 days, the one of twenty days ago only within 30. The
  // play without length adds to the counts of the longer spans, 2 and 3, but a span with 0 seconds
  // in total shows 0 plays, as the first entry does.
  const Json expected = Json::array({{{"query_days", 1}, {"total_time", 0}, {"total_plays", 0}},
                                     {{"query_days", 7}, {"total_time", 1000}, {"total_plays", 2}},
                                     {{"query_days", 30}, {"total_time", 1500}, {"total_plays", 3}},
                                     {{"query_days", 0}, {"total_time", 1500}, {"total_plays", 3}}});
  EXPECT_EQ(Users().get_watch_time_stats("1"), expected);
  EXPECT_EQ(Libraries().get_watch_time_stats("1"), expected);
  // A period that is not a number is taken as 0, that is all time, so "7,x" gives the second and
  // the last entry.
  const Json seven_and_all = Json::array({expected[1], expected[3]});
  EXPECT_EQ(Users().get_watch_time_stats("1", true, "7,x"), seven_and_all);
  EXPECT_EQ(Libraries().get_watch_time_stats("1", false, "7,x"), seven_and_all);
  // A malformed or negative id gives an empty array and not a list of zero figures.
  for (const std::string id : {"", "abc", "1 OR 1=1", "-1"}) {
    EXPECT_EQ(Users().get_watch_time_stats(id), Json::array()) << id;
    EXPECT_EQ(Libraries().get_watch_time_stats(id), Json::array()) << id;
  }
}

TEST_F(RegistryTablesTest, PlayersOfAUser) {
  add_user(1, "alice");
  const std::int64_t t = kNow - 40000;
  add_play({.started = t, .stopped = t + 100, .platform = "Toaster", .player = "Kitchen"});
  const std::int64_t first = add_play({.started = t + 1000, .stopped = t + 1300, .platform = "osx", .player = "Mac"});
  // Continues the play before it: 300 + 300 = 600 seconds on one player, as one play when grouped
  // and two when not.
  add_play({.started = t + 2000, .stopped = t + 2300, .reference_id = first, .platform = "osx", .player = "Mac"});
  add_play({.started = t + 3000, .stopped = t + 3050, .platform = "Roku", .player = "Den"});
  add_play({.started = t + 4000, .stopped = t + 4080, .platform = "Roku", .player = "Den"});

  const Json grouped = Users().get_player_stats("1", true);
  ASSERT_EQ(grouped.size(), 3u) << grouped;
  // Compares the whole object, so an added field fails here too. Den has two separate plays of 50
  // and 80 seconds, and result_id is the row's position counted from 0.
  EXPECT_EQ(grouped[0], Json({{"player_name", "Den"},
                              {"platform", "Roku"},
                              {"platform_name", "roku"},
                              {"total_plays", 2},
                              {"total_time", 130},
                              {"result_id", 0}}));
  EXPECT_EQ(grouped[1]["player_name"], "Mac");  // one play each: the longer first
  EXPECT_EQ(grouped[1]["platform"], "macOS");
  EXPECT_EQ(grouped[1]["platform_name"], "macos");
  EXPECT_EQ(grouped[1]["total_time"], 600);
  EXPECT_EQ(grouped[2]["player_name"], "Kitchen");
  // A platform without a known name falls back to "default" for platform_name.
  EXPECT_EQ(grouped[2]["platform_name"], "default");
  EXPECT_EQ(grouped[2]["result_id"], 2);
  const Json ungrouped = Users().get_player_stats("1", false);
  // Ungrouped, Mac has two plays like Den and moves ahead of it by time, 600 seconds against 130.
  EXPECT_EQ(values_of(ungrouped, "player_name"), Json::array({"Mac", "Den", "Kitchen"}));
  EXPECT_EQ(Users().get_player_stats("x"), Json::array());
}

TEST_F(RegistryTablesTest, RecentlyWatched) {
  add_user(1, "alice");
  add_user(2, "bob");
  add_section(1, "Movies");
  add_section(3, "Music", "artist");
  const std::int64_t t = kNow - 80000;
  for (int i = 0; i < 12; ++i)
    add_play({.rating_key = 100 + i, .title = "Film " + std::to_string(i), .started = t + i * 100});
  // Two tracks of one album, the later one newest of all.
  for (int track = 1; track <= 2; ++track)
    add_play({.rating_key = 500 + track,
              .parent_rating_key = 50,
              .grandparent_rating_key = 5,
              .section_id = 3,
              .media_type = "track",
              .title = "Track " + std::to_string(track),
              .parent_title = "Album",
              .started = t + 5000 + track});
  // A film watched again comes up by its newest play.
  const std::int64_t again = add_play({.rating_key = 100, .title = "Film 0", .started = t + 4000});
  // Newest of the films but bob's, so it must stay out of alice's list and come first in that of
  // library 1.
  add_play({.user_id = 2, .user = "bob", .rating_key = 999, .started = t + 9000});

  const Json mine = Users().get_recently_watched("1", "3");
  // Track 2 started at t + 5002, the second viewing of Film 0 at t + 4000 and Film 11 at t + 1100.
  // Track 1 is absent because a user's list shows an album once, by its newest track.
  EXPECT_EQ(values_of(mine, "title"), Json::array({"Track 2", "Film 0", "Film 11"}));
  EXPECT_EQ(mine[1]["row_id"], again);
  EXPECT_EQ(mine[1]["time"], t + 4000);
  EXPECT_EQ(mine[0]["user"], "alice");
  // A limit that is not a number falls back to 10 entries.
  EXPECT_EQ(Users().get_recently_watched("1", "abc").size(), 10u);
  EXPECT_EQ(Users().get_recently_watched("1", "100").size(), 13u);  // the album once, the twelve films

  const Json music = Libraries().get_recently_watched("3", "10");
  EXPECT_EQ(values_of(music, "title"), Json::array({"Track 2", "Track 1"}));  // a library lists each track
  EXPECT_EQ(music[0]["section_id"], 3);
  EXPECT_EQ(music[0]["labels"], Json::array());
  EXPECT_EQ(Libraries().get_recently_watched("1", "abc").size(), 10u);
  EXPECT_EQ(Libraries().get_recently_watched("1", "2")[0]["user"], "bob");
  EXPECT_EQ(Users().get_recently_watched("1 OR 1=1"), Json::array());
  EXPECT_EQ(Libraries().get_recently_watched("x"), Json::array());
}

TEST_F(RegistryTablesTest, UsersOfALibraryByPlaysThenTime) {
  add_user(1, "alice", "Alice");
  add_user(2, "bob");
  add_user(3, "carol");
  add_section(1, "Movies");
  const std::int64_t t = kNow - 30000;
  // Gives a user `count` plays of equal length, starting 1000 seconds apart so that they do not
  // overlap.
  const auto plays = [&](std::int64_t user, int count, std::int64_t seconds) {
    for (int i = 0; i < count; ++i)
      add_play({.user_id = user, .rating_key = 10 + i, .started = t + i * 1000, .stopped = t + i * 1000 + seconds});
  };
  plays(1, 2, 100);
  plays(2, 2, 200);
  plays(3, 3, 10);
  add_play({.user_id = 1, .rating_key = 99, .section_id = 2});  // another section
  const Json rows = Libraries().get_user_stats("1");
  // Carol leads with 3 plays although they last only 30 seconds. Bob and alice have 2 each, so
  // time decides: 400 seconds before 200.
  EXPECT_EQ(values_of(rows, "user_id"), Json::array({3, 2, 1}));
  EXPECT_EQ(rows[2], Json({{"friendly_name", "Alice"},
                           {"user_id", 1},
                           {"user_thumb", "interfaces/default/images/gravatar-default-80x80.png"},
                           {"username", "alice"},
                           {"total_plays", 2},
                           {"total_time", 200}}));
  // Section 2 was never added as a library here; its one play is still reported.
  EXPECT_EQ(Libraries().get_user_stats("2").size(), 1u);
  EXPECT_EQ(Libraries().get_user_stats("1;2"), Json::array());
}

TEST_F(RegistryTablesTest, LibrariesTableRows) {
  add_section(1, "Movies", "movie", kServerId,
              {{"thumb", "/library/1/thumb"}, {"custom_thumb_url", "https://example.org/t.png"}, {"count", 4}});
  add_section(2, "Shows", "show", kServerId, {{"art", "/library/2/art"}});
  // Must not be listed, which leaves the two rows expected below.
  add_section(5, "Gone", "movie", kServerId, {{"deleted_section", 1}});
  add_user(1, "alice");
  add_play({.rating_key = 7, .title = "Film", .started = kNow - 4000, .labels = "Kids;Drama"});
  const std::int64_t episode = add_play({.rating_key = 8,
                                         .parent_rating_key = 80,
                                         .grandparent_rating_key = 800,
                                         .section_id = 2,
                                         .media_type = "episode",
                                         .title = "Pilot",
                                         .grandparent_title = "Show",
                                         .started = kNow - 3000});
  // The empty string has to count as a missing season thumb in the same way as no value would, so
  // that the show's thumb is used.
  run("UPDATE session_history_metadata SET parent_thumb = '', grandparent_thumb = '/show/thumb' WHERE id = " +
      std::to_string(episode));
  const Json page = libraries_page(std::nullopt);
  ASSERT_EQ(page["data"].size(), 2u);
  const Json movies = page["data"][0];
  EXPECT_EQ(movies["library_thumb"], "https://example.org/t.png");
  EXPECT_EQ(movies["library_art"], nullptr);
  EXPECT_EQ(movies["count"], 4);
  // Labels are stored as one text and split at the semicolons; a play without labels gives an
  // empty array, as for the shows below.
  EXPECT_EQ(movies["labels"], Json::array({"Kids", "Drama"}));
  EXPECT_EQ(movies["last_played"], "Film");
  EXPECT_EQ(movies["last_accessed"], kNow - 4000);
  const Json shows = page["data"][1];
  // Neither a thumb nor a custom one was stored for this section, so the default cover stands in.
  EXPECT_EQ(shows["library_thumb"], "interfaces/default/images/cover.png");
  EXPECT_EQ(shows["library_art"], "/library/2/art");
  EXPECT_EQ(shows["thumb"], "/show/thumb");  // an episode without a season thumb shows its show's
  EXPECT_EQ(shows["last_played"], "Show - Pilot");
  EXPECT_EQ(shows["history_row_id"], episode);
  EXPECT_EQ(shows["labels"], Json::array());
}

// Every operation, its answer while every statement fails, and its warning.
TEST_F(RegistryTablesTest, ADatabaseFailureGivesTheWarningAndTheEmptyAnswer) {
  add_user(1, "alice");
  add_section(1, "Movies");
  // Gives the operations something to find, so that an empty answer below comes from the failure
  // and not from an empty history.
  add_play({});
  // One operation under failure: component and operation make up the expected log line, call runs
  // it, and empty is the answer it has to give.
  struct Case {
    const char* component;
    const char* operation;
    std::function<Json()> call;
    Json empty;
  };
  // The lambdas capture this by reference, so it has to live as long as the cases do.
  const Json request = table_request({"user_id"});
  // The table operations return an optional, and "nothing" stands for its empty state, which sets
  // a failed query apart from a page without rows. The statistics return an empty array instead.
  const std::vector<Case> cases = {
      {"Users", "get_list", [&] { return Users().get_datatables_list(request).value_or(Json("nothing")); }, "nothing"},
      {"Users", "get_unique_ips",
       [&] { return Users().get_datatables_unique_ips(request, "1").value_or(Json("nothing")); }, "nothing"},
      {"Users", "get_watch_time_stats", [] { return Users().get_watch_time_stats("1"); }, Json::array()},
      {"Users", "get_player_stats", [] { return Users().get_player_stats("1"); }, Json::array()},
      {"Users", "get_recently_watched", [] { return Users().get_recently_watched("1"); }, Json::array()},
      {"Libraries", "get_list", [&] { return Libraries().get_datatables_list(request).value_or(Json("nothing")); },
       "nothing"},
      {"Libraries", "get_watch_time_stats", [] { return Libraries().get_watch_time_stats("1"); }, Json::array()},
      {"Libraries", "get_user_stats", [] { return Libraries().get_user_stats("1"); }, Json::array()},
      {"Libraries", "get_recently_watched", [] { return Libraries().get_recently_watched("1"); }, Json::array()},
  };
  // Set only after the rows are written, since it makes each statement fail from here on.
  database::set_statement_fault([](sqlite3*, std::string_view) {
    return 10; /* SQLITE_IOERR */
  });
  for (const auto& c : cases) {
    // The log keeps growing over the loop, but no two cases share both component and operation, so
    // the line of an earlier case cannot satisfy a later one.
    EXPECT_EQ(c.call(), c.empty) << c.component << " " << c.operation;
    EXPECT_NE(log_text().find(std::string("Kestrune ") + c.component + " :: Unable to execute database query for " +
                              c.operation + ": "),
              std::string::npos)
        << c.component << " " << c.operation;
  }
  database::set_statement_fault(nullptr);
  // With the fault gone the same kind of query finds the play again, so the failures left nothing
  // behind that blocks later reads.
  EXPECT_EQ(Users().get_watch_time_stats("1", true, "0")[0]["total_plays"], 1);
}

}  // namespace
}  // namespace vornix::test
