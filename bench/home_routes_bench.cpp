// The home statistics and chart routes over loopback on a million plays,
// each next to its data-layer call in the same run (goal: the route adds
// under 5 ms median, so all cards stay under 300 ms and each chart under
// 100 ms end to end). The server runs only while these benchmarks do.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <optional>
#include <string>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/graphs.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"

namespace {

using vornix::Json;

// The web interface's own routes on a free loopback port, no login.
class Server {
 public:
  // The history is set up before the server starts, so its preparation falls in neither a request
  // nor a timed iteration. Port 0 lets the system pick a free port, which is why callers must read
  // the real one from port() after construction.
  Server() {
    vornix::bench::use_statistics_history();
    vornix::webstart::set_routes(&vornix::web::web_interface());
    vornix::webstart::Options o;
    o.http_host = "127.0.0.1";
    o.http_port = 0;
    // A set optional means the start failed. A constructor has no benchmark state to report to, so
    // the whole process ends here.
    if (auto error = vornix::webstart::try_initialize(o)) std::abort();
  }
  ~Server() { vornix::webstart::stop(); }
  int port() const { return vornix::webstart::port(); }
};

// Each row pairs a route name with its data-layer method. The row number is the benchmark argument
// and must agree with the case number in chart_call, or a route would be set beside another
// chart's call.
const char* const kCharts[][2] = {
    {"get_plays_by_date", "get_total_plays_per_day"},
    {"get_plays_by_dayofweek", "get_total_plays_per_dayofweek"},
    {"get_plays_by_hourofday", "get_total_plays_per_hourofday"},
    {"get_plays_per_month", "get_total_plays_per_month"},
    {"get_plays_by_top_10_platforms", "get_total_plays_by_top_10_platforms"},
    {"get_plays_by_top_10_users", "get_total_plays_by_top_10_users"},
    {"get_plays_by_stream_type", "get_total_plays_per_stream_type"},
    {"get_concurrent_streams_by_stream_type", "get_total_concurrent_streams_per_stream_type"},
    {"get_plays_by_source_resolution", "get_total_plays_by_source_resolution"},
    {"get_plays_by_stream_resolution", "get_total_plays_by_stream_resolution"},
    {"get_stream_type_by_top_10_users", "get_stream_type_by_top_10_users"},
    {"get_stream_type_by_top_10_platforms", "get_stream_type_by_top_10_platforms"},
};

// Makes the data-layer call for row i of kCharts on a fresh Graphs object. The last row, 11, is
// reached through the default, so a new row needs its own case before it.
std::optional<Json> chart_call(int i) {
  vornix::Graphs g;
  switch (i) {
    case 0:
      return g.get_total_plays_per_day();
    case 1:
      return g.get_total_plays_per_dayofweek();
    case 2:
      return g.get_total_plays_per_hourofday();
    case 3:
      return g.get_total_plays_per_month();
    case 4:
      return g.get_total_plays_by_top_10_platforms();
    case 5:
      return g.get_total_plays_by_top_10_users();
    case 6:
      return g.get_total_plays_per_stream_type();
    case 7:
      return g.get_total_concurrent_streams_per_stream_type();
    case 8:
      return g.get_total_plays_by_source_resolution();
    case 9:
      return g.get_total_plays_by_stream_resolution();
    case 10:
      return g.get_stream_type_by_top_10_users();
    default:
      return g.get_stream_type_by_top_10_platforms();
  }
}

// Server and client are built before the timing loop, so only requests are timed. The client is
// declared second and therefore destroyed first, closing its connection before the server stops.
void get(benchmark::State& state, const std::string& path) {
  Server server;
  httplib::Client client("127.0.0.1", server.port());
  // One connection serves the whole loop, which keeps a new TCP connection out of each measured
  // request.
  client.set_keep_alive(true);
  client.set_read_timeout(60, 0);
  for (auto _ : state) {
    auto res = client.Get(path);
    // A status of 200 is not enough: a body of JSON null carries no data and would be timed as a
    // very quick answer.
    if (!res || res->status != 200 || res->body == "null") {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(res->body.size());
  }
}

void BM_HomeStatsRoute(benchmark::State& state) { get(state, "/get_home_stats"); }
// The same statistics without HTTP, with a new DataFactory in each iteration. Its difference from
// BM_HomeStatsRoute is the cost of the route.
void BM_HomeStatsCall(benchmark::State& state) {
  vornix::bench::use_statistics_history();
  for (auto _ : state) {
    auto cards = vornix::DataFactory().get_home_stats({});
    if (!cards) {
      state.SkipWithError("no cards");
      break;
    }
    benchmark::DoNotOptimize(cards->size());
  }
}
BENCHMARK(BM_HomeStatsRoute)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeStatsCall)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ChartRoute(benchmark::State& state) {
  state.SetLabel(kCharts[state.range(0)][0]);
  get(state, std::string("/") + kCharts[state.range(0)][0]);
}
void BM_ChartCall(benchmark::State& state) {
  vornix::bench::use_statistics_history();
  state.SetLabel(kCharts[state.range(0)][1]);
  for (auto _ : state) {
    auto chart = chart_call(static_cast<int>(state.range(0)));
    if (!chart) {
      state.SkipWithError("no chart");
      break;
    }
    benchmark::DoNotOptimize(chart->size());
  }
}
// DenseRange includes both ends, so 0 to 11 covers the twelve rows of kCharts. Both ranges must
// grow with the table.
BENCHMARK(BM_ChartRoute)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChartCall)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
