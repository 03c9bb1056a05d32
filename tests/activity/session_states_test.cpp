// The state machine driven message by message against the fake media server:
// the events queued, the live row, the jobs left on the activity scheduler
// and the requests the server saw.
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "activity_handler_test.h"
#include "vornix/activity/activity_handler.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/pms/metadata_cache.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
using Actions = std::vector<std::string>;

const std::string kStaleJob = "session_key-12";

// Every session test in this file can make the server fail an item.
class SessionStatesTest : public ActivityHandlerTest {
 protected:
  void fail_item(int rating_key) {
    server.on("GET", "/library/metadata/" + std::to_string(rating_key), FakeResponse{500, "Internal Server Error"},
              {.query = {{"includeMarkers", "1"}}});
  }
};

bool cache_file_exists(const std::string& key) { return std::filesystem::exists(*metadata_cache::cache_file(key)); }

TEST_F(SessionStatesTest, ASessionStartsOnlyWhenTheServerListsIt) {
  // A cache file the start must look past.
  ASSERT_TRUE(metadata_cache::write("12", metadata_record(100)));
  send(message("buffering", 600000));
  EXPECT_EQ(live_rows().size(), 0u);
  EXPECT_EQ(server.request_count(), 0u);

  send(message("playing", 600000));
  EXPECT_EQ(session_requests(), 1u);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);
  EXPECT_EQ(actions(), Actions{"on_play"});
  EXPECT_EQ(json::str(events[0]["stream_data"], "rating_key"), "100");
  const Json row = live_rows().at(0);
  EXPECT_EQ(row["state"], "playing");
  EXPECT_EQ(row["view_offset"], 600000);
  EXPECT_EQ(row["rating_key_websocket"], "100");
  EXPECT_EQ(due_in(kStaleJob), 300);

  // Another key the server does not list.
  send(message("playing", 1000, {{"sessionKey", "13"}}));
  EXPECT_EQ(live_rows().size(), 1u);
  EXPECT_EQ(due_in("session_key-13"), std::nullopt);
  EXPECT_EQ(actions(), Actions{});
}

TEST_F(SessionStatesTest, ADlnaPlayerIsLookedUpAgainASecondLater) {
  list_sessions({Listed{.platform = "DLNA"}});
  std::thread websocket([&] { send(message("playing", 1000)); });
  // The handler waits on the program clock between its two lookups.
  for (int i = 0; i < 2000 && !(session_requests() == 1 && manual_clock->waiters() >= 2); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(session_requests(), 1u);
  EXPECT_EQ(live_rows().size(), 0u);
  manual_clock->advance(1s);
  websocket.join();
  EXPECT_EQ(session_requests(), 2u);
  EXPECT_EQ(actions(), Actions{"on_play"});
}

TEST_F(SessionStatesTest, MessagesThatCannotBeTrustedMakeNoRequest) {
  send(message("playing", 1000, {{"sessionKey", "12a"}}));
  send(message("playing", 1000, {{"sessionKey", "-12"}}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(live_rows().size(), 0u);
}

TEST_F(SessionStatesTest, PausesAreCountedOnceAndOnlyAPauseIsResumed) {
  send(message("playing", 1000));
  manual_clock->advance(5s);
  send(message("paused", 6000));
  manual_clock->advance(20s);
  send(message("paused", 6000));
  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause"}));
  EXPECT_EQ(live_rows()[0]["paused_counter"], 20);

  manual_clock->advance(10s);
  send(message("playing", 6000));
  EXPECT_EQ(actions(), Actions{"on_resume"});
  const Json row = live_rows()[0];
  EXPECT_EQ(row["paused_counter"], 30);
  EXPECT_TRUE(row["last_paused"].is_null());
  EXPECT_EQ(row["state"], "playing");

  // Buffering is no pause: playing again afterwards resumes nothing.
  send(message("buffering", 7000));
  send(message("playing", 8000));
  EXPECT_EQ(actions(), Actions{});
  EXPECT_EQ(live_rows()[0]["paused_counter"], 30);
}

TEST_F(SessionStatesTest, AStopNearTheEndStoresTheWholeDuration) {
  struct Case {
    std::int64_t before_end_ms;
    std::int64_t stored_offset;
  };
  constexpr std::int64_t hour = 3'600'000;
  // Ten seconds before the end still counts as the end; a millisecond more does not.
  for (const Case& c :
       {Case{9'000, hour}, Case{10'000, hour}, Case{10'001, hour - 10'001}, Case{11'000, hour - 11'000}}) {
    SCOPED_TRACE(c.before_end_ms);
    serve_item(100, hour, {});
    send(message("playing", 600000));
    ASSERT_TRUE(cache_file_exists("12"));
    manual_clock->advance(4min);
    send(message("stopped", hour - c.before_end_ms));
    EXPECT_EQ(actions(), (Actions{"on_play", "on_stop"}));
    EXPECT_EQ(json::str(events.back()["stream_data"], "state"), "stopped");
    const Json history = rows("SELECT view_offset, stopped FROM session_history ORDER BY id DESC");
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["view_offset"], c.stored_offset);
    EXPECT_EQ(history[0]["stopped"], clock::timestamp());
    EXPECT_EQ(live_rows().size(), 0u);
    EXPECT_FALSE(cache_file_exists("12"));
    EXPECT_EQ(due_in(kStaleJob), std::nullopt);
  }
  EXPECT_EQ(count("session_history"), 4);
}

// A pause the play never came back from: the stop closes it, and the
// history row holds it with the pauses before.
TEST_F(SessionStatesTest, APausedPlayThatStopsKeepsItsLastPause) {
  send(message("playing", 600000));
  manual_clock->advance(3min);
  send(message("paused", 780000));
  manual_clock->advance(15s);
  send(message("playing", 780000));
  manual_clock->advance(1min);
  send(message("paused", 840000));
  manual_clock->advance(45s);
  send(message("stopped", 840000));
  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause", "on_resume", "on_pause", "on_stop"}));
  const Json history = rows("SELECT paused_counter, stopped FROM session_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["paused_counter"], 60);
  EXPECT_EQ(history[0]["stopped"], clock::timestamp());
  EXPECT_EQ(live_rows().size(), 0u);
}

TEST_F(SessionStatesTest, BufferNoticesComeAtTheThresholdThenAfterTheWait) {
  struct Step {
    std::chrono::seconds advance;
    bool notice;
  };
  struct Case {
    int threshold;
    std::vector<Step> steps;  // one buffering message each
  };
  std::vector<Step> ten;
  for (int i = 1; i < 10; ++i) ten.push_back({0s, false});
  ten.push_back({0s, true});   // the 10th
  ten.push_back({0s, false});  // the 11th in the same second
  ten.push_back({1s, false});  // and a second later
  // Messages keep coming (each well inside the stale timer) until 900 s
  // after the notice.
  for (int i = 0; i < 3; ++i) ten.push_back({299s, false});
  ten.push_back({2s, true});
  ten.push_back({1s, false});
  const Case cases[] = {{10, ten}, {0, {{0s, true}, {1s, false}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    clear_live_rows();
    CONFIG->set_setting("BUFFER_THRESHOLD", c.threshold);
    CONFIG->set_setting("BUFFER_WAIT", 900);
    send(message("playing", 1000));
    (void)actions();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("buffering message " + std::to_string(i + 1));
      manual_clock->advance(c.steps[i].advance);
      send(message("buffering", 1000));
      EXPECT_EQ(actions(), c.steps[i].notice ? Actions{"on_buffer"} : Actions{});
    }
    EXPECT_EQ(live_rows()[0]["buffer_count"], static_cast<std::int64_t>(c.steps.size()));
  }
}

TEST_F(SessionStatesTest, ATranscodeChangeIsNoticedOnce) {
  list_sessions({Listed{.transcode = "abc"}});
  send(message("playing", 1000, {{"transcodeSession", "abc"}}));
  list_sessions({Listed{.transcode = "def"}});
  send(message("playing", 2000, {{"transcodeSession", "def"}}));
  send(message("playing", 3000, {{"transcodeSession", "def"}}));
  EXPECT_EQ(actions(), (Actions{"on_play", "on_change"}));
  EXPECT_EQ(live_rows()[0]["transcode_key"], "/transcode/sessions/def");
}

TEST_F(SessionStatesTest, AnotherItemEndsTheOldPlayAndStartsANewOne) {
  send(message("playing", 600000));
  manual_clock->advance(4min);
  send(message("paused", 840000));
  manual_clock->advance(60s);
  list_sessions({Listed{.rating_key = 101}});
  send(message("playing", 1000, {{"ratingKey", "101"}, {"key", "/library/metadata/101"}}));

  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause", "on_stop", "on_play"}));
  EXPECT_EQ(json::str(events[2]["stream_data"], "rating_key"), "100");
  EXPECT_EQ(json::str(events[3]["stream_data"], "rating_key"), "101");
  const Json history = rows("SELECT rating_key, paused_counter FROM session_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (Json{{"rating_key", 100}, {"paused_counter", 60}}));
  const Json live = live_rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["rating_key"], 101);
  EXPECT_EQ(due_in(kStaleJob), 300);
}

TEST_F(SessionStatesTest, AFailedWriteOfTheOldPlayIsRetriedByItsRowAlone) {
  send(message("playing", 600000));
  fail_item(100);
  manual_clock->advance(4min);
  send(message("paused", 840000));
  list_sessions({Listed{.rating_key = 101}});
  send(message("playing", 1000, {{"ratingKey", "101"}, {"key", "/library/metadata/101"}}));

  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause", "on_play"}));
  Json live = live_rows();
  ASSERT_EQ(live.size(), 2u);
  const Json old_row = live[0];
  EXPECT_EQ(old_row["rating_key"], 100);
  const std::string old_job = activity_handler::row_job_id(old_row["id"].get<std::int64_t>());
  EXPECT_EQ(due_in(old_job), 30);
  EXPECT_EQ(due_in(kStaleJob), 300);

  // The new play's messages leave the old row as it was.
  manual_clock->advance(10s);
  send(message("paused", 11000, {{"ratingKey", "101"}, {"key", "/library/metadata/101"}}));
  live = live_rows();
  EXPECT_EQ(live[0], old_row);
  EXPECT_EQ(due_in(old_job), 20);

  // Its retry writes it once the item can be read again.
  serve_item(100, 7200000, {});
  advance(20s);
  EXPECT_EQ(actions(), (Actions{"on_pause", "on_stop"}));
  EXPECT_EQ(json::str(events.back()["stream_data"], "rating_key"), "100");
  EXPECT_EQ(rows("SELECT rating_key FROM session_history"), (Json{{{"rating_key", 100}}}));
  live = live_rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["rating_key"], 101);
  EXPECT_EQ(due_in(old_job), std::nullopt);
}

TEST_F(SessionStatesTest, AFailedStopWriteIsRetriedAndASecondStopChangesNothing) {
  send(message("playing", 600000));
  fail_item(100);
  manual_clock->advance(4min);
  send(message("stopped", 840000));
  EXPECT_EQ(actions(), Actions{"on_play"});
  EXPECT_EQ(due_in(kStaleJob), 30);
  const Json stopped_row = live_rows().at(0);
  EXPECT_EQ(stopped_row["state"], "stopped");

  manual_clock->advance(10s);
  send(message("stopped", 850000));
  EXPECT_EQ(due_in(kStaleJob), 20);
  EXPECT_EQ(live_rows().at(0), stopped_row);
  EXPECT_EQ(actions(), Actions{});
}

// Item 100 under key 12 stopped, its write failed and waits for its retry;
// then the key comes back to item 100. That is a new play: the old one keeps
// its row, its values and its retry.
TEST_F(SessionStatesTest, AKeyBackToTheItemWhoseWriteWaitsStartsANewPlay) {
  send(message("playing", 600000));
  fail_item(100);
  manual_clock->advance(4min);
  send(message("stopped", 840000));
  const Json old_row = live_rows().at(0);
  const std::int64_t old_stop = clock::timestamp();
  serve_item(100, 7200000, {});
  manual_clock->advance(5s);
  send(message("playing", 1000));
  EXPECT_EQ(actions(), (Actions{"on_play", "on_play"}));
  Json live = live_rows();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], old_row);
  EXPECT_EQ(live[1]["started"], clock::timestamp());
  EXPECT_EQ(live[1]["view_offset"], 1000);
  const std::string old_job = activity_handler::row_job_id(old_row["id"].get<std::int64_t>());
  EXPECT_EQ(due_in(old_job), 30);
  EXPECT_EQ(due_in(kStaleJob), 300);

  // The retry writes the old play as it ended, and leaves the new one alone.
  advance(30s);
  EXPECT_EQ(actions(), Actions{"on_stop"});
  EXPECT_EQ(rows("SELECT view_offset, stopped FROM session_history"),
            (Json{{{"view_offset", 840000}, {"stopped", old_stop}}}));
  live = live_rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["view_offset"], 1000);

  manual_clock->advance(3min);
  send(message("stopped", 181000));
  EXPECT_EQ(actions(), Actions{"on_stop"});
  EXPECT_EQ(rows("SELECT view_offset FROM session_history ORDER BY id"),
            (Json{{{"view_offset", 840000}}, {{"view_offset", 181000}}}));
  EXPECT_EQ(live_rows().size(), 0u);
}

// A row kept from before the media server restarted, of user 2; the server
// now lists key 12 and item 100 for user 1. At the row's refresh the old play
// ends and is written under its own user, and the new one starts afresh.
TEST_F(SessionStatesTest, AnotherPlayListedUnderTheKeyEndsTheStoredOne) {
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  send(message("playing", 600000));
  // The stored stream record is of user 2 too: the history writer reads it.
  MonitorDatabase(db_path).action(
      "UPDATE sessions SET session_id = 'before-restart', user_id = 2, "
      "raw_stream_info = json_set(raw_stream_info, '$.user_id', 2)");
  const Json old_row = live_rows().at(0);
  manual_clock->advance(61s);
  send(message("playing", 30000));
  EXPECT_EQ(actions(), (Actions{"on_play", "on_stop", "on_play"}));
  EXPECT_EQ(rows("SELECT user_id, started FROM session_history"),
            (Json{{{"user_id", 2}, {"started", old_row["started"]}}}));
  const Json live = live_rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0]["user_id"], 2);
  EXPECT_EQ(live[0]["session_id"], "session-direct-12");
  EXPECT_EQ(live[0]["started"], clock::timestamp());
  EXPECT_EQ(due_in(kStaleJob), 300);
}

// The wall clock stepped during a 24-minute play with messages every four
// minutes: set back an hour (NTP correcting a board's clock), or forward six
// minutes. Neither ends the play early, drops it, or writes it twice, and
// its length stays 24 minutes.
TEST_F(SessionStatesTest, AWallClockStepDuringAPlayKeepsItOnePlayOfItsLength) {
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 120);
  for (const auto step : {std::chrono::seconds(-1h), std::chrono::seconds(6min)}) {
    SCOPED_TRACE(step.count());
    MonitorDatabase(db_path).action("DELETE FROM session_history");
    send(message("playing", 0));
    for (int minute = 4; minute <= 20; minute += 4) {
      manual_clock->advance(2min);
      if (minute == 12) {
        manual_clock->set_wall(clock::wall_now() + step);
        settle();
      }
      manual_clock->advance(2min);
      send(message("playing", minute * 60000));
    }
    manual_clock->advance(4min);
    send(message("stopped", 24 * 60000));
    EXPECT_EQ(actions(), (Actions{"on_play", "on_stop"}));
    const Json history = rows("SELECT started, stopped FROM session_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["stopped"], clock::timestamp());
    EXPECT_EQ(history[0]["stopped"].get<std::int64_t>() - history[0]["started"].get<std::int64_t>(), 24 * 60);
    EXPECT_EQ(live_rows().size(), 0u);
  }
}

// The play's row is stored and the next step fails: the stale rule still
// ends it.
TEST_F(SessionStatesTest, AStartThatFailsAfterItsRowIsStoredKeepsTheStaleTimer) {
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  database::set_retry_policy({std::chrono::milliseconds(1), std::chrono::milliseconds(0), 1});
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    return sql.starts_with("UPDATE sessions SET state") ? 13 /* SQLITE_FULL */ : 0;
  });
  EXPECT_ANY_THROW(send(message("playing", 600000)));
  database::set_statement_fault(nullptr);
  ASSERT_EQ(live_rows().size(), 1u);
  EXPECT_EQ(due_in(kStaleJob), 300);
  advance(5min);
  EXPECT_EQ(actions(), (Actions{"on_play", "on_stop"}));
  EXPECT_EQ(count("session_history"), 1);
  EXPECT_EQ(live_rows().size(), 0u);
}

TEST_F(SessionStatesTest, FiveSilentMinutesEndThePlayAtItsLastStamp) {
  send(message("playing", 600000));
  manual_clock->advance(4min);
  send(message("paused", 840000));
  const std::int64_t last_stamp = clock::timestamp();
  EXPECT_EQ(due_in(kStaleJob), 300);
  advance(5min);
  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause", "on_stop"}));
  EXPECT_EQ(json::str(events.back()["stream_data"], "state"), "paused");
  EXPECT_EQ(rows("SELECT stopped, view_offset FROM session_history"),
            (Json{{{"stopped", last_stamp}, {"view_offset", 840000}}}));
  EXPECT_EQ(live_rows().size(), 0u);
  EXPECT_FALSE(cache_file_exists("12"));
  EXPECT_EQ(due_in(kStaleJob), std::nullopt);
  EXPECT_TRUE(logged("INFO", "Removing stale stream with sessionKey 12 ratingKey 100 from session queue"));
}

TEST_F(SessionStatesTest, AStaleRunThatWaitedForAMessageGivesWay) {
  send(message("playing", 600000));
  {
    // A message holds the session as the timer runs out, and re-arms it.
    std::lock_guard lock(activity::session_lock(12));
    manual_clock->advance(5min);
    const auto sched = activity::activity_sched();
    for (int i = 0; i < 2000 && !sched->get_job(kStaleJob)->running; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(sched->get_job(kStaleJob)->running);
    ASSERT_TRUE(activity_handler::schedule_callback(kStaleJob, {}, false, 5min));
  }
  settle();
  EXPECT_EQ(actions(), Actions{"on_play"});
  EXPECT_EQ(live_rows().size(), 1u);
  EXPECT_EQ(due_in(kStaleJob), 300);
}

TEST_F(SessionStatesTest, AnItemThatCannotBeReadIsRetriedThenWrittenFromItsRow) {
  send(message("playing", 600000));
  manual_clock->advance(4min);
  send(message("paused", 840000));
  (void)actions();
  fail_item(100);
  server.clear_requests();
  advance(5min);
  for (int attempt = 1; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(actions(), Actions{});
    EXPECT_EQ(live_rows().at(0)["write_attempts"], attempt);
    EXPECT_EQ(due_in(kStaleJob), 30);
    advance(30s);
  }
  EXPECT_EQ(actions(), Actions{"on_stop"});
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 5u);
  EXPECT_EQ(rows("SELECT title FROM session_history_metadata"), (Json{{{"title", "The Long Test"}}}));
  EXPECT_EQ(live_rows().size(), 0u);
  EXPECT_EQ(due_in(kStaleJob), std::nullopt);
}

TEST_F(SessionStatesTest, ADatabaseFailureKeepsThePlayAndItsRetry) {
  send(message("playing", 600000));
  manual_clock->advance(4min);
  send(message("paused", 840000));
  (void)actions();
  const Json row = live_rows().at(0);
  database::set_retry_policy({std::chrono::milliseconds(1), std::chrono::milliseconds(0), 1});

  // Locked through and through: not even the row can be read.
  database::set_statement_fault([](sqlite3*, std::string_view) {
    return 5; /* SQLITE_BUSY */
  });
  activity_handler::force_stop_stream("12");
  database::set_statement_fault(nullptr);
  EXPECT_EQ(live_rows(), Json::array({row}));
  EXPECT_EQ(due_in(kStaleJob), 30);

  // Past its last attempt the history write still fails: tried again in 5
  // minutes, never dropped.
  MonitorDatabase(db_path).action("UPDATE sessions SET write_attempts = 9");
  database::set_statement_fault(
      [](sqlite3*, std::string_view sql) { return sql.starts_with("BEGIN") ? 13 /* SQLITE_FULL */ : 0; });
  activity_handler::force_stop_stream("12");
  database::set_statement_fault(nullptr);
  EXPECT_EQ(live_rows().size(), 1u);
  EXPECT_EQ(live_rows()[0]["write_attempts"], 10);
  EXPECT_EQ(due_in(kStaleJob), 300);
  EXPECT_EQ(actions(), Actions{});
  EXPECT_TRUE(logged("ERROR", "Will try again in 5 minutes. Write attempt 10."));

  advance(5min);
  EXPECT_EQ(actions(), Actions{"on_stop"});
  EXPECT_EQ(count("session_history"), 1);
  EXPECT_EQ(live_rows().size(), 0u);
}

TEST_F(SessionStatesTest, AStaleJobWithoutARowEndsQuietly) {
  activity_handler::force_stop_stream("12");
  activity_handler::force_stop_stream("not-a-key");
  EXPECT_EQ(actions(), Actions{});
  EXPECT_EQ(due_in(kStaleJob), std::nullopt);
  EXPECT_EQ(activity::activity_sched()->job_count(), 0u);
}

TEST_F(SessionStatesTest, AnUnchangedPlayingMessageCostsOneSelectOneStampAndNoRequest) {
  MonitorDatabase websocket_db(db_path);
  send(message("playing", 600000), &websocket_db);
  ASSERT_TRUE(cache_file_exists("12"));
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      websocket_db.connection(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
      },
      &statements);
  server.clear_requests();

  manual_clock->advance(30s);
  send(message("playing", 630000), &websocket_db);
  EXPECT_EQ(server.request_count(), 0u);
  // The row read, then the stamp of where and when the play was last seen.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_TRUE(statements[0].starts_with("SELECT")) << statements[0];
  EXPECT_TRUE(statements[1].starts_with("UPDATE sessions SET view_offset")) << statements[1];
  EXPECT_EQ(live_rows()[0]["view_offset"], 630000);
  EXPECT_EQ(live_rows()[0]["stopped"], clock::timestamp());
  EXPECT_EQ(due_in(kStaleJob), 300);

  // Over a minute old: rewritten from the session list.
  manual_clock->advance(31s);
  send(message("playing", 661000), &websocket_db);
  EXPECT_EQ(session_requests(), 1u);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 0u);
  EXPECT_EQ(live_rows()[0]["view_offset"], 661000);
  EXPECT_EQ(actions(), Actions{"on_play"});
  sqlite3_trace_v2(websocket_db.connection(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace vornix::test
