/*
 * Holds one shared scheduler behind a mutex and hands callers a shared pointer to it. Job calls
 * work on that copy, so the mutex is free while a job is added or removed. Start and stop swap the
 * pointer under the mutex and shut the old scheduler down after releasing it.
 */
#include "vornix/activity/activity_sched.h"

#include <array>
#include <utility>

namespace vornix::activity {
namespace {

std::mutex sched_mutex;
std::shared_ptr<Scheduler> sched;

constexpr std::size_t kSessionStripes = 64;

}  // namespace

std::shared_ptr<Scheduler> activity_sched() {
  std::lock_guard guard(sched_mutex);
  return sched;
}

void start_activity_scheduler() {
  auto fresh = std::make_shared<Scheduler>("ACTIVITY_SCHED");
  // Started before it is published, so callers are not handed an idle one.
  fresh->start();
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard guard(sched_mutex);
    old = std::exchange(sched, std::move(fresh));
  }
  if (old) old->shutdown(false);
}

void stop_activity_scheduler() {
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard guard(sched_mutex);
    old = std::exchange(sched, nullptr);
  }
  if (old) old->shutdown(false);
}

bool add_activity_job(const std::string& id, Scheduler::JobFn fn, Trigger trigger) {
  const auto s = activity_sched();
  return s && s->add_job(id, std::move(fn), std::move(trigger));
}

bool remove_activity_job(const std::string& id) {
  const auto s = activity_sched();
  return s && s->remove_job(id);
}

std::mutex& monitor_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& session_lock(std::int64_t session_key) {
  static std::array<std::mutex, kSessionStripes> stripes;
  // The unsigned cast keeps a negative key in range: -1 gives stripe 63.
  const auto index = static_cast<std::uint64_t>(session_key) % kSessionStripes;
  return stripes[index];
}

}  // namespace vornix::activity
