// The reconciliation pass against the fake media server: stored rows meet
// the sessions the server lists now.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity_test.h"
#include "fakes/plex_fakes.h"
#include "monitor_test.h"
#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/pms/metadata_cache.h"

namespace vornix::test {
namespace {

using activity::check_active_sessions;

// One session the server lists: the fixture film with these values.
struct Listed {
  int session_key;
  // The defaults describe a film playing at ten minutes (600000 ms), so a case spells out just the
  // values it is about.
  std::string state = "playing";
  std::int64_t view_offset = 600000;
  int rating_key = 100;
  std::string session_id;  // the Session element's id; empty: "session-<key>"
};

// Replaces the first occurrence of `from`. When it is absent the test is marked failed and the
// text comes back unchanged, so a fixture file that no longer holds the expected value shows up
// here instead of as a puzzling result of the pass.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "/status/sessions" listing `sessions`, each made from the direct-play
// film of the fixture.
std::string sessions_xml(const std::vector<Listed>& sessions) {
  const std::string fixture_xml = fixture("pms.status_sessions.movie_direct.xml");
  // Cuts the one "Video" element out of the fixture, closing tag included, to serve as the
  // template for each listed session.
  const auto begin = fixture_xml.find("<Video");
  const auto end = fixture_xml.find("</Video>") + std::string("</Video>").size();
  const std::string video = fixture_xml.substr(begin, end - begin);
  std::string items;
  for (const auto& s : sessions) {
    // The searched values (key 12, offset 3600000, state "paused") are those written in the
    // fixture file, so the two must change together. Every round starts again from the untouched
    // `video`, because after one replacement the searched text is gone.
    std::string item = replace_once(video, "sessionKey=\"12\"", "sessionKey=\"" + std::to_string(s.session_key) + "\"");
    item = replace_once(item, "viewOffset=\"3600000\"", "viewOffset=\"" + std::to_string(s.view_offset) + "\"");
    item = replace_once(item, "state=\"paused\"", "state=\"" + s.state + "\"");
    // The session id decides whether a listed session is the stored play: the cases that leave it
    // at "session-<key>" for the same item expect the playing row to be kept, while the one with
    // another id expects a new play.
    item = replace_once(item, "session-direct-12",
                        s.session_id.empty() ? "session-" + std::to_string(s.session_key) : s.session_id);
    // The fixture is already item 100. Another item needs both its rating key and its metadata
    // path changed, or the two would contradict each other.
    if (s.rating_key != 100) {
      item = replace_once(item, "ratingKey=\"100\"", "ratingKey=\"" + std::to_string(s.rating_key) + "\"");
      item = replace_once(item, "/library/metadata/100", "/library/metadata/" + std::to_string(s.rating_key));
    }
    items += item;
  }
  // With no sessions this is still a well-formed answer with size 0. The pass must read that as
  // "nobody is playing", unlike a failed request, which tells it nothing.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"" + std::to_string(sessions.size()) +
         "\">" + items + "</MediaContainer>";
}

// Keeps the queue's order, so comparing the result checks the sequence of events as well as their
// number.
std::vector<std::string> actions_of(const std::vector<Json>& events) {
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(json::str(e, "notify_action"));
  return actions;
}

class ReconciliationTest : public ActivityTest {
 protected:
  // The list starts out empty, so in a test that never calls list() every stored row counts as a
  // play that has ended.
  void SetUp() override {
    ActivityTest::SetUp();
    use_media_server(server.port());
    list({});
  }

  // May be called again within a test to change what the next pass sees; the scheduler test does
  // so to make both plays vanish.
  void list(const std::vector<Listed>& sessions) {
    server.on("GET", "/status/sessions", xml_response(sessions_xml(sessions)));
  }

  // A stored row of the film under `session_key`, played for ten minutes.
  Json stored(int session_key, const Json& extra = Json::object()) {
    return played_row(session_record(session_key, 100, extra), 600);
  }

  // Lets several cases share one database: the row counts checked after a case must not include
  // plays written by the one before.
  void clear_tables() {
    MonitorDatabase db(db_path);
    for (const char* table : {"sessions", "session_history", "session_history_media_info", "session_history_metadata"})
      db.action(std::string("DELETE FROM ") + table);
  }

  FakeMediaServer server;
};

// Each case stores at most one row under key 7, lists at most one session under the same key, runs
// one pass, and then compares the queued events, the live row and the history.
TEST_F(ReconciliationTest, StoredRowsMeetTheListedSessions) {
  struct Case {
    const char* name;
    Json row;                      // the stored row's values; null: no row
    std::optional<Listed> listed;  // the session the server lists under key 7
    std::int64_t buffer_threshold = 10;
    Json bookkeeping = Json::object();  // set on the row before the pass
    bool watched_notified = false;      // the notify log holds an "on_watched"
    std::vector<std::string> events;
    std::int64_t sessions_after = 1;
    std::int64_t history_after = 0;
    Json buffer_after = nullptr;  // {buffer_count, buffer_last_triggered (seconds before now, or null)}
    bool new_play = false;        // the listed session is another play than the stored row's
  };
  // Used as a stored offset and as a listed one, since a play can be found watched either after it
  // has ended or while it still runs.
  const std::int64_t far = 6'500'000;  // 90 % of the film
  // The values follow the order of the fields in Case. A case that stops after its events takes
  // the defaults: one live row left, nothing in the history, no buffer check, and the same play as
  // before.
  const Case cases[] = {
      {"ended while offline", Json::object(), std::nullopt, 10, {}, false, {"on_stop"}, 0, 1},
      {"ended far enough",
       {{"view_offset", std::to_string(far)}},
       std::nullopt,
       10,
       {},
       false,
       {"on_watched", "on_stop"},
       0,
       1},
      {"ended far enough, watched noticed before",
       {{"view_offset", std::to_string(far)}},
       std::nullopt,
       10,
       {},
       true,
       {"on_stop"},
       0,
       1},
      {"left stopped by a failed write", {{"state", "stopped"}}, std::nullopt, 10, {}, false, {}, 0, 1},
      {"still playing", Json::object(), Listed{7}, 10, {}, false, {}},
      {"paused meanwhile", Json::object(), Listed{7, "paused"}, 10, {}, false, {"on_pause"}},
      {"resumed meanwhile", {{"state", "paused"}}, Listed{7, "playing"}, 10, {}, false, {"on_resume"}},
      {"failed meanwhile", Json::object(), Listed{7, "error"}, 10, {}, false, {"on_error"}},
      {"playing far enough", Json::object(), Listed{7, "playing", far}, 10, {}, false, {"on_watched"}},
      {"playing far enough, noticed before", Json::object(), Listed{7, "playing", far}, 10, {}, true, {}},
      {"began meanwhile", nullptr, Listed{7}, 10, {}, false, {"on_play"}},
      {"buffering with counting off",
       Json::object(),
       Listed{7, "buffering"},
       0,
       {{"buffer_count", 9}},
       false,
       {},
       1,
       0,
       {{"buffer_count", 9}, {"buffer_last_triggered", nullptr}}},
      {"buffering below the threshold",
       Json::object(),
       Listed{7, "buffering"},
       10,
       {{"buffer_count", 3}},
       false,
       {},
       1,
       0,
       {{"buffer_count", 4}, {"buffer_last_triggered", nullptr}}},
      {"buffering reaches the threshold",
       Json::object(),
       Listed{7, "buffering"},
       10,
       {{"buffer_count", 9}},
       false,
       {"on_buffer"},
       1,
       0,
       {{"buffer_count", 10}, {"buffer_last_triggered", 0}}},
      {"buffering past it, warned lately",
       Json::object(),
       Listed{7, "buffering"},
       10,
       {{"buffer_count", 12}, {"buffer_last_triggered", -100}},
       false,
       {},
       1,
       0,
       {{"buffer_count", 13}, {"buffer_last_triggered", 100}}},
      {"buffering past it, wait over",
       Json::object(),
       Listed{7, "buffering"},
       10,
       {{"buffer_count", 12}, {"buffer_last_triggered", -901}},
       false,
       {"on_buffer"},
       1,
       0,
       {{"buffer_count", 13}, {"buffer_last_triggered", 0}}},
      {"buffering past it, never warned",
       Json::object(),
       Listed{7, "buffering"},
       10,
       {{"buffer_count", 12}},
       false,
       {"on_buffer"},
       1,
       0,
       {{"buffer_count", 13}, {"buffer_last_triggered", 0}}},
      // The key given out again: the stored play is closed and written, the
      // listed one is stored as a new play from now.
      {"another item under the key",
       Json::object(),
       Listed{7, "playing", 600000, 101},
       10,
       {},
       false,
       {"on_stop", "on_play"},
       1,
       1,
       nullptr,
       true},
      {"another user's play of the item under the key",
       Json::object(),
       Listed{7, "playing", 600000, 100, "session-of-another-user"},
       10,
       {},
       false,
       {"on_stop", "on_play"},
       1,
       1,
       nullptr,
       true},
      {"the key back while the old play awaits its retry",
       {{"state", "stopped"}},
       Listed{7},
       10,
       {},
       false,
       {"on_play"},
       1,
       1,
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_tables();
    // Throws away whatever is still queued, so that the events read after the pass belong to this
    // case.
    drain_queue();
    CONFIG->set_setting("BUFFER_THRESHOLD", c.buffer_threshold);
    // The hook stays installed after this round, so it captures a copy of the flag and not a
    // reference to the case.
    const bool notified = c.watched_notified;
    activity::hooks().get_notify_state = [notified](const Json&) {
      return notified ? Json::array({{{"notify_action", "on_watched"}, {"notifier_id", 1}}}) : Json::array();
    };
    // Gives each case timestamps of its own, so a value left over from an earlier one cannot match
    // by chance.
    manual_clock->advance(std::chrono::seconds(30));
    Json row;
    if (!c.row.is_null()) {
      row = stored(7, c.row);
      Json values = Json::object();
      // The table holds the trigger time relative to now, because the clock moves between cases:
      // -100 is stored as the current timestamp minus 100. Other values are stored as they are.
      for (auto it = c.bookkeeping.begin(); it != c.bookkeeping.end(); ++it)
        values[it.key()] =
            it.key() == "buffer_last_triggered" ? Json(clock::timestamp() + it.value().get<int>()) : it.value();
      if (!values.empty()) {
        ASSERT_TRUE(ActivityProcessor().set_session_state("7", "", values));
        // Read back so that `row` holds the bookkeeping too; the checks below compare against what
        // the pass really started from.
        row = ActivityProcessor().get_session_by_key("7");
      }
    }
    list(c.listed ? std::vector<Listed>{*c.listed} : std::vector<Listed>{});

    check_active_sessions();

    // Draining empties the queue, so the events are taken once and used for both checks.
    const auto events = drain_queue();
    EXPECT_EQ(actions_of(events), c.events);
    for (const auto& e : events) {
      // "on_play" may belong to a new row with an id of its own. Every other event has to carry
      // the stored row, even when the key has meanwhile passed to another play.
      if (!row.is_null() && e["notify_action"] != "on_play") {
        EXPECT_EQ(e["stream_data"]["id"], row["id"]);
      }
    }
    EXPECT_EQ(count("sessions"), c.sessions_after);
    EXPECT_EQ(count("session_history"), c.history_after);
    // Each case that expects a live row also lists a session, which is what makes reading
    // `c.listed` valid here.
    if (c.sessions_after == 1) {
      const Json now_row = ActivityProcessor().get_session_by_key("7");
      EXPECT_EQ(now_row["stopped"], clock::timestamp());  // rewritten from the listed session
      EXPECT_EQ(now_row["state"], c.listed->state);
      if (!row.is_null()) {
        // A kept play keeps its id and start time. A new play under the same key gets another id
        // and starts at the time of the pass; without that it would inherit the playing time of
        // the old one.
        EXPECT_EQ(now_row["id"] != row["id"], c.new_play);
        EXPECT_EQ(now_row["started"], c.new_play ? Json(clock::timestamp()) : row["started"]);
      }
      // Worked through for threshold 10: a count of 9 becomes 10 and warns. A count of 12 becomes
      // 13 and warns if there was no warning yet or the last one is 901 s old, but not if it is
      // 100 s old.
      if (!c.buffer_after.is_null()) {
        EXPECT_EQ(now_row["buffer_count"], c.buffer_after["buffer_count"]);
        const Json& ago = c.buffer_after["buffer_last_triggered"];
        // The clock stands still during the pass, so exact values can be expected: 0 means a
        // warning was stamped just now, 100 means the old stamp was left alone, and null means
        // none was set.
        const Json expected = ago.is_null() ? Json() : Json(clock::timestamp() - ago.get<int>());
        EXPECT_EQ(now_row["buffer_last_triggered"], expected);
      }
    }
    if (c.history_after == 1) {
      // The play ended when it was last seen, not when the pass noticed, so the stored stop time
      // must reach the history unchanged.
      EXPECT_EQ(rows("SELECT stopped FROM session_history")[0]["stopped"], row["stopped"]);
    }
  }
}

// A play that ends just after a reconnect, its "stopped" message lost with
// the connection: the stale rule must end it, as it ends a play the
// websocket started.
TEST_F(ReconciliationTest, EveryPlayThePassKeepsOrStoresEndsByTheStaleRule) {
  using namespace std::chrono_literals;
  activity::start_activity_scheduler();
  // Stops the scheduler on every way out of the test, including the early return of a failed
  // ASSERT_TRUE, so that no job runs on once the fixture is being torn down.
  struct StopScheduler {
    ~StopScheduler() {
      if (const auto sched = activity::activity_sched()) sched->shutdown(true);
      activity::stop_activity_scheduler();
    }
  } stop_scheduler;
  // Seconds until the job runs. A job that does not exist or has no next run gives an empty value,
  // which fails the comparison instead of being dereferenced.
  const auto due_in = [](const std::string& id) -> std::optional<std::int64_t> {
    const auto job = activity::activity_sched()->get_job(id);
    if (!job || !job->next_run) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*job->next_run - clock::wall_now()).count();
  };
  // Session 8 is seen by a single pass and so has hardly any playing time, yet its history row is
  // counted below; the interval is set to 0 for such short plays.
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  (void)stored(7);               // kept by the pass
  list({Listed{7}, Listed{8}});  // 8 began while the connection was down
  check_active_sessions();
  // Session 7 was known already and is kept silently. Both get a stale job nevertheless, due in
  // 300 s, which is exactly the five minutes the clock is moved by later.
  EXPECT_EQ(actions_of(drain_queue()), std::vector<std::string>{"on_play"});
  EXPECT_EQ(due_in("session_key-7"), 300);
  EXPECT_EQ(due_in("session_key-8"), 300);

  // Both end unseen; five minutes later both are written.
  list({});
  manual_clock->advance(5min);
  // Each job queues its event after its write: gather them while waiting.
  std::vector<std::string> events;
  // The jobs run on their own thread, so the result is polled. Each poll drains the queue and has
  // to keep what it found. The test for "at least 2" lets a surplus event end the wait and then
  // fail the exact comparison below.
  ASSERT_TRUE(eventually([&] {
    for (auto& action : actions_of(drain_queue())) events.push_back(std::move(action));
    return count("session_history") == 2 && count("sessions") == 0 && events.size() >= 2;
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"on_stop", "on_stop"}));
}

// With three attempts allowed, passes one and two fail and keep the row. Pass three is the last
// attempt and writes the play from what the row itself holds, although the item still cannot be
// read.
TEST_F(ReconciliationTest, AFailedWriteIsNoticedOnceAndTheLastAttemptWritesTheStoredRow) {
  CONFIG->set_setting("SESSION_DB_WRITE_ATTEMPTS", 3);
  // Fails the item's metadata request when it carries includeMarkers=1; the session list is still
  // answered.
  server.on("GET", "/library/metadata/100", FakeResponse{500, "Internal Server Error"},
            {.query = {{"includeMarkers", "1"}}});
  const Json row = stored(7);

  check_active_sessions();
  EXPECT_EQ(actions_of(drain_queue()), std::vector<std::string>{"on_stop"});
  EXPECT_TRUE(
      logged("WARNING",
             "Kestrune Monitor :: Failed to write sessionKey 7 ratingKey 100 to the database. Will try again on "
             "the next pass. Write attempt 1."));
  // The stored state is what keeps the later passes quiet: a row that is already "stopped" is
  // written again but not announced again.
  EXPECT_EQ(ActivityProcessor().get_session_by_key("7")["state"], "stopped");

  check_active_sessions();
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_EQ(ActivityProcessor().get_session_by_key("7")["write_attempts"], 2);
  EXPECT_EQ(count("session_history"), 0);

  // Forgets the requests of the first two passes, so that the count below covers the last attempt
  // alone.
  server.clear_requests();
  check_active_sessions();
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_EQ(count("sessions"), 0);
  ASSERT_EQ(count("session_history"), 1);
  // Three passes later the stop time is still the one first stored; retries must not lengthen the
  // play.
  EXPECT_EQ(rows("SELECT stopped FROM session_history")[0]["stopped"], row["stopped"]);
  EXPECT_EQ(rows("SELECT title FROM session_history_metadata")[0]["title"], "The Long Test");
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);  // the normal attempt only
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Monitor :: Failed to write sessionKey 7 ratingKey 100 to the database. Removing session "
                     "from the database. Write attempt 3."));
}

TEST_F(ReconciliationTest, APlayThatCannotBeStoredAtAllKeepsItsRow) {
  // The first failure is thus already the last attempt, the point where a row is otherwise removed
  // after being written from its own values.
  CONFIG->set_setting("SESSION_DB_WRITE_ATTEMPTS", 1);
  stored(7);
  // Every insert into the history fails.
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    // A non-zero result makes the statement fail with that SQLite code, and 0 lets it run. The
    // text searched for is also the beginning of the inserts into the media info and metadata
    // tables, so those fail as well.
    return sql.find("INSERT INTO session_history") != std::string_view::npos ? SQLITE_FULL : 0;
  });
  check_active_sessions();
  // Lifted before anything is checked, so that the second pass can write.
  database::set_statement_fault(nullptr);
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(count("session_history"), 0);
  EXPECT_EQ(ActivityProcessor().get_session_by_key("7")["write_attempts"], 1);

  // This is attempt 2 with a limit of 1. Being over the limit must not lose the play: it is
  // written now, and the single "on_stop" from the first pass remains the only one.
  check_active_sessions();
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(count("session_history"), 1);
  EXPECT_EQ(actions_of(drain_queue()), std::vector<std::string>{"on_stop"});
}

// Rows 1, 2 and 3 have ended and session 4 is new. An error on row 2 must stop neither row 3 from
// being written nor session 4 from being stored.
TEST_F(ReconciliationTest, ARowThatRaisesIsKeptWhileTheOthersAreWritten) {
  for (int key : {1, 2, 3}) stored(key);
  list({{4}});
  // The second gone row's read fails hard.
  int reads = 0;
  database::set_statement_fault([&reads](sqlite3*, std::string_view sql) {
    // The counter moves just for this exact statement, since && skips it for any other text. Reads
    // 1 and 3 therefore succeed and read 2 fails.
    return sql == "SELECT * FROM sessions WHERE id = ?" && ++reads == 2 ? SQLITE_IOERR : 0;
  });
  EXPECT_NO_THROW(check_active_sessions());
  database::set_statement_fault(nullptr);

  // The ended plays are closed before the new session is stored, hence the order.
  EXPECT_EQ(actions_of(drain_queue()), (std::vector<std::string>{"on_stop", "on_stop", "on_play"}));
  EXPECT_EQ(count("session_history"), 2);
  // Row 2 has its failed attempt counted but is still "playing", because it failed before it could
  // be marked stopped. That is why its "on_stop" is still to come in the next pass.
  const Json left = rows("SELECT session_key, state, write_attempts FROM sessions ORDER BY session_key");
  EXPECT_EQ(left, (Json::array({{{"session_key", 2}, {"state", "playing"}, {"write_attempts", 1}},
                                {{"session_key", 4}, {"state", "playing"}, {"write_attempts", 0}}})));
  EXPECT_NE(log_text().find("Kestrune Monitor :: Unable to close sessionKey 2 ratingKey 100: "), std::string::npos);

  // The next pass closes it like any other.
  check_active_sessions();
  EXPECT_EQ(actions_of(drain_queue()), std::vector<std::string>{"on_stop"});
  EXPECT_EQ(count("session_history"), 3);
  EXPECT_EQ(count("sessions"), 1);
}

// A failed request must not be taken for an empty list, which would close every play that is still
// running.
TEST_F(ReconciliationTest, AnUnreadableListChangesNothing) {
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  stored(7);
  ASSERT_TRUE(metadata_cache::write("7", metadata_record(100)));
  const auto cache_file = *metadata_cache::cache_file("7");
  // Whole rows are compared, so a mere new stamp or a counted write attempt would fail the test
  // too.
  const Json before = rows("SELECT * FROM sessions");
  server.on("GET", "/status/sessions", FakeResponse{500, "Internal Server Error"});

  check_active_sessions();
  EXPECT_EQ(rows("SELECT * FROM sessions"), before);
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_TRUE(logged("DEBUG", "Kestrune Monitor :: Unable to read session list."));
  // The stored sessions' cache files are gone, so the next reads are fresh.
  EXPECT_FALSE(std::filesystem::exists(cache_file));
}

TEST_F(ReconciliationTest, TwoPassesNeverOverlap) {
  // The first pass waits inside its list request until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most_inside = 0;
  int entered = 0;
  bool release = false;
  const std::string body = sessions_xml({});
  // Runs on the server's side and shares the counters with the test through `mu`. Waiting on `cv`
  // releases the mutex, so a second request could enter and be counted while the first is held.
  server.on("GET", "/status/sessions", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    most_inside = std::max(most_inside, ++inside);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --inside;
    return xml_response(body);
  });
  std::thread first(check_active_sessions);
  {
    std::unique_lock lock(mu);
    // Starts the second pass only once the first is known to be inside its request.
    cv.wait(lock, [&] { return entered == 1; });
  }
  std::thread second(check_active_sessions);
  {
    // The second pass must not reach the server while the first is in it.
    std::unique_lock lock(mu);
    // False means the 200 ms passed without a second request. This is an EXPECT because an early
    // return would destroy threads that are still joinable, which ends the whole program, and
    // would leave the first request waiting for `release`.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return entered == 2; }));
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  // The second pass was held back, not dropped: it made its own request after the first had
  // finished.
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(most_inside, 1);
}

// Adds a fake account service, which offers the releases, to the media server, which reports the
// version it is running.
class ServerUpdateTest : public ReconciliationTest {
 protected:
  void SetUp() override {
    ReconciliationTest::SetUp();
    service_urls::set_base(Service::account, account.url());
    CONFIG->set_setting("PMS_PLATFORM", "Linux");
    server_version("1.40.0.7998-c29d4c0c8");
  }
  void TearDown() override {
    // The base address is shared state outside the fixture, so it is put back before the next test
    // runs.
    service_urls::reset();
    ReconciliationTest::TearDown();
  }
  // Calling this again stands for a server that has been updated in the meantime.
  void server_version(const std::string& version) {
    server.on("GET", "/identity",
              xml_response(R"(<MediaContainer size="0" machineIdentifier="fake-pms-machine-id" version=")" + version +
                           "\"/>"));
  }
  FakeAccountService account;
};

// The check keeps no memory of what it announced: two rounds with the same versions queue the
// event twice. Once the server reports the offered version itself, nothing is queued.
TEST_F(ServerUpdateTest, EveryCheckThatFindsAnUpdateQueuesIt) {
  for (int check = 0; check < 2; ++check) {
    activity::check_server_updates();
    const auto events = drain_queue();
    ASSERT_EQ(actions_of(events), std::vector<std::string>{"on_pmsupdate"});
    EXPECT_EQ(events[0]["pms_download_info"]["version"], "1.41.0.8000-abcdef012");
    EXPECT_EQ(events[0]["pms_download_info"]["update_available"], true);
  }
  EXPECT_TRUE(logged("INFO", "Kestrune Monitor :: Current PMS version: 1.40.0.7998-c29d4c0c8"));
  EXPECT_TRUE(logged("INFO", "Kestrune Monitor :: PMS update available version: 1.41.0.8000-abcdef012"));

  server_version("1.41.0.8000-abcdef012");
  activity::check_server_updates();
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_TRUE(logged("INFO", "Kestrune Monitor :: No PMS update available."));
}

TEST_F(ServerUpdateTest, NoReleaseRecordQueuesNothing) {
  account.on("GET", "/api/downloads/5.json", FakeResponse{404, "Not Found"});
  activity::check_server_updates();
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_TRUE(logged("INFO", "Kestrune Monitor :: Checking for PMS updates..."));
  // Without a release record the check ends before it gets to log the server's version.
  EXPECT_EQ(log_text().find("Current PMS version"), std::string::npos);
}

}  // namespace
}  // namespace vornix::test
