// The bed of the state-machine tests: the activity bed with the fake media
// server as the configured server, a running activity scheduler on the
// manual clock, and ways to script the server's session list and items,
// send "playing" messages and wait for the scheduler's jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity_test.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/scheduler.h"

namespace vornix::test {

class ActivityHandlerTest : public ActivityTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One session in the server's list.
  struct Listed {
    int session_key = 12;
    int rating_key = 100;
    std::string platform = "Windows";
    std::string transcode;  // the transcode session's id; none when empty
  };
  // What "/status/sessions" answers from now on.
  void list_sessions(const std::vector<Listed>& sessions);

  struct Marker {
    std::string type;
    std::int64_t start;
    std::int64_t end;
    bool final = false;
  };
  // What "/library/metadata/<rating_key>" answers from now on: the fixture
  // movie 100 with that key, duration (ms) and markers (ids 71, 72, ...).
  void serve_item(int rating_key, std::int64_t duration, const std::vector<Marker>& markers);

  // A "playing" message entry of session 12 and item 100.
  static Json message(const std::string& state, std::int64_t view_offset, const Json& extra = Json::object());
  void send(const Json& entry, MonitorDatabase* db = nullptr);

  // The notify_action of every queued event, taken off the queue.
  std::vector<std::string> actions();
  std::vector<Json> events;  // the events actions() took, in order

  // The live rows, by id.
  Json live_rows() const;
  void clear_live_rows() const;
  // Seconds from now to the job's next run; nothing when there is no such job.
  std::optional<std::int64_t> due_in(const std::string& id) const;
  // Moves the clock and waits until no job is due or running.
  void advance(std::chrono::seconds by);
  void settle() const;

  std::size_t session_requests() const { return server.count("GET", "/status/sessions"); }

  FakeMediaServer server;
};

}  // namespace vornix::test
