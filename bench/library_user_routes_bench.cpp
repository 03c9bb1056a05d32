// The users and libraries tables on a million plays as the web interface
// serves them (the dispatcher, the table request check, the data layer and
// the sanitised JSON answer), each next to its bare data-layer call in the
// same run: the difference is what the route adds.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/web/webserve.h"

using vornix::Json;

namespace {

// Times four benchmarks over one shared history folder, which the first of them to run creates and
// the rest reuse. A table request is written once as JSON text by default_page, before timing
// starts. The route benchmarks wrap that text in a web request and send it through dispatch, while
// the data-layer ones pass the same text straight to the list call. Both sides of a pair must keep
// the same columns and order, or their difference no longer measures the route.
constexpr int kPlays = 1'000'000;

// The function-local static is built on the first call only and lives until the program exits.
// Callers run this before their timed loop, so generating the plays is not counted.
void use_history() { static vornix::bench::HistoryFolder folder(kPlays); }

// The browser's default page of a table: 25 rows ordered by `order_by`.
std::string default_page(const std::vector<std::string>& columns, const std::string& order_by) {
  Json list = Json::array();
  std::size_t at = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    list.push_back({{"data", columns[i]}, {"orderable", true}, {"searchable", true}});
    // The order is sent as a column index, not a name: "friendly_name" in kUserColumns gives 1. A
    // name that is not in the list leaves 0, so the page is ordered by the first column.
    if (columns[i] == order_by) at = i;
  }
  return Json{{"draw", 1},  {"columns", list}, {"order", Json::array({{{"column", at}, {"dir", "asc"}}})},
              {"start", 0}, {"length", 25},    {"search", {{"value", ""}}}}
      .dump();
}

const std::vector<std::string> kUserColumns = {"user_thumb", "friendly_name", "username",   "title",
                                               "email",      "last_seen",     "ip_address", "platform",
                                               "player",     "last_played",   "plays",      "duration"};
const std::vector<std::string> kLibraryColumns = {"library_thumb", "section_name", "section_type",  "count",
                                                  "parent_count",  "child_count",  "last_accessed", "last_played",
                                                  "plays",         "duration"};

vornix::web::Request table_request(const std::string& route, const std::string& json_data) {
  vornix::web::Request request;
  request.method = "GET";
  request.path = route;
  request.segments = {route};
  request.params = {{"json_data", json_data}};
  return request;
}

void route_bench(benchmark::State& state, const std::string& route, const std::string& json_data) {
  use_history();
  const vornix::web::Request request = table_request(route, json_data);
  for (auto _ : state) {
    const auto answer = vornix::web::dispatch(vornix::web::web_interface(), request, {});
    // An error answer could return quickly and pass for a good time, so any status but 200 throws
    // out of the benchmark.
    if (answer.status != 200) throw std::runtime_error(route + " answered " + std::to_string(answer.status));
    benchmark::DoNotOptimize(answer.body.data());
  }
}

void BM_UserListRoute(benchmark::State& state) {
  route_bench(state, "get_user_list", default_page(kUserColumns, "friendly_name"));
}
void BM_UserListDataLayer(benchmark::State& state) {
  use_history();
  const Json kwargs = {{"json_data", default_page(kUserColumns, "friendly_name")}};
  // The Users object is made anew in each iteration, so its construction is part of the measured
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(vornix::Users().get_datatables_list(kwargs));
}
void BM_LibraryListRoute(benchmark::State& state) {
  route_bench(state, "get_library_list", default_page(kLibraryColumns, "section_name"));
}
void BM_LibraryListDataLayer(benchmark::State& state) {
  use_history();
  const Json kwargs = {{"json_data", default_page(kLibraryColumns, "section_name")}};
  for (auto _ : state) benchmark::DoNotOptimize(vornix::Libraries().get_datatables_list(kwargs));
}

// Each benchmark runs five times and reports only aggregates such as the mean and median.
// Registering each route next to its data-layer call keeps the pair together in the output.
BENCHMARK(BM_UserListRoute)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UserListDataLayer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryListRoute)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryListDataLayer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
