// The Growl agent: our own GNTP 1.0 client. Each send registers the
// application with its one notification type, then notifies with the
// program's icon as a binary resource; with a password both messages carry
// its salted SHA-256 key hash.
//
// Thread safety: an agent object belongs to one send; the free functions are
// stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornix/notify/agents/peer_limits.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

inline constexpr int GNTP_PORT = 23053;

struct GrowlAddress {
  std::string host;
  int port = GNTP_PORT;
  bool operator==(const GrowlAddress&) const = default;
};

// The peer of the `host` setting: "" is the local machine, "name:port" is
// split at the first ":", any other text is a host on the GNTP port.
// Nothing when the port is no number in 1..65535.
std::optional<GrowlAddress> growl_address(std::string_view host);

// The key part of a message's first line for `password` and `salt` (raw
// bytes): "SHA256:" + hex(SHA-256(SHA-256(password + salt))) + "." +
// hex(salt), upper-case hexadecimal.
std::string gntp_key_hash(std::string_view password, std::string_view salt);

class GROWL : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;

  PeerLimits limits;
};

}  // namespace vornix::agents
