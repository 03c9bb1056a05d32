// The image proxy's cache hit of a 200 KB poster, `status` and
// `server_status` over loopback with keep-alive (goal: each under 1 ms
// median), the hit next to reading the cached file alone; and
// `download_database` of the million-play history, prepared alone and
// streamed over loopback: its time and the growth of the process's peak
// resident memory while it runs (goal: under 64 MiB).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_history.h"
#include "bench_process.h"
#include "vornix/core/config.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/state.h"
#include "vornix/web/routes/images.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPoster = "/pms_image_proxy?img=/library/metadata/100/thumb/1690000000&width=300&height=450";

std::string poster_file;

// The program's settings on a folder of their own, a cached poster and the
// web server on a free loopback port; once per run.
int server_port() {
  static const int port = [] {
    const fs::path dir = vornix::bench::bench_dir() / "files";
    fs::create_directories(dir);
    vornix::DATA_DIR = dir.string();
    if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>((dir / "config.ini").string());
    vornix::CONFIG->set_setting("CACHE_DIR", (dir / "cache").string());
    vornix::CONFIG->set_setting("CACHE_IMAGES", 1);
    vornix::CONFIG->set_setting("PMS_UUID", "bench-uuid");
    const std::string hash = vornix::images::image_hash(
        "bench-uuid", {.img = "/library/metadata/100/thumb", .rating_key = "100", .width = 300, .height = 450});
    std::string bytes(200 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    if (!vornix::web::routes::image_cache::store(hash + ".png", bytes)) return 0;
    poster_file = (fs::path(vornix::web::routes::image_cache::folder()) / (hash + ".png")).string();
    vornix::webstart::set_routes(&vornix::web::web_interface());
    vornix::webstart::Options options;
    options.http_port = 0;
    options.http_host = "127.0.0.1";
    if (vornix::webstart::try_initialize(options)) return 0;
    // Stopped before the program's own statics go: a server thread still
    // running at exit ends the process with std::terminate.
    static const struct StopAtExit {
      ~StopAtExit() { vornix::webstart::stop(); }
    } stop_at_exit;
    return vornix::webstart::port();
  }();
  return port;
}

void run_get(benchmark::State& state, const char* path, std::size_t min_size) {
  const int port = server_port();
  if (!port) {
    state.SkipWithError("no server");
    return;
  }
  // httplib's client reads in 4 KB pieces, which took most of the time of
  // a 200 KB answer.
  vornix::bench::LoopbackClient client(port);
  for (auto _ : state) {
    auto res = client.get(path);
    if (!res || res->status != 200 || res->body.size() < min_size) {
      state.SkipWithError("bad answer");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
}

void BM_ImageProxyCacheHit(benchmark::State& state) { run_get(state, kPoster, 200 * 1024); }
BENCHMARK(BM_ImageProxyCacheHit)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReadCachedPosterAlone(benchmark::State& state) {
  if (!server_port()) {
    state.SkipWithError("no poster");
    return;
  }
  for (auto _ : state) {
    std::ifstream in(poster_file, std::ios::binary);
    std::string data(200 * 1024, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_ReadCachedPosterAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Status(benchmark::State& state) { run_get(state, "/status", 10); }
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ServerStatus(benchmark::State& state) { run_get(state, "/server_status", 10); }
BENCHMARK(BM_ServerStatus)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_DownloadDatabaseMillionPlays(benchmark::State& state) {
  if (!server_port()) {
    state.SkipWithError("no settings");
    return;
  }
  static const std::string path = [] {
    const fs::path dir = vornix::bench::bench_dir() / "download";
    fs::create_directories(dir);
    const std::string file = (dir / "kestrune.db").string();
    vornix::bench::make_history_database(file, 1'000'000);
    return file;
  }();
  vornix::DB_FILE = path;
  vornix::web::Request request;
  request.method = "GET";
  request.path = "download_database";
  request.segments = {"download_database"};
  long growth = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    // Peak memory counted from here (writing 5 resets the high-water mark).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kib();
    const vornix::web::Response res = vornix::web::dispatch(vornix::web::web_interface(), request, {});
    growth = std::max(growth, peak_rss_kib() - before);
    if (res.status != 200 || res.file.empty()) {
      state.SkipWithError("no copy");
      break;
    }
    bytes = fs::file_size(res.file);
    fs::remove(res.file);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["copy_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DownloadDatabaseMillionPlays)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same download end to end: prepared, then streamed over loopback by the
// web server to a client that keeps only a count of the bytes. The peak
// growth covers the copy, the token scrub and the whole transfer.
void BM_DownloadDatabaseOverHttp(benchmark::State& state) {
  const int port = server_port();
  if (!port) {
    state.SkipWithError("no server");
    return;
  }
  vornix::DB_FILE = (vornix::bench::bench_dir() / "download" / "kestrune.db").string();
  if (!fs::exists(vornix::DB_FILE)) vornix::bench::make_history_database(vornix::DB_FILE, 1'000'000);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  long growth = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kib();
    bytes = 0;
    auto res = client.Get("/download_database", [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    growth = std::max(growth, peak_rss_kib() - before);
    if (!res || res->status != 200 || bytes < fs::file_size(vornix::DB_FILE) / 2) {
      state.SkipWithError("no download");
      break;
    }
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["sent_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DownloadDatabaseOverHttp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
