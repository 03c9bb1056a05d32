// The one clock of the program. Every "now", every timer and every wait reads
// it, so that tests can swap in a ManualClock and move hours in milliseconds.
//
// Thread safety: all functions may be called from any thread; with the real
// clock in force, reading the time takes no lock. `set_clock` is meant for
// test set-up; waits already blocked on the old clock keep using it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace vornix::clock {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // Blocks with `lock` held on entry and exit until `pred` is true (checked
  // after every wake) or the monotonic time reaches `deadline`. Answers the
  // last value of `pred`. `cv` must be notified by whoever changes the state
  // that `pred` reads.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                          const std::function<bool()>& pred) = 0;
};

// Real time: system clock for wall time, steady clock for timers.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                  const std::function<bool()>& pred) override;
};

// A clock that moves only when a test moves it. Waiters wake as soon as
// `advance` or `set_wall` brings the time to or past their deadline, and
// never before.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                  const std::function<bool()>& pred) override;

  // Moves wall and monotonic time forward together.
  void advance(Duration by);
  // Moves the monotonic time only (the wall clock held still or was stepped
  // back by as much).
  void advance_steady(Duration by);
  // Jumps the wall time (monotonic time is not affected, as on a real system).
  void set_wall(WallTime to);
  // Number of threads blocked in wait_until right now (lets a test wait until
  // a worker has gone to sleep before moving the clock).
  int waiters() const;
  // Of those, the ones whose deadline has come and which have not woken yet
  // (lets a test hold the clock until a sleeper whose time came has run).
  int due() const;

 private:
  void wake_all();
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  int waiters_ = 0;
  std::multiset<MonoTime> deadlines_;
  std::set<std::condition_variable*> cvs_;
};

// The clock in force (a SystemClock unless a test set another).
Clock& current();
std::shared_ptr<Clock> current_shared();
void set_clock(std::shared_ptr<Clock> clock);
// Puts back the real clock.
void reset_clock();

// Whole seconds since the epoch.
std::int64_t timestamp();
// Seconds since the epoch with the fraction.
double now_seconds();
// Microseconds since the epoch.
std::int64_t now_micros();
WallTime wall_now();
MonoTime monotonic();

// Sleeps on the current clock (a ManualClock sleep ends when the test moves
// time past it).
void sleep_for(Duration d);
void sleep_until(MonoTime deadline);

// Waits on the current clock; see Clock::wait_until.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                const std::function<bool()>& pred);
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
              const std::function<bool()>& pred);

}  // namespace vornix::clock
