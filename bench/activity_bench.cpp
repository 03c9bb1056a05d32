// The history writer on a long-running installation's history: the write of
// one stopped play (its metadata record in hand, so only the database is
// timed) and a regroup of every play.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"

namespace fs = std::filesystem;
using vornix::ActivityProcessor;
using vornix::HistoryOutcome;
using vornix::Json;

namespace {

// Both benchmarks ask for the same number of plays, so the second to run finds the template
// database the first one made in the scratch folder and just copies it.
constexpr int kPlays = 1'000'000;

Json metadata_record(int rating_key) {
  return Json{{"media_type", "episode"},
              {"section_id", "2"},
              {"rating_key", std::to_string(rating_key)},
              {"title", "Episode " + std::to_string(rating_key)},
              {"duration", "1500000"},
              {"guid", "plex://episode/" + std::to_string(rating_key)},
              {"directors", Json::array({"Ada Example"})},
              {"genres", Json::array({"Drama", "Comedy"})},
              {"markers", Json::array()},
              {"media_info", Json::array({{{"container", "mkv"}, {"video_codec", "h264"}}})}};
}

Json session_record(int n) {
  // Keys run from 1000 to 5999. As 37 and 5000 share no factor, 5000 consecutive values of n give
  // 5000 different keys: n = 1 gives 1037, and n = 136 gives 5032 % 5000 = 32, so 1032.
  const int rating_key = 1000 + (n * 37) % 5000;
  return Json{{"session_key", std::to_string(n)},
              {"rating_key", std::to_string(rating_key)},
              {"section_id", "2"},
              {"media_type", "episode"},
              {"state", "playing"},
              {"user_id", std::to_string(1 + n % 300)},
              {"user", "user" + std::to_string(1 + n % 300)},
              {"machine_id", "machine" + std::to_string(n % 300)},
              {"player", "Living Room"},
              {"title", "Episode " + std::to_string(rating_key)},
              {"view_offset", "1300000"},
              {"duration", "1500000"},
              {"transcode_decision", "direct play"},
              {"live", "0"}};
}

// One stopped play into the million-play history; the median is the goal.
void BM_WriteStoppedPlay(benchmark::State& state) {
  vornix::bench::HistoryFolder history(kPlays);
  std::vector<double> times_ms;
  int n = 0;
  for (auto _ : state) {
    Json record = session_record(++n);
    const int rating_key = std::stoi(record["rating_key"].get<std::string>());
    const Json metadata = metadata_record(rating_key);
    // The lambda holds the metadata by reference, so the record is declared before the store and
    // outlives it.
    ActivityProcessor store(nullptr, [&metadata](const vornix::MetadataQuery&) { return metadata; });
    // The play started an hour ago.
    (void)store.write_session(record, false);
    const std::string key = record["session_key"].get<std::string>();
    (void)store.set_session_state(key, "", Json{{"started", vornix::clock::timestamp() - 3600}});
    // The row is read back after its start time was changed, so the timed call gets the session as
    // stored and not the record built above.
    const Json row = store.get_session_by_key(key);
    const auto t0 = std::chrono::steady_clock::now();
    const HistoryOutcome outcome = store.write_session_history(row).outcome;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // Manual time is given in seconds, while the list kept for the counters is in milliseconds.
    state.SetIterationTime(took.count());
    times_ms.push_back(took.count() * 1000);
    if (outcome != HistoryOutcome::logged) state.SkipWithError("play not written");
  }
  std::sort(times_ms.begin(), times_ms.end());
  if (!times_ms.empty()) {
    // With 500 sorted times this is index 250, and the 99th percentile below is index 495.
    state.counters["median_ms"] = times_ms[times_ms.size() / 2];
    state.counters["p99_ms"] = times_ms[times_ms.size() * 99 / 100];
  }
}
// The session's set-up happens inside the loop, so the time comes from the clock readings around
// the write alone.
BENCHMARK(BM_WriteStoppedPlay)->Unit(benchmark::kMillisecond)->Iterations(500)->UseManualTime();

// The whole regroup (its backup included) of the million-play history.
void BM_RegroupHistory(benchmark::State& state) {
  vornix::bench::HistoryFolder history(kPlays);
  for (auto _ : state) {
    if (!ActivityProcessor().regroup_history()) state.SkipWithError("regroup failed");
    // Removing the backup and copying the template back stay out of the measured time; the copy
    // gives a further iteration the same ungrouped starting point.
    state.PauseTiming();
    fs::remove_all(vornix::CONFIG->get_str("BACKUP_DIR"));
    history.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RegroupHistory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
