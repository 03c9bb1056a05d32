// The on-screen message of a media player: Kodi (`XBMC`) and Plex Home
// Theater (`PLEX`) share this behaviour and differ only in their names and
// labels. Players from Kodi 12 on take a JSON-RPC call; older ones the
// built-in command of their old HTTP command interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

class XBMC : public Notifier {
 public:
  using Notifier::Notifier;

  // Shows the message on every host of `hosts` in turn; false at the first
  // host that fails (the later ones are not tried).
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;

  // One JSON-RPC call to the player at `host` (its base address): the
  // answer's "result", or nothing when the request failed (logged by the
  // request layer) or the answer holds none.
  std::optional<Json> _sendjson(const std::string& host, const std::string& method, const Json& params);
  // One built-in command through the old HTTP command interface: the
  // answer's body, or nothing when the request failed.
  std::optional<std::string> _sendhttp(const std::string& host, const std::string& command);

  // The built-in command that shows a notification, each text a quoted
  // parameter so that commas and parentheses in it stay text.
  static std::string notification_command(const std::string& subject, const std::string& body, std::int64_t display_ms);
};

}  // namespace vornix::agents
