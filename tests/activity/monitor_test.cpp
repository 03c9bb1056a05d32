/*
 * Prepares and clears the process-wide state that websocket tests share: service addresses, the
 * main scheduler and the connection flags. Tear-down ends the websocket threads before it resets
 * that state, so none of them outlives it. The free helpers poll a condition and count text.
 */
#include "monitor_test.h"

#include <thread>

#include "fakes/offline_services.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"

namespace vornix::test {

void MonitorTest::SetUp() {
  ActivityTest::SetUp();
  use_media_server(server.port());
  CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 0);
  server.set_sessions({});
  service_urls::set_base(Service::account, account.url());
  account.on("GET", "/api/v2/ping", FakeResponse{200, "<pong>true</pong>", "text/xml", {}, {}});
  {
    // The lock covers only the swap of the pointer and is released before the activity scheduler
    // starts.
    std::lock_guard guard(SCHED_LOCK);
    SCHED = std::make_unique<Scheduler>("MainScheduler");
  }
  activity::start_activity_scheduler();
  PLEX_SERVER_UP = ServerUp::unknown;
  WS_CONNECTED = false;
}

void MonitorTest::TearDown() {
  web_socket::shutdown();
  EXPECT_TRUE(web_socket::wait_threads_ended(std::chrono::seconds(20)));
  web_socket::set_lifecycle(std::nullopt);
  activity::stop_activity_scheduler();
  {
    std::lock_guard guard(SCHED_LOCK);
    SCHED.reset();
  }
  PLEX_SERVER_UP = ServerUp::unknown;
  WS_CONNECTED = false;
  point_services_at_closed_port();
  ActivityTest::TearDown();
}

std::set<std::string> MonitorTest::main_jobs() {
  // Valid only between set-up and tear-down, as SCHED is dereferenced unchecked; the ids are
  // copied out under the lock.
  std::lock_guard guard(SCHED_LOCK);
  std::set<std::string> out;
  for (const auto& job : SCHED->get_jobs()) out.insert(job.id);
  return out;
}

std::vector<std::string> MonitorTest::actions_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(json::str(event, "notify_action"));
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, so even a zero limit evaluates the condition once.
  return pred();
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // Resumes behind each match, so overlaps do not count: "aa" in "aaaa" gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace vornix::test
