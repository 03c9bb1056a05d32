#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vornix {

// A shared_ptr that several threads read and replace. Readers take their own
// copy and keep it as long as they like; a writer swaps in a new object.
// libstdc++'s std::atomic<std::shared_ptr> does the same with an internal
// spin lock that ThreadSanitizer cannot see, so races are reported where there
// are none; a plain mutex around a pointer copy costs about the same.
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return ptr_;
  }
  void store(std::shared_ptr<T> next) {
    std::shared_ptr<T> old = exchange(std::move(next));
    // `old` is released here, outside the lock.
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mutex_);
    ptr_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> ptr_;
};

}  // namespace vornix
