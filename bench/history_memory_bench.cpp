// Resident memory of the built program on a long history: idle after start,
// after 200 mixed history requests of the HTTP API (searches of one, two and
// more letters, every sort, deep pages; goal under 128 MB on a million
// plays, 160 MB on ten million) and after it has been left idle for
// KESTRUNE_BENCH_IDLE_S seconds (default 600; goal: within twice the idle
// figure before the requests). The history comes from the shared generator
// (KESTRUNE_BENCH_PLAYS plays, default a million), or is the file
// KESTRUNE_BENCH_HISTORY names (a kestrune.db, used in place in its own folder,
// which becomes the program's data folder), for a history too large to copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "bench_process.h"
#include "vornix/core/config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoi(text) : fallback;
}

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (vornix::bench::read_text(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The 200 requests: the page's searches, sorts and pages in turn.
std::vector<std::string> mixed_requests(const std::string& key) {
  const std::vector<std::string> searches = {"a", "ro", "Movie 12", "Episode", "User 1", "Living", "10.0.1", "Track"};
  const std::vector<std::string> sorts = {"date",           "friendly_name", "ip_address", "platform",
                                          "product",        "player",        "full_title", "started",
                                          "paused_counter", "stopped",       "duration"};
  std::vector<std::string> out;
  for (int i = 0; out.size() < 200; ++i) {
    std::string path = "/api/v2?apikey=" + key + "&cmd=get_history&length=25";
    switch (i % 4) {
      case 0:
        path += "&search=" + url_encode(searches[static_cast<std::size_t>(i / 4) % searches.size()]);
        break;
      case 1:
        path += "&order_column=" + sorts[static_cast<std::size_t>(i / 4) % sorts.size()] +
                "&order_dir=" + (i % 8 == 1 ? "asc" : "desc");
        break;
      case 2:
        path += "&start=" + std::to_string((i * 37 % 1000) * 25);
        break;
      default:
        path += "&search=" + url_encode(searches[static_cast<std::size_t>(i) % searches.size()]) +
                "&order_column=" + sorts[static_cast<std::size_t>(i) % sorts.size()] + "&order_dir=asc";
    }
    out.push_back(path);
  }
  return out;
}

void BM_HistoryResidentMemory(benchmark::State& state) {
  const int plays = env_number("KESTRUNE_BENCH_PLAYS", 1'000'000);
  const int idle_s = env_number("KESTRUNE_BENCH_IDLE_S", 600);
  const char* named = std::getenv("KESTRUNE_BENCH_HISTORY");
  const bool in_place = named && *named;
  const fs::path data = in_place ? fs::path(named).parent_path() : vornix::bench::bench_dir() / "history_memory";
  if (in_place) {
    if (fs::path(named).filename() != "kestrune.db" || !fs::exists(named)) {
      state.SkipWithError("KESTRUNE_BENCH_HISTORY names no kestrune.db");
      return;
    }
    // An earlier run's log would answer the wait for the start below.
    fs::remove(data / "logs" / "kestrune.log");
  } else {
    fs::create_directories(data);
    vornix::bench::make_history_database((data / "kestrune.db").string(), plays);
  }
  const std::string key = "0123456789abcdef0123456789abcdef";
  {
    vornix::Config config((data / "config.ini").string());
    config.set_setting("API_KEY", key);
    config.set_setting("API_ENABLED", 1);
    config.set_setting("FIRST_RUN_COMPLETE", 1);
    config.set_setting("CHECK_GITHUB", 0);
    (void)config.write();
  }
  const int port = vornix::bench::free_port();
  ::setenv("KESTRUNE_HTTP_HOST", "127.0.0.1", 1);
  ::setenv("KESTRUNE_HTTP_PORT", std::to_string(port).c_str(), 1);
  const std::string out = (data / "k.out").string();
  const auto spawned = std::chrono::steady_clock::now();
  const pid_t program =
      vornix::bench::spawn_program({KESTRUNE_BIN, "--datadir", data.string(), "--nolaunch", "--quiet"}, out);
  const std::string log = (data / "logs" / "kestrune.log").string();
  if (!wait_for_text(log, "Kestrune is ready!", 600s)) {
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
    state.SkipWithError("the program did not start");
    return;
  }
  // To the ready line, seen within the wait's 100 ms.
  const double start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
  std::this_thread::sleep_for(15s);  // settled, and its memory given back once
  const long idle_before = vornix::bench::rss_kib(program);

  vornix::bench::LoopbackClient client(port);
  int failed = 0;
  double slowest_ms = 0;
  for (auto _ : state) {
    for (const auto& path : mixed_requests(key)) {
      const auto begin = std::chrono::steady_clock::now();
      const auto answer = client.get(path);
      slowest_ms = std::max(
          slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      if (!answer || answer->status != 200 || answer->body.find("\"success\"") == std::string::npos) ++failed;
    }
  }
  const long after_requests = vornix::bench::rss_kib(program);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const long after_idle = vornix::bench::rss_kib(program);
  ::kill(program, SIGTERM);
  ::waitpid(program, nullptr, 0);

  state.counters["plays"] = plays;
  state.counters["idle_before_MB"] = static_cast<double>(idle_before) / 1024.0;
  state.counters["after_200_MB"] = static_cast<double>(after_requests) / 1024.0;
  state.counters["after_idle_MB"] = static_cast<double>(after_idle) / 1024.0;
  state.counters["idle_s"] = idle_s;
  state.counters["start_s"] = start_s;
  state.counters["failed"] = failed;
  state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_HistoryResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
