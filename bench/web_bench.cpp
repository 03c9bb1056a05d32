// The web server over loopback: a small JSON route and a static file with
// keep-alive (goal: median under 1 ms), a load run of 200 concurrent clients
// sending 20,000 requests in all with the default pool of 10 workers (goal:
// no error, no refused connection), and ten idle keep-alive browsers that
// must not keep a new client waiting longer than the keep-alive time-out.
// Then the hostile side: a new client beside 10 idle, 10 half-sent, 10
// dripping and 10 busy keep-alive connections (goal: median under 50 ms),
// 1,000 keep-alive connections held at once (goal: every request answered),
// resident memory after a table of hostile requests (goal: within 20 MB of
// before), and forms of 10,000 and 100,001 distinct names (goal: under 1 s;
// the second is refused past the field limit).
//
// The HTTP API over the same server: `docs` and a command answering 25 row
// maps as JSON and as XML, each next to the command called directly (goal:
// the API adds under 1 ms median).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/web/api2.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures the web server from inside its own process: server_port starts it once, on first use,
// and the benchmarks that follow share that instance and its port. The first group sends ordinary
// requests through httplib, while direct_run calls the same commands without HTTP, so the gap
// between the two is the cost of the API layer. The later group uses raw sockets through
// connect_fd, send_all and read_answer, because it needs half-sent heads and contradictory
// lengths. Samples are gathered per request and reduced by percentile to the counters. As server
// and load share one process, its memory and descriptor limit cover both.
constexpr const char* kBenchKey = "0123456789abcdef0123456789abcdef";

// 25 row maps shaped like a page of the history table.
vornix::Json history_rows() {
  vornix::Json rows = vornix::Json::array();
  // Values depend on i alone, so repeated calls give the same payload. Row i = 8, for example, has
  // id 1008, user_id 101 and user "viewer1", since seven viewers repeat over the 25 rows.
  for (int i = 0; i < 25; ++i)
    rows.push_back({{"id", 1000 + i},
                    {"date", 1700000000 + i * 3600},
                    {"started", 1700000000 + i * 3600},
                    {"stopped", 1700003000},
                    {"duration", 3000},
                    {"paused_counter", 12},
                    {"user_id", 100 + i % 7},
                    {"user", "viewer" + std::to_string(i % 7)},
                    {"friendly_name", "Viewer"},
                    {"platform", "Chrome"},
                    {"player", "Plex Web"},
                    {"ip_address", "10.0.0.5"},
                    {"media_type", "episode"},
                    {"rating_key", 5000 + i},
                    {"full_title", "Show - Episode " + std::to_string(i)},
                    {"watched_status", 1}});
  return rows;
}

// The ordinary commands of the web interface plus bench_rows, built on the first call and then
// kept. The API route and direct_run both go through this function, so HTTP and direct runs
// measure the same command objects.
const vornix::web::api2::CommandTable& bench_commands() {
  static const vornix::web::api2::CommandTable table = [] {
    std::vector<vornix::web::api2::Command> extra;
    // The rows are built anew on each call, so that work is in the direct timing as well as in the
    // HTTP ones and drops out when they are compared.
    extra.push_back({"bench_rows", "", [](vornix::web::api2::API2&, const vornix::web::Call&) -> vornix::web::Reply {
                       return history_rows();
                     }});
    return vornix::web::api2::build_commands(vornix::web::web_interface(), std::move(extra));
  }();
  return table;
}

// Held in a static because the server is given the table's address and goes on using it after
// server_port has returned.
const vornix::web::RouteTable& bench_routes() {
  static const vornix::web::RouteTable table([] {
    vornix::web::Route small;
    small.name = "small";
    small.output = vornix::web::Output::json;
    small.handler = [](const vornix::web::Call&) -> vornix::web::Reply {
      // A constant answer without database or file access, so a request for it costs little beyond
      // the server's own work.
      return vornix::Json{{"result", "success"}, {"message", nullptr}, {"data", {{"id", 42}, {"title", "Item"}}}};
    };
    return std::vector<vornix::web::Route>{small, vornix::web::api2::api_route(bench_commands)};
  }());
  return table;
}

// One server for the whole run, in a temporary program folder.
int server_port() {
  static const int port = [] {
    std::string dir = (fs::temp_directory_path() / "kestrune-webbench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on dir holds the name of the folder that was
    // really created.
    if (!::mkdtemp(dir.data())) std::abort();
    vornix::logger::initLogger(false, "", false);
    vornix::CONFIG = std::make_unique<vornix::Config>(dir + "/config.ini");
    vornix::CONFIG->set_setting("API_KEY", kBenchKey);
    vornix::PROG_DIR = dir;
    fs::create_directories(dir + "/data/interfaces/default/css");
    // The stream is a temporary that is closed at the end of the statement, so all 10 KB are on
    // disk before the server starts. The static file benchmark asks for this file as
    // /css/site.css.
    std::ofstream(dir + "/data/interfaces/default/css/site.css") << std::string(10 * 1024, 'c');
    {
      // The target of the request with 2,600 ranges in BM_MemoryAfterHostileRequests; the inner
      // block closes it before the server starts.
      std::ofstream range(dir + "/data/interfaces/default/css/range.css");
      range << std::string(8000, 'r');
    }
    // This call also builds the route table, before the exit handler below is registered. Exit
    // undoes the two in reverse order, so the server is stopped while its routes still exist;
    // registering the handler first would turn that round.
    vornix::webstart::set_routes(&bench_routes());
    vornix::webstart::Options o;
    o.http_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is why the real one is asked for after the
    // start.
    o.http_port = 0;
    if (auto error = vornix::webstart::try_initialize(o)) std::abort();
    // Stopped before the server's own state is torn down at exit.
    std::atexit([] { vornix::webstart::stop(); });
    return vornix::webstart::port();
  }();
  return port;
}

// Sorts its own copy, so a caller can take several percentiles from one unsorted vector. The index
// p * (n - 1) is rounded down: 5,000 samples at 0.99 give 4949.01 and so element 4949, and 40
// samples at 0.5 give element 19, the lower of the middle two. p = 1.0 gives the largest sample,
// and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void keep_alive_run(benchmark::State& state, const char* path) {
  // One client serves the whole run, and it connects on its first request. The cost of connecting
  // therefore falls into a single sample and hardly moves the median.
  httplib::Client client("127.0.0.1", server_port());
  client.set_keep_alive(true);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto res = client.Get(path);
    if (!res || res->status != 200) state.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_SmallJsonRouteKeepAlive(benchmark::State& state) { keep_alive_run(state, "/small"); }
BENCHMARK(BM_SmallJsonRouteKeepAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_StaticFileKeepAlive(benchmark::State& state) { keep_alive_run(state, "/css/site.css"); }
BENCHMARK(BM_StaticFileKeepAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ApiDocsKeepAlive(benchmark::State& state) { keep_alive_run(state, "/api/v2?cmd=docs"); }
BENCHMARK(BM_ApiDocsKeepAlive)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ApiRowsJsonKeepAlive(benchmark::State& state) {
  // The key in this path and in the XML one below repeats kBenchKey, so all three have to change
  // together.
  keep_alive_run(state, "/api/v2?cmd=bench_rows&apikey=0123456789abcdef0123456789abcdef");
}
BENCHMARK(BM_ApiRowsJsonKeepAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ApiRowsXmlKeepAlive(benchmark::State& state) {
  keep_alive_run(state, "/api/v2?cmd=bench_rows&out_type=xml&apikey=0123456789abcdef0123456789abcdef");
}
BENCHMARK(BM_ApiRowsXmlKeepAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The command alone, as the API runs it, without validation, envelope or HTTP.
void direct_run(benchmark::State& state, const char* name) {
  server_port();  // the same configuration as the runs over loopback
  // The name has to be one the table holds, because the result is used without a check.
  const auto* command = bench_commands().find(name);
  const vornix::web::Request request;
  // The API object and the call are made once, outside the loop, so the samples hold the command's
  // run and not their construction.
  vornix::web::api2::API2 api(bench_commands(), request);
  const vornix::Json params = vornix::Json::object();
  const std::vector<std::string> args;
  const vornix::web::Call call{request, params, args};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = command->run(api, call);
    benchmark::DoNotOptimize(reply);
    // The reply is destroyed at the end of the pass, after the clock was read, so freeing it is
    // not part of the sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
}
void BM_DocsDirect(benchmark::State& state) { direct_run(state, "docs"); }
BENCHMARK(BM_DocsDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond);
void BM_RowsDirect(benchmark::State& state) { direct_run(state, "bench_rows"); }
BENCHMARK(BM_RowsDirect)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Each thread sends its 100 requests one after another, so at most 200 are under way at once, 20
// for each of the 10 workers.
void BM_Load200Clients20000Requests(benchmark::State& state) {
  constexpr int kClients = 200;
  constexpr int kPerClient = 100;
  const int port = server_port();
  for (auto _ : state) {
    std::atomic<int> errors{0};
    // One vector per thread, all made before the threads start: each thread appends only to its
    // own, so no lock is needed. They are read only after the joins.
    std::vector<std::vector<double>> ms(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          // A new connection per request, as many separate browsers make.
          httplib::Client client("127.0.0.1", port);
          // With 30 seconds to connect and to read, a request that waits long for a worker shows
          // up as a slow sample and not as an error.
          client.set_connection_timeout(30, 0);
          client.set_read_timeout(30, 0);
          const auto t0 = Clock::now();
          // The connection is opened inside this call, so the sample includes connecting. Even i
          // asks for the static file and odd i for the JSON route, 10,000 requests of each over
          // the run.
          auto res = client.Get(i % 2 ? "/small" : "/css/site.css");
          if (!res || res->status != 200) errors.fetch_add(1);
          ms[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["errors"] = errors.load();
    state.counters["p50_ms"] = percentile(all, 0.5);
    state.counters["p99_ms"] = percentile(all, 0.99);
  }
}
// Real time, because the measuring thread mostly waits in join and its own CPU time would say
// nothing about the load.
BENCHMARK(BM_Load200Clients20000Requests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int open_idle_browser(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // HTTP/1.1 without a Connection header means keep-alive, so the server is expected to leave the
  // connection open after its answer.
  const std::string req = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return; otherwise
  // SIGPIPE would end the whole benchmark process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
  char buf[4096];
  if (::recv(fd, buf, sizeof buf, 0) <= 0) return -1;  // answered; the connection stays open and idle
  return fd;
}

void BM_NewClientBehindTenIdleBrowsers(benchmark::State& state) {
  const int port = server_port();
  for (auto _ : state) {
    std::vector<int> idle;
    // Ten is the size of the default pool: if each open connection held a worker, none would be
    // left for the new client.
    for (int i = 0; i < 10; ++i) idle.push_back(open_idle_browser(port));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    auto res = client.Get("/small");
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Only the new client's wait is reported, in seconds as the library expects; opening the idle
    // connections is left out.
    state.SetIterationTime(waited / 1000.0);
    state.counters["wait_ms"] = waited;
    if (!res || res->status != 200) state.SkipWithError("new client not served");
    for (int fd : idle) ::close(fd);
  }
}
BENCHMARK(BM_NewClientBehindTenIdleBrowsers)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Answers a connected, blocking loopback socket that the caller must close, or -1 with nothing
// left open.
int connect_fd(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so it is repeated from where it stopped. After false, some
// of the bytes may already have gone out, and the connection can't be used for another request.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer (head and Content-Length body); its status, 0 when none
// came within `timeout_ms`.
int read_answer(int fd, int timeout_ms) {
  std::string raw;
  char buf[16384];
  // The deadline is set once for the whole answer, so bytes that trickle in don't extend it.
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = raw.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", which is matched in exactly this spelling. Without
      // the header the length counts as 0 and the answer ends with its head.
      const std::size_t length = cl == std::string::npos ? 0 : std::strtoull(raw.c_str() + cl + 16, nullptr, 10);
      // In "HTTP/1.1 200 OK" the status is the three characters from position 9. With the blank
      // line found at 100 and a length of 50, the answer is complete at 154 bytes.
      if (raw.size() >= head_end + 4 + length) return std::atoi(raw.substr(9, 3).c_str());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // The peer closed or the read failed: 12 bytes are enough to hold the status, so it is still
    // reported even when the body is cut short.
    if (n <= 0) return raw.size() >= 12 ? std::atoi(raw.substr(9, 3).c_str()) : 0;
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string kSmallKeepAlive = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kSmallClose = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Raises the soft descriptor limit to the hard one, which needs no privilege. Both ends of a
// connection live in this process, so 1,000 connections take about 2,000 descriptors, more than
// the common soft limit of 1,024. If the limit stays low, the shortage appears in the counters and
// doesn't stop the run.
void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A new client beside 40 connections that would each hold a worker of a
// thread-per-connection server: 10 idle after one answer, 10 with half a
// head, 10 dripping a head one byte per second, 10 busy asking again and
// again on one connection.
void BM_NewClientBesideHostileConnections(benchmark::State& state) {
  const int port = server_port();
  for (auto _ : state) {
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) {
      const int fd = connect_fd(port);
      // Reading the answer makes the connection truly idle before the measurement begins.
      if (fd >= 0 && send_all(fd, kSmallKeepAlive)) read_answer(fd, 5000);
      held.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
      const int fd = connect_fd(port);
      if (fd >= 0) send_all(fd, "GET /small HTTP/1.1\r\nHo");
      held.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&] {
        const int fd = connect_fd(port);
        // There is no blank line at the end, so the head never completes. Its 229 bytes at one per
        // second last far longer than the measurement.
        const std::string head = "GET /small HTTP/1.1\r\nX-Drip: " + std::string(200, 'd');
        for (std::size_t k = 0; k < head.size() && !done.load(); ++k) {
          if (::send(fd, head.data() + k, 1, MSG_NOSIGNAL) != 1) break;
          // The pause of one second is cut into steps of 10 ms so that the thread notices done
          // quickly and the join below doesn't wait.
          for (int w = 0; w < 100 && !done.load(); ++w) std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
      });
    std::atomic<long> busy_requests{0};
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&] {
        int fd = connect_fd(port);
        while (!done.load()) {
          // Any failure leads to a new connection, so the pressure is kept up until done is set;
          // only requests answered with 200 are counted.
          if (fd < 0 || !send_all(fd, kSmallKeepAlive) || read_answer(fd, 5000) != 200) {
            if (fd >= 0) ::close(fd);
            fd = connect_fd(port);
            continue;
          }
          busy_requests.fetch_add(1);
        }
        if (fd >= 0) ::close(fd);
      });
    // Gives the dripping and busy threads time to connect and start sending before the first
    // sample.
    std::this_thread::sleep_for(200ms);

    std::vector<double> ms;
    int errors = 0;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Clock::now();
      const int fd = connect_fd(port);
      // A failed connect or send counts as status 0, like a missing answer. Its time still goes
      // into the samples, so failures can raise the percentiles as well as the error count.
      const int status = fd >= 0 && send_all(fd, kSmallClose) ? read_answer(fd, 5000) : 0;
      if (fd >= 0) ::close(fd);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ms.push_back(took);
      if (status != 200) ++errors;
      std::this_thread::sleep_for(20ms);
    }
    // Has to come before the joins, since the busy threads loop until they see it.
    done = true;
    for (auto& t : threads) t.join();
    for (int fd : held)
      if (fd >= 0) ::close(fd);
    state.SetIterationTime(percentile(ms, 0.5) / 1000.0);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["errors"] = errors;
    state.counters["busy_requests"] = static_cast<double>(busy_requests.load());
  }
}
BENCHMARK(BM_NewClientBesideHostileConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 keep-alive connections opened and held at once, each asking twice.
void BM_ThousandKeepAliveConnections(benchmark::State& state) {
  raise_fd_limit();
  const int port = server_port();
  for (auto _ : state) {
    std::vector<int> fds;
    int refused = 0, errors = 0;
    const auto t0 = Clock::now();
    // All connections are opened before the first request is sent, so they really are held at the
    // same time.
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_fd(port);
      if (fd < 0) ++refused;
      fds.push_back(fd);
    }
    // Each round sends on all connections before it reads from any, which leaves up to 1,000
    // requests waiting at once. The second round shows whether the connections survived their
    // first answer.
    for (int round = 0; round < 2; ++round) {
      for (int fd : fds)
        if (fd >= 0 && !send_all(fd, kSmallKeepAlive)) ++errors;
      for (int fd : fds)
        if (fd >= 0 && read_answer(fd, 10000) != 200) ++errors;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    state.SetIterationTime(took / 1000.0);
    state.counters["requests"] = 2000;
    state.counters["errors"] = errors;
    state.counters["refused"] = refused;
  }
}
BENCHMARK(BM_ThousandKeepAliveConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory of this process in KiB, or -1 when the line isn't found. strtol skips the blanks
// after the label and stops at the unit, so "VmRSS:   20480 kB" gives 20480, which callers divide
// by 1024 to get 20 MB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The hostile table's cheap rows (each sent on its own connection, three
// times over); resident memory of the process before and after.
void BM_MemoryAfterHostileRequests(benchmark::State& state) {
  const int port = server_port();
  // A complete request that other rows carry as body data; a server that misjudges where a body
  // ends would take it for a second request.
  const std::string smuggled = "GET /small?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string ranges = "bytes=";
  // Every range asks for the whole file again: 2,600 times the 8,000 bytes of range.css would be
  // 20.8 million bytes, asked for by a header of under 8 KB.
  for (int i = 0; i < 2600; ++i) ranges += i ? ",0-" : "0-";
  std::string names;
  for (int i = 0; i < 20000; ++i) names += (i ? "&n" : "n") + std::to_string(i) + "=";
  std::string files;
  // 101 one-byte files, all under the same field name, so the number of parts is what is tried
  // here and not their size.
  for (int i = 0; i < 101; ++i)
    files +=
        "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
  files += "--bnd--\r\n";
  // Each string is all that is sent on one connection. The row announcing 2147483648 bytes sends
  // only three, so it counts as answered only if the server replies without waiting for the rest.
  const std::vector<std::string> rows = {
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 40\r\n\r\n" + smuggled,
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2c\r\n" + smuggled + "\r\n0\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /small HTTP/1.1\r\nHost: x\r\nContent-Length: 44\r\n\r\n" + smuggled,
      "GET /small HTTP/1.1\r\nHost: x\r\n" + std::string(17 * 1024, 'h') + ": v\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\na=1",
      "GET /css/range.css HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(names.size()) + "\r\nConnection: close\r\n\r\n" + names,
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
          std::to_string(files.size()) + "\r\nConnection: close\r\n\r\n" + files,
  };
  for (auto _ : state) {
    // Taken after the request strings were built, so their memory isn't counted as growth.
    const long before = rss_kib();
    int unanswered = 0;
    const auto t0 = Clock::now();
    for (int round = 0; round < 3; ++round)
      for (const auto& row : rows) {
        const int fd = connect_fd(port);
        // Any status counts as an answer, a refusal included; only a failed connect or send, or
        // silence for five seconds, counts as unanswered.
        if (fd < 0 || !send_all(fd, row) || read_answer(fd, 5000) == 0) ++unanswered;
        if (fd >= 0) ::close(fd);
      }
    // Set before the pause below, so the half second of waiting isn't part of the reported time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // Let the server finish with the last rows before measuring.
    std::this_thread::sleep_for(500ms);
    state.counters["rss_before_mb"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_growth_mb"] = static_cast<double>(rss_kib() - before) / 1024.0;
    state.counters["unanswered"] = unanswered;
  }
}
BENCHMARK(BM_MemoryAfterHostileRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One form of distinct names (last: a server that parses it in quadratic
// time stays busy long after the client gave up): 10,000, the most a form
// may hold, answered; 100,001 refused with 413 while parsing.
void BM_FormOfDistinctNames(benchmark::State& state) {
  const int port = server_port();
  std::string names;
  // Gives "n0=&n1=&n2=" and so on: every name differs and every value is empty, so the cost lies
  // in handling the names.
  for (int i = 0; i < state.range(0); ++i) names += (i ? "&n" : "n") + std::to_string(i) + "=";
  const std::string bytes =
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(names.size()) + "\r\nConnection: close\r\n\r\n" + names;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int fd = connect_fd(port);
    const int status = fd >= 0 && send_all(fd, bytes) ? read_answer(fd, 10000) : 0;
    if (fd >= 0) ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // The status is reported and not checked, so the counter has to be read along with the time: a
    // quick refusal and a quick answer look alike otherwise. 0 means the connect, the send or the
    // answer failed.
    state.counters["status"] = status;
  }
}
BENCHMARK(BM_FormOfDistinctNames)
    ->Arg(10000)
    ->Arg(100001)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
