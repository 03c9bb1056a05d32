// Messages, a marker job and the stale-session job on one session at once:
// whatever order they meet in, each play is written once and announced once.
#include <set>
#include <thread>

#include "activity_handler_test.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ActivityHandlerTest, MessagesAMarkerJobAndTheStaleJobAtOnceWriteEachPlayOnce) {
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  serve_item(100, 7200000, {{"intro", 60000, 90000}});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    activity::activity_sched()->remove_all_jobs();
    {
      MonitorDatabase db(db_path);
      for (const char* table :
           {"sessions", "session_history", "session_history_media_info", "session_history_metadata"})
        db.action(std::string("DELETE FROM ") + table);
    }
    (void)actions();
    events.clear();

    // The marker job is due in 5 s and the stale job in 300 s: both run as
    // the clock jumps, while the websocket thread goes on with the play.
    send(message("playing", 55000));
    const std::int64_t started = json::integer(live_rows().at(0), "started");
    manual_clock->advance(300s);
    std::thread websocket([&] {
      send(message("playing", 58000));
      send(message("paused", 61000));
      send(message("stopped", 62000));
    });
    websocket.join();
    settle();

    (void)actions();
    std::multiset<std::int64_t> stops;
    for (const Json& event : events)
      if (json::str(event, "notify_action") == "on_stop") stops.insert(json::integer(event["stream_data"], "started"));
    const Json written = rows("SELECT started FROM session_history");
    std::multiset<std::int64_t> plays;
    for (const Json& play : written) plays.insert(json::integer(play, "started"));
    EXPECT_EQ(plays.count(started), 1u);
    EXPECT_EQ(stops, plays);
  }
}

}  // namespace
}  // namespace vornix::test
