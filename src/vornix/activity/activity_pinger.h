// Session reconciliation, the media server update check and the entry that
// opens the notification websocket.
//
// check_active_sessions compares the stored live-session rows with the
// sessions the media server reports now, closing, noticing or storing what
// changed while no notifications came in. check_server_updates asks the
// account service for a newer media server release. Both hold monitor_lock()
// (activity_sched.h) for their whole pass, so two passes never overlap.
//
// connect_server runs the reconciliation on the caller's thread and then
// starts the websocket thread, unless a thread of the current connection
// generation is still running.
//
// Thread safety: every function may be called from any thread.
#pragma once

namespace vornix::activity {

void check_active_sessions();
void check_server_updates();

// Logs the reconnect attempt when `log` is set and `startup` is not, then
// reconciles and starts the websocket thread. Failures are logged, never
// thrown.
void connect_server(bool log = true, bool startup = false);

// Ends the running websocket thread, waits for it to leave, then reconciles
// and starts a new one (the settings save, when the media server's settings
// changed while connected). Failures are logged, never thrown.
void reconnect();

}  // namespace vornix::activity
