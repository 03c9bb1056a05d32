// The history table route on a million plays and five live sessions: the
// page the history page asks for first (25 rows) and a search, through the
// dispatcher as the web server runs it (filters, checks, JSON text of the
// answer), next to the data layer's own time for the same page.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webserve.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

// Points the program's globals at the generated database. It has to run before a dispatch or a
// DataFactory call, and outside the timed loop, since the first call builds the million plays.
void use_million_plays() {
  // The static initialiser builds the file once per process; later benchmarks reuse the path and
  // only set the globals again.
  static const std::string path = [] {
    const fs::path dir = vornix::bench::bench_dir() / "history_route";
    fs::create_directories(dir);
    const std::string file = (dir / "kestrune.db").string();
    vornix::bench::make_history_database(file, 1'000'000);
    vornix::bench::add_live_sessions(file, 5);
    return file;
  }();
  vornix::DATA_DIR = fs::path(path).parent_path().string();
  vornix::DB_FILE = path;
  // An existing configuration is kept, so repeated calls do not replace the object.
  if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>(vornix::DATA_DIR + "/config.ini");
}

// The history page's columns with their orderable and searchable flags.
std::string page_request(const std::string& search) {
  struct Column {
    const char* name;
    bool orderable, searchable;
  };
  // The position in this array is the column number that the order entry refers to: column 0 is
  // "date", so the request asks for the newest first.
  constexpr Column kColumns[] = {
      {"date", true, false},      {"friendly_name", true, true}, {"ip_address", true, true},
      {"platform", true, true},   {"product", true, true},       {"player", true, true},
      {"full_title", true, true}, {"started", true, false},      {"paused_counter", true, false},
      {"stopped", true, false},   {"duration", true, false},     {"watched_status", false, false}};
  Json columns = Json::array();
  for (const auto& c : kColumns)
    columns.push_back({{"data", c.name}, {"orderable", c.orderable}, {"searchable", c.searchable}});
  // The result is JSON text, not an object, because both callers pass it as the string value of
  // the json_data parameter.
  return Json{{"draw", 1},  {"columns", columns}, {"order", Json::array({{{"column", 0}, {"dir", "desc"}}})},
              {"start", 0}, {"length", 25},       {"search", {{"value", search}}}}
      .dump();
}

const vornix::web::RouteTable& history_table() {
  // Built on first use and then shared, so at most the first dispatch pays for building the
  // routes.
  static const vornix::web::RouteTable table(vornix::web::routes::history_routes());
  return table;
}

// Times whole dispatches of one request that is prepared before the loop, so building the
// parameters is not measured.
void run_route(benchmark::State& state, const std::string& search) {
  use_million_plays();
  vornix::web::Request request;
  request.method = "GET";
  request.path = "get_history";
  request.segments = {"get_history"};
  request.params = {{"json_data", page_request(search)}};
  for (auto _ : state) {
    const vornix::web::Response res = vornix::web::dispatch(history_table(), request, {});
    // SkipWithError does not leave the loop by itself, hence the break; a failed answer is
    // reported as an error, not as a fast time.
    if (res.status != 200) {
      state.SkipWithError("no page");
      break;
    }
    benchmark::DoNotOptimize(res.body.size());
  }
}

void BM_HistoryRouteDefaultPage(benchmark::State& state) { run_route(state, ""); }
BENCHMARK(BM_HistoryRouteDefaultPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Sends the same request text as the default page straight to DataFactory, so the gap between the
// two timings is roughly what the route adds. A new DataFactory is made in each iteration and its
// construction counts.
void BM_HistoryRouteDataLayerDefaultPage(benchmark::State& state) {
  use_million_plays();
  const Json kwargs = {{"json_data", page_request("")}};
  for (auto _ : state) {
    auto page = vornix::DataFactory().get_datatables_history(kwargs);
    if (!page) {
      state.SkipWithError("no page");
      break;
    }
    benchmark::DoNotOptimize(page->size());
  }
}
BENCHMARK(BM_HistoryRouteDataLayerDefaultPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The search text can match only the columns flagged searchable, such as full_title and player;
// date order and page size stay those of the default page.
void BM_HistoryRouteSearchPage(benchmark::State& state) { run_route(state, "Movie 123"); }
BENCHMARK(BM_HistoryRouteSearchPage)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
