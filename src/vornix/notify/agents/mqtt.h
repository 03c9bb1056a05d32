// The MQTT agent: one message published to a broker with libmosquitto. The
// connect is asynchronous and driven by our own loop within the limits;
// with QoS 1 or 2 the send waits for the broker's acknowledgement before it
// disconnects, so that true means the broker has the message.
//
// Thread safety: an agent object belongs to one send.
#pragma once

#include <optional>
#include <string>

#include "vornix/notify/agents/peer_limits.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

// `text` with its plain brace fields ("{user}") filled from `parameters`
// ("{{" and "}}" are braces); nothing, with the field's name in `missing`,
// when a field names no parameter.
std::optional<std::string> fill_topic(const std::string& text, const Json& parameters, std::string& missing);

class MQTT : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;

  PeerLimits limits;
};

}  // namespace vornix::agents
