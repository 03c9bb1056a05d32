// The state machine on its most frequent message: "playing" for a session
// already followed, nothing changed, its row fresh and its item's metadata in
// a fresh session cache file (goal: median under 100 µs, no request). The
// session is started through a loopback media server answering the fixture
// files; then the media server's address moves to a closed port, so a request
// would show as a warning (counter "warnings") and in the times. The parts of
// one message are timed alone beside it: the row read, the cache file parse
// (once per file) and the stale timer's re-arm.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "vornix/activity/activity_handler.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/pmsconnect.h"

namespace {

namespace fs = std::filesystem;
using vornix::Json;
using vornix::bench::pms_fixture;
using Clock = std::chrono::steady_clock;

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

Json playing(std::int64_t view_offset) {
  return Json{{"sessionKey", "12"}, {"ratingKey", "100"},        {"key", "/library/metadata/100"},
              {"state", "playing"}, {"viewOffset", view_offset}, {"transcodeSession", ""}};
}

// The history, the settings, a manual clock (so the row stays fresh), the
// activity scheduler and session 12 started through the loopback server.
struct PlayingSession {
  PlayingSession() : history(10'000) {
    const fs::path dir = fs::path(vornix::DATA_DIR);
    fs::create_directories(dir / "logs");
    vornix::logger::initLogger(false, (dir / "logs").string(), false);
    vornix::CONFIG->set_setting("CACHE_DIR", (dir / "cache").string());
    vornix::CONFIG->set_setting("PMS_TOKEN", "bench-token");
    vornix::CONFIG->set_setting("PMS_VERSION", "1.40.0.7998");
    vornix::bench::add_live_sessions(vornix::DB_FILE, 5);
    vornix::clock::set_clock(clock);
    vornix::activity::start_activity_scheduler();

    httplib::Server server;
    server.Get("/status/sessions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pms_fixture("pms.status_sessions.movie_direct.xml"), "text/xml");
    });
    server.Get("/library/metadata/100", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pms_fixture("pms.metadata.100.xml"), "text/xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", port);
    vornix::ActivityHandler(playing(600000)).process();
    server.stop();
    thread.join();
    vornix::CONFIG->set_setting("PMS_PORT", closed_port());
  }
  ~PlayingSession() {
    vornix::activity::stop_activity_scheduler();
    vornix::clock::reset_clock();
    vornix::logger::initLogger(false, "", false);
  }

  // WARNING and ERROR lines in the log so far.
  int warnings() const {
    std::ifstream in(fs::path(vornix::DATA_DIR) / "logs" / vornix::logger::FILENAME);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" - WARNING ") != std::string::npos || line.find(" - ERROR ") != std::string::npos) ++n;
    return n;
  }

  vornix::bench::HistoryFolder history;
  std::shared_ptr<vornix::clock::ManualClock> clock = std::make_shared<vornix::clock::ManualClock>();
};

void report(benchmark::State& state, std::vector<double>& times_us) {
  std::sort(times_us.begin(), times_us.end());
  if (times_us.empty()) return;
  state.counters["median_us"] = times_us[times_us.size() / 2];
  state.counters["p99_us"] = times_us[times_us.size() * 99 / 100];
}

template <class Body>
void timed(benchmark::State& state, Body&& body) {
  std::vector<double> times_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    const std::chrono::duration<double, std::micro> took = Clock::now() - t0;
    state.SetIterationTime(took.count() / 1e6);
    times_us.push_back(took.count());
  }
  report(state, times_us);
}

void BM_UnchangedPlayingMessage(benchmark::State& state) {
  PlayingSession session;
  if (session.warnings() != 0) state.SkipWithError("the session did not start cleanly");
  vornix::MonitorDatabase websocket_db;
  std::int64_t offset = 600000;
  timed(state, [&] { vornix::ActivityHandler(playing(offset += 10), &websocket_db).process(); });
  state.counters["warnings"] = session.warnings();
}
BENCHMARK(BM_UnchangedPlayingMessage)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseManualTime();

// The parts of that message.
void BM_MessageRowRead(benchmark::State& state) {
  PlayingSession session;
  vornix::MonitorDatabase websocket_db;
  vornix::ActivityProcessor store(&websocket_db);
  timed(state, [&] { benchmark::DoNotOptimize(store.get_session_by_key("12")); });
}
BENCHMARK(BM_MessageRowRead)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseManualTime();

void BM_MessageCacheFile(benchmark::State& state) {
  PlayingSession session;
  timed(state, [&] { benchmark::DoNotOptimize(vornix::metadata_cache::read("12")); });
}
BENCHMARK(BM_MessageCacheFile)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseManualTime();

void BM_MessageStaleTimer(benchmark::State& state) {
  PlayingSession session;
  timed(state, [&] {
    (void)vornix::activity_handler::schedule_callback(
        "session_key-12", [] {}, false, std::chrono::minutes(5));
  });
}
BENCHMARK(BM_MessageStaleTimer)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseManualTime();

}  // namespace
