// Cost of the program clock's hot calls and of starting a named thread.
#include <benchmark/benchmark.h>

#include "vornix/core/clock.h"
#include "vornix/core/threads.h"

static void BM_Timestamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vornix::clock::timestamp());
}
BENCHMARK(BM_Timestamp)->Threads(1)->Threads(4);

static void BM_NowMicros(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vornix::clock::now_micros());
}
BENCHMARK(BM_NowMicros)->Threads(1)->Threads(4);

static void BM_StartNamedThread(benchmark::State& state) {
  for (auto _ : state) {
    auto t = vornix::threads::start("bench", [] {});
    t.join();
  }
}
BENCHMARK(BM_StartNamedThread);
