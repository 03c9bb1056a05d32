// The entries that open the notification websocket: the start-up, the
// reconnect job and the settings save all come here.
#include <exception>

#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/logger.h"

namespace vornix::activity {
namespace {

// The reconciliation before a websocket thread starts. A failed pass leaves
// the live rows as they are: emptying them would lose the plays that ended
// while nobody listened and announce the running ones a second time. The
// next pass tries again.
void reconcile() {
  try {
    check_active_sessions();
  } catch (const std::exception& e) {
    logger::error("Kestrune WebSocket :: Failed to check for active sessions: {}.", e.what());
  }
}

void start_thread() {
  try {
    web_socket::start_thread(reconcile);
  } catch (const std::exception& e) {
    logger::error("Websocket :: Unable to open connection: {}.", e.what());
  }
}

}  // namespace

void connect_server(bool log, bool startup) {
  if (log && !startup) logger::info("Kestrune Monitor :: Attempting to reconnect Plex server...");
  start_thread();
}

void reconnect() {
  web_socket::shutdown();
  logger::info("Kestrune WebSocket :: Reconnecting websocket...");
  start_thread();
}

}  // namespace vornix::activity
