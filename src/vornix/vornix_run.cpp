// The wait loop, signals, shutdown, restart and daemon mode.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vornix/core/archive.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/services.h"
#include "vornix/core/threads.h"
#include "vornix/core/tray.h"
#include "vornix/core/versioncheck.h"
#include "vornix/vornix.h"
#include "vornix/vornix_internal.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// Long enough for a backup of a large history, short of the 90 s a service
// manager usually grants a stopping service.
constexpr auto BACKUP_WAIT_AT_SHUTDOWN = std::chrono::seconds(60);

// Zero means no signal yet. The handler sets it and the watcher tests it, so it has to be an
// atomic and not a plain int.
std::atomic<int> g_caught_signal{0};
// Read end, then write end. Both stay -1 until install_signal_handlers makes the pipe, and the
// handler checks for that before it writes.
int g_signal_pipe[2] = {-1, -1};

// A word for SIGNAL dropped into a file named by the environment; the HTTP
// API is the usual writer of SIGNAL, this lets a supervising test do the same.
void read_signal_file(const std::string& path) {
  // Only the first line counts, and trailing white space is cut, so "restart" followed by a
  // carriage return still matches in wait. The file is removed before the word is set, so one drop
  // acts once.
  if (path.empty() || !fs::exists(path)) return;
  std::ifstream in(path);
  std::string word;
  std::getline(in, word);
  in.close();
  std::error_code ec;
  fs::remove(path, ec);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
  if (!word.empty()) set_signal(word);
}

// Leaves standard input, output and error open across exec; everything
// else (log files, sockets, database handles) must not leak into the new image.
void close_descriptors_on_exec() {
  // Marks descriptors 3 and up instead of closing them, so they stay usable until the exec
  // succeeds. Descriptors opened after this call are not covered. When the system call fails, the
  // loop below sets the same flag one descriptor at a time.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// _exit skips static destructors and exit handlers, which could pull objects from under threads
// that still run. It also skips the flush of stdio buffers, hence the flushes by hand.
[[noreturn]] void end_process(int status) {
  logger::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Ending the process half-way through a backup leaves its snapshot and a
// temporary archive in the backup folder (removed at the next start).
void wait_for_running_backups(std::chrono::steady_clock::duration limit) {
  if (archive::running_backups() == 0) return;
  logger::info("Waiting for a running backup to finish...");
  if (!archive::wait_for_backups(limit)) logger::warning("A backup is still running; shutting down without it.");
}

// For log lines only: nothing is quoted, so the result must not be handed to a shell.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// The number is stored before the byte is written, so a watcher woken by the byte finds it. errno
// is put back because write may change it while the interrupted code is about to read it.
extern "C" void sig_handler(int signum) {
  const int saved = errno;
  g_caught_signal.store(signum);
  if (g_signal_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  }
  errno = saved;
}

void install_signal_handlers() {
  // The pipe is made once, even when this is called again. The write end does not block, so a full
  // pipe cannot hang the handler; a lost byte does no harm, as the number is already stored. The
  // read end blocks, which lets the watcher sleep.
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) == 0)
    ::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void start_signal_watcher() {
  // Logging and shutdown take locks and allocate, which a signal handler must not do, so they
  // happen on this thread. The number is tested before the first read, which catches an early
  // signal. Detaching is fine because shutdown never returns.
  threads::start("SignalWatcher", [] {
    while (g_caught_signal.load() == 0) {
      char b = 0;
      if (::read(g_signal_pipe[0], &b, 1) < 0 && errno != EINTR) return;
    }
    logger::info("Signal {} caught, saving and exiting...", g_caught_signal.load());
    shutdown();
  }).detach();
}

void wait() {
  logger::info("Kestrune is ready!");
  versioncheck::first_start_ready();
  const char* hook = std::getenv("KESTRUNE_TEST_SIGNAL_FILE");
  const std::string signal_file = hook ? hook : "";
  for (;;) {
    read_signal_file(signal_file);
    const auto word = get_signal();
    if (word.empty()) {
      database::release_memory_when_idle();
      clock::sleep_for(std::chrono::seconds(1));
      continue;
    }
    logger::info("Received signal: {}", word);
    // No else is needed, since shutdown does not return. The flags are restart, update, checkout
    // and reset in that order, so "update" restarts as well. A word that matches none of these
    // ends the process without a restart.
    if (word == "shutdown") shutdown();
    if (word == "restart") shutdown(true);
    if (word == "checkout") shutdown(true, false, true);
    if (word == "reset") shutdown(true, false, false, true);
    if (word == "update") shutdown(true, true);
    logger::error("Unknown signal. Shutting down...");
    shutdown();
  }
}

std::vector<std::string> restart_command() {
  std::vector<std::string> cmd{FULL_PATH};
  cmd.insert(cmd.end(), ARGS.begin(), ARGS.end());
  // With ARGS of {"-q"} the result is FULL_PATH, "-q", "--nolaunch"; a later restart finds the
  // flag in ARGS and does not add a second one.
  if (std::find(ARGS.begin(), ARGS.end(), "--nolaunch") == ARGS.end()) cmd.emplace_back("--nolaunch");
  return cmd;
}

void shutdown(bool restart, bool update, bool checkout, bool reset) {
  static std::atomic<bool> entered{false};
  // The first caller gets false and goes on. The others may not return, and pause comes back after
  // each handled signal, hence the loop.
  if (entered.exchange(true)) {
    // Someone else is already shutting down; it ends the process.
    for (;;) ::pause();
  }
  auto& h = services::hooks();
  services::call(h.stop_web_server);
  services::call(h.shutdown_websocket);
  {
    // The block ends before the wait for backups, so SCHED_LOCK is not held for up to a minute.
    std::lock_guard guard(SCHED_LOCK);
    if (SCHED && SCHED->running()) SCHED->shutdown(false);
  }
  services::call(h.stop_activity_scheduler);
  wait_for_running_backups(BACKUP_WAIT_AT_SHUTDOWN);

  if (detail::CONFIG_READY) {
    // One empty entry for each configured notification thread: a setting of 3 queues three.
    for (std::int64_t i = 0; i < CONFIG->get_int("NOTIFICATION_THREADS"); ++i) NOTIFY_QUEUE.put(std::nullopt);
    CONFIG->write();
  }

  // A failed step is logged and the shutdown goes on, so the pid file is still removed and the
  // restart still happens. The format text is a parameter, not a constant, hence fmt::runtime.
  auto attempt = [](const std::function<void()>& fn, const char* failure) {
    try {
      services::call(fn);
    } catch (const std::exception& e) {
      logger::warning(fmt::runtime(failure), e.what());
    }
  };
  if (update) {
    logger::info("Kestrune is updating...");
    attempt(h.update, "Kestrune failed to update: {}. Restarting.");
  }
  if (checkout) {
    logger::info("Kestrune is switching the git branch...");
    attempt(h.checkout_git_branch, "Kestrune failed to switch git branch: {}. Restarting.");
  }
  if (reset) {
    logger::info("Kestrune is resetting the git install...");
    attempt(h.reset_git_install, "Kestrune failed to reset git install: {}. Restarting.");
  }

  if (CREATEPID) {
    logger::info("Removing PID file: {}", PIDFILE);
    std::error_code ec;
    // remove also answers false when the file was already gone, so that case warns too.
    if (!fs::remove(PIDFILE, ec) || ec) logger::warning("Failed to remove PID file '{}'", PIDFILE);
  }

  if (restart) {
    logger::info("Kestrune is restarting...");
    const auto cmd = restart_command();
    if (NOFORK) {
      logger::info("Running as service, not forking. Exiting...");
    } else {
      logger::info("Restarting Kestrune with {}", join(cmd));
      std::vector<char*> argv;
      // The pointers lead into cmd, which must stay unchanged until execve. The same holds for
      // envp and env below.
      for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // A successful execve discards unwritten buffers, so everything is flushed first. The log is
      // closed from here on, which is why a failure is reported on standard error.
      logger::shutdown();
      std::fflush(stdout);
      std::fflush(stderr);
      close_descriptors_on_exec();
      // After an update: should the new program not come up, the old one does.
      auto env = versioncheck::watch_first_start(cmd);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve failed, as a successful call does not return.
      std::fprintf(stderr, "Unable to restart Kestrune: %s\n", std::strerror(errno));
      std::fflush(stderr);
      ::_exit(1);
    }
  } else {
    logger::info("Kestrune is shutting down...");
  }
  tray::close_icon();
  end_process(0);
}

void daemonize() {
  std::vector<std::string> names;
  std::error_code ec;
  // A fork copies only the calling thread, so any other thread listed here is missing in the
  // daemon.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  if (names.size() > 1)
    logger::warning("There are {} active threads. Daemonizing may cause strange behavior. [{}]", names.size(),
                    join(names));

  // Text still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(stdout);
  std::fflush(stderr);

  pid_t pid = ::fork();
  if (pid < 0) fatal(fmt::format("1st fork failed: {} [{}]", std::strerror(errno), errno));
  if (pid > 0) ::_exit(0);

  ::setsid();

  // After setsid the child leads its session and could still gain a controlling terminal. Its own
  // child is no leader and cannot.
  pid = ::fork();
  if (pid < 0) fatal(fmt::format("2nd fork failed: {} [{}]", std::strerror(errno), errno));
  if (pid > 0) ::_exit(0);

  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY | O_APPEND);
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  // If a standard stream was closed at the start, open may have returned 0, 1 or 2 itself, and
  // closing that would undo the redirection.
  if (in > 2) ::close(in);
  if (out > 2) ::close(out);

  // Taken after the second fork, since each fork changes the pid and the file must name the
  // process that stays.
  const auto my_pid = ::getpid();
  logger::info("Daemonized to PID: {}", my_pid);
  if (CREATEPID) {
    logger::info("Writing PID {} to {}", my_pid, PIDFILE);
    std::ofstream pid_file(PIDFILE, std::ios::trunc);
    pid_file << my_pid << '\n';
    // Forces the write now, so that the test below sees a full disk or similar failure.
    pid_file.flush();
    if (!pid_file) logger::error("Unable to write PID file: {}", std::strerror(errno));
  }
}

}  // namespace vornix
