// Child processes under a guard that leads their process group.
#include "vornix/core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string_view>

extern char** environ;

namespace vornix::process {

namespace {

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> child_environment(const Options& options) {
  std::set<std::string, std::less<>> dropped(options.env_unset.begin(), options.env_unset.end());
  for (const auto& [name, value] : options.env_set) dropped.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (dropped.contains(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How long the tools of a step get to end their own children when the
// program ends under them, before the whole group is killed.
constexpr int kGroupGraceSeconds = 5;

volatile sig_atomic_t g_parent_gone = 0;
extern "C" void on_parent_gone(int) { g_parent_gone = 1; }

void sleep_seconds(int seconds) {
  timespec t{seconds, 0};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// In the guard: closes the descriptors that an exec would close, but
// the three pipe ends in `keep`. The guard is a copy of the program that never
// execs, so without this it would hold the program's files, sockets and locks
// (the program folder's update lock among them) until the build's tools have
// ended, after the program itself is gone. Only async-signal-safe calls.
void close_exec_descriptors(const int (&keep)[3]) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // Read the whole list, then close: the list changes as descriptors close.
  // A list longer than the buffer is read again from the start.
  for (bool again = true; again;) {
    again = false;
    int found[256];
    int count = 0;
    ::lseek(dir, 0, SEEK_SET);
    alignas(dirent64) char buf[4096];
    for (long n; (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
      for (long off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        int fd = 0;
        bool digits = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c && digits; ++c) {
          digits = *c >= '0' && *c <= '9';
          fd = fd * 10 + (*c - '0');
        }
        if (!digits || fd <= STDERR_FILENO || fd == dir || fd == keep[0] || fd == keep[1] || fd == keep[2]) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || !(flags & FD_CLOEXEC)) continue;
        if (count == static_cast<int>(sizeof found / sizeof found[0])) {
          again = true;
          continue;
        }
        found[count++] = fd;
      }
    }
    for (int i = 0; i < count; ++i) ::close(found[i]);
  }
  ::close(dir);
}

// The guard, in the child of fork(): it leads a process group of its own,
// runs the program in it, and passes its exit on. Should this process end
// first (a kill -9, an out-of-memory kill), the kernel tells the guard,
// which ends the whole group: first politely, so that a build tool can stop
// the compilers it started, then for good. Only async-signal-safe calls.
[[noreturn]] void run_guard(pid_t parent, const char* program, char* const* argv, char* const* envp, const char* cwd,
                            int out_fd, int err_fd, int status_fd) {
  ::setpgid(0, 0);
  close_exec_descriptors({out_fd, err_fd, status_fd});
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  struct sigaction gone {};
  gone.sa_handler = on_parent_gone;
  sigemptyset(&gone.sa_mask);
  ::sigaction(SIGHUP, &gone, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != parent) g_parent_gone = 1;

  const pid_t worker = g_parent_gone ? -1 : ::fork();
  if (worker == 0) {
    ::sigaction(SIGHUP, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    int err = 0;
    if (::chdir(cwd) == 0) {
      ::execve(program, argv, envp);
    }
    err = errno;
    [[maybe_unused]] auto n = ::write(status_fd, &err, sizeof err);
    ::_exit(127);
  }
  ::close(out_fd);
  if (err_fd != out_fd) ::close(err_fd);
  ::close(status_fd);
  if (worker < 0) ::_exit(127);

  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(worker, &status, 0);
    if (r == worker) break;
    if (r < 0 && errno != EINTR) ::_exit(127);
    if (g_parent_gone) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGTERM, &ignore, nullptr);
      ::kill(0, SIGTERM);
      for (int i = 0; i < kGroupGraceSeconds && ::waitpid(worker, &status, WNOHANG) == 0; ++i) sleep_seconds(1);
      ::kill(0, SIGKILL);
    }
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::sigaction(sig, &dfl, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) dir = ".";
    const auto candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::unique_ptr<Child> Child::start(const Options& options, std::string& error) {
  error.clear();
  if (options.argv.empty() || options.argv.front().empty()) {
    error = "no program given";
    return nullptr;
  }
  const auto program = find_program(options.argv.front());
  if (program.empty()) {
    error = std::strerror(ENOENT);
    return nullptr;
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, status_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (!options.merge_error && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close_all();
    return nullptr;
  }
  const int child_err = options.merge_error ? out_pipe[1] : err_pipe[1];

  // Everything the child needs is made before fork(): after it, in a
  // process with threads, the child may not allocate.
  auto args = options.argv;
  auto env = child_environment(options);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  const std::string dir = options.cwd.empty() ? std::string(".") : options.cwd.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    ::close(status_pipe[0]);
    run_guard(parent, program.c_str(), arg_ptrs.data(), env_ptrs.data(), dir.c_str(), out_pipe[1], child_err,
              status_pipe[1]);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(status_pipe[1]);
  if (pid < 0) {
    error = std::strerror(errno);
    close_all();
    return nullptr;
  }
  // Both sides set the group, so that a kill right away still reaches it.
  ::setpgid(pid, pid);

  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(status_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close_fd(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    close_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = std::strerror(exec_error);
    return nullptr;
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  return child;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) {
    // Dropped without a wait: the group goes, and the guard is reaped.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

void Child::kill_group() {
  std::lock_guard lock(mu_);
  // Until it is reaped the guard holds the group's id, so no other process
  // can have it.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

Outcome Child::wait(std::optional<std::chrono::milliseconds> timeout) {
  Outcome outcome;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  char buf[8192];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    int wait_ms = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        outcome.timed_out = true;
        kill_group();
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    pollfd fds[2];
    int count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const bool is_out = fds[i].fd == out_fd_;
      if (n <= 0) {
        close_fd(is_out ? out_fd_ : err_fd_);
        continue;
      }
      (is_out ? outcome.output : outcome.error_output).append(buf, static_cast<std::size_t>(n));
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);

  // Learn that it ended without reaping it, so that a kill racing with this
  // never reaches a process that took over the id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status) && !outcome.timed_out) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.signalled = true;
    if (WIFSIGNALED(status)) outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace vornix::process
