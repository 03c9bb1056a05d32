// Reads through the gateway (row maps and the streaming form) next to a bare
// sqlite3_step loop over the same rows, and the upgrade of a large history
// that has no play grouping yet.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench_history.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/schema.h"

namespace fs = std::filesystem;
using vornix::Json;
namespace database = vornix::database;

namespace {

using vornix::bench::bench_dir;
using vornix::bench::exec;
using vornix::bench::fill_history;

const std::string& select_db() {
  static const std::string path = [] {
    std::string p = (bench_dir() / "select.db").string();
    database::dbcheck(p);
    auto conn = database::open_connection(p);
    fill_history(conn.get(), 100'000, true);
    return p;
  }();
  return path;
}

constexpr const char* kSelect = "SELECT * FROM session_history";

void BM_GatewaySelect100k(benchmark::State& state) {
  vornix::MonitorDatabase db(select_db());
  for (auto _ : state) {
    Json rows = db.select(kSelect);
    benchmark::DoNotOptimize(rows.size());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_GatewaySelect100k)->Unit(benchmark::kMillisecond);

// Steps every row of the select, adding up the integers and the text lengths
// (each text read itself when `read_text`, as a consumer of the text must).
std::int64_t bare_scan(sqlite3* db, bool read_text) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  const int columns = sqlite3_column_count(stmt);
  std::int64_t sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          sum += sqlite3_column_int64(stmt, i);
          break;
        case SQLITE_TEXT:
          if (read_text) benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
          sum += sqlite3_column_bytes(stmt, i);
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

void BM_BareStep100k(benchmark::State& state) {
  auto conn = database::open_connection(select_db());
  for (auto _ : state) benchmark::DoNotOptimize(bare_scan(conn.get(), false));
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_BareStep100k)->Unit(benchmark::kMillisecond);

// The bare loop on a connection with the gateway's pragmas, reading each
// text: what the streaming form is measured against.
void BM_BareStepGatewayConnection100k(benchmark::State& state) {
  vornix::MonitorDatabase db(select_db());
  for (auto _ : state) benchmark::DoNotOptimize(bare_scan(db.connection(), true));
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_BareStepGatewayConnection100k)->Unit(benchmark::kMillisecond);

// The gateway's streaming form doing the same work per column as the bare loop
// above.
void BM_GatewayStream100k(benchmark::State& state) {
  vornix::MonitorDatabase db(select_db());
  for (auto _ : state) {
    std::int64_t sum = 0;
    db.stream(kSelect, nullptr, [&](const database::RowView& row) {
      for (int i = 0; i < row.size(); ++i) {
        switch (row.type(i)) {
          case database::ColumnType::integer:
            sum += row.integer(i);
            break;
          case database::ColumnType::text:
            sum += static_cast<std::int64_t>(row.text(i).size());
            break;
          default:
            break;
        }
      }
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_GatewayStream100k)->Unit(benchmark::kMillisecond);

// A history of one million plays from before play grouping: the check adds
// reference_id and groups every play.
const std::string& old_history_db() {
  static const std::string path = [] {
    std::string p = (bench_dir() / "old-history.db").string();
    database::dbcheck(p);
    auto conn = database::open_connection(p);
    exec(conn.get(), "DROP TABLE session_history");
    std::string columns;
    for (const auto& c : vornix::schema::find_table("session_history")->columns) {
      if (c.name == "reference_id") continue;
      columns += (columns.empty() ? "" : ", ") + std::string(c.name) + " " + std::string(c.declaration);
    }
    exec(conn.get(), "CREATE TABLE session_history (" + columns + ")");
    fill_history(conn.get(), 1'000'000, false);
    return p;
  }();
  return path;
}

void BM_MigrateMillionPlaysWithoutReferenceIds(benchmark::State& state) {
  const std::string source = old_history_db();
  const std::string copy = (bench_dir() / "migrate.db").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    database::dbcheck(copy);
  }
}
BENCHMARK(BM_MigrateMillionPlaysWithoutReferenceIds)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
