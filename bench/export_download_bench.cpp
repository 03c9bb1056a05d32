// download_export of a job folder of 2,000 small resource files, streamed
// over loopback to a client that keeps only a count of the bytes: its time
// and the growth of the process's peak resident memory while the zip is
// written and sent (goal: under 32 MiB), beside the floor of the same
// server sending one bare job file of the same size.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/export/exporter.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 16 * 1024;

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void write_bytes(const fs::path& path, std::size_t size, int seed) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  std::ofstream(path, std::ios::binary) << bytes;
}

// The settings, a database with two finished exports (1: JSON with 2,000
// poster files; 2: one bare JSON file of the same total size) and the web
// server on a free loopback port; once per run.
int server_port() {
  static const int port = [] {
    const fs::path dir = vornix::bench::bench_dir() / "export_download";
    fs::remove_all(dir);
    fs::create_directories(dir);
    vornix::DATA_DIR = dir.string();
    if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>((dir / "config.ini").string());
    vornix::CONFIG->set_setting("EXPORT_DIR", (dir / "exports").string());
    vornix::DB_FILE = (dir / "kestrune.db").string();
    vornix::bench::make_history_database(vornix::DB_FILE, 10, 5);
    vornix::MonitorDatabase db;
    db.action(
        "INSERT INTO exports (id, timestamp, section_id, media_type, title, file_format, thumb_level, complete) "
        "VALUES (1, 1700000000, 1, 'movie', 'Posters', 'json', 9, 1), "
        "(2, 1700000000, 1, 'movie', 'Bare', 'json', 0, 1)");
    const fs::path posters =
        fs::path(vornix::exporter::export_dir()) / vornix::exporter::format_export_directory("Posters", 1700000000, 1);
    write_bytes(posters / "Posters.json", 1024, 0);
    for (int i = 0; i < kFiles; ++i)
      write_bytes(posters / "Posters.resources" / (std::to_string(i) + ".thumb.jpg"), kFileSize, i);
    const fs::path bare =
        fs::path(vornix::exporter::export_dir()) / vornix::exporter::format_export_directory("Bare", 1700000000, 2);
    write_bytes(bare / "Bare.json", kFiles * kFileSize + 1024, 7);
    vornix::webstart::set_routes(&vornix::web::web_interface());
    vornix::webstart::Options options;
    options.http_port = 0;
    options.http_host = "127.0.0.1";
    if (vornix::webstart::try_initialize(options)) return 0;
    static const struct StopAtExit {
      ~StopAtExit() { vornix::webstart::stop(); }
    } stop_at_exit;
    return vornix::webstart::port();
  }();
  return port;
}

void run_download(benchmark::State& state, const std::string& export_id, std::uintmax_t min_bytes) {
  const int port = server_port();
  if (!port) {
    state.SkipWithError("no server");
    return;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  long growth = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    // Peak memory counted from here (writing 5 resets the high-water mark).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_kib();
    bytes = 0;
    auto res = client.Get("/download_export?export_id=" + export_id, [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    growth = std::max(growth, peak_kib() - before);
    if (!res || res->status != 200 || bytes < min_bytes) {
      state.SkipWithError("no download");
      break;
    }
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["sent_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_DownloadExportZipOf2000Files(benchmark::State& state) { run_download(state, "1", kFiles * kFileSize); }
BENCHMARK(BM_DownloadExportZipOf2000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: one file of the same size sent as it is.
void BM_DownloadExportBareFileOfTheSameSize(benchmark::State& state) { run_download(state, "2", kFiles * kFileSize); }
BENCHMARK(BM_DownloadExportBareFileOfTheSameSize)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
