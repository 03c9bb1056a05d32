// The reachability handler: follows the media server's remote access through
// its "reachability" notifications and keeps PLEX_REMOTE_ACCESS_UP. A failure
// sets the flag down and arms the job "on_extdown", which queues the
// "on_extdown" event after NOTIFY_REMOTE_ACCESS_THRESHOLD seconds; access
// that returns before then cancels the job and nothing is announced, access
// that returns later queues "on_extup".
//
// Thread safety: process() runs on the websocket thread, the only writer of
// PLEX_REMOTE_ACCESS_UP; the down notice runs on an activity scheduler worker.
#pragma once

#include <string_view>

#include "vornix/core/json.h"

namespace vornix::activity {

// The activity scheduler's job of the delayed remote-access-down notice.
inline constexpr std::string_view EXTDOWN_JOB_ID = "on_extdown";

class ReachabilityHandler {
 public:
  // One entry of a "reachability" message; its `reachability` says whether
  // the server finds itself reachable (false when absent).
  explicit ReachabilityHandler(const Json& data);

  // Reads the remote-access record when remote access is enabled and the
  // entry may change something, and moves the flag, the job and the events.
  void process();

  // True when the media server publishes itself to the account service
  // ("PublishServerOnPlexOnlineKey"); false when it cannot be read.
  static bool remote_access_enabled();

  // The delayed notice: queues "on_extdown" with the record read when it was
  // scheduled.
  static void on_extdown(const Json& remote_access_info);

 private:
  bool is_reachable_;
};

}  // namespace vornix::activity
