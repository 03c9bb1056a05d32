/*
 * Checks how plays are gathered into groups, first by the writer as it stores each play, then by
 * the regroup that works the groups out again from the stored rows. A group is known by the
 * reference_id its plays share: a play that continues an earlier one takes over that play's
 * reference_id, and a play that starts a group carries its own id. The writer tests put a previous
 * play with reference_id 42 in the database, so a result of 42 means joined. The regroup tests
 * fill the tables, run regroup_history and read back the references, the log and the true or false
 * it answers.
 */
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "activity_test.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"

namespace vornix::test {
namespace {

using std::chrono::seconds;

class PlayGroupingTest : public ActivityTest {
 protected:
  void SetUp() override {
    ActivityTest::SetUp();
    // The regroup needs a backup folder it can write to: without one it answers false and changes
    // no row, as FailedBackupChangesNothing shows.
    CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
  }

  // Writes a play through the writer: session 7 of `rating_key`, stopped
  // `length` seconds after it starts at the clock's now, ending at `offset`.
  HistoryWrite write_play(int rating_key, std::int64_t offset, const Json& extra = Json::object(),
                          const Json& metadata_extra = Json::object(), std::int64_t length = 600) {
    // The offset goes in after the copy of `extra`, so it replaces a view_offset given there.
    Json record_extra = extra;
    record_extra["view_offset"] = std::to_string(offset);
    const Json row = played_row(session_record(7, rating_key, record_extra), length);
    return processor_with(metadata_record(rating_key, metadata_extra)).write_session_history(row);
  }

  // The id must exist, because the first row of the result is read without a check.
  std::int64_t reference_of(std::int64_t id) const {
    return rows("SELECT reference_id FROM session_history WHERE id = ?", Json::array({id}))[0]["reference_id"]
        .get<std::int64_t>();
  }

  Json reference_ids() const { return rows("SELECT id, reference_id FROM session_history ORDER BY id"); }

  // The progress lines of the regroup, in order.
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    // The colon and space keep out the "Regrouping session history..." and "Regrouping session
    // history complete." lines, so what is left after the mark is the bare percentage.
    const std::string mark = "Regrouping session history: ";
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    return out;
  }

  // `n` plays of one user and item with their metadata rows, every
  // reference_id -1.
  void bulk_plays(int n) {
    // The condition on the first SELECT keeps n = 0 from inserting a row, since the recursion
    // would otherwise begin with x = 1 whatever n is. Ids run from 1 to n, and play x starts 10 s
    // after play x - 1 and ends at offset x ms. Each play thus ends just beyond the one before it
    // and far below the watched limit, so a regroup puts them all in the group of id 1.
    MonitorDatabase db(db_path);
    db.action(
        "WITH RECURSIVE k(x) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT x + 1 FROM k WHERE x < ?1) "
        "INSERT INTO session_history (id, reference_id, started, stopped, user_id, rating_key, media_type, "
        "view_offset) SELECT x, -1, 1600000000 + x * 10, 1600000000 + x * 10 + 5, 1, 100, 'movie', x FROM k",
        Json::array({n}));
    // Copies from every row of session_history, so both tables should be empty before bulk_plays
    // is called.
    db.action(
        "INSERT INTO session_history_metadata (id, rating_key, media_type, duration, guid) "
        "SELECT id, rating_key, media_type, 7200000, 'plex://movie/1' FROM session_history");
  }
};

// A new play joins when user and item match, the previous play was not watched and the new offset
// is not below the previous one. The watched limit is 7,200,000 * 0.85 = 6,120,000 ms, so a
// previous play at 6,200,000 closes its group even though the new play ends beyond it at
// 6,500,000.
TEST_F(PlayGroupingTest, ResumedPlaysJoinTheGroupOfAnUnwatchedPreviousPlay) {
  struct Case {
    const char* name;
    Play previous;
    std::int64_t new_offset;
    bool grouped;
  };
  // The item lasts 7,200,000 ms; 85 % of it counts as watched.
  const Case cases[] = {
      {"ends at the previous offset", {.view_offset = 600000, .reference_id = 42}, 600000, true},
      {"ends beyond it", {.view_offset = 600000, .reference_id = 42}, 900000, true},
      {"ends short of it", {.view_offset = 900000, .reference_id = 42}, 600000, false},
      {"the previous play was watched", {.view_offset = 6200000, .reference_id = 42}, 6500000, false},
      {"another user's play", {.user_id = 2, .view_offset = 600000, .reference_id = 42}, 900000, false},
      {"another item", {.rating_key = 101, .view_offset = 600000, .reference_id = 42}, 900000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the case's own previous play as the sole candidate; a play from an earlier case could
    // otherwise be picked.
    MonitorDatabase(db_path).action("DELETE FROM session_history");
    add_play(c.previous);
    const HistoryWrite result = write_play(100, c.new_offset);
    ASSERT_EQ(result.outcome, HistoryOutcome::logged);
    EXPECT_EQ(reference_of(result.history_id), c.grouped ? 42 : result.history_id);
  }
  EXPECT_TRUE(logged("DEBUG", "Grouping history for sessionKey 7"));
  EXPECT_TRUE(logged("DEBUG", "Not grouping history for sessionKey 7"));
}

TEST_F(PlayGroupingTest, CreditsMarkerDecidesWhetherThePreviousPlayWasWatched) {
  // WATCHED_MARKER 3: the earlier of the first credits marker and 85 %.
  add_play({.view_offset = 5000000, .reference_id = 42});
  // The previous play stopped at 5,000,000 ms, past this marker at 4,800,000 but short of the 85 %
  // at 6,120,000. Only the marker makes it watched: by the offsets alone, 5,100,000 after
  // 5,000,000 would join group 42.
  const Json markers =
      Json::array({{{"type", "credits"}, {"start_time_offset", 4800000}, {"first", true}, {"final", true}}});
  const HistoryWrite result = write_play(100, 5100000, {}, {{"markers", markers}});
  EXPECT_EQ(reference_of(result.history_id), result.history_id);
}

// Live TV is matched by guid and time, not by item: the previous play has rating_key 800 and the
// new one 801. The window is 86,400 s back from the new play's stop, and the first two cases lie
// one second on either side of it.
TEST_F(PlayGroupingTest, LiveTvJoinsTheSameProgrammeOfTheDayBeforeItsStopInAnyZone) {
  struct Case {
    const char* name;
    std::int64_t started_before_stop;
    std::string guid;
    bool grouped;
  };
  const Case cases[] = {
      {"same guid, 86,399 s before the stop", 86399, "plex://episode/live-1", true},
      {"same guid, 86,401 s before the stop", 86401, "plex://episode/live-1", false},
      {"another programme", 600, "plex://episode/live-2", false},
  };
  // The Etc names carry the opposite sign to the usual notation: Etc/GMT-10 is ten hours ahead of
  // UTC. A window worked out by mixing local time and UTC would shift by those hours and fail in
  // one of the two zones.
  for (const char* zone : {"UTC", "Etc/GMT-10", "Etc/GMT+10"}) {
    use_time_zone(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      MonitorDatabase(db_path).action("DELETE FROM session_history");
      MonitorDatabase(db_path).action("DELETE FROM session_history_metadata");
      // The new play stops 600 s from now.
      const std::int64_t stop = clock::timestamp() + 600;
      add_play({.rating_key = 800,
                .media_type = "episode",
                .started = stop - c.started_before_stop,
                .stopped = stop - c.started_before_stop + 60,
                .reference_id = 42,
                .live = true,
                .guid = c.guid});
      const HistoryWrite result = write_play(801, 1000, {{"live", "1"}, {"media_type", "episode"}},
                                             {{"guid", "plex://episode/live-1"}, {"live", 1}});
      ASSERT_EQ(result.outcome, HistoryOutcome::logged);
      EXPECT_EQ(reference_of(result.history_id), c.grouped ? 42 : result.history_id);
    }
  }
}

TEST_F(PlayGroupingTest, RegroupReproducesWhatTheWriterGrouped) {
  // Resumed, watched, short, other users and Live TV, written one by one.
  const Json live = {{"live", "1"}, {"media_type", "episode"}};
  struct Written {
    int rating_key;
    std::int64_t offset;
    Json extra;
    Json metadata_extra;
    int hours_before = 0;
  };
  // The first three plays form one group. The fourth starts another, because 6,500,000 is past the
  // watched limit of 6,120,000, and so does the fifth, because 7,000,000 is too. The play of 803
  // starts 20 hours after that of 802 and stops 600 s later, 72,600 s after the earlier start, so
  // it is still within the day.
  const Written plays[] = {
      {100, 600000, {}, {}},
      {100, 900000, {}, {}},
      {100, 6500000, {}, {}},
      {100, 7000000, {}, {}},
      {100, 100000, {}, {}},
      {100, 200000, {{"user_id", "2"}}, {}},
      {101, 300000, {}, {}},
      {101, 400000, {}, {}},
      {801, 1000, live, {{"guid", "plex://episode/live-1"}}},
      {802, 1000, live, {{"guid", "plex://episode/live-1"}}},
      {803, 1000, live, {{"guid", "plex://episode/live-1"}}, 20},
      {804, 1000, live, {{"guid", "plex://episode/live-2"}}},
  };
  for (const auto& play : plays) {
    manual_clock->advance(std::chrono::hours(play.hours_before));
    ASSERT_EQ(write_play(play.rating_key, play.offset, play.extra, play.metadata_extra).outcome,
              HistoryOutcome::logged);
  }
  const Json written = reference_ids();
  ASSERT_EQ(written.size(), 12u);
  // Several groups, not one per play and not one for all.
  std::set<std::int64_t> groups;
  for (const auto& row : written) groups.insert(row["reference_id"].get<std::int64_t>());
  // Guards the comparison at the end: a writer and a regroup that both grouped everything, or
  // nothing, would agree as well.
  EXPECT_GT(groups.size(), 3u);
  EXPECT_LT(groups.size(), 12u);

  // Days later, from scratch.
  manual_clock->advance(std::chrono::hours(24 * 5));
  // Clears every reference, so that equal results cannot be left over from the writer.
  MonitorDatabase(db_path).action("UPDATE session_history SET reference_id = NULL");
  EXPECT_TRUE(ActivityProcessor().regroup_history());
  EXPECT_EQ(reference_ids(), written);
}

TEST_F(PlayGroupingTest, RegroupLogsEachTenthOnce) {
  struct Case {
    int rows;
    std::vector<std::string> lines;
  };
  // A line gives the tenth reached, rounded down, and is left out when that tenth was already
  // logged. With 3 rows the shares are 33, 66 and 100 %, hence 30, 60 and 100. With 25 rows the
  // second stands at 8 % and logs nothing, while the third at 12 % logs 10 %.
  const Case cases[] = {
      {0, {}},
      {3, {"30%", "60%", "100%"}},
      {10, {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}},
      {25, {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    MonitorDatabase(db_path).action("DELETE FROM session_history");
    MonitorDatabase(db_path).action("DELETE FROM session_history_metadata");
    // The log keeps the lines of the earlier cases, so the check below looks only at those added
    // after this count.
    const auto before = progress_lines().size();
    bulk_plays(c.rows);
    EXPECT_TRUE(ActivityProcessor().regroup_history());
    const auto lines = progress_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
    // Each play resumes the one before it: one group.
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history WHERE reference_id != 1")[0]["n"], 0);
  }
  EXPECT_TRUE(logged("INFO", "Kestrune ActivityProcessor :: Regrouping session history complete."));
}

TEST_F(PlayGroupingTest, FailedBackupChangesNothing) {
  bulk_plays(5);
  write_file(tmp.file("not-a-folder"), "x");
  // A folder cannot be created beneath a regular file, so the backup fails.
  CONFIG->set_setting("BACKUP_DIR", tmp.file("not-a-folder") + "/backups");
  const Json before = reference_ids();
  EXPECT_FALSE(ActivityProcessor().regroup_history());
  EXPECT_EQ(reference_ids(), before);
  EXPECT_FALSE(logged("INFO", "Kestrune ActivityProcessor :: Regrouping session history..."));
}

TEST_F(PlayGroupingTest, ErrorMidwayKeepsTheFinishedPagesAndAnswersFalse) {
  bulk_plays(1500);
  int updates = 0;
  // The counter spans both pages: updates 1 to 1,000 belong to the first, and the 1,200th fails
  // inside the second. The 199 updates before it in that page must be undone too, which leaves all
  // 500 of its rows at -1. Code 13 is SQLITE_FULL.
  database::set_statement_fault([&](sqlite3*, std::string_view sql) {
    if (sql.starts_with("UPDATE session_history SET reference_id") && ++updates == 1200) return 13;  // disk full
    return 0;
  });
  EXPECT_FALSE(ActivityProcessor().regroup_history());
  // The hook refers to the local counter, so it must be gone before the test returns.
  database::set_statement_fault(nullptr);

  EXPECT_NE(log_text().find("Kestrune ActivityProcessor :: Error regrouping session history: "), std::string::npos);
  // The first page of 1,000 rows is regrouped; the failed page is rolled back whole.
  EXPECT_EQ(rows("SELECT MIN(id) AS lo, MAX(id) AS hi FROM session_history WHERE reference_id = 1")[0],
            (Json{{"lo", 1}, {"hi", 1000}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history WHERE reference_id = -1")[0]["n"], 500);
}

}  // namespace
}  // namespace vornix::test
