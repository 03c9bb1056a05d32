// The state machine driven message by message against the fake media server:
// the events queued, the live row, the jobs left on the activity scheduler
// and the requests the server saw.
#include <filesystem>
#include <thread>

#include "activity_handler_test.h"
#include "vornix/activity/activity_handler.h"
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
  for (const Case& c : {Case{9'000, hour}, Case{11'000, hour - 11'000}}) {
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
  EXPECT_EQ(count("session_history"), 2);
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
    MonitorDatabase(db_path).action("DELETE FROM sessions");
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

}  // namespace
}  // namespace vornix::test
