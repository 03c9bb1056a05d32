// Background job scheduler shared by the whole program: the main scheduler
// SCHED, the activity scheduler and the newsletter scheduler are instances.
//
// Jobs are addressed by id. Triggers work in UTC on the program's clock
// (core/clock.h), so tests move days in milliseconds:
//   - interval: first run one interval after the job was added or re-timed,
//     then every interval, counted on the monotonic clock (a wall clock set
//     back or forward does not move them);
//   - date: one run at a given time, then the job is gone;
//   - delay: one run once a span of monotonic time has passed ("in 5
//     minutes"), then the job is gone; a wall clock set back or forward
//     neither delays nor hastens it;
//   - cron: standard five fields (minute hour day-of-month month day-of-week,
//     0 or 7 = Sunday), read in UTC unless the trigger is given a zone.
// A run that is late (the clock jumped, the machine slept) runs once, however
// many runs were missed, and there is no limit on how late it may start. A job
// whose previous run is still going is not started again; that run is skipped.
// A job's exception is logged with its trace and the job stays scheduled.
//
// Thread safety: every member may be called from any thread, including from
// inside a running job (shutdown without waiting is meant for that).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "vornix/core/clock.h"

namespace date {
class time_zone;
}

namespace vornix {

// A cron expression that cannot be read.
class CronError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Standard cron fields. Lists ("1,15"), ranges ("1-5"), steps ("*/10",
// "0-30/5") and English names ("jan", "mon") are accepted; every number of
// the day-of-week field counts 0 or 7 as Sunday and 1 as Monday. When both the
// day of month and the day of week are restricted, a day matching either
// fires (classic cron rule).
//
// The fields are read as UTC, or as the wall time of `zone` when one is
// given (the zone must outlive the trigger; the time-zone database's zones
// do). In a zone, a local time that a DST change skips fires at the first
// minute after the gap (once, however many of its minutes match), and a
// local time that happens twice fires only the first time.
class CronTrigger {
 public:
  // Throws CronError naming the field at fault.
  explicit CronTrigger(const std::string& expression, const date::time_zone* zone = nullptr);
  // The first firing time strictly after `after`, whole minutes; nothing when
  // the expression never fires (for example "0 0 30 2 *").
  std::optional<clock::WallTime> next_after(clock::WallTime after) const;
  const std::string& expression() const { return expression_; }
  // The zone's name; "UTC" for a trigger without one.
  std::string zone_name() const;

 private:
  // The first local (or UTC) minute at or after `from` that the fields
  // match, counted as minutes since 1970-01-01 00:00 of that clock.
  std::optional<std::chrono::minutes> first_match(std::chrono::minutes from) const;

  std::string expression_;
  const date::time_zone* zone_ = nullptr;
  std::uint64_t minutes_ = 0;  // bit i: minute i
  std::uint32_t hours_ = 0;
  std::uint32_t days_ = 0;     // bit 1..31
  std::uint16_t months_ = 0;   // bit 1..12
  std::uint8_t weekdays_ = 0;  // bit 0..6, 0 = Sunday
  bool dom_any_ = true;        // field starts with "*": day of month and week must both match
  bool dow_any_ = true;
};

struct IntervalTrigger {
  std::chrono::seconds interval{0};
};

struct DateTrigger {
  clock::WallTime run_at;
};

struct DelayTrigger {
  clock::Duration delay{0};  // zero or negative: due at once
};

using Trigger = std::variant<IntervalTrigger, DateTrigger, CronTrigger, DelayTrigger>;

// Builds an interval trigger of hours, minutes and seconds.
IntervalTrigger interval_trigger(std::int64_t hours, std::int64_t minutes = 0, std::int64_t seconds = 0);

// A copy of one job's state.
struct JobInfo {
  std::string id;
  // "interval[06:00:00]", "date[2026-01-02 03:04:05 UTC]", "cron[0 0 * * 0]",
  // a zoned cron trigger "cron[0 0 * * 0, Europe/Oslo]".
  std::string trigger;
  std::optional<std::chrono::seconds> interval;  // interval jobs only
  // Nothing for a one-shot job whose run has begun; for an interval job the
  // wall time its monotonic due time stands for now.
  std::optional<clock::WallTime> next_run;
  bool running = false;
};

class Scheduler {
 public:
  using JobFn = std::function<void()>;

  // `name` names the threads ("<name>" for the dispatcher, "<name>_w<i>" for
  // the `workers` that run jobs). Created stopped: jobs may be added, none
  // runs until start().
  explicit Scheduler(std::string name, int workers = 4);
  // Shuts down, waiting for running jobs unless called from one of them.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the threads. Throws std::logic_error when already started or shut down.
  void start();
  // Stops taking runs. With `wait`, blocks until running jobs end; without it
  // (or when called from inside a job) answers at once and the threads end
  // by themselves. A second call does nothing.
  void shutdown(bool wait = true);
  // Started and not shut down.
  bool running() const;

  // Adds a job under `id`, replacing one of the same id. Answers false (and
  // adds nothing) for a trigger that never fires: a zero or negative interval,
  // a cron expression without a next time. A date in the past runs at once.
  bool add_job(const std::string& id, JobFn fn, Trigger trigger);
  // Gives an existing job a new trigger (function stays; an interval counts
  // from now). Answers false for an unknown id or a trigger that never fires
  // (the job is then left as it was).
  bool reschedule_job(const std::string& id, Trigger trigger);
  // Answers false for an unknown id. A run in progress finishes.
  bool remove_job(const std::string& id);
  void remove_all_jobs();

  std::optional<JobInfo> get_job(const std::string& id) const;
  // All jobs, by next run time (jobs without one last), then id.
  std::vector<JobInfo> get_jobs() const;
  std::size_t job_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vornix
