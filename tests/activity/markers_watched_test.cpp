// Markers reached and plays watched, as the state machine announces them.
#include "activity_handler_test.h"
#include "vornix/activity/activity_handler.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/pms/metadata_cache.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
using Actions = std::vector<std::string>;

const std::string kIntroJob = "session_key-12-marker-1";

TEST_F(ActivityHandlerTest, AnIntroIsAnnouncedOncePerEntryIntoItsWindow) {
  serve_item(100, 7200000, {{"intro", 60000, 90000}});
  // 10 s before the intro: a job for its start.
  send(message("playing", 50000));
  EXPECT_EQ(actions(), Actions{"on_play"});
  EXPECT_EQ(due_in(kIntroJob), 10);
  EXPECT_EQ(live_rows()[0]["marker"], 1);

  advance(10s);
  EXPECT_EQ(actions(), Actions{"on_intro"});
  EXPECT_EQ(events.back()["marker"], (Json{{"id", 71},
                                           {"type", "intro"},
                                           {"start_time_offset", 60000},
                                           {"end_time_offset", 90000},
                                           {"first", nullptr},
                                           {"final", nullptr}}));
  Json row = live_rows()[0];
  EXPECT_EQ(row["view_offset"], 60000);
  EXPECT_EQ(row["intro"], 1);

  // Inside the window nothing more; out of every window the row forgets it;
  // back inside, it fires at once.
  send(message("playing", 70000));
  EXPECT_EQ(actions(), Actions{});
  send(message("playing", 120000));
  row = live_rows()[0];
  EXPECT_EQ(row["marker"], 0);
  EXPECT_EQ(row["intro"], 0);
  send(message("playing", 65000));
  EXPECT_EQ(actions(), Actions{"on_intro"});
  EXPECT_EQ(due_in(kIntroJob), std::nullopt);
}

// The marker job was set while playing; the user paused before the marker
// came. The job's stamp must not put the row back to "playing", or the next
// "paused" message would announce the pause a second time.
TEST_F(ActivityHandlerTest, AMarkerReachedDuringAPauseKeepsThePause) {
  serve_item(100, 7200000, {{"intro", 60000, 90000}});
  send(message("playing", 50000));
  EXPECT_EQ(due_in(kIntroJob), 10);
  manual_clock->advance(2s);
  send(message("paused", 52000));
  advance(8s);
  EXPECT_EQ(actions(), (Actions{"on_play", "on_pause", "on_intro"}));
  EXPECT_EQ(live_rows()[0]["state"], "paused");

  manual_clock->advance(5s);
  send(message("paused", 52000));
  EXPECT_EQ(actions(), Actions{});
  EXPECT_EQ(live_rows()[0]["state"], "paused");
}

TEST_F(ActivityHandlerTest, AMarkerJobAfterThePlayEndedDoesNothing) {
  serve_item(100, 7200000, {{"intro", 60000, 90000}});
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  send(message("playing", 55000));
  EXPECT_EQ(due_in(kIntroJob), 5);
  send(message("stopped", 56000));
  advance(5s);
  EXPECT_EQ(actions(), (Actions{"on_play", "on_stop"}));

  // Nor does one whose play moved out of the window before it was due.
  send(message("playing", 55000));
  send(message("playing", 20000));
  advance(5s);
  EXPECT_EQ(actions(), Actions{"on_play"});
  // Every message stamps where the play was last seen.
  EXPECT_EQ(live_rows()[0]["view_offset"], 20000);
}

TEST_F(ActivityHandlerTest, WatchedFollowsTheWatchedMarkerSetting) {
  // A 1000-second movie: first credits at 700 s, final credits at 900 s, the
  // 85 % mark at 850 s.
  const std::vector<std::int64_t> offsets = {600000, 700000, 860000, 900000};
  struct Case {
    int watched_marker;
    bool final_marker;
    int watched_at;  // index into offsets; -1: never
  };
  const Case cases[] = {{0, true, 2}, {1, true, 3}, {2, true, 1}, {3, true, 1}, {1, false, -1}};
  // Two notifiers have "on_watched" on; notifier 1 already sent it.
  std::vector<bool> asked_notified;
  activity::hooks().get_notify_state_enabled = [&](const Json& session, const std::string& action, bool notified) {
    EXPECT_EQ(action, "on_watched");
    EXPECT_EQ(json::str(session, "session_key"), "12");
    asked_notified.push_back(notified);
    return notified ? Json::array({{{"notifier_id", 1}, {"timestamp", 1}}})
                    : Json::array({{{"notifier_id", 2}, {"timestamp", nullptr}}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("WATCHED_MARKER " + std::to_string(c.watched_marker) + (c.final_marker ? "" : " without final"));
    clear_live_rows();
    CONFIG->set_setting("WATCHED_MARKER", c.watched_marker);
    std::vector<Marker> markers = {{"credits", 700000, 800000, false}};
    if (c.final_marker) markers.push_back({"credits", 900000, 1000000, true});
    serve_item(100, 1000000, markers);
    int watched_at = -1;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      send(message("playing", offsets[i]));
      for (const std::string& action : actions())
        if (action == "on_watched") {
          EXPECT_EQ(watched_at, -1) << "watched twice";
          watched_at = static_cast<int>(i);
          EXPECT_EQ(events.back()["notifier_id"], 2);
        }
    }
    EXPECT_EQ(watched_at, c.watched_at);
    EXPECT_EQ(live_rows()[0]["watched"], c.watched_at >= 0 ? 1 : 0);
  }
  EXPECT_EQ(asked_notified, std::vector<bool>(4, false));
}

TEST_F(ActivityHandlerTest, BufferingNeverMarksAPlayWatched) {
  CONFIG->set_setting("WATCHED_MARKER", 0);
  send(message("playing", 1000));
  send(message("buffering", 7000000));
  EXPECT_EQ(live_rows()[0]["watched"], 0);
  send(message("playing", 7000000));
  EXPECT_EQ(live_rows()[0]["watched"], 1);
}

TEST_F(ActivityHandlerTest, MarkersComeFromTheCacheFileAsItStandsNow) {
  CONFIG->set_setting("METADATA_CACHE_SECONDS", 30);
  send(message("playing", 10000));
  send(message("playing", 20000));

  // An expired copy is read again from the server; the row is still too
  // young to be rewritten from the session list.
  server.clear_requests();
  manual_clock->advance(31s);
  send(message("playing", 30000));
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);
  EXPECT_EQ(session_requests(), 0u);
  EXPECT_EQ(due_in(kIntroJob), std::nullopt);

  // A new copy of the record in the file counts at the next message.
  Json record = metadata_record(100);
  record["markers"] =
      Json::array({{{"id", 9}, {"type", "intro"}, {"start_time_offset", 60000}, {"end_time_offset", 90000}}});
  ASSERT_TRUE(metadata_cache::write("12", record));
  send(message("playing", 55000));
  EXPECT_EQ(due_in(kIntroJob), 5);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);
}

}  // namespace
}  // namespace vornix::test
