// Start-up of a fresh data folder to "Kestrune is ready!" (goal: under half a
// second), and the resident memory of the idle process (goal: under 30 MB),
// measured on the built executable.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  pid_t pid = -1;
  double ready_seconds = 0;
};

// A loopback port that was free a moment ago, for the child's web server.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts Kestrune on a fresh data folder and answers once it logged that it is ready.
Run start_fresh(const std::string& data_dir) {
  // The child's web server listens on loopback only.
  ::setenv("KESTRUNE_HTTP_HOST", "127.0.0.1", 1);
  ::setenv("KESTRUNE_HTTP_PORT", std::to_string(free_port()).c_str(), 1);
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

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

void BM_FreshStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto dir = fresh_dir();
    const auto run = start_fresh(dir);
    state.SetIterationTime(run.ready_seconds);
    stop(run);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_FreshStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleResidentMemory(benchmark::State& state) {
  const auto dir = fresh_dir();
  const auto run = start_fresh(dir);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up refresh
  long kib = 0;
  for (auto _ : state) kib = rss_kib(run.pid);
  state.counters["idle_rss_MB"] = static_cast<double>(kib) / 1024.0;
  stop(run);
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
