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
// The busiest user's tab searched.
Case user_search_page() {
  return {history_request(0, "desc", 0, "Movie 12"), {{"session_history.user_id", Json::array({1})}}};
}
Case page_1000() { return {history_request(0, "desc", 999 * 25), {}}; }
// The busiest user's history tab.
Case user_page() { return {history_request(0, "desc", 0), {{"session_history.user_id", Json::array({1})}}}; }
// The library page of the TV shows.
Case library_page() { return {history_request(0, "desc", 0), {{"session_history.section_id", Json::array({2})}}}; }
Case title_sort() { return {history_request(5, "asc", 0), {}}; }
// A word of many titles, and the start of one user's addresses (a search
// that could match numbers).
Case broad_search() { return {history_request(0, "desc", 0, "Episode"), {}}; }
Case address_search() { return {history_request(0, "desc", 0, "10.0.12."), {}}; }
// The busiest user's tab, the longest items first.
Case user_duration_sort() { return {history_request(9, "desc", 0), {{"session_history.user_id", Json::array({1})}}}; }

using Path = vornix::DataFactory::HistoryPath;

void run_history(benchmark::State& state, const Case& c, Path path) {
  use_million_plays();
  vornix::DataFactory::HISTORY_PATH = path;
  for (auto _ : state) {
    auto page = vornix::DataFactory().get_datatables_history(c.kwargs, c.filters, true, true);
    if (!page || (*page)["data"].size() != 25) {
      state.SkipWithError("no full page");
      break;
    }
    benchmark::DoNotOptimize(page->size());
  }
  vornix::DataFactory::HISTORY_PATH = Path::quick;
}

// Each case on the quick path, on the narrow pass alone and on the exact
// queries.
#define HISTORY_BENCH(name, make, reps)                                                                           \
  void BM_History##name(benchmark::State& state) { run_history(state, make(), Path::quick); }                     \
  BENCHMARK(BM_History##name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);         \
  void BM_History##name##Narrow(benchmark::State& state) { run_history(state, make(), Path::narrow); }            \
  BENCHMARK(BM_History##name##Narrow)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true); \
  void BM_History##name##Exact(benchmark::State& state) { run_history(state, make(), Path::exact); }              \
  BENCHMARK(BM_History##name##Exact)->Unit(benchmark::kMillisecond)->Repetitions(reps)->ReportAggregatesOnly(true)

HISTORY_BENCH(DefaultPage, default_page, 5);
HISTORY_BENCH(SearchPage, search_page, 3);
HISTORY_BENCH(UserSearchPage, user_search_page, 3);
HISTORY_BENCH(Page1000, page_1000, 3);
HISTORY_BENCH(UserPage, user_page, 3);
HISTORY_BENCH(LibraryPage, library_page, 3);
HISTORY_BENCH(TitleSort, title_sort, 3);
HISTORY_BENCH(BroadSearch, broad_search, 1);
HISTORY_BENCH(AddressSearch, address_search, 1);
HISTORY_BENCH(UserDurationSort, user_duration_sort, 3);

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

// The bare statements of the other pages: one grouped pass over the joined
// history (a group's single values as SQLite picks them), with the same
// filter, search, order and page.
void run_bare(benchmark::State& state, const std::string& sql, const Json& args) {
  use_million_plays();
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    const Json rows = db.select(sql, args);
    if (rows.size() != 25) {
      state.SkipWithError("no full page");
      break;
    }
    benchmark::DoNotOptimize(rows.size());
  }
}

std::string bare_page(const std::string& where, const std::string& having, const std::string& order) {
  return "SELECT session_history.reference_id, MAX(session_history.started) AS date, MIN(session_history.started) "
         "AS started, MAX(session_history.stopped) AS stopped, SUM(session_history.paused_counter) AS "
         "paused_counter, COUNT(*) AS group_count, session_history.player, session_history.platform, "
         "session_history.ip_address, users.friendly_name, session_history_metadata.full_title, "
         "session_history_metadata.duration, COUNT(*) OVER () AS filtered_count FROM session_history "
         "LEFT OUTER JOIN users ON users.user_id = session_history.user_id "
         "JOIN session_history_metadata ON session_history_metadata.id = session_history.id "
         "JOIN session_history_media_info ON session_history_media_info.id = session_history.id " +
         where + " GROUP BY session_history.reference_id " + having + " ORDER BY " + order + " LIMIT 25 OFFSET ?";
}

void BM_BareHistorySearchPage(benchmark::State& state) {
  const std::string like = "%Movie 123%";
  run_bare(state,
           bare_page("",
                     "HAVING full_title LIKE ? OR player LIKE ? OR platform LIKE ? OR ip_address LIKE ? OR "
                     "friendly_name LIKE ?",
                     "date DESC"),
           Json::array({like, like, like, like, like, 0}));
}
void BM_BareHistoryPage1000(benchmark::State& state) {
  run_bare(state, bare_page("", "", "date DESC"), Json::array({999 * 25}));
}
void BM_BareHistoryUserPage(benchmark::State& state) {
  run_bare(state, bare_page("WHERE session_history.user_id = ?", "", "date DESC"), Json::array({1, 0}));
}
void BM_BareHistoryTitleSort(benchmark::State& state) {
  run_bare(state, bare_page("", "", "full_title COLLATE NOCASE"), Json::array({0}));
}
BENCHMARK(BM_BareHistorySearchPage)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareHistoryPage1000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareHistoryUserPage)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareHistoryTitleSort)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
