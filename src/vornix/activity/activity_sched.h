// The activity scheduler and the locks that live-session work shares.
//
// ACTIVITY_SCHED runs the one-shot jobs of live sessions (stale-session
// stops, marker callbacks, the server-down and pong watchdogs, the
// recently-added groups). It is made and started by start_activity_scheduler
// and shut down without waiting by stop_activity_scheduler; between a stop and
// the next start there is none, and jobs offered then are dropped.
//
// Lock order: monitor_lock() first (reconciliation and update check hold it
// for a whole pass), then session_lock() of one key, then the database lock.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vornix/core/scheduler.h"

namespace vornix::activity {

// The running activity scheduler, or nullptr while there is none. Holding the
// answer keeps the object alive; a stop in between only shuts it down.
std::shared_ptr<Scheduler> activity_sched();

// Makes and starts a new activity scheduler, replacing (and shutting down
// without waiting) one that still runs.
void start_activity_scheduler();
// Shuts the activity scheduler down without waiting for running jobs and
// forgets it. Does nothing when there is none.
void stop_activity_scheduler();

// Adds or replaces the job `id` on the activity scheduler; false (nothing
// added) when there is none or the trigger never fires.
bool add_activity_job(const std::string& id, Scheduler::JobFn fn, Trigger trigger);
// Removes the job `id`; false when it or the scheduler does not exist.
bool remove_activity_job(const std::string& id);

// The process-wide lock of the reconciliation and the update check. Not
// re-entrant.
std::mutex& monitor_lock();

// The lock of one session key (striped: two keys may share a lock, so never
// hold two at once). Not re-entrant.
std::mutex& session_lock(std::int64_t session_key);

}  // namespace vornix::activity
