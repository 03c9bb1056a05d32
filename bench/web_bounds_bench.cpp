// What an anonymous client can make the built program hold, with form
// login on (a password set), each figure beside its floor measured in the
// same run on the same process:
// - a 20 MiB form to an unknown path and to a protected route without a
//   login raises the peak resident memory by under 16 MB (floor: the
//   resident memory before);
// - 10 concurrent 50 MiB bodies trickled without a login (to a protected
//   route, and to the public sign-in) raise it by under 64 MB;
// - 100,000 cookie-less GETs of the login page raise the resident memory by
//   under 25 MB (floor: the idle resident memory; beside it the sessions the
//   requests would have stored);
// - a new client from another address is answered in under 50 ms while one
//   address holds 1,200 slow connections (floor: the same request unloaded).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "vornix/core/hashing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// One Kestrune with form login on, for the whole run.
struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  return -1;
}

// Starts the peak (VmHWM) again from the resident memory of now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

Program& program() {
  static Program p = [] {
    Program out;
    std::string dir = (fs::temp_directory_path() / "kestrune-bounds-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    out.dir = dir;
    out.port = vornix::bench::free_port();
    // The child's own environment: loopback, a free port, a password.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KESTRUNE_HTTP_HOST=127.0.0.1");
    env.push_back("KESTRUNE_HTTP_PORT=" + std::to_string(out.port));
    env.push_back("KESTRUNE_HTTP_USERNAME=boss");
    env.push_back("KESTRUNE_HTTP_PASSWORD=" + vornix::hashing::make_hash("bench-password"));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{KESTRUNE_BIN, "--datadir", dir, "--nolaunch"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&out.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string seen;
    char buf[4096];
    while (seen.find("Kestrune is ready!") == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("no ready line within 20 s");
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("Kestrune ended before it was ready");
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::thread([fd = fds[0]] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    }).detach();
    std::this_thread::sleep_for(2s);  // past the start-up work
    std::atexit([] {
      ::kill(program().pid, SIGTERM);
      int status = 0;
      ::waitpid(program().pid, &status, 0);
      std::error_code ec;
      fs::remove_all(program().dir, ec);
    });
    return out;
  }();
  return p;
}

int connect_from(int port, std::uint32_t from_address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(from_address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer on `fd` (0 when none came within `ms`).
int read_status(int fd, int ms) {
  std::string in;
  char buf[16384];
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.find("\r\n\r\n") != std::string::npos) break;
  }
  return in.rfind("HTTP/1.", 0) == 0 && in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// Sends a head announcing `length` bytes, then the body from one small
// buffer, `step` bytes every `pause`, until it is all sent or the server
// closes. Answers the status the server sent.
// With `chunked` the body has no length up front: each piece goes as a
// chunk, and the server can only count what comes.
int send_body(const std::string& target, std::size_t length, std::size_t step, std::chrono::milliseconds pause,
              const std::string& headers = "", bool chunked = false) {
  const int fd = connect_from(program().port);
  if (fd < 0) return 0;
  const std::string framing =
      chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(length) + "\r\n";
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                           framing + headers + "\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string piece(step, 'a');
  piece[0] = 'k';
  piece[1] = '=';
  if (chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", step);
    piece = size + piece + "\r\n";
    step = piece.size();
  }
  std::size_t sent = 0;
  int status = 0;
  while (sent < length) {
    const std::size_t n = std::min(step, length - sent);
    const auto w = ::send(fd, piece.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (w > 0) sent += static_cast<std::size_t>(w);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(pause.count())) > 0) {
      status = read_status(fd, 1000);
      break;
    }
  }
  if (status == 0) status = read_status(fd, 5000);
  ::close(fd);
  return status;
}

// The session cookie and CSRF token a login page gives a browser, as the
// headers of its sign-in ("Cookie: ...\r\nX-CSRF-Token: ...\r\n").
std::string login_page_credentials() {
  const int fd = connect_from(program().port);
  if (fd < 0) return "";
  const std::string ask = "GET /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto cookie = in.find("Set-Cookie: ");
  const auto token = in.find("data-csrf-token=\"");
  if (cookie == std::string::npos || token == std::string::npos) return "";
  const std::string pair = in.substr(cookie + 12, in.find(';', cookie) - cookie - 12);
  const std::string value = in.substr(token + 17, in.find('"', token + 17) - token - 17);
  return "Cookie: " + pair + "\r\nX-CSRF-Token: " + value + "\r\n";
}

void BM_Form20MiBWithoutLogin(benchmark::State& state, const char* target) {
  const pid_t pid = program().pid;
  for (auto _ : state) {
    reset_peak(pid);
    const long before = status_kib(pid, "VmRSS");
    const auto t0 = Clock::now();
    const int status = send_body(target, 20 * kMiB, 64 * 1024, 0ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(300ms);
    const long peak = status_kib(pid, "VmHWM");
    state.counters["status"] = status;
    state.counters["rss_before_MB"] = mb(before);
    state.counters["peak_growth_MB"] = mb(peak - before);
  }
}
BENCHMARK_CAPTURE(BM_Form20MiBWithoutLogin, unknown_path, "/nowhere")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Form20MiBWithoutLogin, protected_route, "/get_history")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TenTrickled50MiBBodies(benchmark::State& state, const char* target, bool with_token, bool chunked) {
  const pid_t pid = program().pid;
  for (auto _ : state) {
    reset_peak(pid);
    const long before = status_kib(pid, "VmRSS");
    std::atomic<int> answered{0}, too_large{0};
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    // Each client holds what its login page gave it, so the sign-in passes
    // its CSRF check and its body is read (up to the bound).
    for (int i = 0; i < 10; ++i)
      clients.emplace_back([&, target] {
        const std::string headers = with_token ? login_page_credentials() : "";
        // 16 KiB every 20 ms: 800 KiB a second each.
        const int status = send_body(target, 50 * kMiB, 16 * 1024, 20ms, headers, chunked);
        if (status != 0) ++answered;
        if (status == 413) ++too_large;
      });
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(300ms);
    state.counters["answered"] = answered.load();
    state.counters["too_large_413"] = too_large.load();
    state.counters["rss_before_MB"] = mb(before);
    state.counters["peak_growth_MB"] = mb(status_kib(pid, "VmHWM") - before);
  }
}
BENCHMARK_CAPTURE(BM_TenTrickled50MiBBodies, protected_route, "/get_history", false, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TenTrickled50MiBBodies, public_sign_in, "/auth/signin", true, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Chunked: the sign-in reads each body up to the bound of a caller without a
// login, then refuses it.
BENCHMARK_CAPTURE(BM_TenTrickled50MiBBodies, public_sign_in_chunked, "/auth/signin", true, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CookielessLoginPageGets(benchmark::State& state) {
  const pid_t pid = program().pid;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vornix::bench::LoopbackClient client(program().port);
    // Floor: one page, after which the page is compiled and cached.
    const auto warm = client.get("/auth/login");
    if (!warm || warm->status != 200) state.SkipWithError("no login page");
    std::this_thread::sleep_for(300ms);
    const long before = status_kib(pid, "VmRSS");
    int errors = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto got = client.get("/auth/login");
      if (!got || got->status != 200) ++errors;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(300ms);
    state.counters["errors"] = errors;
    state.counters["idle_rss_MB"] = mb(before);
    state.counters["rss_growth_MB"] = mb(status_kib(pid, "VmRSS") - before);
  }
}
BENCHMARK(BM_CookielessLoginPageGets)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One request of a new client from 127.0.0.2: the time to its answer's head.
double new_client_ms() {
  const auto t0 = Clock::now();
  const int fd = connect_from(program().port, 0x7f000002);
  if (fd < 0) return -1;
  const std::string ask = "GET /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  const int status = read_status(fd, 20000);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  return status == 200 ? ms : -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_NewClientBesideSlowConnectionsOfOneAddress(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int held_wanted = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> alone;
    for (int i = 0; i < 20; ++i) alone.push_back(new_client_ms());
    // One address opens its slow heads: a partial head, then one byte a
    // second.
    std::vector<int> held;
    for (int i = 0; i < held_wanted; ++i) {
      const int fd = connect_from(program().port);
      if (fd < 0) continue;
      ::send(fd, "GET /auth/login HTTP/1.1\r\nX-Slow: ", 34, MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      while (!stop.load()) {
        for (int fd : held) ::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(500ms);
    std::vector<double> loaded;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
      const double ms = new_client_ms();
      if (ms < 0)
        ++failed;
      else
        loaded.push_back(ms);
      std::this_thread::sleep_for(50ms);
    }
    // Of the address's connections: those refused at once, and those the
    // server still holds (nothing to read yet).
    int refused = 0, open = 0;
    for (int fd : held) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        ++open;
        continue;
      }
      char head[12];
      if (::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == 12 && std::string(head, 12) == "HTTP/1.1 503")
        ++refused;
    }
    stop = true;
    dripper.join();
    for (int fd : held) ::close(fd);
    state.SetIterationTime(median(loaded) / 1000.0);
    state.counters["alone_p50_ms"] = median(alone);
    state.counters["loaded_p50_ms"] = median(loaded);
    state.counters["loaded_max_ms"] = loaded.empty() ? -1 : *std::max_element(loaded.begin(), loaded.end());
    state.counters["failed"] = failed;
    state.counters["slow_connections"] = static_cast<double>(held.size());
    state.counters["held_by_server"] = open;
    state.counters["refused_at_once"] = refused;
  }
}
BENCHMARK(BM_NewClientBesideSlowConnectionsOfOneAddress)
    ->Arg(1200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
