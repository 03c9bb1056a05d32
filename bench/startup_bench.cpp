// Start-up to "Kestrune is ready!" on a fresh data folder (goal: under half a
// second) and on an up-to-date history of one million plays (goal: under
// 200 ms), and the resident memory of the idle process (goal: under 30 MB),
// measured on the built executable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "bench_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  pid_t pid = -1;
  double ready_seconds = 0;
};

// Starts Kestrune on `data_dir` and answers once it logged that it is ready.
Run start_to_ready(const std::string& data_dir) {
  // The child's web server listens on loopback only.
  ::setenv("KESTRUNE_HTTP_HOST", "127.0.0.1", 1);
  ::setenv("KESTRUNE_HTTP_PORT", std::to_string(vornix::bench::free_port()).c_str(), 1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{KESTRUNE_BIN, "--datadir", data_dir, "--nolaunch"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Run run;
  const auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  std::string seen;
  char buf[4096];
  while (seen.find("Kestrune is ready!") == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no ready line within 10 s");
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("Kestrune ended before it was ready");
    seen.append(buf, static_cast<std::size_t>(n));
  }
  run.ready_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Keep draining so the child never blocks on a full pipe.
  std::thread([fd = fds[0]] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
    ::close(fd);
  }).detach();
  return run;
}

void stop(const Run& run) {
  ::kill(run.pid, SIGTERM);
  int status = 0;
  ::waitpid(run.pid, &status, 0);
}

std::string fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

void BM_FreshStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto dir = fresh_dir();
    const auto run = start_to_ready(dir);
    state.SetIterationTime(run.ready_seconds);
    stop(run);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_FreshStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Users with years of history restart often: nothing at start may scan the
// whole history when there is nothing to change.
void BM_StartOnMillionPlaysToReady(benchmark::State& state) {
  const auto dir = fresh_dir();
  vornix::bench::make_history_database((fs::path(dir) / "kestrune.db").string(), 1'000'000);
  stop(start_to_ready(dir));  // the first start writes the settings and the release lock
  for (auto _ : state) {
    const auto run = start_to_ready(dir);
    state.SetIterationTime(run.ready_seconds);
    stop(run);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartOnMillionPlaysToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleResidentMemory(benchmark::State& state) {
  const auto dir = fresh_dir();
  const auto run = start_to_ready(dir);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up refresh
  long kib = 0;
  for (auto _ : state) kib = vornix::bench::rss_kib(run.pid);
  state.counters["idle_rss_MB"] = static_cast<double>(kib) / 1024.0;
  stop(run);
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
