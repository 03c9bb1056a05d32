/*
 * Keeps one process-wide scheduler and brings its cron jobs in line with the newsletters table.
 * Starting swaps in a fresh scheduler and then loads the rows; each row becomes a call of
 * schedule_newsletter_job, which adds, re-times or removes a job. A job that fires calls
 * add_newsletter_each, which queues a record and returns. The shared pointer has a mutex that is
 * held just to copy or exchange it, so a caller can go on using a scheduler that is being
 * replaced.
 */
#include "vornix/notify/newsletter_handler_schedule.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix::newsletter_handler {

namespace {

std::mutex g_newsletter_sched_mu;
std::shared_ptr<Scheduler> g_newsletter_sched;

// The zone of the newsletter window; UTC when the database has no such zone.
const date::time_zone* newsletter_zone() {
  try {
    // locate_zone throws for a name it does not know. The pointer it returns belongs to the date
    // library and must not be freed.
    return date::locate_zone(helpers::time_zone_name());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The trigger of a cron text, or the reason it cannot be one.
std::variant<CronTrigger, std::string> newsletter_trigger(const std::string& cron) {
  try {
    auto words = helpers::split_args(Json(cron));
    // "0 0 * * 0 extra" is cut to "0 0 * * 0". A text of fewer than five words is passed on for
    // CronTrigger to judge.
    if (words.size() > 5) words.resize(5);
    std::string fields;
    for (std::size_t i = 0; i < words.size(); ++i) fields += (i == 0 ? "" : " ") + words[i];
    CronTrigger trigger(fields, newsletter_zone());
    // A readable expression can still match no day, as "0 0 31 2 *" asks for 31 February. Asking
    // for the next time finds this before a job is made that would stay idle.
    if (!trigger.next_after(clock::wall_now()))
      return fmt::format("Cron expression '{}' never fires", trigger.expression());
    return trigger;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

std::shared_ptr<Scheduler> newsletter_sched() {
  std::lock_guard guard(g_newsletter_sched_mu);
  return g_newsletter_sched;
}

void start_newsletter_scheduler() {
  // Its jobs only put an item on the queue: one worker is plenty.
  auto fresh = std::make_shared<Scheduler>("NEWSLETTER_SCHED", 1);
  // Started before it is published, so whoever gets it from newsletter_sched finds it already
  // started.
  fresh->start();
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard guard(g_newsletter_sched_mu);
    old = std::exchange(g_newsletter_sched, std::move(fresh));
  }
  // Done after the lock is released, so a slow shutdown does not hold up callers of
  // newsletter_sched.
  if (old) old->shutdown(false);
  // Has to follow the exchange: the jobs are added to whatever newsletter_sched returns, which
  // until then is the old scheduler or none.
  schedule_newsletters();
}

void stop_newsletter_scheduler() {
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard guard(g_newsletter_sched_mu);
    old = std::exchange(g_newsletter_sched, nullptr);
  }
  if (old) old->shutdown(false);
}

// Adding, re-timing and removing all find a job by this text, so it must depend on nothing but the
// id.
std::string newsletter_job_id(std::int64_t newsletter_id) { return fmt::format("newsletter-{}", newsletter_id); }

std::string newsletter_job_name(const std::string& agent_label, std::int64_t newsletter_id) {
  return fmt::format("{} (newsletter_id {})", agent_label, newsletter_id);
}

void add_newsletter_each(std::int64_t newsletter_id, const std::string& notify_action, const Json& further) {
  if (notify_action.empty()) {
    logger::debug("Kestrune NewsletterHandler :: Notify called but no action received.");
    return;
  }
  Json record{{"newsletter", true}, {"newsletter_id", newsletter_id}, {"notify_action", notify_action}};
  if (further.is_object()) {
    for (const auto& [key, value] : further.items()) {
      if (!record.contains(key)) record[key] = value;
    }
  }
  NOTIFY_QUEUE.put(std::optional<Json>(std::move(record)));
}

void schedule_newsletters(std::optional<std::int64_t> newsletter_id) {
  Json rows;
  try {
    // The gateway ends with the try block, before the jobs are touched.
    MonitorDatabase db;
    if (newsletter_id) {
      rows = db.select("SELECT id, agent_label, cron, active FROM newsletters WHERE id = ?",
                       Json::array({*newsletter_id}));
    } else {
      rows = db.select("SELECT id, agent_label, cron, active FROM newsletters");
    }
  } catch (const std::exception& e) {
    logger::error("Kestrune NewsletterHandler :: Unable to read the newsletters to schedule: {}", e.what());
    return;
  }
  if (newsletter_id && rows.empty()) {
    const auto job_id = newsletter_job_id(*newsletter_id);
    // The removal path returns before it looks at the function or the cron text, so both can be
    // empty. The job id doubles as the name because there is no row left to take a label from.
    schedule_newsletter_job(job_id, job_id, {}, true, "");
    return;
  }
  for (const auto& row : rows) {
    const std::int64_t id = json::integer(row, "id");
    const bool active = helpers::cast_to_int(json::field(row, "active")) != 0;
    // The id is captured by value because the job runs long after this loop has ended. An inactive
    // newsletter is removed without its cron text being read.
    schedule_newsletter_job(
        newsletter_job_id(id), newsletter_job_name(json::str(row, "agent_label"), id),
        [id] { add_newsletter_each(id, "on_cron"); }, !active, json::str(row, "cron"));
  }
}

ScheduleOutcome schedule_newsletter_job(const std::string& job_id, const std::string& job_name, Scheduler::JobFn func,
                                        bool remove_job, const std::string& cron) {
  const auto sched = newsletter_sched();
  if (!sched) {
    logger::debug("Kestrune NewsletterHandler :: No newsletter scheduler; {} left as it is.", job_name);
    return ScheduleOutcome::unchanged;
  }
  // This is a snapshot: another thread may add or remove the job before the calls below, so their
  // own results are checked as well.
  const bool exists = sched->get_job(job_id).has_value();
  if (remove_job) {
    if (!exists || !sched->remove_job(job_id)) return ScheduleOutcome::unchanged;
    logger::info("Kestrune NewsletterHandler :: Removed scheduled newsletter: {}", job_name);
    return ScheduleOutcome::removed;
  }
  // The text is read before the scheduler is changed, which is why a refused one leaves the old
  // timing in force.
  auto trigger = newsletter_trigger(cron);
  if (const auto* reason = std::get_if<std::string>(&trigger)) {
    if (exists) {
      logger::error("Kestrune NewsletterHandler :: Failed to re-schedule newsletter: {}", *reason);
    } else {
      logger::error("Kestrune NewsletterHandler :: Failed to schedule newsletter: {}", *reason);
    }
    return ScheduleOutcome::failed;
  }
  auto& chosen = std::get<CronTrigger>(trigger);
  // The trigger is not moved here, since add_job needs it if re-timing fails. The function is not
  // handed over either, so a re-timed job keeps the one it was added with.
  if (exists && sched->reschedule_job(job_id, chosen)) {
    logger::info("Kestrune NewsletterHandler :: Re-scheduled newsletter: {}", job_name);
    return ScheduleOutcome::rescheduled;
  }
  // Also reached when the job went away since it was looked up.
  if (!func || !sched->add_job(job_id, std::move(func), std::move(chosen))) {
    logger::error("Kestrune NewsletterHandler :: Failed to schedule newsletter: {}", job_name);
    return ScheduleOutcome::failed;
  }
  logger::info("Kestrune NewsletterHandler :: Scheduled newsletter: {}", job_name);
  return ScheduleOutcome::scheduled;
}

}  // namespace vornix::newsletter_handler
