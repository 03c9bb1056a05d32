// The bed of the tests that connect and disconnect the notification
// websocket: the activity bed with the fake media server as the configured
// server, a fake account service answering the token check, a main
// scheduler to rebuild, a running activity scheduler, and the connection
// flags at their start values. Every websocket thread is ended at tear-down.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "activity_test.h"
#include "fakes/plex_fakes.h"

namespace vornix::test {

class MonitorTest : public ActivityTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The ids of the main scheduler's jobs.
  static std::set<std::string> main_jobs();
  // The notify_action of each event.
  static std::vector<std::string> actions_of(const std::vector<Json>& events);

  FakeMediaServer server;
  FakeAccountService account;
};

// Polls `pred` (real time, bounded); its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part);

}  // namespace vornix::test
