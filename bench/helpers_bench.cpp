// The helpers the log viewers run over every line: they must stay linear in
// the line's length (compare the per-byte rate across the sizes).
#include <benchmark/benchmark.h>

#include <string>

#include "vornix/core/helpers.h"

namespace {

// A line of mixed ASCII, Latin-1 letters and characters outside the table.
std::string mixed_line(std::size_t bytes) {
  static const std::string piece =
      "Caf\xc3\xa9 \xc2\xab"
      "Am\xc3\xa9lie\xc2\xbb \xe6\x97\xa5 plain ascii text, ";
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// A log line whose message is long and full of the separators the splitter
// looks for.
std::string log_line(std::size_t bytes) {
  std::string out = "2024-01-02 03:04:05 - INFO    :: Thread-1 : ";
  while (out.size() < bytes) out += "a - b :: c : d ";
  return out;
}

// A line with no separators at all: every scan runs to the end.
std::string unbroken_line(std::size_t bytes) { return std::string(bytes, 'x'); }

void BM_LatinToAscii(benchmark::State& state) {
  std::string line = mixed_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vornix::helpers::latinToAscii(line, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_LatinToAscii)->Arg(1 << 10)->Arg(1 << 15)->Arg(1 << 20);

void BM_ExtractLogline(benchmark::State& state) {
  std::string line = log_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vornix::helpers::extract_logline(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ExtractLogline)->Arg(1 << 10)->Arg(1 << 15)->Arg(1 << 20);

void BM_ExtractLoglineNoMatch(benchmark::State& state) {
  std::string line = unbroken_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vornix::helpers::extract_logline(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ExtractLoglineNoMatch)->Arg(1 << 10)->Arg(1 << 20);

void BM_IsPublicIp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vornix::helpers::is_public_ip("203.0.114.7"));
}
BENCHMARK(BM_IsPublicIp);

void BM_CastToInt(benchmark::State& state) {
  vornix::Json value = " 123456 ";
  for (auto _ : state) benchmark::DoNotOptimize(vornix::helpers::cast_to_int(value));
}
BENCHMARK(BM_CastToInt);

}  // namespace
