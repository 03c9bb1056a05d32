// The main scheduler SCHED and its job set: update checks, database
// optimisation and backups, configuration backups, and either the jobs that
// keep the media server's data fresh (while its websocket is connected) or
// the job that tries to reconnect (while it is not).
//
// Jobs are keyed by their display names. Rebuilds come from the websocket
// client on every connect and disconnect, from the first-run wizard, from the
// media server client and from the settings save.
//
// Thread safety: initialize_scheduler and schedule_job may be called from any
// thread; rebuilds are serialised by SCHED_LOCK. SCHED itself is created by
// start and read by shutdown (on the signal watcher's thread) under SCHED_LOCK:
// every reader outside a rebuild takes the lock too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vornix/core/scheduler.h"

namespace vornix {

// The main scheduler (UTC), created not started by start(); the first rebuild
// that gives it jobs starts it.
extern std::unique_ptr<Scheduler> SCHED;
extern std::mutex SCHED_LOCK;

// Rebuilds the whole job set from the settings and the connection state.
// Does nothing while SCHED or CONFIG does not exist.
void initialize_scheduler();

// Adds, re-times or removes the job `name`: a total interval of zero or less
// removes it, a changed interval re-times it (the function stays), an equal
// interval leaves it untouched, a missing job with a positive interval is
// added. Logs what it changed.
void schedule_job(std::function<void()> func, const std::string& name, std::int64_t hours = 0, std::int64_t minutes = 0,
                  std::int64_t seconds = 0);

}  // namespace vornix
