// Reads through the gateway next to a bare sqlite3_step loop over the same
// rows, and the upgrade of a large history that has no play grouping yet.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/schema.h"

namespace fs = std::filesystem;
using vornix::Json;
namespace database = vornix::database;

namespace {

// A scratch folder for the benchmark files, removed when the program ends.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

// session_history rows with every column set, written in one transaction.
void fill_history(sqlite3* db, int rows, bool all_columns) {
  exec(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  const char* sql = all_columns
                        ? "INSERT INTO session_history (started, stopped, rating_key, user_id, user, ip_address, "
                          "paused_counter, player, product, product_version, platform, platform_version, profile, "
                          "machine_id, bandwidth, location, quality_profile, secure, relayed, parent_rating_key, "
                          "grandparent_rating_key, media_type, section_id, view_offset, reference_id) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'user' || ?3, '10.0.0.' || ?3, 60, 'Living Room', 'Plex Web', "
                          "'4.1', 'Chrome', '120', 'Web', 'machine' || ?3, 20000, 'lan', 'Original', 1, 0, ?2 + 1, "
                          "?2 + 2, 'episode', 2, 1200000, NULL)"
                        : "INSERT INTO session_history (started, stopped, rating_key, user_id, media_type) VALUES "
                          "(?1, ?1 + 3600, ?2, ?3, 'episode')";
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::mt19937 rng(42);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(stmt, 1, 1'600'000'000 + i * 60);
    // Mostly resumed plays of a few thousand items by a few hundred users.
    sqlite3_bind_int64(stmt, 2, 1000 + static_cast<int>(rng() % 5000));
    sqlite3_bind_int64(stmt, 3, static_cast<int>(rng() % 300));
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
}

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

void BM_BareStep100k(benchmark::State& state) {
  auto conn = database::open_connection(select_db());
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.get(), kSelect, -1, &stmt, nullptr);
    const int columns = sqlite3_column_count(stmt);
    std::int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            sum += sqlite3_column_int64(stmt, i);
            break;
          case SQLITE_TEXT:
            sum += sqlite3_column_bytes(stmt, i);
            break;
          default:
            break;
        }
      }
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_BareStep100k)->Unit(benchmark::kMillisecond);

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
