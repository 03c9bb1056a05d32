// What an installed program keeps beside it: the commit it was built from,
// the lock of the program folder during an update, and the watch over the
// first start of a new program, which goes back to the previous one when the
// new one ends before it is ready.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck.h"
#include "vornix/core/versioncheck_internal.h"

extern char** environ;

namespace vornix::versioncheck {

namespace fs = std::filesystem;

namespace {

// What a compiler job of the release build may take at its peak.
constexpr std::uintmax_t kMemoryPerJob = 1536ull << 20;

// Handed from a program that installed an update to the new program.
constexpr const char* kWatchVariable = "KESTRUNE_FIRST_START";     // "<fd>:<watcher pid>"
constexpr const char* kRollbackVariable = "KESTRUNE_ROLLED_BACK";  // the path the new program had

std::atomic<bool> g_update_installed{false};
int g_watch_fd = -1;
pid_t g_watcher = -1;
std::string g_rolled_back_from;  // set before any thread runs, read afterwards

// Size and modification time: a binary put there by anything but the
// update (a build by hand) no longer matches its record.
std::string identity(const fs::path& binary) {
  std::error_code ec;
  const auto size = fs::file_size(binary, ec);
  if (ec) return {};
  const auto time = fs::last_write_time(binary, ec);
  if (ec) return {};
  return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uintmax_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uintmax_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

namespace detail {

fs::path build_record_path(const fs::path& binary) { return fs::path(binary.string() + ".commit"); }

std::optional<std::string> recorded_commit(const fs::path& binary) {
  const auto text = read_text(build_record_path(binary));
  if (!text) return std::nullopt;
  const auto record = json::parse_or_null(*text);
  if (!record.is_object()) return std::nullopt;
  const auto commit = json::str(record, "commit");
  if (!looks_like_hash(commit) || json::str(record, "binary") != identity(binary)) return std::nullopt;
  return commit;
}

bool write_build_record(const fs::path& binary, const std::string& commit) {
  const auto path = build_record_path(binary);
  const auto tmp = fs::path(path.string() + ".tmp");
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << Json{{"commit", commit}, {"binary", identity(binary)}}.dump() << '\n';
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      logger::error("Unable to record the commit of the program in {}", path.string());
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    logger::error("Unable to record the commit of the program in {}: {}", path.string(), ec.message());
    return false;
  }
  return true;
}

std::optional<std::string> installed_commit(const std::optional<std::string>& head) {
  if (FULL_PATH.empty()) return head;
  const auto built = recorded_commit(FULL_PATH);
  if (!built) return head;
  if (head && *head != *built)
    logger::warning(
        "The sources are at commit {} but the running program was built from {}: that update is not installed", *head,
        *built);
  return built;
}

FolderLock::FolderLock(const fs::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? "another Kestrune is updating it" : std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::optional<FolderLock> lock_program_folder() {
  std::optional<FolderLock> lock(std::in_place, fs::path(PROG_DIR));
  if (!lock->held()) {
    logger::error("Not changing the program folder {}: {}", PROG_DIR, lock->error());
    return std::nullopt;
  }
  return lock;
}

void mark_update_installed() { g_update_installed = true; }

}  // namespace detail

int build_jobs(unsigned cores, std::uintmax_t memory_available) {
  const auto by_memory = memory_available / kMemoryPerJob;
  std::uintmax_t jobs = cores == 0 ? 1 : cores;
  if (memory_available > 0 && by_memory < jobs) jobs = by_memory;
  return jobs < 1 ? 1 : static_cast<int>(jobs);
}

int build_jobs() { return build_jobs(usable_cores(), available_memory()); }

namespace {

// In a previous program started by the watcher: back under the program's name.
void restore_after_failed_start() {
  const char* from = std::getenv(kRollbackVariable);
  if (!from) return;
  const fs::path target(from);
  ::unsetenv(kRollbackVariable);
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self != fs::path(target.string() + ".previous")) return;
  // The record of the previous program becomes the record of the program.
  const auto previous_record = detail::build_record_path(self);
  if (fs::exists(previous_record, ec)) {
    fs::rename(previous_record, detail::build_record_path(target), ec);
  } else {
    fs::remove(detail::build_record_path(target), ec);
  }
  fs::rename(self, target, ec);
  g_rolled_back_from = ec ? std::string() : target.string();
}

void take_first_start_watch() {
  const char* value = std::getenv(kWatchVariable);
  if (!value) return;
  const std::string text(value);
  ::unsetenv(kWatchVariable);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return;
  try {
    const int fd = std::stoi(text.substr(0, colon));
    const pid_t pid = std::stoi(text.substr(colon + 1));
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not for git, the build or a restart
    g_watch_fd = fd;
    g_watcher = pid;
  } catch (const std::exception&) {
  }
}

}  // namespace

void take_over_from_update() {
  take_first_start_watch();
  restore_after_failed_start();
}

std::optional<std::string> rolled_back_program() {
  if (g_rolled_back_from.empty()) return std::nullopt;
  return g_rolled_back_from;
}

std::vector<std::string> watch_first_start(const std::vector<std::string>& command) {
  // The environment without a watch of an earlier start: the program's own,
  // read here rather than changed with setenv(), which is not safe while
  // other threads of the ending program may still read it.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(std::string(kWatchVariable) + "=") || entry.starts_with(std::string(kRollbackVariable) + "="))
      continue;
    env.emplace_back(entry);
  }
  if (!g_update_installed || command.empty()) return env;
  const auto previous = command.front() + ".previous";
  if (::access(previous.c_str(), X_OK) != 0) return env;

  // Made before fork(): the watcher may not allocate.
  std::vector<std::string> args(command);
  args.front() = previous;
  std::vector<std::string> previous_env(env);
  previous_env.push_back(std::string(kRollbackVariable) + "=" + command.front());
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& e : previous_env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return env;
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    // The new program writes one byte once it is ready; the pipe closes
    // without one when it ends first, for whatever reason.
    ::close(fds[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) ::_exit(0);
    ::execve(previous.c_str(), arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  if (watcher < 0) {
    ::close(fds[1]);
    return env;
  }
  ::fcntl(fds[1], F_SETFD, 0);  // the new program inherits it
  env.push_back(std::string(kWatchVariable) + "=" + std::to_string(fds[1]) + ":" + std::to_string(watcher));
  return env;
}

void first_start_ready() {
  if (g_watch_fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_watch_fd, &byte, 1);
  ::close(g_watch_fd);
  g_watch_fd = -1;
  // The watcher ends at once; a daemon is no longer its parent.
  if (g_watcher > 0) ::waitpid(g_watcher, nullptr, 0);
  g_watcher = -1;
}

}  // namespace vornix::versioncheck
