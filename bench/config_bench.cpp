// Settings are read on hot paths (every history page, every websocket
// message): one read must stay cheap, also while another thread assigns.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>

#include "vornix/core/config.h"

namespace {

vornix::Config& bench_config() {
  static vornix::Config cfg(
      (std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()) + ".ini")).string());
  return cfg;
}

void BM_ConfigGetInt(benchmark::State& state) {
  auto& cfg = bench_config();
  for (auto _ : state) benchmark::DoNotOptimize(cfg.get_int("SESSION_DB_WRITE_ATTEMPTS"));
}
BENCHMARK(BM_ConfigGetInt)->Threads(1)->Threads(4);

void BM_ConfigGetList(benchmark::State& state) {
  auto& cfg = bench_config();
  for (auto _ : state) benchmark::DoNotOptimize(cfg.get_list("HOME_STATS_CARDS"));
}
BENCHMARK(BM_ConfigGetList);

void BM_ConfigSetSetting(benchmark::State& state) {
  auto& cfg = bench_config();
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cfg.set_setting("HOME_REFRESH_INTERVAL", ++i));
}
BENCHMARK(BM_ConfigSetSetting);

}  // namespace
