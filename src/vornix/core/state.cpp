/*
 * Defines the process-wide state: plain strings, atomics for single flags, and values behind a
 * mutex of their own where a string or struct can change while others read it. Getters of the
 * guarded values return copies, so no reference outlives its lock. The notification queue pairs a
 * mutex with a condition variable: put appends and wakes one waiter, get_entry sleeps until
 * something is there.
 */
#include "vornix/core/state.h"

#include "vornix/core/common.h"
#include "vornix/core/config.h"

namespace vornix {

std::string PROG_DIR = KESTRUNE_SOURCE_PROG_DIR;
std::string FULL_PATH;
std::string DATA_DIR;
std::string DB_FILE;
std::string CONFIG_FILE;
std::string PIDFILE;
std::vector<std::string> ARGS;

std::atomic<bool> DEV{false};
std::atomic<bool> VERBOSE{false};
std::atomic<bool> QUIET{false};
std::atomic<bool> DAEMON{false};
std::atomic<bool> NOFORK{false};
std::atomic<bool> NOLAUNCH{false};
std::atomic<bool> CREATEPID{false};
std::atomic<bool> DOCKER{false};
std::atomic<bool> SNAP{false};
std::atomic<bool> INITIALIZED{false};

std::string SYS_LANGUAGE;
std::string SYS_ENCODING;
std::string SYS_TIMEZONE;
std::string SYS_UTC_OFFSET;
std::atomic<bool> DOCKER_MOUNT{false};
std::atomic<bool> SNAP_MIGRATE{false};
std::atomic<bool> FROZEN{false};
std::atomic<int> HTTP_PORT{0};
std::string CURRENT_VERSION;
std::string PREV_RELEASE;
std::atomic<bool> UPDATE{false};
std::atomic<bool> WS_CONNECTED{false};
std::atomic<ServerUp> PLEX_SERVER_UP{ServerUp::unknown};
std::atomic<ServerUp> PLEX_REMOTE_ACCESS_UP{ServerUp::unknown};

namespace {
std::mutex g_update_mu;
UpdateState g_update;
}  // namespace

UpdateState get_update_state() {
  std::lock_guard g(g_update_mu);
  return g_update;
}

// Replaces the whole record. Changing one field takes a get and a set under separate locks, so a
// write by another thread in between would be overwritten.
void set_update_state(const UpdateState& state) {
  std::lock_guard g(g_update_mu);
  g_update = state;
}

// Works before the configuration is loaded: the branch is then an empty string. An unknown commit
// is reported as JSON null, not as an empty string.
Json get_kestrune_info() {
  const auto state = get_update_state();
  return Json{{"kestrune_install_type", state.install_type},
              {"kestrune_version", std::string(common::RELEASE)},
              {"kestrune_branch", CONFIG ? CONFIG->get_str("GIT_BRANCH") : std::string()},
              {"kestrune_commit", CURRENT_VERSION.empty() ? Json() : Json(CURRENT_VERSION)},
              {"kestrune_platform", common::PLATFORM()},
              {"kestrune_platform_release", common::PLATFORM_RELEASE()},
              {"kestrune_platform_version", common::PLATFORM_VERSION()},
              {"kestrune_platform_linux_distro", common::PLATFORM_LINUX_DISTRO()},
              {"kestrune_platform_device_name", common::PLATFORM_DEVICE_NAME()},
              {"kestrune_runtime_version", common::RUNTIME_VERSION()}};
}

namespace {
std::mutex g_signal_mu;
std::string g_signal;
}  // namespace

std::string get_signal() {
  std::lock_guard g(g_signal_mu);
  return g_signal;
}

void set_signal(const std::string& word) {
  std::lock_guard g(g_signal_mu);
  g_signal = word;
}

namespace {
std::mutex g_http_root_mu;
std::string g_http_root;
}  // namespace

std::string get_http_root() {
  std::lock_guard g(g_http_root_mu);
  return g_http_root;
}

void set_http_root(const std::string& root) {
  std::lock_guard g(g_http_root_mu);
  g_http_root = root;
}

std::atomic<bool> AUTH_ENABLED{false};

NotifyQueue NOTIFY_QUEUE;

void NotifyQueue::put(std::optional<Json> item) {
  {
    std::lock_guard g(mu_);
    items_.push_back(Entry{std::move(item), nullptr});
  }
  // Notifying after the lock is released spares the woken worker from blocking on mu_ at once.
  cv_.notify_one();
}

void NotifyQueue::put(Json item, std::shared_ptr<const void> attachment) {
  {
    std::lock_guard g(mu_);
    items_.push_back(Entry{std::move(item), std::move(attachment)});
  }
  cv_.notify_one();
}

NotifyQueue::Entry NotifyQueue::get_entry() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and items queued before the wait began. A stop marker
  // counts as an item and is removed by the worker that takes it, so stopping three workers takes
  // three markers.
  cv_.wait(lock, [&] { return !items_.empty(); });
  Entry entry = std::move(items_.front());
  items_.pop_front();
  return entry;
}

// Any attachment is dropped here; use get_entry to keep it.
std::optional<Json> NotifyQueue::get() { return get_entry().item; }

// Never waits for an item. False leaves `out` untouched; true with an empty `out` means a stop
// marker was taken.
bool NotifyQueue::try_get(std::optional<Json>& out) {
  std::lock_guard g(mu_);
  if (items_.empty()) return false;
  out = std::move(items_.front().item);
  items_.pop_front();
  return true;
}

// Counts stop markers too, and may be outdated as soon as the lock is released.
std::size_t NotifyQueue::size() const {
  std::lock_guard g(mu_);
  return items_.size();
}

}  // namespace vornix
