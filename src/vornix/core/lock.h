// Guards that an outgoing request is made under. The request layer enters the
// guard before sending and leaves it when the answer is in (or the request has
// failed); everything after the status check runs outside it.
//
// `lock()`/`unlock()` make every guard usable with std::unique_lock.
//
// Thread safety: one guard may be shared by any number of threads.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "vornix/core/clock.h"

namespace vornix {

class RequestLock {
 public:
  virtual ~RequestLock() = default;
  virtual void lock() = 0;    // enter
  virtual void unlock() = 0;  // leave
};

// Entering and leaving do nothing: the default for every request.
class FakeLock final : public RequestLock {
 public:
  void lock() override {}
  void unlock() override {}
};

// Spaces its holders apart: one holder at a time, and each starts at least
// `minimum_delta` seconds after the previous one left, plus any pauses that
// `snooze` queued. Waits run on the program's clock.
class TimedLock final : public RequestLock {
 public:
  explicit TimedLock(double minimum_delta = 0);

  // Takes the lock (callers queue here), then sleeps what is left of the
  // interval since the last holder left and every queued pause.
  void lock() override;
  // Notes the time and lets the next holder in.
  void unlock() override;

  // Adds a pause of `seconds` for the next holder; from any thread, held or
  // not. A pause added after the holder checked the queue waits for the next.
  void snooze(double seconds);

 private:
  std::optional<double> next_pause();

  const double minimum_delta_;
  std::mutex holder_;
  std::optional<clock::MonoTime> last_left_;  // guarded by holder_
  std::mutex queue_mu_;
  std::deque<double> queue_;
};

}  // namespace vornix
