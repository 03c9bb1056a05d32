// Cost of the whole-database operations on a large history: deleting plays in
// one transaction, a zipped online backup, and how long a writer and a
// reader of another thread wait while a backup or a VACUUM runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/state.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

using History = vornix::bench::HistoryFolder;

// Another thread's work while an operation runs: `write` inserts one live
// session row, `read` reads one play; each call timed on its own.
class Bystander {
 public:
  explicit Bystander(bool write) : write_(write) {
    thread_ = std::thread([this] {
      std::int64_t n = 0;
      while (!stop_) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
          vornix::MonitorDatabase db;
          if (write_)
            db.action("INSERT INTO sessions (session_key, rating_key) VALUES (?, ?)", Json::array({n, n}));
          else
            benchmark::DoNotOptimize(
                db.select_single("SELECT id, user_id FROM session_history WHERE id = ?", Json::array({1 + n % 1000})));
        } catch (const std::exception&) {
          ++failures_;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        max_ms_ = std::max(max_ms_.load(), ms);
        ++calls_;
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    while (calls_ < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    max_ms_ = 0;
    calls_ = 0;
  }
  ~Bystander() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double max_ms() const { return max_ms_; }
  int calls() const { return calls_; }
  int failures() const { return failures_; }

 private:
  bool write_;
  std::atomic<bool> stop_{false};
  std::atomic<double> max_ms_{0};
  std::atomic<int> calls_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

void BM_DeleteSessionHistoryRows(benchmark::State& state) {
  const int plays = 100000;
  History history(plays);
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= state.range(0); ++i) ids.push_back(i * (plays / state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    history.reset();
    state.ResumeTiming();
    if (!vornix::database::delete_session_history_rows(ids)) state.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_DeleteSessionHistoryRows)->Arg(2500)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MakeBackup(benchmark::State& state) {
  History history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!vornix::database::make_backup(false, false)) state.SkipWithError("backup failed");
    state.PauseTiming();
    fs::remove_all(vornix::CONFIG->get_str("BACKUP_DIR"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeBackup)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Runs `operation` once per iteration (after `prepare`, untimed) while
// another thread writes (arg 1) or reads (arg 0), and reports that thread's
// longest single call.
template <class Prepare, class Operation>
void with_bystander(benchmark::State& state, Prepare prepare, Operation operation) {
  double worst = 0;
  int calls = 0, failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    Bystander other(state.range(0) == 1);
    operation();
    other.finish();
    worst = std::max(worst, other.max_ms());
    calls += other.calls();
    failures += other.failures();
  }
  state.counters["longest_wait_ms"] = worst;
  state.counters["calls"] = calls;
  state.counters["failed_calls"] = failures;
}

// A backup of the one-million-play history.
void BM_BystanderWaitDuringBackup(benchmark::State& state) {
  History history(1'000'000);
  with_bystander(
      state, [] { fs::remove_all(vornix::CONFIG->get_str("BACKUP_DIR")); },
      [&] {
        if (!vornix::database::make_backup(false, false)) state.SkipWithError("backup failed");
      });
}
BENCHMARK(BM_BystanderWaitDuringBackup)
    ->ArgName("writer")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A VACUUM of that history after its oldest 30 % were deleted.
void BM_BystanderWaitDuringVacuum(benchmark::State& state) {
  History history(1'000'000);
  with_bystander(
      state,
      [&] {
        history.reset();
        auto conn = vornix::database::open_connection(vornix::DB_FILE);
        for (const char* table : {"session_history", "session_history_media_info", "session_history_metadata"})
          vornix::bench::exec(conn.get(), std::string("DELETE FROM ") + table + " WHERE id <= 300000");
      },
      [] { vornix::database::vacuum(); });
}
BENCHMARK(BM_BystanderWaitDuringVacuum)
    ->ArgName("writer")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
