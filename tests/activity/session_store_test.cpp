/*
 * Exercises how ActivityProcessor keeps session rows: writing and updating them, setting single
 * fields, looking them up and deleting them. The tests write a record through the store, then read
 * it back through the store's getters or through plain SQL on the same database, so stored values
 * are checked apart from the getters. Play events are taken from the notify queue with
 * drain_queue, which also empties it for the next check. Time comes from a manual clock that moves
 * only on advance, which is why timestamps can be compared for exact equality. Tests that loop
 * over cases and reuse one key clear the sessions table first, because rows outlive a loop turn.
 */
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "activity_test.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using std::chrono::seconds;

class SessionStoreTest : public ActivityTest {};

// A start counts as an initial stream unless a continued session stopped less than 15 seconds
// before it. The cases sit on both sides of that edge: a gap of 15 gives 1, a gap of 14 gives 0,
// and no earlier stop gives 1.
TEST_F(SessionStoreTest, FirstWriteInsertsWithStartAndInitialStreamAndQueuesOnePlay) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_stop_ago;  // a sessions_continued stop this long before the start
    int initial_stream;
  };
  const Case cases[] = {
      {"no earlier stop", std::nullopt, 1},
      {"exactly the threshold later", 15, 1},
      {"a second less", 14, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables have to be emptied. A leftover sessions row would turn the next write into an
    // update, and a leftover continued stop would decide the next case's initial_stream.
    MonitorDatabase(db_path).action("DELETE FROM sessions");
    MonitorDatabase(db_path).action("DELETE FROM sessions_continued");
    ActivityProcessor store;
    if (c.last_stop_ago)
      store.write_continued_session("1", "machine-1", "movie", clock::timestamp() - *c.last_stop_ago);

    Json record = session_record(7, 100);
    EXPECT_TRUE(store.write_session(record));

    const Json stored = rows("SELECT * FROM sessions");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["started"], clock::timestamp());
    // A new row is stamped with the start time as its stop time too, so both columns hold a value
    // from the first write on.
    EXPECT_EQ(stored[0]["stopped"], clock::timestamp());
    EXPECT_EQ(stored[0]["initial_stream"], c.initial_stream);
    EXPECT_EQ(stored[0]["session_key"], 7);
    EXPECT_EQ(stored[0]["rating_key"], 100);
    EXPECT_EQ(stored[0]["transcode_width"], 1280);
    // This column holds the stream info as JSON text, so it is parsed before a field is compared.
    EXPECT_EQ(json::parse_or_null(stored[0]["raw_stream_info"].get<std::string>())["title"], "The Long Test");

    // The caller's record gets both values, and so does the one event.
    EXPECT_EQ(record["started"], clock::timestamp());
    EXPECT_EQ(record["initial_stream"], c.initial_stream);
    // Draining in each turn means the size of 1 counts this case's event alone.
    const auto events = drain_queue();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["notify_action"], "on_play");
    EXPECT_EQ(events[0]["stream_data"]["started"], clock::timestamp());
    EXPECT_EQ(events[0]["stream_data"]["initial_stream"], c.initial_stream);
  }
}

// The pair of session key and rating key identifies a row. Writing a known pair updates that row
// and returns false, which here means "no new session" and not "failed".
TEST_F(SessionStoreTest, SamePairUpdatesKeepsStartAndQueuesNothing) {
  ActivityProcessor store;
  Json first = session_record(7, 100);
  ASSERT_TRUE(store.write_session(first));
  // Removes the play event of the first write, so that the empty queue at the end speaks for the
  // update alone.
  drain_queue();
  const std::int64_t started = clock::timestamp();

  manual_clock->advance(seconds(40));
  Json again = session_record(7, 100, {{"view_offset", "640000"}, {"state", "paused"}});
  EXPECT_FALSE(store.write_session(again));

  const Json stored = rows("SELECT * FROM sessions");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["started"], started);
  EXPECT_EQ(stored[0]["stopped"], started + 40);
  // The record carried the offset as text, while the column gives back a number.
  EXPECT_EQ(stored[0]["view_offset"], 640000);
  EXPECT_EQ(stored[0]["state"], "paused");
  // Only the inserting write puts a start time into the caller's record. After an update the
  // caller has to read it from the row.
  EXPECT_FALSE(again.contains("started"));
  EXPECT_TRUE(drain_queue().empty());
}

// The session key alone does not make a session: when the item changes under key 7, the row of
// item 100 stays and item 101 gets a second row with its own play event.
TEST_F(SessionStoreTest, AnotherRatingKeyUnderTheSameSessionKeyAddsARowAndAPlay) {
  ActivityProcessor store;
  Json first = session_record(7, 100);
  Json second = session_record(7, 101);
  ASSERT_TRUE(store.write_session(first));
  manual_clock->advance(seconds(5));
  EXPECT_TRUE(store.write_session(second));

  EXPECT_EQ(count("sessions"), 2);
  EXPECT_EQ(drain_queue().size(), 2u);
  // The key's newest row is the new item.
  EXPECT_EQ(store.get_session_by_key("7")["rating_key"], 101);
}

TEST_F(SessionStoreTest, LiveRecordAsksForTheLiveTvLibraryAfterItsPlayEvent) {
  std::vector<std::size_t> queued_at_call;
  // The hook notes how long the notify queue is at the moment it is called, which turns the order
  // of the two actions into a value that can be checked.
  activity::hooks().add_live_tv_library = [&](bool refresh) {
    EXPECT_FALSE(refresh);
    queued_at_call.push_back(NOTIFY_QUEUE.size());
  };
  ActivityProcessor store;
  Json live = session_record(8, 800, {{"live", "1"}, {"media_type", "episode"}});
  ASSERT_TRUE(store.write_session(live));
  // One element shows that the hook ran once, and its value 1 shows that the play event was
  // already queued by then.
  EXPECT_EQ(queued_at_call, std::vector<std::size_t>{1});

  // An update of the same stream asks no more; a film never does.
  EXPECT_FALSE(store.write_session(live));
  Json film = session_record(9, 100);
  ASSERT_TRUE(store.write_session(film));
  EXPECT_EQ(queued_at_call.size(), 1u);
}

TEST_F(SessionStoreTest, LockedDatabaseRaisesAndStoresNothing) {
  fast_lock_retries();
  database::Connection other = database::open_connection(db_path);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a change to the data. The store's
  // connection can then not write until the rollback below.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  ActivityProcessor store;
  Json record = session_record(7, 100);
  try {
    (void)store.write_session(record);
    // ADD_FAILURE records the failure without leaving the test, so the rollback is still reached.
    ADD_FAILURE() << "no error for a locked database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::locked);
  }
  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(count("sessions"), 0);
  EXPECT_TRUE(drain_queue().empty());
  // The record is filled in only by a write that went through, so after the error the caller still
  // holds it without a start time.
  EXPECT_FALSE(record.contains("started"));
}

// The whole key must be digits. A key that merely begins with one, such as the "7;" here, is
// refused just like a missing key, with false and no exception.
TEST_F(SessionStoreTest, RecordWithoutADigitSessionKeyIsNotStored) {
  ActivityProcessor store;
  Json empty = Json::object();
  Json bad_key = session_record(7, 100, {{"session_key", "7; DROP TABLE sessions"}});
  EXPECT_FALSE(store.write_session(empty));
  EXPECT_FALSE(store.write_session(bad_key));
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(SessionStoreTest, SettersOnAKeyWithoutARowCreateNothing) {
  ActivityProcessor store;
  Json record = session_record(7, 100);
  ASSERT_TRUE(store.write_session(record));
  // The snapshot covers the full row of key 7, so comparing it later catches a stray change to
  // that row as well as a newly created one.
  const Json before = rows("SELECT * FROM sessions");

  struct Setter {
    const char* name;
    std::function<void(ActivityProcessor&, const SessionTarget&)> call;
  };
  const Setter setters[] = {
      {"set_session_state",
       [](ActivityProcessor& s, const SessionTarget& t) {
         EXPECT_FALSE(s.set_session_state(t, "paused", {{"view_offset", 5}}));
       }},
      {"set_session_last_paused",
       [](ActivityProcessor& s, const SessionTarget& t) { s.set_session_last_paused(t, 1); }},
      {"increment_session_buffer_count",
       [](ActivityProcessor& s, const SessionTarget& t) { s.increment_session_buffer_count(t); }},
      {"set_session_buffer_trigger_time",
       [](ActivityProcessor& s, const SessionTarget& t) { s.set_session_buffer_trigger_time(t); }},
      {"increment_write_attempts", [](ActivityProcessor& s, const SessionTarget& t) { s.increment_write_attempts(t); }},
      {"set_marker", [](ActivityProcessor& s, const SessionTarget& t) { s.set_marker(t, 2, "credits"); }},
      {"set_watched", [](ActivityProcessor& s, const SessionTarget& t) { s.set_watched(t); }},
  };
  // An unknown session key, an unknown row id and a key that is not a number. With seven setters
  // this makes 21 calls, each of which must leave the table as it was.
  const SessionTarget targets[] = {SessionTarget("99"), SessionTarget::row(99), SessionTarget("abc")};
  for (const auto& setter : setters)
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(setter.name) + " on " + target.describe());
      setter.call(store, target);
      EXPECT_EQ(rows("SELECT * FROM sessions"), before);
    }
  // Without a row, the count reads as 0 while the trigger time and the row itself read as null, so
  // callers can tell "no row" only from the latter two.
  EXPECT_EQ(store.get_session_buffer_count("99"), 0);
  EXPECT_TRUE(store.get_session_buffer_trigger_time("99").is_null());
  EXPECT_TRUE(store.get_session_by_key("99").is_null());
  EXPECT_TRUE(store.get_session_by_id("").is_null());
}

// Each mark adds the time since the previous mark to paused_counter. With gaps of 20 and 10, the
// second mark banks 20 and starts anew, and the closing one banks 10, which makes 30.
TEST_F(SessionStoreTest, PauseMarksBankTheTimeBetweenThem) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> gaps;  // seconds from each mark to the next; the last mark closes the pause
    std::int64_t paused;
  };
  const Case cases[] = {
      {"opened and closed in one second", {0}, 0},
      {"30 s apart", {30}, 30},
      {"banked in two steps while paused", {20, 10}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would update the old row; write_session would return false and
    // the counter would carry over.
    MonitorDatabase(db_path).action("DELETE FROM sessions");
    ActivityProcessor store;
    Json record = session_record(7, 100);
    ASSERT_TRUE(store.write_session(record, false));

    store.set_session_last_paused("7", clock::timestamp());
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      manual_clock->advance(seconds(c.gaps[i]));
      const bool last = i + 1 == c.gaps.size();
      // A timestamp banks the time so far and keeps the pause open. Passing no value banks it and
      // closes the pause, leaving last_paused null.
      store.set_session_last_paused("7", last ? std::nullopt : std::optional(clock::timestamp()));
    }
    const Json row = store.get_session_by_key("7");
    EXPECT_EQ(row["paused_counter"], c.paused);
    EXPECT_TRUE(row["last_paused"].is_null());
  }
}

TEST_F(SessionStoreTest, BufferCountsAndTriggerTimeComeFromTheClock) {
  ActivityProcessor store;
  Json record = session_record(7, 100);
  ASSERT_TRUE(store.write_session(record, false));
  store.increment_session_buffer_count("7");
  store.increment_session_buffer_count("7");
  // Moves the clock away from the start, so a trigger time copied from the session's start would
  // be 90 seconds off.
  manual_clock->advance(seconds(90));
  store.set_session_buffer_trigger_time("7");
  EXPECT_EQ(store.get_session_buffer_count("7"), 2);
  EXPECT_EQ(store.get_session_buffer_trigger_time("7"), clock::timestamp());
}

TEST_F(SessionStoreTest, MarkerAndWatchedFlags) {
  ActivityProcessor store;
  Json record = session_record(7, 100);
  ASSERT_TRUE(store.write_session(record, false));
  // One row is reused on purpose: each turn must set its own flag and also clear the one set
  // before. The last type, "other", matches no flag, so it clears credits and still stores the
  // marker number.
  for (const char* type : {"intro", "commercial", "credits", "other"}) {
    SCOPED_TRACE(type);
    store.set_marker("7", 3, type);
    const Json row = store.get_session_by_key("7");
    EXPECT_EQ(row["marker"], 3);
    EXPECT_EQ(row["intro"], std::string(type) == "intro" ? 1 : 0);
    EXPECT_EQ(row["commercial"], std::string(type) == "commercial" ? 1 : 0);
    EXPECT_EQ(row["credits"], std::string(type) == "credits" ? 1 : 0);
  }
  store.set_watched("7");
  EXPECT_EQ(store.get_session_by_key("7")["watched"], 1);
}

// Four threads raise two counters 25 times each, so both must end at 100. An increment that read
// the value and wrote it back in separate steps could overwrite another thread's and end lower.
TEST_F(SessionStoreTest, ConcurrentIncrementsAreNeverLost) {
  ActivityProcessor setup;
  Json record = session_record(7, 100);
  ASSERT_TRUE(setup.write_session(record, false));
  // Being constexpr, kEach can be used inside the thread's lambda although that captures nothing.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      ActivityProcessor store;
      for (int i = 0; i < kEach; ++i) {
        store.increment_write_attempts("7");
        store.increment_session_buffer_count("7");
      }
      database::release_thread_connection();
    });
  for (auto& t : threads) t.join();
  const Json row = setup.get_session_by_key("7");
  EXPECT_EQ(row["write_attempts"], kThreads * kEach);
  EXPECT_EQ(row["buffer_count"], kThreads * kEach);
}

TEST_F(SessionStoreTest, GetSessionsByUserAndAddress) {
  ActivityProcessor store;
  // User 1 has two sessions on one address and a third on another. User 2 shares the first
  // address, which shows that narrowing by address stays within the chosen user.
  for (auto [key, user, ip] :
       {std::tuple{1, "1", "10.0.0.5"}, {2, "1", "10.0.0.5"}, {3, "1", "10.0.0.6"}, std::tuple{4, "2", "10.0.0.5"}}) {
    Json record = session_record(key, 100 + key, {{"user_id", user}, {"ip_address", ip}});
    ASSERT_TRUE(store.write_session(record, false));
  }
  // Keeps the order of the returned rows, so the comparisons below check the order as well as the
  // members.
  auto keys = [](const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& row : list) out.push_back(row["session_key"].get<std::int64_t>());
    return out;
  };
  EXPECT_EQ(keys(store.get_sessions()), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(keys(store.get_sessions("1 OR 1=1")), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(keys(store.get_sessions("1")), (std::vector<std::int64_t>{1, 2, 3}));
  // With the flag set, one session per address remains, the later one: of 1 and 2 on the same
  // address, 2 is kept.
  EXPECT_EQ(keys(store.get_sessions("1", true)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(store.get_sessions("5"), Json::array());
}

// Both rows are written at the same clock time, so the key lookup cannot tell them apart by start
// time and still has to return the later row.
TEST_F(SessionStoreTest, LookupsAndSettersByRowIdWhileTwoRowsShareAKey) {
  ActivityProcessor store;
  Json old_item = session_record(7, 100);
  Json new_item = session_record(7, 101, {{"session_id", "session-new"}});
  ASSERT_TRUE(store.write_session(old_item, false));
  ASSERT_TRUE(store.write_session(new_item, false));
  const Json old_row = rows("SELECT id FROM sessions WHERE rating_key = 100")[0];

  EXPECT_EQ(store.get_session_by_key("7")["rating_key"], 101);
  EXPECT_EQ(store.get_session_by_id("session-7")["rating_key"], 100);
  // A row target changes exactly one row, the older one here, although a lookup by key 7 would
  // find the newer.
  EXPECT_TRUE(store.set_session_state(SessionTarget::row(old_row["id"].get<std::int64_t>()), "stopped"));
  EXPECT_EQ(rows("SELECT state FROM sessions ORDER BY id"),
            (Json::array({{{"state", "stopped"}}, {{"state", "playing"}}})));
}

TEST_F(SessionStoreTest, DeleteSessionByKeyBeforeRowId) {
  ActivityProcessor store;
  for (int key : {1, 2, 3}) {
    Json record = session_record(key, 100);
    ASSERT_TRUE(store.write_session(record, false));
  }
  const std::string id_of_3 = std::to_string(rows("SELECT id FROM sessions WHERE session_key = 3")[0]["id"].get<int>());

  // Row 3 survives although its id is passed, since a usable key makes the store ignore the id.
  store.delete_session("1", id_of_3);  // both given: by key only
  EXPECT_EQ(rows("SELECT session_key FROM sessions ORDER BY id"),
            (Json::array({{{"session_key", 2}}, {{"session_key", 3}}})));
  store.delete_session("", id_of_3);
  store.delete_session("x", "y");  // neither is digits: nothing
  EXPECT_EQ(rows("SELECT session_key FROM sessions"), (Json::array({{{"session_key", 2}}})));
}

TEST_F(SessionStoreTest, ForeignColumnNameIsRefused) {
  ActivityProcessor store;
  Json record = session_record(7, 100);
  ASSERT_TRUE(store.write_session(record, false));
  const Json before = rows("SELECT * FROM sessions");

  // One unknown column name refuses the entire call. Neither the valid view_offset nor the new
  // state may reach the row, so there is no partial update.
  EXPECT_FALSE(store.set_session_state("7", "paused", {{"view_offset", 1}, {"state = 'x', title", "y"}}));
  EXPECT_EQ(rows("SELECT * FROM sessions"), before);
  EXPECT_TRUE(logged("ERROR", "Not a column of the sessions table: 'state = 'x', title'; sessionKey 7 not changed."));

  EXPECT_TRUE(store.set_session_state("7", "paused", {{"view_offset", 1}}));
  EXPECT_EQ(store.get_session_by_key("7")["state"], "paused");
}

TEST_F(SessionStoreTest, TempStopStampsEveryRow) {
  ActivityProcessor store;
  for (int key : {1, 2}) {
    Json record = session_record(key, 100);
    ASSERT_TRUE(store.write_session(record, false));
  }
  manual_clock->advance(seconds(300));
  store.set_temp_stopped();
  // DISTINCT yields a single row only if both sessions carry the same stop time, and that time
  // must be the moved clock's, not the one from the write.
  EXPECT_EQ(rows("SELECT DISTINCT stopped FROM sessions"), (Json::array({{{"stopped", clock::timestamp()}}})));
}

}  // namespace
}  // namespace vornix::test
