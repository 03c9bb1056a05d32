/*
 * Checks the history page that DataFactory assembles from stored plays and running sessions, along
 * with the total duration query. Tests seed the database with add_play, add_session and add_user,
 * send a request as JSON text through page(), and inspect rows, counts and duration texts. Several
 * tests run one request over the quick, narrow and exact paths and expect matching results. The
 * path is chosen by the static DataFactory::HISTORY_PATH, which outlives a test, so each use sets
 * it back to quick.
 */
#include "vornix/data/datafactory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/database.h"
#include "vornix/core/viewer.h"

namespace vornix::test {
namespace {

using datatables::CustomWhere;

// The columns the history page of the web interface asks for.
const std::vector<std::string> kPageColumns = {"date",    "friendly_name", "ip_address",    "platform",
                                               "player",  "full_title",    "started",       "paused_counter",
                                               "stopped", "duration",      "watched_status"};

// By default this sorts on column 0, date, newest first, and asks for all rows from the beginning.
// The column number in order is an index into kPageColumns, so 5 means full_title.
Json history_request(const std::string& search = "", std::int64_t start = 0, std::int64_t length = -1,
                     Json order = Json::array({{{"column", 0}, {"dir", "desc"}}})) {
  Json columns = Json::array();
  for (const auto& name : kPageColumns) columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  Json request = {{"draw", 3},      {"columns", columns}, {"order", std::move(order)},
                  {"start", start}, {"length", length},   {"search", {{"value", search}}}};
  return {{"json_data", request.dump()}};
}

class DataFactoryTest : public DataTestBed {
 protected:
  // A missing answer is recorded as a test failure but does not stop the test; the caller then
  // gets a null Json, whose size is 0. The defaults are no filter, grouping on and live streams
  // included.
  Json page(const CustomWhere& filters = {}, std::optional<bool> grouping = true,
            std::optional<bool> include_activity = true, const Json& kwargs = history_request()) {
    auto answer = DataFactory().get_datatables_history(kwargs, filters, grouping, include_activity);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Json());
  }

  // Reaches states that the add_ helpers are not used for here, such as a NULL duration or an id
  // moved past 2^32.
  void sql(const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(db_path).action(statement, args);
  }
};

TEST_F(DataFactoryTest, PageRowsHaveTheHistoryKeysInOrder) {
  add_play({});
  const Json result = page();
  ASSERT_EQ(result["data"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result["data"][0].items()) keys.push_back(key);
  // The order is part of the check, because two vectors are compared element by element. A new,
  // renamed or moved key in the answer has to be changed here too.
  const std::vector<std::string> expected = {"reference_id",
                                             "row_id",
                                             "id",
                                             "date",
                                             "started",
                                             "stopped",
                                             "play_duration",
                                             "duration",
                                             "paused_counter",
                                             "user_id",
                                             "user",
                                             "friendly_name",
                                             "user_thumb",
                                             "platform",
                                             "product",
                                             "player",
                                             "ip_address",
                                             "machine_id",
                                             "location",
                                             "secure",
                                             "relayed",
                                             "media_type",
                                             "live",
                                             "rating_key",
                                             "parent_rating_key",
                                             "grandparent_rating_key",
                                             "full_title",
                                             "title",
                                             "parent_title",
                                             "grandparent_title",
                                             "original_title",
                                             "year",
                                             "media_index",
                                             "parent_media_index",
                                             "originally_available_at",
                                             "guid",
                                             "thumb",
                                             "transcode_decision",
                                             "percent_complete",
                                             "watched_status",
                                             "group_count",
                                             "group_ids",
                                             "state",
                                             "session_key"};
  EXPECT_EQ(keys, expected);
  std::vector<std::string> page_keys;
  for (const auto& [key, value] : result.items()) page_keys.push_back(key);
  EXPECT_EQ(page_keys, (std::vector<std::string>{"recordsFiltered", "recordsTotal", "draw", "data", "filter_duration",
                                                 "total_duration"}));
  // The draw number is echoed from history_request, which sends 3.
  EXPECT_EQ(result["draw"], 3);
}

// Three plays of one movie are tied together by the reference_id of the first. Grouping merges
// their times into one row, and without it each play keeps its own.
TEST_F(DataFactoryTest, ResumedMovieIsOneRowWithGroupingAndThreeWithout) {
  const std::int64_t first = add_play({.started = kNow - 9000, .stopped = kNow - 8000, .paused_counter = 100});
  const std::int64_t second =
      add_play({.started = kNow - 7000, .stopped = kNow - 6500, .reference_id = first, .player = "TV"});
  const std::int64_t third = add_play(
      {.started = kNow - 5000, .stopped = kNow - 4000, .paused_counter = 50, .reference_id = first, .player = "Phone"});

  const Json grouped = page();
  ASSERT_EQ(grouped["data"].size(), 1u);
  const Json& row = grouped["data"][0];
  EXPECT_EQ(row["group_count"], 3);
  EXPECT_EQ(row["group_ids"], std::to_string(first) + "," + std::to_string(second) + "," + std::to_string(third));
  EXPECT_EQ(row["reference_id"], first);
  // The group's started is its earliest start and its stopped the latest stop, while date is the
  // latest start.
  EXPECT_EQ(row["started"], kNow - 9000);
  EXPECT_EQ(row["date"], kNow - 5000);
  EXPECT_EQ(row["stopped"], kNow - 4000);
  // The pauses, 100 and 50, come off the summed playing times: 2500 - 150 = 2350 seconds. The gaps
  // between the plays do not count.
  EXPECT_EQ(row["play_duration"], 1000 + 500 + 1000 - 150);
  EXPECT_EQ(row["duration"], row["play_duration"]);
  EXPECT_EQ(row["paused_counter"], 150);
  // Single values come from the latest start.
  EXPECT_EQ(row["row_id"], third);
  EXPECT_EQ(row["player"], "Phone");
  EXPECT_EQ(grouped["recordsFiltered"], 1);
  // recordsTotal counts the single plays even when the page shows them as one group.
  EXPECT_EQ(grouped["recordsTotal"], 3);

  const Json flat = page({}, false);
  ASSERT_EQ(flat["data"].size(), 3u);
  EXPECT_EQ(flat["recordsFiltered"], 3);
  EXPECT_EQ(flat["data"][0]["row_id"], third);
  EXPECT_EQ(flat["data"][0]["group_count"], 1);
  // Newest first puts the first play at index 2: 1000 seconds less its pause of 100.
  EXPECT_EQ(flat["data"][2]["play_duration"], 900);
}

TEST_F(DataFactoryTest, GroupTakesItsLatestStartThenGreatestId) {
  // Row ids that do not follow the start times, and a tie.
  const std::int64_t a = add_play({.started = kNow - 9000, .player = "first"});
  // This play has the latest start of its group, but the one added after it has the greater id.
  // Choosing the row by id alone would give "middle".
  const std::int64_t b = add_play({.started = kNow - 5000, .reference_id = a, .player = "latest"});
  add_play({.started = kNow - 7000, .reference_id = a, .player = "middle"});
  const std::int64_t c = add_play({.rating_key = 200, .started = kNow - 3000, .player = "tie low"});
  // Both plays start at the same second, so the greater id decides and d supplies the row. Its
  // group also leads the page, having the later start of the two groups.
  const std::int64_t d = add_play({.rating_key = 200, .started = kNow - 3000, .reference_id = c, .player = "tie"});

  const Json rows = page()["data"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["row_id"], d);
  EXPECT_EQ(rows[0]["player"], "tie");
  EXPECT_EQ(rows[1]["row_id"], b);
  EXPECT_EQ(rows[1]["player"], "latest");
  EXPECT_EQ(rows[1]["date"], kNow - 5000);
}

TEST_F(DataFactoryTest, LiveStreamGrowsWithTheClockAndHasNoIds) {
  add_play({});
  add_session({.started = kNow - 600, .paused_counter = 60});

  // Finds the live row by its state, not its position, and queries the page again on each call so
  // that the moved clock takes effect. It returns null when there is no such row, hence the
  // is_object check.
  auto live_row = [&] {
    const Json rows = page()["data"];
    for (const auto& row : rows)
      if (row["state"] == "playing") return row;
    return Json();
  };
  Json row = live_row();
  ASSERT_TRUE(row.is_object());
  // Started 600 seconds ago with 60 paused gives 540. Moving the clock on by 120 makes it 660
  // without any change to the session.
  EXPECT_EQ(row["play_duration"], 540);
  for (const char* key : {"row_id", "id", "reference_id", "group_count", "group_ids"})
    EXPECT_TRUE(row[key].is_null()) << key;
  EXPECT_EQ(row["session_key"], 1);
  manual_clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(live_row()["play_duration"], 660);

  EXPECT_EQ(page()["recordsFiltered"], 2);
  // The last argument, include_activity, is false here, which leaves the stored play alone on the
  // page.
  EXPECT_EQ(page({}, true, false)["data"].size(), 1u);
  // The rows of one grouped play never show a live stream.
  const Json one_play = page({{"session_history.reference_id", 1}}, true, true);
  EXPECT_EQ(one_play["data"].size(), 1u);
  EXPECT_EQ(one_play["recordsFiltered"], 1);
}

TEST_F(DataFactoryTest, ProgressAndWatchedStatusByMediaType) {
  // view_offset and duration share one unit, and percent is their ratio as a whole number: 2004000
  // of 6000000 is 33.4 and is expected as 33. A live play counts as 100 percent whatever its
  // offset, and an unknown or zero duration gives 0 for both results instead of a division by
  // zero.
  struct Case {
    std::string media_type;
    std::int64_t view_offset;
    std::optional<std::int64_t> duration;  // null: unknown
    bool live;
    std::int64_t percent;
    double watched;
  };
  // Watched percents are the default 85; a base is 21.25.
  const std::vector<Case> cases = {
      {"movie", 5400000, 6000000, false, 90, 1},    {"movie", 4200000, 6000000, false, 70, 0.75},
      {"movie", 2004000, 6000000, false, 33, 0.25}, {"movie", 2700000, 6000000, false, 45, 0.5},
      {"movie", 600000, 6000000, false, 10, 0},     {"episode", 3000000, 6000000, false, 50, 0.5},
      {"clip", 5100000, 6000000, false, 85, 1},     {"track", 180000, 200000, false, 90, 1},
      {"track", 100000, 200000, false, 50, 0.5},    {"photo", 0, 6000000, false, 0, 0.75},
      {"episode", 0, 6000000, true, 100, 1},        {"movie", 3000000, std::nullopt, false, 0, 0},
      {"movie", 3000000, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::int64_t id = add_play({.rating_key = 900,
                                      .media_type = c.media_type,
                                      .view_offset = c.view_offset,
                                      .duration = c.duration.value_or(0),
                                      .live = c.live});
    // The play is first stored with duration 0 and then set to NULL, so the unknown duration is
    // tested apart from the zero one.
    if (!c.duration) sql("UPDATE session_history_metadata SET duration = NULL WHERE id = ?", Json::array({id}));
    // The plays of earlier cases stay in the table under the same rating key; filtering by id
    // picks out the one just added.
    const Json rows = page({{"session_history.id", id}})["data"];
    ASSERT_EQ(rows.size(), 1u);
    const std::string label = c.media_type + " at " + std::to_string(c.view_offset);
    EXPECT_EQ(rows[0]["percent_complete"], c.percent) << label;
    EXPECT_EQ(rows[0]["watched_status"].get<double>(), c.watched) << label;
  }
}

// The same rule as for a stored live play, here for a stream still running: the small view_offset
// of 1000 has no influence on the result.
TEST_F(DataFactoryTest, LiveTvSessionIsCompleteAndWatched) {
  add_session({.media_type = "episode", .view_offset = 1000, .live = true});
  const Json rows = page()["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["percent_complete"], 100);
  EXPECT_EQ(rows[0]["watched_status"], 1);
}

TEST_F(DataFactoryTest, ThumbsPlatformAndNames) {
  // The three users cover the fallbacks. Alice has a friendly name and a custom thumb that differs
  // from her plain one, Bob's friendly name is blank, and Carol has neither name nor thumbs.
  add_user(1, "alice", "Alice A", "http://thumb/a", "http://custom/a");
  add_user(2, "bob", "  ", "http://thumb/b", "http://thumb/b");
  add_user(3, "carol", nullptr, nullptr, nullptr);
  const std::int64_t movie = add_play({.user_id = 1, .user = "alice", .platform = "osx"});
  const std::int64_t season =
      add_play({.user_id = 2, .user = "bob", .rating_key = 300, .media_type = "episode", .platform = "Roku"});
  const std::int64_t show = add_play({.user_id = 3, .user = "carol", .rating_key = 400, .media_type = "episode"});
  // All three thumbs are set so that the choice shows: a movie takes its own and an episode its
  // parent's. Carol's parent_thumb is then emptied, which makes her episode fall back to the
  // grandparent's.
  sql("UPDATE session_history_metadata SET thumb = '/item', parent_thumb = '/season', grandparent_thumb = '/show'");
  sql("UPDATE session_history_metadata SET parent_thumb = '' WHERE id = ?", Json::array({show}));
  add_session({.user_id = 1, .user = "alice"});
  // Dave has no add_user row, so his live stream has to get the default thumb.
  add_session({.session_key = 2, .user_id = 7, .user = "dave"});

  std::map<std::string, Json> by_key;
  const Json rows = page()["data"];
  // Live rows have a null row_id, so they are keyed by "live " and the user name, stored plays by
  // their id.
  for (const auto& row : rows)
    by_key[row["row_id"].is_null() ? "live " + row["user"].get<std::string>()
                                   : std::to_string(row["row_id"].get<int>())] = row;
  const Json& a = by_key[std::to_string(movie)];
  EXPECT_EQ(a["thumb"], "/item");
  EXPECT_EQ(a["user_thumb"], "http://custom/a");
  EXPECT_EQ(a["friendly_name"], "Alice A");
  EXPECT_EQ(a["platform"], "macOS");
  const Json& b = by_key[std::to_string(season)];
  EXPECT_EQ(b["thumb"], "/season");
  EXPECT_EQ(b["user_thumb"], "http://thumb/b");
  // A friendly name made of spaces counts as missing, and the user name takes its place.
  EXPECT_EQ(b["friendly_name"], "bob");
  EXPECT_EQ(b["platform"], "Roku");
  const Json& c = by_key[std::to_string(show)];
  EXPECT_EQ(c["thumb"], "/show");
  EXPECT_EQ(c["user_thumb"], common::DEFAULT_USER_THUMB);
  EXPECT_EQ(c["friendly_name"], "carol");
  EXPECT_EQ(by_key["live alice"]["user_thumb"], "http://custom/a");
  // The live row shows the user name "alice", although the stored play of the same user shows
  // "Alice A".
  EXPECT_EQ(by_key["live alice"]["friendly_name"], "alice");
  EXPECT_EQ(by_key["live dave"]["user_thumb"], common::DEFAULT_USER_THUMB);
}

TEST_F(DataFactoryTest, PageAndTotalDurations) {
  // The two finished plays last 3000 and 3600 seconds, together 6600 or 1 hr 50 mins. The totals
  // below are built from these two.
  add_play({.started = kNow - 20000, .stopped = kNow - 17000});
  add_play({.rating_key = 200, .started = kNow - 10000, .stopped = kNow - 6400});
  add_play({.rating_key = 300, .started = kNow - 5000, .stopped = 0});  // never stopped: no seconds
  add_session({});

  // Two rows per page, newest first, so the finished plays fall on the second page.
  const Json first = page({}, true, true, history_request("", 0, 2));
  ASSERT_EQ(first["data"].size(), 2u);
  // The live stream (600 s) and the unstopped play are on the first page.
  EXPECT_EQ(first["filter_duration"], "10 mins");
  // total_duration leaves out the live stream: it is 6600 seconds on both pages, while
  // filter_duration adds up the rows of the page shown.
  EXPECT_EQ(first["total_duration"], "1 hr 50 mins");
  EXPECT_EQ(first["recordsFiltered"], 4);

  const Json second = page({}, true, true, history_request("", 2, 2));
  EXPECT_EQ(second["filter_duration"], "1 hr 50 mins");

  // The search narrows the page, not the total.
  const Json searched = page({}, true, true, history_request("nothing like it"));
  EXPECT_TRUE(searched["data"].empty());
  EXPECT_EQ(searched["recordsFiltered"], 0);
  EXPECT_EQ(searched["filter_duration"], "0");
  EXPECT_EQ(searched["total_duration"], "1 hr 50 mins");

  // Unlike the search text, a filter does narrow the total, here down to "0".
  const Json none = page({{"session_history.user_id", 99}});
  EXPECT_TRUE(none["data"].empty());
  EXPECT_EQ(none["total_duration"], "0");

  // This method gives plain seconds, not text, and null when no play meets the filter.
  EXPECT_EQ(DataFactory().get_total_duration(), Json(3000 + 3600));
  EXPECT_EQ(DataFactory().get_total_duration({{"session_history.user_id", 99}}), Json());
}

// Guards the agreement between the count and the rows, which are filtered separately when there is
// no search text. Bob's two episodes form one group, so the stored plays give three rows and the
// two sessions two more.
TEST_F(DataFactoryTest, OwnCountMatchesTheRowsForEachFilter) {
  add_play({.user_id = 1, .media_type = "movie", .transcode_decision = "transcode"});
  const std::int64_t ep = add_play({.user_id = 2, .user = "bob", .rating_key = 200, .media_type = "episode"});
  add_play({.user_id = 2, .user = "bob", .rating_key = 200, .media_type = "episode", .reference_id = ep});
  add_play({.user_id = 3, .user = "carol", .rating_key = 300, .media_type = "episode", .live = true});
  add_session({.user_id = 2, .user = "bob"});
  add_session({.session_key = 2, .media_type = "episode", .user_id = 3, .user = "carol", .live = true});

  // The end of a key selects the comparison: IN, LIKE, > or, with nothing added, equality.
  // Conditions marked OR are alternatives, the others must all hold. For example, user 1 or
  // "carol" gives Alice's movie, Carol's episode and Carol's live stream, which makes 3.
  const std::vector<std::pair<CustomWhere, std::size_t>> cases = {
      {{}, 5},
      {{{"session_history.user_id IN", Json::array({2, 3})}}, 4},
      {{{"session_history_metadata.media_type", "episode"}}, 3},
      {{{"session_history_media_info.transcode_decision", "transcode"}}, 1},
      {{{"media_type_live", "live"}}, 2},
      {{{"session_history.user_id OR", 1}, {"session_history.user OR", "carol"}}, 3},
      {{{"LOWER(session_history.user) LIKE", "bo%"}}, 2},
      {{{"session_history.started>", kNow - 3600}, {"session_history.user_id", 2}}, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json counted = page(cases[i].first);
    EXPECT_EQ(counted["data"].size(), cases[i].second) << "case " << i;
    EXPECT_EQ(counted["recordsFiltered"], cases[i].second) << "case " << i;
    // With a search text the engine counts the united rows itself.
    const Json searched = page(cases[i].first, true, true, history_request("e"));
    // The request has length -1, so data holds all matches and its size is the number to compare
    // with.
    EXPECT_EQ(searched["recordsFiltered"], searched["data"].size()) << "case " << i;
  }
}

TEST_F(DataFactoryTest, GuestSeesOnlyHisOwnPlays) {
  add_user(1, "alice", "Alice A", nullptr, nullptr);
  add_user(2, "bob", "Bob B", nullptr, nullptr);
  add_play({.user_id = 1, .user = "alice", .started = kNow - 9000, .stopped = kNow - 8000});
  add_play({.user_id = 2, .user = "bob", .rating_key = 200, .started = kNow - 7000, .stopped = kNow - 3400});
  add_play({.user_id = 2, .user = "bob", .rating_key = 300});
  add_session({.user_id = 1, .user = "alice"});
  add_session({.session_key = 2, .user_id = 2, .user = "bob"});

  // Fetched before the guest scope below begins: three plays and two live streams make 5.
  const Json admin = page();
  EXPECT_EQ(admin["recordsFiltered"], 5);

  // The guest identity applies while this object lives, so it has to stay a named local up to the
  // end of the test.
  viewer::Scope scope({.user_id = "1", .user = "alice", .user_group = "guest", .exp = std::nullopt});
  // The kept totals, the walk over the latest plays, the indexed search, the
  // narrow pass and the exact queries alike.
  using Path = DataFactory::HistoryPath;
  for (const Path path : {Path::quick, Path::narrow, Path::exact})
    for (const Json& request : {history_request(), history_request("e"), history_request("movie")}) {
      DataFactory::HISTORY_PATH = path;
      const Json mine = page({}, true, true, request);
      // Set back before the ASSERT, which leaves the test on failure and would otherwise hand the
      // changed path on to later tests.
      DataFactory::HISTORY_PATH = Path::quick;
      ASSERT_EQ(mine["data"].size(), 2u);
      EXPECT_EQ(mine["recordsFiltered"], 2);
      for (const auto& row : mine["data"]) {
        EXPECT_EQ(row["user_id"], 1);
        // The guest gets his plain user name, although add_user gave him "Alice A".
        EXPECT_EQ(row["friendly_name"], "alice");
      }
      // His one stored play lasts 1000 seconds. His live stream is on the page but not in the
      // total, and Bob's plays add nothing.
      EXPECT_EQ(mine["total_duration"], "16 mins 40 secs");
    }
  // Even a filter naming another user gives him nothing of it.
  const Json other = page({{"session_history.user_id", 2}});
  EXPECT_TRUE(other["data"].empty());
  EXPECT_EQ(other["recordsFiltered"], 0);
  EXPECT_EQ(other["total_duration"], "0");
}

// Starts and ids the narrow pass cannot rank a group's rows by (an id past
// 2^32, starts before 1970, a start stored as text) leave the page to the
// exact query: every path gives its answer, also to a search that only the
// group's latest row (its second play's player) decides.
TEST_F(DataFactoryTest, UnrankableHistoryGetsTheExactAnswer) {
  using Path = DataFactory::HistoryPath;
  // Templates for damaging the seeded rows, with the table and the two ids of the group filled in
  // below. 4294967303 is 2^32 + 7. Subtracting the id from -100 makes the greater id the earlier
  // start. SQLite sorts text after all numbers, so 'late' ranks as the latest start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id past 2^32", "UPDATE {table} SET id = 4294967303 WHERE id = {second}"},
      {"starts before 1970", "UPDATE {table} SET started = -100 - id WHERE id IN ({first}, {second})"},
      {"start as text", "UPDATE {table} SET started = 'late' WHERE id = {first}"},
  };
  for (const auto& [name, fix] : cases) {
    // A play has a row in each of the three tables, so all three are emptied to keep one case's
    // rows out of the next.
    for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info"})
      sql("DELETE FROM " + std::string(table));
    const std::int64_t first = add_play({.title = "Alpha", .started = kNow - 9000});
    const std::int64_t second =
        add_play({.title = "Alpha", .started = kNow - 5000, .reference_id = first, .player = "Phone"});
    add_play({.title = "Beta", .started = kNow - 7000});
    for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info"}) {
      std::string statement = fix;
      // Each mark is searched from the start again after a replacement; the loop ends because no
      // inserted value contains the mark itself.
      for (const auto& [mark, value] : std::vector<std::pair<std::string, std::string>>{
               {"{table}", table}, {"{first}", std::to_string(first)}, {"{second}", std::to_string(second)}})
        for (auto at = statement.find(mark); at != std::string::npos; at = statement.find(mark))
          statement.replace(at, mark.size(), value);
      // A changed id has to reach all three tables, or the play would lose its metadata and media
      // rows. The start fixes are meant for session_history alone.
      if (std::string(table) == "session_history" || statement.find("SET id") != std::string::npos) sql(statement);
    }
    // One request walks the page by date, oldest first, without a search; the other searches and
    // sorts by full_title, descending.
    for (const Json& request : {history_request("", 0, 10, Json::array({{{"column", 0}, {"dir", "asc"}}})),
                                history_request("firefox", 0, 10, Json::array({{{"column", 5}, {"dir", "desc"}}}))}) {
      std::vector<Json> answers;
      // The exact path runs first because its answer is the reference for the other two.
      for (const Path path : {Path::exact, Path::narrow, Path::quick}) {
        DataFactory::HISTORY_PATH = path;
        answers.push_back(page({}, true, false, request));
        DataFactory::HISTORY_PATH = Path::quick;
      }
      // Without this check, three equally empty pages would pass the comparisons, which cover the
      // whole answer with its counts and durations.
      ASSERT_FALSE(answers[0]["data"].empty()) << name;
      EXPECT_EQ(answers[1], answers[0]) << name << " narrow";
      EXPECT_EQ(answers[2], answers[0]) << name << " quick";
    }
  }
}

// The history page's own request searches the product too: a product that
// only a group's first play had does not find the group, and the case of the
// text does not matter, on every path.
TEST_F(DataFactoryTest, SearchOfTheHistoryPageFindsTheProduct) {
  using Path = DataFactory::HistoryPath;
  const std::int64_t first = add_play({.title = "Alpha", .started = kNow - 9000, .product = "Plex for Roku"});
  // The later play makes "Plexamp" the product of the Alpha group, so the first play's product
  // must no longer find it.
  add_play({.title = "Alpha", .started = kNow - 5000, .reference_id = first, .product = "Plexamp"});
  add_play({.title = "Beta", .started = kNow - 7000, .product = "Plex for Roku"});
  // Here each column carries its own flags, unlike history_request, which marks all of them
  // orderable and searchable.
  struct Column {
    const char* name;
    bool orderable, searchable;
  };
  constexpr Column kColumns[] = {
      {"date", true, false},      {"friendly_name", true, true}, {"ip_address", true, true},
      {"platform", true, true},   {"product", true, true},       {"player", true, true},
      {"full_title", true, true}, {"started", true, false},      {"paused_counter", true, false},
      {"stopped", true, false},   {"duration", true, false},     {"watched_status", false, false}};
  Json columns = Json::array();
  for (const auto& c : kColumns)
    columns.push_back({{"data", c.name}, {"orderable", c.orderable}, {"searchable", c.searchable}});
  // "ROKU" has to find Beta alone and "plexamp" Alpha alone. Both differ in case from the stored
  // text.
  for (const char* search : {"ROKU", "plexamp"}) {
    const Json request = {{"json_data", Json{{"draw", 1},
                                             {"columns", columns},
                                             {"order", Json::array({{{"column", 0}, {"dir", "desc"}}})},
                                             {"start", 0},
                                             {"length", 25},
                                             {"search", {{"value", search}}}}
                                            .dump()}};
    std::vector<Json> answers;
    for (const Path path : {Path::exact, Path::narrow, Path::quick}) {
      DataFactory::HISTORY_PATH = path;
      answers.push_back(page({}, true, false, request));
      DataFactory::HISTORY_PATH = Path::quick;
    }
    ASSERT_EQ(answers[0]["data"].size(), 1u) << search;
    EXPECT_EQ(answers[0]["data"][0]["full_title"], std::string(search) == "ROKU" ? "Beta" : "Alpha") << search;
    EXPECT_EQ(answers[1], answers[0]) << search << " narrow";
    EXPECT_EQ(answers[2], answers[0]) << search << " quick";
  }
}

// A search text over columns none of which is searchable keeps every row, on
// every path.
TEST_F(DataFactoryTest, SearchOverNoSearchableColumnKeepsEveryRow) {
  using Path = DataFactory::HistoryPath;
  add_play({.title = "Alpha"});
  add_play({.title = "Beta", .started = kNow - 9000});
  add_session({});
  Json columns = Json::array();
  // No stored text is meant to match "zzz". With no column to look in, the search must drop out
  // instead of rejecting all rows, which leaves two plays and one live stream.
  for (const auto& name : kPageColumns) columns.push_back({{"data", name}, {"orderable", true}, {"searchable", false}});
  for (const char* dir : {"desc", "asc"}) {
    const Json request = {{"json_data", Json({{"draw", 1},
                                              {"columns", columns},
                                              {"order", Json::array({{{"column", 0}, {"dir", dir}}})},
                                              {"start", 0},
                                              {"length", 10},
                                              {"search", {{"value", "zzz"}}}})
                                            .dump()}};
    for (const Path path : {Path::quick, Path::narrow, Path::exact}) {
      DataFactory::HISTORY_PATH = path;
      const Json answer = page({}, true, true, request);
      DataFactory::HISTORY_PATH = Path::quick;
      // The path is cast to a number because a scoped enum cannot be written to the failure
      // message directly.
      EXPECT_EQ(answer["recordsFiltered"], 3) << dir << " " << static_cast<int>(path);
      EXPECT_EQ(answer["data"].size(), 3u) << dir << " " << static_cast<int>(path);
    }
  }
}

TEST_F(DataFactoryTest, FailedQueryLogsAndAnswersNothing) {
  add_play({});
  // A filter on an unknown column makes the SQL itself fail. The log names get_history here, not
  // the method that was called.
  EXPECT_FALSE(DataFactory()
                   .get_datatables_history(history_request(), {{"session_history.no_such_column", 1}}, true, true)
                   .has_value());
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for get_history: "),
            std::string::npos);
  // A failed query gives no value at all, which tells it apart from a filter that merely matches
  // nothing.
  EXPECT_FALSE(DataFactory().get_total_duration({{"no_such_column", 1}}).has_value());
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for get_total_duration: "),
            std::string::npos);
  // A request that cannot be read is a failure too, not an empty page.
  EXPECT_FALSE(DataFactory().get_datatables_history({{"json_data", "{not json"}}).has_value());
}

}  // namespace
}  // namespace vornix::test
