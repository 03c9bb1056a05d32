// The stand-in consumer of the notification queue.
#include "vornix/notification_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"

using namespace std::chrono_literals;
using vornix::Json;
using vornix::NOTIFY_QUEUE;

namespace {

class NotificationSinkTest : public vornix::test::TempDirTest {};

// Two workers share the global queue, so the checks count lines and do not depend on which worker
// took which event.
TEST_F(NotificationSinkTest, EventsAreLoggedAndDroppedAndStopMarkersEndTheWorkers) {
  std::optional<Json> leftover;
  // The queue is process-wide; records left by other tests would be logged as dropped and spoil
  // the counts.
  while (NOTIFY_QUEUE.try_get(leftover)) {
  }
  // Opened before the sink starts, otherwise its starting line would be missed.
  vornix::test::MainLog log(tmp.file("logs"));
  vornix::start_notification_sink(2);
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_play"}, {"stream_data", Json::object()}});
  NOTIFY_QUEUE.put(Json::object());  // an empty record is skipped
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_intdown"}});
  // One marker ends one worker, so two are needed, and they are queued behind the events.
  NOTIFY_QUEUE.put(std::nullopt);
  NOTIFY_QUEUE.put(std::nullopt);

  const char* exiting = "Kestrune NotificationHandler :: Notification thread exiting...";
  // Waits up to five seconds, 1000 times 5 ms, and stops as soon as both workers have reported.
  for (int i = 0; i < 1000 && log.count("INFO", exiting) < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.count("INFO", exiting), 2) << log.text();
  EXPECT_EQ(NOTIFY_QUEUE.size(), 0u);
  EXPECT_EQ(log.count("INFO", "Kestrune NotificationHandler :: Starting background notification handler (2 threads)."),
            1);
  EXPECT_EQ(log.count_prefix("DEBUG", "Kestrune NotificationHandler :: No notification agents in this build; dropped"),
            2)
      << log.text();
  EXPECT_EQ(
      log.count("DEBUG", "Kestrune NotificationHandler :: No notification agents in this build; dropped on_play."), 1);
}

}  // namespace
