// The table engine's own cost: one 25-row page of a small joined and grouped
// history through ssp_query next to the very statement it prepares, run bare.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/data/datatables.h"

using vornix::Json;
namespace database = vornix::database;
namespace datatables = vornix::datatables;

namespace {

constexpr int kPlays = 1000;

// Built on the first call and shared by the benchmarks of this run. The plays must exist before
// their detail rows and reference ids can be added, and the inner joins of grouped_query would
// drop a play without details.
const std::string& grouped_db() {
  static const std::string path = [] {
    std::string p = (vornix::bench::bench_dir() / "datatables.db").string();
    database::dbcheck(p);
    auto conn = database::open_connection(p);
    vornix::bench::fill_history(conn.get(), kPlays, true);
    vornix::bench::fill_history_details(conn.get());
    database::fill_reference_ids(conn.get());
    return p;
  }();
  return path;
}

// Plays grouped by reference_id with their item and stream details.
datatables::SspQuery grouped_query() {
  // Each result row stands for one group. Two plays of 600 and 900 seconds, paused for 100 and 0,
  // add up to a duration of 1400, while started comes from the earliest and stopped from the
  // latest. The join lists match by position: the first type, table and pair of ids belong
  // together.
  datatables::SspQuery q;
  q.table_name = "session_history";
  q.columns = {"session_history.reference_id AS reference_id",
               "MAX(session_history.id) AS id",
               "MIN(session_history.started) AS started",
               "MAX(session_history.stopped) AS stopped",
               "SUM(session_history.stopped - session_history.started - session_history.paused_counter) AS duration",
               "session_history.user_id AS user_id",
               "session_history.user AS user",
               "session_history.platform AS platform",
               "session_history_metadata.full_title AS full_title",
               "session_history_media_info.transcode_decision AS transcode_decision"};
  q.join_types = {"JOIN", "JOIN"};
  q.join_tables = {"session_history_metadata", "session_history_media_info"};
  q.join_evals = {{"session_history.id", "session_history_metadata.id"},
                  {"session_history.id", "session_history_media_info.id"}};
  q.group_by = {"session_history.reference_id"};
  return q;
}

Json page_request() {
  Json columns = Json::array();
  // These names repeat the aliases of grouped_query in the same order, so column 2 in the order
  // entry, counted from zero, is started: the newest groups come first.
  for (const char* name : {"reference_id", "id", "started", "stopped", "duration", "user_id", "user", "platform",
                           "full_title", "transcode_decision"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  Json request = {{"draw", 1},  {"columns", columns}, {"order", {{{"column", 2}, {"dir", "desc"}}}},
                  {"start", 0}, {"length", 25},       {"search", {{"value", ""}}}};
  // The table request travels as JSON text inside the arguments, hence the dump.
  return {{"json_data", request.dump()}};
}

// SQLite calls this as a statement starts to run. sqlite3_sql returns the text with its
// placeholders still in it, so BM_BarePage25 can prepare it again and bind its own values.
// Statements without LIMIT are passed over, and of several with it the last one stays.
int keep_page_statement(unsigned, void* context, void* statement, void*) {
  std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql.find("LIMIT") != std::string::npos) *static_cast<std::string*>(context) = sql;
  return 0;
}

// The page statement exactly as the engine prepares it.
const std::string& page_statement() {
  static const std::string sql = [] {
    // Declared before the engine so that it is destroyed after it: the trace callback holds a
    // pointer to this string for as long as the connection is open.
    std::string captured;
    vornix::DataTables engine(grouped_db());
    // The trace has to be set before the query runs, on the connection the engine itself uses.
    sqlite3_trace_v2(engine.ssp_db().connection(), SQLITE_TRACE_STMT, keep_page_statement, &captured);
    if (!engine.ssp_query(grouped_query(), page_request()) || captured.empty())
      throw std::runtime_error("the engine prepared no page statement");
    return captured;
  }();
  return sql;
}

// A table operation as the program runs it: one engine (and connection) per call.
void BM_EnginePage25(benchmark::State& state) {
  const auto query = grouped_query();
  const Json kwargs = page_request();
  for (auto _ : state) {
    // Creating and destroying the engine is part of the measured time; the query and request are
    // built once, outside the loop.
    vornix::DataTables engine(grouped_db());
    auto result = engine.ssp_query(query, kwargs);
    benchmark::DoNotOptimize(result->result.size());
  }
}
BENCHMARK(BM_EnginePage25)->Unit(benchmark::kMicrosecond);

// The engine alone, on a connection that is already open.
void BM_EnginePage25OpenConnection(benchmark::State& state) {
  const auto query = grouped_query();
  const Json kwargs = page_request();
  // One engine serves the whole loop, so the gap to BM_EnginePage25 shows what a new engine and
  // connection cost per page.
  vornix::DataTables engine(grouped_db());
  for (auto _ : state) {
    auto result = engine.ssp_query(query, kwargs);
    benchmark::DoNotOptimize(result->result.size());
  }
}
BENCHMARK(BM_EnginePage25OpenConnection)->Unit(benchmark::kMicrosecond);

// The engine's page statement with its two bound values, stepped bare on a
// connection with the gateway's settings.
void BM_BarePage25(benchmark::State& state) {
  // The capturing run through the engine happens here, ahead of the timed loop.
  const std::string& sql = page_statement();
  vornix::MonitorDatabase db(grouped_db());
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Preparing inside the loop counts SQLite's parsing and planning in every iteration, not just
    // the stepping.
    sqlite3_prepare_v2(db.connection(), sql.c_str(), -1, &stmt, nullptr);
    // Parameters count from one. The values are those of page_request: a length of 25 rows and a
    // start of 0.
    sqlite3_bind_int64(stmt, 1, 25);
    sqlite3_bind_int64(stmt, 2, 0);
    const int columns = sqlite3_column_count(stmt);
    // Asking for the byte length makes SQLite produce each value, with numbers turned into text: a
    // ten-digit start time adds 10. The sum keeps that work from being optimized away.
    std::int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int i = 0; i < columns; ++i) sum += sqlite3_column_bytes(stmt, i);
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BarePage25)->Unit(benchmark::kMicrosecond);

}  // namespace
