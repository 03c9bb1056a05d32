// How long the agents that talk to a peer of their own protocol (MQTT,
// SMTP, GNTP) wait for it, so that no peer can hold a notification worker.
#pragma once

#include <chrono>

namespace vornix::agents {

struct PeerLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

}  // namespace vornix::agents
