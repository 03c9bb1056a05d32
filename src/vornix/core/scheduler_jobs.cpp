/*
 * Decides which background jobs run and how often, from the settings and from whether the media
 * server is connected. initialize_scheduler works out an interval for each job and passes it to
 * schedule_job, which compares it with the job held under that name and adds, re-times or removes
 * it. An interval of zero is therefore how a job is switched off, and a rebuild can be repeated
 * without disturbing jobs whose interval is unchanged. The whole rebuild runs under SCHED_LOCK.
 */
#include "vornix/core/scheduler_jobs.h"

#include "vornix/core/config.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/logger.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"

namespace vornix {

std::unique_ptr<Scheduler> SCHED;
std::mutex SCHED_LOCK;

namespace {

// Both ends are included, and a value outside the range gives the fallback, not the nearest end:
// with 1, 24 and 6, a setting of 24 stays 24 but 48 becomes 6.
std::int64_t within(std::int64_t value, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  return value >= lo && value <= hi ? value : fallback;
}

bool set(const char* key) { return !CONFIG->get_str(key).empty(); }

// The jobs call through the hooks at run time, so a hook filled after the
// job was added is used. A core maintenance job runs `work` while its hook is
// empty (tests fill the hook to watch the job run).
std::function<void()> core_job(std::function<void()> services::Hooks::*member, std::function<void()> work) {
  return [member, work = std::move(work)] {
    if (const auto& h = services::hooks().*member) {
      h();
    } else if (work) {
      work();
    }
  };
}

// A job that belongs to a later subsystem: nothing until its hook is filled.
std::function<void()> hook(std::function<void()> services::Hooks::*member) { return core_job(member, nullptr); }

}  // namespace

void schedule_job(std::function<void()> func, const std::string& name, std::int64_t hours, std::int64_t minutes,
                  std::int64_t seconds) {
  // Takes no lock itself: initialize_scheduler already holds SCHED_LOCK when it calls here, and a
  // std::mutex must not be locked twice by one thread.
  if (!SCHED) return;
  const auto trigger = interval_trigger(hours, minutes, seconds);
  const auto job = SCHED->get_job(name);
  if (job) {
    if (trigger.interval <= std::chrono::seconds(0)) {
      SCHED->remove_job(name);
      logger::info("Removed background task: {}", name);
    } else if (job->interval != trigger.interval) {
      // Only the trigger changes; `func` is dropped here, so new code under an existing name takes
      // effect only after the job was removed.
      SCHED->reschedule_job(name, trigger);
      logger::info("Re-scheduled background task: {}", name);
    }
  } else if (trigger.interval > std::chrono::seconds(0)) {
    SCHED->add_job(name, std::move(func), trigger);
    logger::info("Scheduled background task: {}", name);
  }
}

void initialize_scheduler() {
  std::lock_guard guard(SCHED_LOCK);
  if (!SCHED || !CONFIG) return;
  // Read before any job is added, since it decides below whether this rebuild starts the
  // scheduler.
  const bool was_empty = SCHED->job_count() == 0;

  // A disabled check becomes 0 hours, which removes the job.
  const std::int64_t github_hours = CONFIG->get_bool("CHECK_GITHUB") ? CONFIG->get_int("CHECK_GITHUB_INTERVAL") : 0;
  const std::int64_t pms_update_hours =
      CONFIG->get_int("PMS_UPDATE_CHECK_INTERVAL") >= 1 ? CONFIG->get_int("PMS_UPDATE_CHECK_INTERVAL") : 24;
  const std::int64_t backup_hours = within(CONFIG->get_int("BACKUP_INTERVAL"), 1, 24, 6);

  using H = services::Hooks;
  schedule_job(hook(&H::check_update), "Check GitHub for updates", github_hours);
  schedule_job(core_job(&H::optimize_db, [] { database::optimize_db(); }), "Optimize Kestrune database", 24);
  schedule_job(core_job(&H::backup_database, [] { database::make_backup(true, true); }), "Backup Kestrune database",
               backup_hours);
  schedule_job(core_job(&H::backup_config, [] { config::make_backup(true, true); }), "Backup Kestrune config",
               backup_hours);

  // Both branches name the same seven jobs, so a change of connection state also removes the jobs
  // of the other state. A job added to one branch needs its counterpart here with interval 0.
  const bool connected = WS_CONNECTED.load() && set("PMS_IP") && set("PMS_TOKEN");
  auto connect_quietly = [] { services::call(services::hooks().connect_server, false, false); };
  if (connected) {
    schedule_job(hook(&H::get_server_resources), "Refresh Plex server URLs",
                 CONFIG->get_bool("PMS_URL_MANUAL") ? 0 : 12);
    schedule_job(hook(&H::check_server_updates), "Check for Plex updates",
                 CONFIG->get_bool("MONITOR_PMS_UPDATES") ? pms_update_hours : 0);
    schedule_job(hook(&H::refresh_users), "Refresh users list",
                 within(CONFIG->get_int("REFRESH_USERS_INTERVAL"), 1, 24, 12));
    schedule_job(hook(&H::refresh_libraries), "Refresh libraries list",
                 within(CONFIG->get_int("REFRESH_LIBRARIES_INTERVAL"), 1, 24, 12));
    schedule_job(connect_quietly, "Check for server response", 0);
    schedule_job(hook(&H::send_ping), "Websocket ping", 0, 0, CONFIG->get_bool("WEBSOCKET_MONITOR_PING_PONG") ? 10 : 0);
    schedule_job(hook(&H::notify_token_expired), "Check Kestrune Plex token", 1);
  } else {
    schedule_job(hook(&H::get_server_resources), "Refresh Plex server URLs", 0);
    schedule_job(hook(&H::check_server_updates), "Check for Plex updates", 0);
    schedule_job(hook(&H::refresh_users), "Refresh users list", 0);
    schedule_job(hook(&H::refresh_libraries), "Refresh libraries list", 0);
    schedule_job(connect_quietly, "Check for server response", 0, 0, 30);
    schedule_job(hook(&H::send_ping), "Websocket ping", 0);
    schedule_job(hook(&H::notify_token_expired), "Check Kestrune Plex token", 0);
  }

  if (was_empty && SCHED->job_count() > 0) {
    try {
      // A failed start is logged, not thrown, so callers of the rebuild carry on.
      SCHED->start();
    } catch (const std::exception& e) {
      logger::error(e.what());
    }
  }
}

}  // namespace vornix
