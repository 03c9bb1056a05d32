// The schedules of the newsletters: NEWSLETTER_SCHED holds one cron job per
// active newsletter ("newsletter-<id>"), whose run only puts a newsletter run
// record on NOTIFY_QUEUE; a notification worker carries the run out.
//
// The cron fields are read in the local time zone (helpers::time_zone_name,
// the zone the newsletter window and its dates use), so "0 0 * * 0" is the
// user's Sunday midnight; the scheduler itself counts in UTC.
//
// Thread safety: every function may be called from any thread; each opens
// its own database gateway. Jobs are re-timed under the scheduler's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vornix/core/json.h"
#include "vornix/core/scheduler.h"

namespace vornix::newsletter_handler {

// The running newsletter scheduler, or nullptr before the first start.
// Holding the answer keeps the object alive.
std::shared_ptr<Scheduler> newsletter_sched();

// Makes and starts NEWSLETTER_SCHED (replacing, and shutting down without
// waiting, one that runs), then schedules the stored newsletters.
void start_newsletter_scheduler();
// Shuts the newsletter scheduler down without waiting and forgets it (tests,
// which must not leave its threads on their clock). Does nothing when there
// is none.
void stop_newsletter_scheduler();

// "newsletter-<id>" and "<agent label> (newsletter_id <id>)".
std::string newsletter_job_id(std::int64_t newsletter_id);
std::string newsletter_job_name(const std::string& agent_label, std::int64_t newsletter_id);

// Puts {newsletter: true, newsletter_id, notify_action, further values} on
// NOTIFY_QUEUE; the three keys of the record win over `further` values of
// the same name. An empty action logs at debug level and queues nothing.
void add_newsletter_each(std::int64_t newsletter_id, const std::string& notify_action,
                         const Json& further = Json::object());

// For every stored newsletter (or only `newsletter_id`): an active one gets
// its job added or re-timed to its cron text, an inactive one loses it. A
// given id that is not stored loses its job too (the newsletter was
// deleted). A database failure is logged and changes nothing.
void schedule_newsletters(std::optional<std::int64_t> newsletter_id = std::nullopt);

enum class ScheduleOutcome {
  scheduled,    // a new job
  rescheduled,  // the job has the new trigger
  removed,
  unchanged,  // removing a job that does not exist, or no scheduler
  failed,     // the cron text was refused; an existing job is left as it was
};

// Adds, re-times or removes the job `job_id` of NEWSLETTER_SCHED. The cron
// text is split into words like a shell command line and its first five
// words are the cron fields (further words are ignored), read in the local
// time zone. `job_name` names the job in the log lines. A text that cannot be
// read, or that never fires, logs "Failed to schedule newsletter" (or
// "Failed to re-schedule newsletter") with the reason.
ScheduleOutcome schedule_newsletter_job(const std::string& job_id, const std::string& job_name, Scheduler::JobFn func,
                                        bool remove_job, const std::string& cron);

}  // namespace vornix::newsletter_handler
