/*
 * Builds charts of plays by date, weekday, hour, month, platform, user, resolution and stream type
 * from a test database, and checks categories and series values. Tests add plays, fix the time
 * zone where dates matter, and read the chart JSON through the fixture's helpers. Library sections
 * decide which media series a chart has, so SetUp adds one for movies and one for shows. The month
 * chart also keeps counted months in tables that triggers mark as changed; its tests compare kept
 * answers with a direct count. Clock, zone, settings and statement fault lie outside the charts
 * and shape their answers.
 */
#include "vornix/data/graphs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/schema.h"
#include "vornix/core/viewer.h"

namespace vornix::test {
namespace {

using Texts = std::vector<std::string>;
using Numbers = std::vector<std::int64_t>;

// The helpers look up values by series and category name, so a test does not depend on the
// position of a series unless it checks the names themselves.
class GraphsTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    // Without a section of a kind, its series is missing from the media charts, so these two give
    // TV, Movies and Total as the usual series.
    add_section(1, "Movies", "movie");
    add_section(2, "Shows", "show");
  }
  void TearDown() override {
    // Cleared before the base class tears down, so that no statement run there or in a later test
    // can meet the injected error.
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  static Texts categories(const Json& chart) {
    Texts out;
    for (const auto& c : chart["categories"]) out.push_back(c.get<std::string>());
    return out;
  }
  static Texts series_names(const Json& chart) {
    Texts out;
    for (const auto& s : chart["series"]) out.push_back(s["name"].get<std::string>());
    return out;
  }
  // The values of the named series.
  static Numbers data(const Json& chart, const std::string& name) {
    // Copies the numbers of the first series with that name. A missing series is recorded as a
    // failure and gives an empty list.
    for (const auto& s : chart["series"])
      if (s["name"] == name) return s["data"].get<Numbers>();
    ADD_FAILURE() << "no series " << name;
    return {};
  }
  // The value of a series at a category.
  static std::int64_t at(const Json& chart, const std::string& name, const std::string& category) {
    // A value belongs to the category at the same index, so the position found here is used to
    // read the series.
    const Texts c = categories(chart);
    const auto it = std::find(c.begin(), c.end(), category);
    if (it == c.end()) {
      ADD_FAILURE() << "no category " << category;
      // No count can be -1, so a missing category cannot pass for a day without plays.
      return -1;
    }
    return data(chart, name)[static_cast<std::size_t>(it - c.begin())];
  }
  void set_now(std::int64_t ts) {
    // Replaces the clock that decides where a chart ends. A test that moves it has to set kNow
    // again before it relies on the usual dates.
    clock::set_clock(std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(ts))));
  }
};

// The 240 days contain both clock changes of the zone, 26 March and 29 October 2023. Stepping by
// 86400 seconds could repeat or skip a date there, which the check for 240 distinct names would
// reveal.
TEST_F(GraphsTest, PerDayTakesLocalDatesAcrossBothChanges) {
  use_time_zone("Europe/Oslo");
  add_play({.started = 1698618600, .stopped = 1698618600 + 600});  // 23:30 on 2023-10-29
  const auto chart = Graphs().get_total_plays_per_day(240);
  ASSERT_TRUE(chart.has_value());
  const Texts days = categories(*chart);
  ASSERT_EQ(days.size(), 240u);
  EXPECT_EQ(days.front(), "2023-03-20");
  EXPECT_EQ(days.back(), "2023-11-14");
  EXPECT_EQ(std::set<std::string>(days.begin(), days.end()).size(), 240u);
  EXPECT_NE(std::find(days.begin(), days.end(), "2023-03-26"), days.end());
  EXPECT_EQ(series_names(*chart), (Texts{"TV", "Movies", "Total"}));
  // The play starts in the last hour of a 25-hour day and must stay on that date.
  EXPECT_EQ(at(*chart, "Movies", "2023-10-29"), 1);
  EXPECT_EQ(at(*chart, "Total", "2023-10-29"), 1);
  EXPECT_EQ(at(*chart, "Movies", "2023-10-30"), 0);
  EXPECT_EQ(at(*chart, "TV", "2023-10-29"), 0);
}

TEST_F(GraphsTest, PerDayDropsPlaysBeforeTheFirstDateAndFollowsTheSections) {
  use_time_zone("Europe/Oslo");
  // A play belongs to the date on which it starts. This one ends inside the two-day range but
  // starts before it, so it is not counted at all.
  add_play({.started = 1699829400, .stopped = 1699830600});  // 23:50 on the 12th to 00:10 on the 13th
  add_play({.rating_key = 5, .media_type = "episode", .started = 1699952400});  // 10:00 on the 14th
  // With no section for live TV or music, this play and the track below are missing from the
  // series and from Total, which is 1.
  add_play({.rating_key = 6, .media_type = "episode", .started = 1699952400, .live = true});
  add_play({.rating_key = 7, .media_type = "track", .started = 1699952400});
  const auto chart = Graphs().get_total_plays_per_day(2);
  EXPECT_EQ(categories(*chart), (Texts{"2023-11-13", "2023-11-14"}));
  EXPECT_EQ(data(*chart, "Movies"), (Numbers{0, 0}));
  EXPECT_EQ(data(*chart, "TV"), (Numbers{0, 1}));  // the live play counts as Live TV only
  EXPECT_EQ(data(*chart, "Total"), (Numbers{0, 1}));
  add_section(3, "Music", "artist");
  add_section(4, "Live TV", "live");
  EXPECT_EQ(series_names(*Graphs().get_total_plays_per_day(2)), (Texts{"TV", "Movies", "Music", "Live TV", "Total"}));
  // Once both sections exist, the episode, the live play and the track add up to 3; the total
  // follows the series shown.
  EXPECT_EQ(data(*Graphs().get_total_plays_per_day(2), "Total"), (Numbers{0, 3}));
  // Without any section not even Total is left.
  MonitorDatabase(db_path).action("DELETE FROM library_sections");
  EXPECT_EQ((*Graphs().get_total_plays_per_day(2))["series"], Json::array());
}

// The media charts take each play's live flag from its item record: a play
// without one counts in no media chart, a record whose flag is null is not
// live, and plays that lie far apart among the history's ids (one user's
// plays over years) are read alike.
TEST_F(GraphsTest, MediaChartsTakeTheLiveFlagOfTheItemRecord) {
  add_section(4, "Live TV", "live");
  const char* const tables[] = {"session_history", "session_history_metadata", "session_history_media_info"};
  // The second round repeats the same plays with one of them moved far away in the id range, and
  // must give the same numbers.
  for (const bool far_apart : {false, true}) {
    MonitorDatabase db(db_path);
    // All three tables are emptied, because a play has a row in each under the same id.
    for (const char* table : tables) db.action(std::string("DELETE FROM ") + table);
    add_play({.rating_key = 1});
    const auto live = add_play({.rating_key = 2, .media_type = "episode", .live = true});
    const auto without_record = add_play({.rating_key = 3});
    const auto null_flag = add_play({.rating_key = 4, .media_type = "episode"});
    // Three of the four plays keep an item record, which is why Total is 3 below: this movie drops
    // out, while the episode with the null flag counts as TV.
    db.action("DELETE FROM session_history_metadata WHERE id = ?", {without_record});
    db.action("UPDATE session_history_metadata SET live = NULL WHERE id = ?", {null_flag});
    // The id moves by the same amount in all three tables, so the rows of the live play still
    // join.
    if (far_apart)
      for (const char* table : tables)
        db.action(std::string("UPDATE ") + table + " SET id = id + 5000000 WHERE id = ?", {live});
    const auto day = Graphs().get_total_plays_per_day(1);
    const auto month = Graphs().get_total_plays_per_month(1);
    const auto platforms = Graphs().get_total_plays_by_top_10_platforms(1);
    for (const auto* chart : {&*day, &*month, &*platforms}) {
      EXPECT_EQ(data(*chart, "Movies"), Numbers{1}) << far_apart << *chart;
      EXPECT_EQ(data(*chart, "TV"), Numbers{1}) << far_apart << *chart;
      EXPECT_EQ(data(*chart, "Live TV"), Numbers{1}) << far_apart << *chart;
    }
    EXPECT_EQ(data(*day, "Total"), Numbers{3}) << far_apart;
  }
}

TEST_F(GraphsTest, GroupingPerBucket) {
  use_time_zone("Europe/Oslo");
  const std::int64_t morning = 1699952400;  // 10:00 on the 14th
  // The first of four viewings of one movie on the same morning. The next three refer to its id,
  // so grouping makes them a single play.
  const std::int64_t first = add_play({.started = morning, .stopped = morning + 100});
  for (int i = 1; i <= 3; ++i)
    add_play({.started = morning + i * 1000, .stopped = morning + i * 1000 + 100, .reference_id = first});
  // Another movie resumed after local midnight.
  const std::int64_t late = add_play({.rating_key = 200, .started = 1699914600, .stopped = 1699914600 + 600});
  // Belongs to the group that began the evening before. Groups are formed within each day, so it
  // counts on both dates: grouped, the 14th has 2 plays, and ungrouped 4 + 1 = 5.
  add_play({.rating_key = 200, .started = 1699918200, .stopped = 1699918200 + 600, .reference_id = late});
  struct Case {
    bool grouping;
    Numbers movies;
  };
  for (const auto& c : {Case{true, {1, 2}}, Case{false, {1, 5}}}) {
    const auto chart = Graphs().get_total_plays_per_day(2, "plays", "", c.grouping);
    EXPECT_EQ(data(*chart, "Movies"), c.movies) << c.grouping;
  }
  // Grouping does not shorten durations: the 14th has four viewings of 100 seconds and one of 600,
  // which makes 1000.
  EXPECT_EQ(data(*Graphs().get_total_plays_per_day(2, "duration", "", true), "Movies"), (Numbers{600, 1000}));
}

// Two plays an evening and a morning apart are enough to tell the weekday, hour and stream type
// charts from each other, since each falls into another bucket.
TEST_F(GraphsTest, WeekdaysHoursAndStreamTypes) {
  use_time_zone("Europe/Oslo");
  add_play({.started = 1699952400, .transcode_decision = "copy"});                        // Tuesday 10:00
  add_play({.rating_key = 5, .started = 1699914600, .transcode_decision = "transcode"});  // Monday 23:30
  const auto weekdays = Graphs().get_total_plays_per_dayofweek();
  EXPECT_EQ(categories(*weekdays),
            (Texts{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
  EXPECT_EQ(data(*weekdays, "Movies"), (Numbers{0, 1, 1, 0, 0, 0, 0}));
  // The setting moves the start of the week. Labels and values must move together: the two plays
  // shift from positions 1 and 2 to 0 and 1.
  CONFIG->set_setting("WEEK_START_MONDAY", 1);
  const auto monday_first = Graphs().get_total_plays_per_dayofweek();
  EXPECT_EQ(categories(*monday_first).front(), "Monday");
  EXPECT_EQ(data(*monday_first, "Movies"), (Numbers{1, 1, 0, 0, 0, 0, 0}));
  const auto hours = Graphs().get_total_plays_per_hourofday();
  ASSERT_EQ(categories(*hours).size(), 24u);
  // Hours are two-digit texts, so lookups need "09" and not "9".
  EXPECT_EQ(categories(*hours)[9], "09");
  EXPECT_EQ(at(*hours, "Movies", "10"), 1);
  EXPECT_EQ(at(*hours, "Movies", "23"), 1);
  const auto types = Graphs().get_total_plays_per_stream_type(2);
  EXPECT_EQ(series_names(*types), (Texts{"Direct Play", "Direct Stream", "Transcode"}));
  // A decision of "copy" appears as Direct Stream. The categories are the 13th and the 14th, so
  // the value for the later play comes second.
  EXPECT_EQ(data(*types, "Direct Stream"), (Numbers{0, 1}));
  EXPECT_EQ(data(*types, "Transcode"), (Numbers{1, 0}));
}

// With a range of one month the chart must show the local month of the clock. Taking either the
// clock or the play in UTC would give another month or lose the play.
TEST_F(GraphsTest, MonthsHoldTheirLocalPlaysAtEitherSideOfUtc) {
  struct Case {
    const char* zone;
    // Both plays start at 00:30 local time on the first of the month, close to the border where a
    // wrong offset shows.
    std::int64_t now, play;
    Texts months;
  };
  const std::vector<Case> cases = {
      // 06:00 on 1 November local while UTC is still in October.
      {"Pacific/Port_Moresby", 1698782400, 1698762600, {"Nov 2023"}},
      // 19:00 on 31 October local while UTC is in November.
      {"Pacific/Honolulu", 1698814800, 1696156200, {"Oct 2023"}},
  };
  for (const auto& c : cases) {
    use_time_zone(c.zone);
    set_now(c.now);
    // The play of the previous zone has to go, since it could fall into the month now shown.
    MonitorDatabase(db_path).action("DELETE FROM session_history");
    add_play({.started = c.play, .stopped = c.play + 60});
    const auto chart = Graphs().get_total_plays_per_month(1);
    EXPECT_EQ(categories(*chart), c.months) << c.zone;
    EXPECT_EQ(data(*chart, "Movies"), Numbers{1}) << c.zone;
  }
  // Back to the usual time, as the next two checks expect the range to end in November 2023.
  set_now(kNow);
  use_time_zone("UTC");
  EXPECT_EQ(categories(*Graphs().get_total_plays_per_month()).size(), 12u);
  // The current month counts as one of the three.
  EXPECT_EQ(categories(*Graphs().get_total_plays_per_month(3)), (Texts{"Sep 2023", "Oct 2023", "Nov 2023"}));
}

// The month chart answers from months it counted before; after any write to
// the history, under another zone and with odd rows in the history, its
// answers equal a count of the history itself (the chart counts the history
// while one of its triggers is gone).
TEST_F(GraphsTest, KeptMonthsAnswerAsTheHistoryAfterEveryWrite) {
  use_time_zone("Europe/Oslo");
  add_user(1, "alice");
  add_user(2, "bob");
  MonitorDatabase db(db_path);
  // 23:30 on 31 October local, resumed at 01:00 on 1 November.
  const std::int64_t late = add_play({.started = 1698791400, .stopped = 1698792000});
  // Same group as the play before it but in the next month, so the kept counts have to treat a
  // group that crosses a month border.
  const std::int64_t resumed = add_play({.started = 1698796800, .stopped = 1698797400, .reference_id = late});
  const std::int64_t live = add_play({.user_id = 2,
                                      .user = "bob",
                                      .media_type = "episode",
                                      .started = 1699600000,
                                      .stopped = 1699601000,
                                      .live = true});
  // Has paused time and lies in the earliest of the three months, so durations and the far end of
  // the range are covered too.
  const std::int64_t september = add_play({.user_id = 2,
                                           .user = "bob",
                                           .media_type = "episode",
                                           .started = 1694770000,
                                           .stopped = 1694773000,
                                           .paused_counter = 100});
  // A movie whose latest row is an episode counts as TV.
  const std::int64_t mixed = add_play({.started = 1699000000, .stopped = 1699000500});
  // The group's media type depends on its latest row; splitting the group later changes which
  // series the older row counts in.
  const std::int64_t mixed_last =
      add_play({.media_type = "episode", .started = 1699001000, .stopped = 1699001200, .reference_id = mixed});

  // Covers September to November with the current clock, the months in which the plays of this
  // test lie.
  const auto month_chart = [&](const std::string& y, const std::string& users, bool grouping) {
    return *Graphs().get_total_plays_per_month(3, y, users, grouping);
  };
  // `kept`: whether the kept months answer (not while odd rows are there).
  const auto expect_as_counted = [&](const std::string& step, bool kept_answers = true) {
    std::vector<Json> kept;
    // Runs thirteen charts in a fixed order: two measures by three user lists by two groupings,
    // and one as a guest. Both passes use this order, so results can be compared by index.
    const auto each = [&](const std::function<void(const Json&)>& use) {
      for (const char* y : {"plays", "duration"})
        for (const char* users : {"", "2", "1,2"})
          for (const bool grouping : {true, false}) use(month_chart(y, users, grouping));
      // Set after the loops, so the guest login applies to the last chart alone.
      viewer::Scope scope(guest_login());
      use(month_chart("plays", "", true));
    };
    // This first pass answers through the kept months and brings them up to date where a write has
    // marked days as changed.
    each([&](const Json& chart) { kept.push_back(chart); });
    // An empty change list shows that the kept months took in the changes. With odd rows in the
    // history the marks stay.
    EXPECT_EQ(db.select("SELECT day FROM chart_changes").empty(), kept_answers) << step;
    const schema::Trigger& trigger = schema::chart_month_triggers().front();
    // Removing one trigger makes the chart count the history itself, which gives the reference for
    // the second pass.
    db.action("DROP TRIGGER " + std::string(trigger.name));
    std::size_t i = 0;
    each([&](const Json& chart) { EXPECT_EQ(kept[i++], chart) << step << " #" << i; });
    // The trigger is put back before the next write. Nothing writes to the history while it is
    // gone, so no change goes unmarked.
    db.action(trigger.sql);
  };
  expect_as_counted("first count");
  // Three months were asked for and three rows are kept, although thirteen different charts were
  // drawn from them.
  EXPECT_EQ(db.select_single("SELECT COUNT(*) AS n FROM chart_months")["n"], 3);

  struct Write {
    const char* step;
    std::string sql;
  };
  // The writes are applied one after another and not undone, so each step is checked on top of the
  // earlier ones. Together they touch start, user, group, media type, pause, live flag and the
  // removal of rows in two tables.
  const std::vector<Write> writes = {
      {"delete a resumed row", "DELETE FROM session_history WHERE id = " + std::to_string(resumed)},
      {"move a play a month back",
       "UPDATE session_history SET started = started - 20 * 86400, stopped = stopped - 20 * 86400 WHERE id = " +
           std::to_string(live)},
      {"make a play live", "UPDATE session_history_metadata SET live = 1 WHERE id = " + std::to_string(september)},
      {"give a play another user", "UPDATE session_history SET user_id = 2 WHERE id = " + std::to_string(late)},
      {"split a play", "UPDATE session_history SET reference_id = NULL WHERE id = " + std::to_string(mixed_last)},
      {"drop a metadata row", "DELETE FROM session_history_metadata WHERE id = " + std::to_string(mixed)},
      {"pause a play", "UPDATE session_history SET paused_counter = 50 WHERE id = " + std::to_string(late)},
      {"change a media type", "UPDATE session_history SET media_type = 'episode' WHERE id = " + std::to_string(late)},
  };
  for (const auto& w : writes) {
    db.action(w.sql);
    // The write alone has to mark at least one day, before any chart is asked for; otherwise a
    // stale month could be used.
    EXPECT_NE(db.select("SELECT day FROM chart_changes"), Json::array()) << w.step;
    expect_as_counted(w.step);
  }
  add_play({.user_id = 2, .user = "bob", .started = 1696500000, .stopped = 1696503000});
  expect_as_counted("a new play in October");
  // No row changes here, but the month borders do. Months counted for the old zone must not answer
  // for the new one.
  use_time_zone("Pacific/Honolulu");
  expect_as_counted("another zone");
  // Odd rows: none makes the write fail, and the chart counts the history.
  db.action("INSERT INTO session_history (started, stopped, user_id) VALUES ('soon', NULL, 'x')");
  // The second odd row has no start and a fractional stop; the first has text as start and no
  // stop.
  db.action("INSERT INTO session_history (started, stopped, user_id) VALUES (NULL, 1699000000.5, 1)");
  expect_as_counted("odd values", false);
  // Removes both odd rows: typeof gives 'text' for one and 'null' for the other, whereas comparing
  // started itself would not select the null.
  db.action("DELETE FROM session_history WHERE typeof(started) != 'integer'");
  // Integer times, but the stop lies 100000 seconds before the start. This also counts as odd and
  // makes the chart read the history.
  const std::int64_t early = add_play({.started = 1699500000, .stopped = 1699400000});
  expect_as_counted("a stop before the start", false);
  db.action("DELETE FROM session_history WHERE id = " + std::to_string(early));
  // Once the last odd row is gone, the kept months must answer again and the change list must be
  // empty.
  expect_as_counted("no odd rows left");
}

// Kept months can be relied on only if the triggers saw each write. When dbcheck has to restore a
// trigger, writes may have been missed, so the stored counts must go.
TEST_F(GraphsTest, KeptMonthsAreForgottenWhenTheirTriggersComeBack) {
  add_play({});
  ASSERT_TRUE(Graphs().get_total_plays_per_month(3));
  MonitorDatabase db(db_path);
  ASSERT_EQ(db.select_single("SELECT COUNT(*) AS n FROM chart_months")["n"], 3);
  database::dbcheck(db_path);
  EXPECT_EQ(db.select_single("SELECT COUNT(*) AS n FROM chart_months")["n"], 3) << "kept while the triggers stay";
  db.action("DROP TRIGGER chart_changes_delete");
  // Runs without the delete trigger, so nothing marks the removed play as a change. Without the
  // reset the chart would still show it.
  db.action("DELETE FROM session_history");
  database::dbcheck(db_path);
  EXPECT_EQ(db.select_single("SELECT COUNT(*) AS n FROM chart_months")["n"], 0);
  // Counted anew from an empty history, all three months are zero.
  EXPECT_EQ(data(*Graphs().get_total_plays_per_month(3), "Movies"), (Numbers{0, 0, 0}));
}

// Text that is no number, zero, a negative number and an empty text all fall back to 30 days or 12
// months. Huge ranges stop at 36,500 days and 1,200 months, also when the number comes as text.
TEST_F(GraphsTest, TimeRangeFallsBackAndIsCapped) {
  for (const Json& range : {Json("x"), Json(0), Json(-5), Json("")}) {
    EXPECT_EQ(categories(*Graphs().get_total_plays_per_day(range)).size(), 30u) << range;
    EXPECT_EQ(categories(*Graphs().get_total_plays_per_month(range)).size(), 12u) << range;
  }
  EXPECT_EQ(categories(*Graphs().get_total_plays_per_day(1'000'000'000)).size(), 36'500u);
  EXPECT_EQ(categories(*Graphs().get_total_concurrent_streams_per_stream_type("1000000000")).size(), 36'500u);
  EXPECT_EQ(categories(*Graphs().get_total_plays_per_month(1'000'000'000)).size(), 1'200u);
}

TEST_F(GraphsTest, UserCondition) {
  add_user(1, "alice");
  add_user(2, "bob");
  add_user(3, "carol");
  for (std::int64_t user = 1; user <= 3; ++user) add_play({.user_id = user, .rating_key = 100 + user});
  struct Case {
    std::string user_id;
    std::int64_t plays;
  };
  // Spaces around ids are accepted. One unreadable part drops the whole filter, so "1,x" counts
  // all three plays and not just that of user 1.
  for (const auto& c : {Case{"1, 2", 2}, Case{"3", 1}, Case{"1,x", 3}, Case{"", 3}, Case{" ,", 3}})
    EXPECT_EQ(data(*Graphs().get_total_plays_per_day(1, "plays", c.user_id), "Movies")[0], c.plays) << c.user_id;
  // For a guest the requested ids are replaced by his own: asking for users 1 and 3 still gives
  // the one play of user 2.
  viewer::Scope scope({.user_id = "2", .user = "bob", .user_group = "guest"});
  EXPECT_EQ(data(*Graphs().get_total_plays_per_day(1, "plays", "1,3"), "Movies")[0], 1);
  // The second part holds the values to bind, here the id of the login instead of the requested
  // "1".
  EXPECT_EQ(Graphs()._make_user_cond("1").second, Json::array({"2"}));
}

TEST_F(GraphsTest, TopPlatformsAndUsers) {
  add_user(1, "alice", "Alice A");
  // A display name of blanks counts as none, so the charts show the user name bob.
  add_user(2, "bob", "  ");
  add_play({.user_id = 1, .platform = "osx"});
  add_play({.user_id = 1, .rating_key = 2, .platform = "osx", .transcode_decision = "transcode"});
  add_play({.user_id = 2, .rating_key = 3, .media_type = "episode", .platform = "macos"});
  add_play({.user_id = 2, .rating_key = 4, .platform = "Chrome"});
  // Counts for its platform, but the user charts leave it out because user 7 has no row in users.
  add_play({.user_id = 7, .rating_key = 5, .platform = "Chrome"});  // not in users
  const auto platforms = Graphs().get_total_plays_by_top_10_platforms();
  // Two plays each of "Chrome" and "osx" (by stored name), one of "macos".
  EXPECT_EQ(categories(*platforms), (Texts{"Chrome", "macOS", "macOS"}));
  // "osx" and "macos" share the label macOS but stay separate categories, as grouping goes by the
  // stored name. The single episode was played on "macos", the last of the three.
  EXPECT_EQ(data(*platforms, "TV"), (Numbers{0, 0, 1}));
  EXPECT_EQ(series_names(*platforms), (Texts{"TV", "Movies"}));
  const auto users = Graphs().get_total_plays_by_top_10_users();
  // Both users have two plays once the one of user 7 is left out.
  EXPECT_EQ(categories(*users), (Texts{"Alice A", "bob"}));
  EXPECT_EQ(data(*users, "Movies"), (Numbers{2, 1}));
  EXPECT_EQ(data(*users, "TV"), (Numbers{0, 1}));
  const auto types = Graphs().get_stream_type_by_top_10_users();
  EXPECT_EQ(categories(*types), (Texts{"Alice A", "bob"}));
  EXPECT_EQ(data(*types, "Transcode"), (Numbers{1, 0}));
  EXPECT_EQ(data(*types, "Direct Play"), (Numbers{1, 2}));
  const auto by_platform = Graphs().get_stream_type_by_top_10_platforms();
  // The transcoded play was on "osx", which holds the second place.
  EXPECT_EQ(data(*by_platform, "Transcode"), (Numbers{0, 1, 0}));
  viewer::Scope scope({.user_id = "1", .user = "alice", .user_group = "guest"});
  // A guest gets one category, himself, under his login name and not under the display name Alice
  // A.
  EXPECT_EQ(categories(*Graphs().get_total_plays_by_top_10_users()), Texts{"alice"});
}

TEST_F(GraphsTest, Resolutions) {
  // Adds a play and then overwrites its resolution fields, so each case can combine source,
  // delivered resolution, decision and height freely, nulls included.
  const auto play = [&](std::int64_t key, const std::string& media_type, const Json& source, const Json& delivered,
                        const std::string& video_decision, const Json& height) {
    const std::int64_t id =
        add_play({.rating_key = key, .media_type = media_type, .transcode_decision = video_decision});
    MonitorDatabase(db_path).action(
        "UPDATE session_history_media_info SET video_full_resolution = ?, stream_video_full_resolution = ?, "
        "video_decision = ?, transcode_height = ? WHERE id = ?",
        Json::array({source, delivered, video_decision, height, id}));
  };
  // With no delivered resolution stored, a transcode is placed by its height: 700 lines fall under
  // 720. The source chart still counts this play as 1080.
  play(1, "movie", "1080", nullptr, "transcode", 700);
  play(2, "movie", "1080", nullptr, "transcode", 700);
  play(3, "episode", "4k", "4k", "copy", nullptr);
  // Neither a delivered resolution nor a height is stored, and nothing was transcoded, so the
  // stream chart uses the source resolution, SD.
  play(4, "movie", "sd", nullptr, "direct play", nullptr);
  play(5, "track", "1080", "1080", "direct play", nullptr);  // not a video
  const auto source = Graphs().get_total_plays_by_source_resolution();
  EXPECT_EQ(categories(*source), (Texts{"1080", "4K", "SD"}));
  EXPECT_EQ(data(*source, "Transcode"), (Numbers{2, 0, 0}));
  const auto delivered = Graphs().get_total_plays_by_stream_resolution();
  // The labels 4K and SD are written in capitals although the stored values are in small letters.
  EXPECT_EQ(categories(*delivered), (Texts{"720", "4K", "SD"}));
  EXPECT_EQ(data(*delivered, "Direct Stream"), (Numbers{0, 1, 0}));
}

TEST_F(GraphsTest, DailyPeakOfConcurrentStreams) {
  use_time_zone("Europe/Oslo");
  const std::int64_t t = 1699952400;  // 10:00 on the 14th
  add_play({.started = t, .stopped = t + 100, .transcode_decision = "transcode"});
  // Starts in the very second in which the first play stops. The two do not overlap, so the peak
  // for Transcode stays 1.
  add_play({.started = t + 100, .stopped = t + 200, .transcode_decision = "transcode"});
  // Overlaps the play before it for 50 seconds, which brings the overall peak to 2. Its empty
  // decision adds to neither Direct Play nor Transcode.
  add_play({.started = t + 150, .stopped = t + 300, .transcode_decision = ""});
  // Started late on the 13th, still playing on the 14th.
  add_play({.started = 1699914600, .stopped = 1699918200 + 3600, .transcode_decision = "direct play"});
  const auto chart = Graphs().get_total_concurrent_streams_per_stream_type(2);
  EXPECT_EQ(series_names(*chart), (Texts{"Direct Play", "Direct Stream", "Transcode", "Max. Concurrent Streams"}));
  EXPECT_EQ(data(*chart, "Transcode"), (Numbers{0, 1}));
  // The play across midnight counts on the day it started and not on the 14th, although it ran on
  // into that day.
  EXPECT_EQ(data(*chart, "Direct Play"), (Numbers{1, 0}));
  EXPECT_EQ(data(*chart, "Max. Concurrent Streams"), (Numbers{1, 2}));
}

TEST_F(GraphsTest, FailuresAnswerNothingUnderTheOperationName) {
  add_play({});
  // Fails statements on the history with an I/O error but lets those that name library_sections
  // through, so the sections can still be read and the error arises in the chart's own query.
  // Returning 0 means no fault.
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    return sql.find("session_history") != std::string_view::npos &&
                   sql.find("library_sections") == std::string_view::npos
               ? SQLITE_IOERR
               : 0;
  });
  // A failed query gives an empty optional instead of an exception, and the log names the chart
  // method. The three calls stand for a media chart, the concurrent chart and a top 10 chart.
  EXPECT_EQ(Graphs().get_total_plays_per_month(), std::nullopt);
  EXPECT_NE(log_text().find("Kestrune Graphs :: Unable to execute database query for get_total_plays_per_month: "),
            std::string::npos);
  EXPECT_EQ(Graphs().get_total_concurrent_streams_per_stream_type(), std::nullopt);
  EXPECT_NE(log_text().find("for get_total_concurrent_streams_per_stream_type: "), std::string::npos);
  EXPECT_EQ(Graphs().get_stream_type_by_top_10_users(), std::nullopt);
  EXPECT_NE(log_text().find("for get_stream_type_by_top_10_users: "), std::string::npos);
}

// Each chart is asked, as a guest, for the plays of another user and must still answer with the
// guest's own.
TEST_F(GraphsTest, GuestSeesHisOwnPlaysOnEveryChart) {
  add_guest_world();
  const std::string other = std::to_string(kOther);
  using Chart =
      std::optional<Json> (Graphs::*)(const Json&, const std::string&, const std::string&, std::optional<bool>);
  // One table works for these methods because they share a signature. The concurrent chart takes
  // other parameters and is checked separately after the loop.
  const std::pair<const char*, Chart> charts[] = {
      {"per_day", &Graphs::get_total_plays_per_day},
      {"per_dayofweek", &Graphs::get_total_plays_per_dayofweek},
      {"per_hourofday", &Graphs::get_total_plays_per_hourofday},
      {"per_month", &Graphs::get_total_plays_per_month},
      {"top_10_platforms", &Graphs::get_total_plays_by_top_10_platforms},
      {"top_10_users", &Graphs::get_total_plays_by_top_10_users},
      {"per_stream_type", &Graphs::get_total_plays_per_stream_type},
      {"source_resolution", &Graphs::get_total_plays_by_source_resolution},
      {"stream_resolution", &Graphs::get_total_plays_by_stream_resolution},
      {"stream_type_by_top_10_platforms", &Graphs::get_stream_type_by_top_10_platforms},
      {"stream_type_by_top_10_users", &Graphs::get_stream_type_by_top_10_users},
  };
  for (const auto& [name, chart] : charts) {
    // Passes the other user's id in the request, so a chart that obeyed it would show foreign
    // plays.
    expect_guest_sees_only_his_own(name, [&, chart = chart] { return *(Graphs().*chart)("30", "plays", other, {}); });
    // His five plays at most, whatever the chart.
    viewer::Scope scope(guest_login());
    // Grouping is requested explicitly here, while the call above leaves it to the default.
    const Json answer = *(Graphs().*chart)("30", "plays", other, true);
    std::int64_t sum = 0;
    for (const auto& s : answer["series"])
      if (s["name"] != "Total")
        for (const auto& v : s["data"]) sum += v.get<std::int64_t>();
    EXPECT_LE(sum, 5) << name;
  }
  expect_guest_sees_only_his_own("concurrent", [] { return *Graphs().get_total_concurrent_streams_per_stream_type(); });
  viewer::Scope scope(guest_login());
  // A single number means a single category: the guest sees himself alone, with four movies among
  // his plays.
  EXPECT_EQ(data(*Graphs().get_total_plays_by_top_10_users(), "Movies"), Numbers{4});
}

}  // namespace
}  // namespace vornix::test
