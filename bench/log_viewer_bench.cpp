// The logs page's viewer on a 5 MB log: the first parse of the file, and a
// page answered from the kept parse (the goal: under 50 ms once parsed),
// beside the floor of reading the same file into memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vornix/web/routes/logs.h"

namespace {

namespace fs = std::filesystem;
namespace lv = vornix::web::log_viewer;

// A log of just over 5 MB in the logger's layout; every 40th entry is an
// error with a four-line stack trace under it.
// Removed when the benchmark program ends.
struct TempLog {
  std::string path;
  ~TempLog() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

const std::string& log_path() {
  static const TempLog log{[] {
    const fs::path file = fs::temp_directory_path() / ("kestrune-viewer-bench-" + std::to_string(::getpid()) + ".log");
    std::ofstream out(file, std::ios::binary);
    std::size_t size = 0;
    for (int i = 0; size < 5'000'000; ++i) {
      std::string line = "2026-12-17 " + std::to_string(10 + (i / 3600) % 10) + ":" +
                         std::to_string(10 + (i / 60) % 50) + ":" + std::to_string(10 + i % 50) +
                         (i % 40 == 0 ? " - ERROR   :: Worker-3 : Uncaught exception: <lost connection>\n"
                                        "Traceback:\n  #0 vornix::PmsConnect::request\n    #1 vornix::"
                                        "ActivityPinger::check_active\n    #2 start_thread\n"
                                      : " - INFO    :: WebServer-4 : Kestrune ActivityHandler :: Session " +
                                            std::to_string(i) + " started by user someone on 'Living Room TV'.\n");
      size += line.size();
      out << line;
    }
    return file.string();
  }()};
  return log.path;
}

void BM_LogViewerReadFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(text.str().size());
  }
}
BENCHMARK(BM_LogViewerReadFloor)->Unit(benchmark::kMillisecond);

void BM_LogViewerParse(benchmark::State& state) {
  std::ifstream in(log_path(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  for (auto _ : state) benchmark::DoNotOptimize(lv::parse(body).size());
}
BENCHMARK(BM_LogViewerParse)->Unit(benchmark::kMillisecond);

// The second page of the table, newest first, 50 rows: the kept parse is
// looked up by size and modification time and sorted and paged.
void BM_LogViewerKeptPage(benchmark::State& state) {
  (void)lv::read_file(log_path());
  const std::uint64_t parses = lv::parse_count();
  lv::Query query;
  query.order_dir = "desc";
  query.start = 50;
  query.length = 50;
  for (auto _ : state) {
    const auto entries = lv::read_file(log_path());
    benchmark::DoNotOptimize(lv::table(*entries, query)["data"].size());
  }
  if (lv::parse_count() != parses) state.SkipWithError("the file was parsed again");
  state.counters["entries"] = static_cast<double>(lv::read_file(log_path())->size());
}
BENCHMARK(BM_LogViewerKeptPage)->Unit(benchmark::kMillisecond);

}  // namespace
