// State shared by the lifecycle's source files only.
#pragma once

#include <atomic>
#include <mutex>

namespace vornix {

// Held for the whole of initialize.
extern std::mutex INIT_LOCK;

namespace detail {
// CONFIG has been created (set once by initialize; lets shutdown on another
// thread know that it may save it).
extern std::atomic<bool> CONFIG_READY;
}  // namespace detail

}  // namespace vornix
