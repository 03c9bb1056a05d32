// The history table on a million plays: the pages users open most, through
// DataFactory as the web handler calls it (its own engine and connection per
// call), each on the quick path and on the exact queries that give the same
// rows, next to the bare statements the kept totals stand in for.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

constexpr int kPlays = 1'000'000;

// The generated history, made once per run, as the program's database.
void use_million_plays() {
  static const std::string path = [] {
    const fs::path dir = vornix::bench::bench_dir() / "history";
    fs::create_directories(dir);
    const std::string file = (dir / "kestrune.db").string();
    vornix::bench::make_history_database(file, kPlays);
    vornix::bench::add_live_sessions(file, 5);
    return file;
  }();
  vornix::DATA_DIR = fs::path(path).parent_path().string();
  vornix::DB_FILE = path;
  if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>(vornix::DATA_DIR + "/config.ini");
}

// The table request of the history page: its columns, one order, one page.
Json history_request(std::size_t order_column, const char* dir, std::int64_t start, const std::string& search = "") {
  Json columns = Json::array();
  for (const char* name : {"date", "friendly_name", "ip_address", "platform", "player", "full_title", "started",
                           "paused_counter", "stopped", "duration", "watched_status"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  Json json_data = {
      {"draw", 1},      {"columns", columns}, {"order", Json::array({{{"column", order_column}, {"dir", dir}}})},
      {"start", start}, {"length", 25},       {"search", {{"value", search}}}};
  return {{"json_data", json_data.dump()}};
}

struct Case {
  Json kwargs;
  vornix::datatables::CustomWhere filters;
};

Case default_page() { return {history_request(0, "desc", 0), {}}; }
Case search_page() { return {history_request(0, "desc", 0, "Movie 123"), {}}; }
Case page_1000() { return {history_request(0, "desc", 999 * 25), {}}; }
// The busiest user's history tab.
Case user_page() { return {history_request(0, "desc", 0), {{"session_history.user_id", Json::array({1})}}}; }
// The library page of the TV shows.
Case library_page() { return {history_request(0, "desc", 0), {{"session_history.section_id", Json::array({2})}}}; }
Case title_sort() { return {history_request(5, "asc", 0), {}}; }

void run_history(benchmark::State& state, const Case& c, bool quick) {
  use_million_plays();
  vornix::DataFactory::QUICK_HISTORY = quick;
  for (auto _ : state) {
    auto page = vornix::DataFactory().get_datatables_history(c.kwargs, c.filters, true, true);
    if (!page || (*page)["data"].size() != 25) {
      state.SkipWithError("no full page");
      break;
    }
    benchmark::DoNotOptimize(page->size());
  }
  vornix::DataFactory::QUICK_HISTORY = true;
}

#define HISTORY_BENCH(name, make, reps)                                                                   \
  void BM_History##name(benchmark::State& state) { run_history(state, make(), true); }                    \
  BENCHMARK(BM_History##name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  void BM_History##name##Exact(benchmark::State& state) { run_history(state, make(), false); }            \
  BENCHMARK(BM_History##name##Exact)->Unit(benchmark::kMillisecond)->Repetitions(reps)->ReportAggregatesOnly(true)

HISTORY_BENCH(DefaultPage, default_page, 5);
HISTORY_BENCH(SearchPage, search_page, 3);
HISTORY_BENCH(Page1000, page_1000, 3);
HISTORY_BENCH(UserPage, user_page, 3);
HISTORY_BENCH(LibraryPage, library_page, 3);
HISTORY_BENCH(TitleSort, title_sort, 3);

// What the default page would read without the kept totals: its group
// count and its play time, each a pass over the whole history.
void BM_BareHistoryCountAndTotal(benchmark::State& state) {
  use_million_plays();
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    Json count = db.select_single("SELECT COUNT(DISTINCT reference_id) AS n FROM session_history");
    Json total = db.select_single(
        "SELECT SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) - SUM(CASE WHEN paused_counter IS "
        "NULL THEN 0 ELSE paused_counter END) AS total FROM session_history");
    benchmark::DoNotOptimize(count.size() + total.size());
  }
}
BENCHMARK(BM_BareHistoryCountAndTotal)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
