/*
 * Supplies the time and the timed waits, from the real clocks or from a Clock object put in their
 * place. wall_now and monotonic go straight to the standard clocks while g_replaced is false, and
 * otherwise fetch the object from clock_slot under g_clock_mu. Waits and sleeps go through that
 * object and hold a shared pointer to it, so a replaced clock lives until its last wait ends.
 * ManualClock registers deadlines and condition variables so that moving the time can wake its
 * waiters.
 */
#include "vornix/core/clock.h"

#include <atomic>
#include <iterator>

namespace vornix::clock {

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }
MonoTime SystemClock::mono_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                             const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

ManualClock::ManualClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(24))) {}

WallTime ManualClock::wall_now() const {
  std::lock_guard g(mu_);
  return wall_;
}

MonoTime ManualClock::mono_now() const {
  std::lock_guard g(mu_);
  return mono_;
}

int ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiters_;
}

int ManualClock::due() const {
  std::lock_guard g(mu_);
  // upper_bound includes deadlines equal to now: with 5, 10 and 15 s registered and the time at 10
  // s, the answer is 2.
  return static_cast<int>(std::distance(deadlines_.begin(), deadlines_.upper_bound(mono_)));
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                             const std::function<bool()>& pred) {
  {
    std::lock_guard g(mu_);
    ++waiters_;
    deadlines_.insert(deadline);
    cvs_.insert(&cv);
  }
  bool result = false;
  for (;;) {
    // Tested before the deadline, so a condition met just as time runs out still answers true. mu_
    // is not held here, so pred may read this clock.
    if (pred()) {
      result = true;
      break;
    }
    if (mono_now() >= deadline) break;
    // The caller's mutex is not ours, so a notify from `advance` can slip in
    // between the check above and the wait: a short real-time bound on each
    // wait closes that gap without needing the caller's lock.
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  {
    std::lock_guard g(mu_);
    --waiters_;
    // Erases a single entry; erasing by value would also drop other waiters with the same
    // deadline.
    deadlines_.erase(deadlines_.find(deadline));
    cvs_.erase(&cv);
  }
  return result;
}

void ManualClock::advance(Duration by) {
  {
    std::lock_guard g(mu_);
    mono_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  // mu_ must be released by now, because wake_all locks it again and std::mutex is not recursive.
  wake_all();
}

void ManualClock::advance_steady(Duration by) {
  {
    std::lock_guard g(mu_);
    mono_ += by;
  }
  wake_all();
}

void ManualClock::set_wall(WallTime to) {
  {
    std::lock_guard g(mu_);
    wall_ = to;
  }
  // Deadlines are monotonic, so this wake only lets predicates that read the wall time be tested
  // again.
  wake_all();
}

void ManualClock::wake_all() {
  std::lock_guard g(mu_);
  for (auto* cv : cvs_) cv->notify_all();
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
  return slot;
}
// Set while a test clock is in force. The real clock is read without any
// lock: every log line and every timestamp passes through here.
std::atomic<bool> g_replaced{false};
}  // namespace

std::shared_ptr<Clock> current_shared() {
  std::lock_guard g(g_clock_mu);
  return clock_slot();
}

Clock& current() { return *current_shared(); }

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard g(g_clock_mu);
  // The flag is taken from c before the next line moves it away.
  g_replaced.store(c != nullptr, std::memory_order_release);
  clock_slot() = c ? std::move(c) : std::make_shared<SystemClock>();
}

void reset_clock() { set_clock(nullptr); }

WallTime wall_now() {
  if (!g_replaced.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  return current_shared()->wall_now();
}

MonoTime monotonic() {
  if (!g_replaced.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return current_shared()->mono_now();
}

std::int64_t timestamp() {
  // The cast drops the fraction: 1700000000.75 s gives 1700000000 here, but 1700000000750000 from
  // now_micros.
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

double now_seconds() { return std::chrono::duration<double>(wall_now().time_since_epoch()).count(); }

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(wall_now().time_since_epoch()).count();
}

bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                const std::function<bool()>& pred) {
  auto c = current_shared();
  return c->wait_until(lock, cv, deadline, pred);
}

bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
              const std::function<bool()>& pred) {
  auto c = current_shared();
  // Deadline and wait use the same clock object, so a set_clock in between cannot mix two time
  // scales.
  return c->wait_until(lock, cv, c->mono_now() + d, pred);
}

void sleep_until(MonoTime deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  auto c = current_shared();
  // The predicate is never true, so only the deadline ends the sleep, not a stray wake.
  c->wait_until(lock, cv, deadline, [] { return false; });
}

void sleep_for(Duration d) { sleep_until(current_shared()->mono_now() + d); }

}  // namespace vornix::clock
