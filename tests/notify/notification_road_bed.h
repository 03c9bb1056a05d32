// The bed of the notification road tests: the hosting bed with the fake
// media server as the configured server, recording agents over the agent
// table (one that records, one that fails, one that throws, one that fails
// its first send only), notifiers added by form values, and the queue run
// through the real worker loop in the test's thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "fakes/plex_fakes.h"
#include "hosting_test_bed.h"
#include "notify_test_agents.h"
#include "vornix/core/json.h"

namespace vornix::test {

inline constexpr int kFailingAgentId = 95;
inline constexpr int kThrowingAgentId = 96;
inline constexpr int kFlakyAgentId = 97;

// What the recording agent saw of its own notify_log row while it ran.
struct RowSeen {
  std::int64_t notification_id = 0;
  Json row;  // {} when there was no row
};
std::vector<RowSeen> rows_seen_by_agents();

// The agents above over the table's Discord row, the test agent's id (the
// probing recorder: it reads its row before recording) and three new ids;
// clears what they recorded.
std::vector<notifiers::AgentDescriptor> road_agents();

class NotificationRoadTest : public HostingTestBed {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A notifier of `agent_id` saved with the form `values` ("on_play": 1,
  // "on_play_subject": ..., "custom_conditions": ...); its id.
  std::string add_notifier(int agent_id, const Json& values);

  // Runs the worker loop here until the queue is empty (items queued while
  // it runs included).
  void run_queue();
  // Takes every queued item off without handling it.
  std::vector<Json> take_queue();

  // The notify_log rows in id order.
  Json log_rows() { return rows("notify_log"); }

  FakeMediaServer pms;
  notifiers::AgentTableOverride agents{road_agents()};
};

// A stream event's data: a live-session copy of the fixture movie.
Json movie_stream(std::int64_t view_offset = 600'000, std::int64_t duration = 6'000'000);

}  // namespace vornix::test
