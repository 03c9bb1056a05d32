// Child processes of the update machinery: git and the build.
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
#include <sstream>
#include <string_view>

#include "vornix/core/versioncheck.h"

extern char** environ;

namespace vornix::versioncheck {

namespace {

// How long the tools of a step get to end their own children when the
// program ends under them, before the whole group is killed.
constexpr int kGroupGraceSeconds = 5;

// The environment of the child: ours, with messages in English (the output
// is judged by its words) and git never waiting for a password.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=") || entry.starts_with("GIT_TERMINAL_PROMPT="))
      continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// The program named by `name`: itself when it holds a "/", else the first
// executable of that name on PATH; empty when there is none.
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

volatile sig_atomic_t g_parent_gone = 0;
extern "C" void on_parent_gone(int) { g_parent_gone = 1; }

void sleep_seconds(int seconds) {
  timespec t{seconds, 0};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// In the guard: closes the descriptors that an exec would close, but
// `keep_out` and `keep_error`. The guard is a copy of the program that never
// execs, so without this it would hold the program's files, sockets and locks
// (the program folder's update lock among them) until the build's tools have
// ended, after the program itself is gone. Only async-signal-safe calls.
void close_exec_descriptors(int keep_out, int keep_error) {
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
        if (!digits || fd <= STDERR_FILENO || fd == dir || fd == keep_out || fd == keep_error) continue;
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
                            int out_fd, int error_fd) {
  ::setpgid(0, 0);
  close_exec_descriptors(out_fd, error_fd);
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
    ::dup2(out_fd, STDERR_FILENO);
    int err = 0;
    if (::chdir(cwd) == 0) {
      ::execve(program, argv, envp);
    }
    err = errno;
    [[maybe_unused]] auto n = ::write(error_fd, &err, sizeof err);
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(error_fd);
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

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds timeout) {
  ProcessResult result;
  if (argv.empty() || argv.front().empty()) {
    result.error = "no program given";
    return result;
  }
  const auto program = find_program(argv.front());
  if (program.empty()) {
    result.error = std::strerror(ENOENT);
    return result;
  }
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }

  // Everything the child needs is made before fork(): after it, in a
  // process with threads, the child may not allocate.
  auto args = argv;
  auto env = child_environment();
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  const std::string dir = cwd.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(error_pipe[0]);
    run_guard(parent, program.c_str(), arg_ptrs.data(), env_ptrs.data(), dir.c_str(), out_pipe[1], error_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(error_pipe[1]);
  if (pid < 0) {
    result.error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(error_pipe[0]);
    return result;
  }
  // Both sides set the group, so that a time-out right away still reaches it.
  ::setpgid(pid, pid);

  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(error_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = std::strerror(exec_error);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const auto n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vornix::versioncheck
