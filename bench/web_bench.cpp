// The web server over loopback: a small JSON route and a static file with
// keep-alive (goal: median under 1 ms), a load run of 200 concurrent clients
// sending 20,000 requests in all with the default pool of 10 workers (goal:
// no error, no refused connection), and ten idle keep-alive browsers that
// must not keep a new client waiting longer than the keep-alive time-out.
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

constexpr const char* kBenchKey = "0123456789abcdef0123456789abcdef";

// 25 row maps shaped like a page of the history table.
vornix::Json history_rows() {
  vornix::Json rows = vornix::Json::array();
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

const vornix::web::api2::CommandTable& bench_commands() {
  static const vornix::web::api2::CommandTable table = [] {
    std::vector<vornix::web::api2::Command> extra;
    extra.push_back({"bench_rows", "", [](vornix::web::api2::API2&, const vornix::web::Call&) -> vornix::web::Reply {
                       return history_rows();
                     }});
    return vornix::web::api2::build_commands(vornix::web::web_interface(), std::move(extra));
  }();
  return table;
}

const vornix::web::RouteTable& bench_routes() {
  static const vornix::web::RouteTable table([] {
    vornix::web::Route small;
    small.name = "small";
    small.output = vornix::web::Output::json;
    small.handler = [](const vornix::web::Call&) -> vornix::web::Reply {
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
    if (!::mkdtemp(dir.data())) std::abort();
    vornix::logger::initLogger(false, "", false);
    vornix::CONFIG = std::make_unique<vornix::Config>(dir + "/config.ini");
    vornix::CONFIG->set_setting("API_KEY", kBenchKey);
    vornix::PROG_DIR = dir;
    fs::create_directories(dir + "/data/interfaces/default/css");
    std::ofstream(dir + "/data/interfaces/default/css/site.css") << std::string(10 * 1024, 'c');
    vornix::webstart::set_routes(&bench_routes());
    vornix::webstart::Options o;
    o.http_host = "127.0.0.1";
    o.http_port = 0;
    if (auto error = vornix::webstart::try_initialize(o)) std::abort();
    // Stopped before the server's own state is torn down at exit.
    std::atexit([] { vornix::webstart::stop(); });
    return vornix::webstart::port();
  }();
  return port;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void keep_alive_run(benchmark::State& state, const char* path) {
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
  const auto* command = bench_commands().find(name);
  const vornix::web::Request request;
  vornix::web::api2::API2 api(bench_commands(), request);
  const vornix::Json params = vornix::Json::object();
  const std::vector<std::string> args;
  const vornix::web::Call call{request, params, args};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = command->run(api, call);
    benchmark::DoNotOptimize(reply);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
}
void BM_DocsDirect(benchmark::State& state) { direct_run(state, "docs"); }
BENCHMARK(BM_DocsDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond);
void BM_RowsDirect(benchmark::State& state) { direct_run(state, "bench_rows"); }
BENCHMARK(BM_RowsDirect)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_Load200Clients20000Requests(benchmark::State& state) {
  constexpr int kClients = 200;
  constexpr int kPerClient = 100;
  const int port = server_port();
  for (auto _ : state) {
    std::atomic<int> errors{0};
    std::vector<std::vector<double>> ms(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          // A new connection per request, as many separate browsers make.
          httplib::Client client("127.0.0.1", port);
          client.set_connection_timeout(30, 0);
          client.set_read_timeout(30, 0);
          const auto t0 = Clock::now();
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
BENCHMARK(BM_Load200Clients20000Requests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int open_idle_browser(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string req = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
  char buf[4096];
  if (::recv(fd, buf, sizeof buf, 0) <= 0) return -1;  // answered; the connection stays open and idle
  return fd;
}

void BM_NewClientBehindTenIdleBrowsers(benchmark::State& state) {
  const int port = server_port();
  for (auto _ : state) {
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(open_idle_browser(port));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    auto res = client.Get("/small");
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(waited / 1000.0);
    state.counters["wait_ms"] = waited;
    if (!res || res->status != 200) state.SkipWithError("new client not served");
    for (int fd : idle) ::close(fd);
  }
}
BENCHMARK(BM_NewClientBehindTenIdleBrowsers)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
