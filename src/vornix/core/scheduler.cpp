#include "vornix/core/scheduler.h"

#include <date/tz.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vornix/core/logger.h"
#include "vornix/core/threads.h"

namespace vornix {

namespace {

using namespace std::chrono;

struct CronField {
  const char* what;
  int lo;
  int hi;
  std::array<const char*, 12> names;  // names[i] stands for lo + i (or i for weekdays)
};

constexpr CronField kMinute{"minute", 0, 59, {}};
constexpr CronField kHour{"hour", 0, 23, {}};
constexpr CronField kDay{"day of month", 1, 31, {}};
constexpr CronField kMonth{
    "month", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
constexpr CronField kWeekday{"day of week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

[[noreturn]] void cron_fail(const CronField& f, const std::string& text, const std::string& why) {
  throw CronError(fmt::format("Invalid cron {} field '{}': {}", f.what, text, why));
}

int cron_value(const CronField& f, const std::string& whole, const std::string& token) {
  if (token.empty()) cron_fail(f, whole, "empty value");
  if (std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (token.size() > 3) cron_fail(f, whole, "value out of range");
    int v = std::stoi(token);
    if (v < f.lo || v > f.hi) cron_fail(f, whole, fmt::format("value {} is outside {}-{}", v, f.lo, f.hi));
    return v;
  }
  std::string lower;
  for (unsigned char c : token) lower.push_back(static_cast<char>(std::tolower(c)));
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (f.names[i] != nullptr && lower == f.names[i])
      return f.lo == 0 ? static_cast<int>(i) : f.lo + static_cast<int>(i);
  }
  cron_fail(f, whole, fmt::format("'{}' is not a number or name", token));
}

// Answers the set of allowed values as bits (bit v for value v).
std::uint64_t cron_parse_field(const CronField& f, const std::string& text) {
  if (text.empty()) cron_fail(f, text, "empty field");
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) cron_fail(f, text, "empty list item");
    int step = 1;
    std::string range = item;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      range = item.substr(0, slash);
      std::string s = item.substr(slash + 1);
      if (s.empty() || s.size() > 3 ||
          !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        cron_fail(f, text, "step must be a whole number");
      step = std::stoi(s);
      if (step < 1) cron_fail(f, text, "step must be at least 1");
    }
    int lo = 0;
    int hi = 0;
    if (range == "*") {
      lo = f.lo;
      hi = f.hi;
    } else if (auto dash = range.find('-'); dash != std::string::npos) {
      lo = cron_value(f, text, range.substr(0, dash));
      hi = cron_value(f, text, range.substr(dash + 1));
      if (lo > hi) cron_fail(f, text, "range start is after its end");
    } else {
      lo = cron_value(f, text, range);
      // "5/15" means from 5 to the end in steps of 15.
      hi = item.find('/') != std::string::npos ? f.hi : lo;
    }
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return bits;
}

using SysMinutes = time_point<system_clock, minutes>;

std::string format_utc(clock::WallTime t) { return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", floor<seconds>(t)); }

std::string format_interval(seconds s) {
  auto total = s.count();
  return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

}  // namespace

CronTrigger::CronTrigger(const std::string& expression, const date::time_zone* zone)
    : expression_(expression), zone_(zone) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : expression) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  if (fields.size() != 5)
    throw CronError(
        fmt::format("Invalid cron expression '{}': expected 5 fields, found {}", expression, fields.size()));
  minutes_ = cron_parse_field(kMinute, fields[0]);
  hours_ = static_cast<std::uint32_t>(cron_parse_field(kHour, fields[1]));
  days_ = static_cast<std::uint32_t>(cron_parse_field(kDay, fields[2]));
  months_ = static_cast<std::uint16_t>(cron_parse_field(kMonth, fields[3]));
  auto dow = cron_parse_field(kWeekday, fields[4]);
  if (dow & (std::uint64_t{1} << 7)) dow = (dow | 1) & ~(std::uint64_t{1} << 7);  // 7 is Sunday too
  weekdays_ = static_cast<std::uint8_t>(dow);
  dom_any_ = fields[2].front() == '*';
  dow_any_ = fields[4].front() == '*';
}

std::string CronTrigger::zone_name() const { return zone_ ? std::string(zone_->name()) : std::string("UTC"); }

std::optional<minutes> CronTrigger::first_match(minutes from) const {
  // Days are counted on a plain calendar: for a zoned trigger the minutes
  // are local wall time, which has every day 24 hours long.
  SysMinutes t{from};
  const auto first_year = year_month_day(floor<days>(t)).year();
  // Every combination of day, month and weekday repeats within 28 years.
  while (true) {
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    if (ymd.year() > first_year + years(28)) return std::nullopt;
    const unsigned m = static_cast<unsigned>(ymd.month());
    if (!(months_ & (1u << m))) {
      const auto next_month = year_month(ymd.year(), ymd.month()) + months(1);
      t = sys_days(next_month / 1);
      continue;
    }
    const bool dom_ok = (days_ >> static_cast<unsigned>(ymd.day())) & 1u;
    const bool dow_ok = (weekdays_ >> weekday(day).c_encoding()) & 1u;
    const bool day_ok = (dom_any_ || dow_any_) ? (dom_ok && dow_ok) : (dom_ok || dow_ok);
    if (!day_ok) {
      t = day + days(1);
      continue;
    }
    const auto h = floor<hours>(t - day).count();
    if (!((hours_ >> h) & 1u)) {
      t = day + hours(h + 1);
      continue;
    }
    const auto mi = floor<minutes>(t - day - hours(h)).count();
    if (!((minutes_ >> mi) & 1u)) {
      t += minutes(1);
      continue;
    }
    return t.time_since_epoch();
  }
}

std::optional<clock::WallTime> CronTrigger::next_after(clock::WallTime after) const {
  const auto as_wall = [](SysMinutes t) {
    return clock::WallTime(duration_cast<clock::WallTime::duration>(t.time_since_epoch()));
  };
  const auto after_minute = floor<minutes>(after);
  if (!zone_) {
    const auto match = first_match(after_minute.time_since_epoch() + minutes(1));
    if (!match) return std::nullopt;
    return as_wall(SysMinutes{*match});
  }
  // Search local wall minutes and map each match to an instant. Skipped
  // local times map to the end of their gap and repeated ones to their first
  // occurrence, so the mapping never runs backwards: the first match whose
  // instant lies after `after` is the next firing. Matches at or before it
  // (the gap's other minutes, the second pass of a repeated hour) are passed
  // over, at most a few hours of them.
  const auto offset = zone_->get_info(floor<seconds>(after)).offset;
  auto from = floor<minutes>(floor<seconds>(after) + offset).time_since_epoch() + minutes(1);
  while (true) {
    const auto match = first_match(from);
    if (!match) return std::nullopt;
    const date::local_time<minutes> local{*match};
    const auto info = zone_->get_info(local);
    SysMinutes instant;
    if (info.result == date::local_info::nonexistent) {
      instant = ceil<minutes>(info.second.begin);
    } else {
      instant = SysMinutes{*match} - duration_cast<minutes>(info.first.offset);
    }
    if (instant > after_minute) return as_wall(instant);
    from = *match + minutes(1);
  }
}

IntervalTrigger interval_trigger(std::int64_t h, std::int64_t m, std::int64_t s) {
  return IntervalTrigger{hours(h) + minutes(m) + seconds(s)};
}

namespace {

// Interval jobs count on the monotonic clock, so that a wall clock set back
// (or forward) neither stalls them nor makes them run in a burst; date and
// cron jobs are due by the wall clock.
struct Job {
  std::string id;
  std::shared_ptr<Scheduler::JobFn> fn;
  Trigger trigger;
  clock::MonoTime anchor;                   // interval jobs count from here
  std::optional<clock::MonoTime> due;       // interval and delay jobs
  std::optional<clock::WallTime> next_run;  // date and cron jobs

  bool pending() const { return due || next_run; }
  bool is_due(clock::WallTime wall, clock::MonoTime mono) const {
    return (due && *due <= mono) || (next_run && *next_run <= wall);
  }
  // The next run as a wall time (interval jobs: projected from now).
  std::optional<clock::WallTime> wall_next(clock::WallTime wall, clock::MonoTime mono) const {
    if (due) return wall + duration_cast<clock::WallTime::duration>(*due - mono);
    return next_run;
  }
};

struct Run {
  std::string id;
  std::shared_ptr<Scheduler::JobFn> fn;
};

// Moves a job whose run at or before now was just taken (or skipped) to its
// next run after now. Missed runs collapse into the one that was taken.
void advance_job(Job& job, clock::WallTime wall, clock::MonoTime mono) {
  if (const auto* iv = std::get_if<IntervalTrigger>(&job.trigger)) {
    const auto step = duration_cast<clock::Duration>(iv->interval);
    const auto k = (mono - job.anchor) / step + 1;
    job.due = job.anchor + k * step;
    return;
  }
  job.due.reset();
  if (const auto* cron = std::get_if<CronTrigger>(&job.trigger)) {
    job.next_run = cron->next_after(wall);
    return;
  }
  job.next_run.reset();
}

// Sets the first run of `trigger` counted from now; false when it never fires.
bool arm(Job& job, const Trigger& trigger, clock::WallTime wall, clock::MonoTime mono) {
  job.anchor = mono;
  job.due.reset();
  job.next_run.reset();
  if (const auto* iv = std::get_if<IntervalTrigger>(&trigger)) {
    if (iv->interval <= seconds(0)) return false;
    job.due = mono + duration_cast<clock::Duration>(iv->interval);
    return true;
  }
  if (const auto* d = std::get_if<DateTrigger>(&trigger)) {
    job.next_run = d->run_at;
    return true;
  }
  if (const auto* d = std::get_if<DelayTrigger>(&trigger)) {
    job.due = mono + std::max(d->delay, clock::Duration::zero());
    return true;
  }
  job.next_run = std::get<CronTrigger>(trigger).next_after(wall);
  return job.next_run.has_value();
}

std::string describe(const Trigger& trigger) {
  if (const auto* iv = std::get_if<IntervalTrigger>(&trigger)) return "interval[" + format_interval(iv->interval) + "]";
  if (const auto* d = std::get_if<DateTrigger>(&trigger)) return "date[" + format_utc(d->run_at) + "]";
  if (const auto* d = std::get_if<DelayTrigger>(&trigger))
    return "delay[" + format_interval(duration_cast<seconds>(d->delay)) + "]";
  const auto& cron = std::get<CronTrigger>(trigger);
  if (cron.zone_name() == "UTC") return "cron[" + cron.expression() + "]";
  return "cron[" + cron.expression() + ", " + cron.zone_name() + "]";
}

}  // namespace

struct Scheduler::State {
  std::string name;
  int worker_count = 1;

  mutable std::mutex mu;
  std::condition_variable dispatch_cv;
  std::condition_variable work_cv;
  std::map<std::string, Job> jobs;
  std::set<std::string> running;
  std::deque<Run> queue;
  bool started = false;
  bool stopped = false;
  std::uint64_t version = 0;  // bumped on every change the dispatcher must see

  std::mutex threads_mu;
  std::vector<std::thread> threads;
  std::set<std::thread::id> thread_ids;

  void changed() {
    ++version;
    dispatch_cv.notify_all();
  }

  JobInfo info(const Job& job, clock::WallTime wall, clock::MonoTime mono) const {
    JobInfo out;
    out.id = job.id;
    out.trigger = describe(job.trigger);
    if (const auto* iv = std::get_if<IntervalTrigger>(&job.trigger)) out.interval = iv->interval;
    out.next_run = job.wall_next(wall, mono);
    out.running = running.count(job.id) > 0;
    return out;
  }

  void dispatch_loop() {
    std::unique_lock lock(mu);
    while (!stopped) {
      const auto now = clock::wall_now();
      const auto mono = clock::monotonic();
      std::vector<std::string> skipped;
      std::optional<clock::WallTime> earliest_wall;
      std::optional<clock::MonoTime> earliest_mono;
      for (auto& [id, job] : jobs) {
        if (job.is_due(now, mono)) {
          const bool one_shot =
              std::holds_alternative<DateTrigger>(job.trigger) || std::holds_alternative<DelayTrigger>(job.trigger);
          if (running.count(id)) {
            // A one-shot waits for the run in progress; a repeating job loses
            // this run rather than running twice at once.
            if (one_shot) continue;
            skipped.push_back(id);
          } else {
            running.insert(id);
            queue.push_back(Run{id, job.fn});
            work_cv.notify_one();
          }
          advance_job(job, now, mono);
        }
        if (job.next_run && (!earliest_wall || *job.next_run < *earliest_wall)) earliest_wall = job.next_run;
        if (job.due && (!earliest_mono || *job.due < *earliest_mono)) earliest_mono = job.due;
      }
      if (!skipped.empty()) {
        lock.unlock();
        for (const auto& id : skipped) logger::warning("Job \"{}\" is still running; its run due now is skipped.", id);
        lock.lock();
        continue;
      }
      // Date and cron runs are due by wall time but waits count monotonic
      // time: the wait is cut to a minute so that a jump of the wall clock (a
      // board without a real-time clock setting its time at boot) is noticed
      // soon, and the predicate looks at the wall time itself whenever it is
      // woken.
      const auto seen = version;
      auto deadline = mono + minutes(1);
      if (earliest_wall) deadline = std::min(deadline, mono + duration_cast<clock::Duration>(*earliest_wall - now));
      if (earliest_mono) deadline = std::min(deadline, *earliest_mono);
      clock::wait_until(lock, dispatch_cv, deadline, [&] {
        return stopped || version != seen || (earliest_wall && clock::wall_now() >= *earliest_wall) ||
               (earliest_mono && clock::monotonic() >= *earliest_mono);
      });
    }
  }

  void work_loop() {
    std::unique_lock lock(mu);
    while (true) {
      work_cv.wait(lock, [&] { return stopped || !queue.empty(); });
      if (stopped) return;
      Run run = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        (*run.fn)();
      } catch (const std::exception& e) {
        logger::exception("Job \"{}\" raised an exception: {}", run.id, e.what());
      } catch (...) {
        logger::exception("Job \"{}\" raised an exception: unknown error", run.id);
      }
      lock.lock();
      running.erase(run.id);
      if (auto it = jobs.find(run.id); it != jobs.end() && !it->second.pending()) jobs.erase(it);
      changed();
    }
  }
};

Scheduler::Scheduler(std::string name, int workers) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->worker_count = std::max(1, workers);
}

Scheduler::~Scheduler() { shutdown(true); }

void Scheduler::start() {
  {
    std::lock_guard g(state_->mu);
    if (state_->stopped) throw std::logic_error("Scheduler " + state_->name + " has been shut down");
    if (state_->started) throw std::logic_error("Scheduler " + state_->name + " is already running");
    state_->started = true;
  }
  std::lock_guard tg(state_->threads_mu);
  auto s = state_;  // the threads keep the state alive after a shutdown without waiting
  state_->threads.push_back(threads::start(s->name, [s] { s->dispatch_loop(); }));
  for (int i = 0; i < s->worker_count; ++i)
    state_->threads.push_back(threads::start(fmt::format("{}_w{}", s->name, i), [s] { s->work_loop(); }));
  for (const auto& t : state_->threads) state_->thread_ids.insert(t.get_id());
}

void Scheduler::shutdown(bool wait) {
  {
    std::lock_guard g(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      state_->queue.clear();
      state_->changed();
      state_->work_cv.notify_all();
    }
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard tg(state_->threads_mu);
    threads.swap(state_->threads);
    if (state_->thread_ids.count(std::this_thread::get_id())) wait = false;
  }
  for (auto& t : threads) {
    if (wait) {
      t.join();
    } else {
      t.detach();
    }
  }
}

bool Scheduler::running() const {
  std::lock_guard g(state_->mu);
  return state_->started && !state_->stopped;
}

bool Scheduler::add_job(const std::string& id, JobFn fn, Trigger trigger) {
  Job job;
  if (!arm(job, trigger, clock::wall_now(), clock::monotonic())) return false;
  job.id = id;
  job.fn = std::make_shared<JobFn>(std::move(fn));
  job.trigger = std::move(trigger);
  std::lock_guard g(state_->mu);
  state_->jobs.insert_or_assign(id, std::move(job));
  state_->changed();
  return true;
}

bool Scheduler::reschedule_job(const std::string& id, Trigger trigger) {
  Job timing;
  if (!arm(timing, trigger, clock::wall_now(), clock::monotonic())) return false;
  std::lock_guard g(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return false;
  it->second.trigger = std::move(trigger);
  it->second.anchor = timing.anchor;
  it->second.due = timing.due;
  it->second.next_run = timing.next_run;
  state_->changed();
  return true;
}

bool Scheduler::remove_job(const std::string& id) {
  std::lock_guard g(state_->mu);
  if (state_->jobs.erase(id) == 0) return false;
  // A run handed to the workers but not begun is dropped with the job.
  auto& q = state_->queue;
  const auto before = q.size();
  q.erase(std::remove_if(q.begin(), q.end(), [&](const Run& r) { return r.id == id; }), q.end());
  if (q.size() != before) state_->running.erase(id);
  state_->changed();
  return true;
}

void Scheduler::remove_all_jobs() {
  std::lock_guard g(state_->mu);
  state_->jobs.clear();
  for (const auto& r : state_->queue) state_->running.erase(r.id);
  state_->queue.clear();
  state_->changed();
}

std::optional<JobInfo> Scheduler::get_job(const std::string& id) const {
  const auto wall = clock::wall_now();
  const auto mono = clock::monotonic();
  std::lock_guard g(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return std::nullopt;
  return state_->info(it->second, wall, mono);
}

std::vector<JobInfo> Scheduler::get_jobs() const {
  const auto wall = clock::wall_now();
  const auto mono = clock::monotonic();
  std::vector<JobInfo> out;
  {
    std::lock_guard g(state_->mu);
    for (const auto& [id, job] : state_->jobs) out.push_back(state_->info(job, wall, mono));
  }
  std::stable_sort(out.begin(), out.end(), [](const JobInfo& a, const JobInfo& b) {
    if (a.next_run.has_value() != b.next_run.has_value()) return a.next_run.has_value();
    return a.next_run && *a.next_run < *b.next_run;
  });
  return out;
}

std::size_t Scheduler::job_count() const {
  std::lock_guard g(state_->mu);
  return state_->jobs.size();
}

}  // namespace vornix
