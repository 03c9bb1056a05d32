/*
 * Makes holders of a lock wait their turn: lock sleeps while already owning holder_, so later
 * callers stay blocked behind the sleeper, and unlock records the time from which the next
 * interval is measured.
 */
#include "vornix/core/lock.h"

#include <chrono>

#include "vornix/core/logger.h"

namespace vornix {

namespace {
clock::Duration seconds_to_duration(double s) {
  return std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

TimedLock::TimedLock(double minimum_delta) : minimum_delta_(minimum_delta) {}

void TimedLock::lock() {
  holder_.lock();
  try {
    // The first holder goes at once: nobody has left yet.
    if (last_left_) {
      double since = std::chrono::duration<double>(clock::monotonic() - *last_left_).count();
      double pause = minimum_delta_ - since;
      if (pause >= 0) {
        logger::debug("Sleeping {} (interval)", pause);
        clock::sleep_for(seconds_to_duration(pause));
      }
    }
    // queue_mu_ is free during each sleep, so snooze never waits for a sleeper, and a pause added
    // meanwhile is still taken.
    while (auto pause = next_pause()) {
      logger::debug("Sleeping {} (queued)", *pause);
      clock::sleep_for(seconds_to_duration(*pause));
    }
  } catch (...) {
    // A caller whose lock() throws does not own the lock and will not release it.
    holder_.unlock();
    throw;
  }
}

void TimedLock::unlock() {
  // Written before the release, since holder_ guards it.
  last_left_ = clock::monotonic();
  holder_.unlock();
}

void TimedLock::snooze(double seconds) {
  logger::info("Adding {} to queue", seconds);
  std::lock_guard g(queue_mu_);
  queue_.push_back(seconds);
}

std::optional<double> TimedLock::next_pause() {
  std::lock_guard g(queue_mu_);
  if (queue_.empty()) return std::nullopt;
  double pause = queue_.front();
  queue_.pop_front();
  return pause;
}

}  // namespace vornix
