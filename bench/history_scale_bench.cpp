// The history page at any size: every search and sort the page can ask for,
// page 1,000 and the default page, through DataFactory as the web handler
// calls it, on the shared generator's history of KESTRUNE_BENCH_PLAYS plays
// (default a million), each beside the bare grouped SQL of the same answer
// (one run each: on ten million plays a bare pass takes a minute). Also the
// first start's upgrade of that history (the kept groups and their search
// index built on the existing file) and what they add to the file.
//
//   KESTRUNE_BENCH_PLAYS=10000000 KESTRUNE_BENCH_CACHE=/some/folder
//   build/release/bench/kestrune_bench --benchmark_filter=Scale
//
// KESTRUNE_BENCH_HISTORY names a file used in place instead, for a history
// too large to copy: when it does not exist it is generated there in the old
// layout and upgraded (timed); when it exists without the kept groups it is
// upgraded (timed); when it is up to date it is used as it is, and the
// upgrade's time is reported as -1 (not measured in this run). Several runs
// (say the pages in one, the bare statements in others) then share one file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/json.h"
#include "vornix/core/schema.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

int plays() {
  const char* text = std::getenv("KESTRUNE_BENCH_PLAYS");
  return text && *text ? std::stoi(text) : 1'000'000;
}

struct Upgrade {
  double seconds = 0;
  double file_before_mb = 0;  // the pages of every table and index but the kept ones
  double file_after_mb = 0;   // and with them
  double kept_mb = 0;         // the kept groups, their indexes and the search index
  double search_mb = 0;
};

// Pages of the named tables and indexes (dbstat), in MiB.
double pages_mb(sqlite3* db, const std::string& like) {
  sqlite3_stmt* stmt = nullptr;
  double bytes = 0;
  if (sqlite3_prepare_v2(db, ("SELECT SUM(pgsize) FROM dbstat WHERE name LIKE '" + like + "'").c_str(), -1, &stmt,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    bytes = sqlite3_column_double(stmt, 0);
  sqlite3_finalize(stmt);
  return bytes / (1024.0 * 1024.0);
}

// The generated history as the program's database, upgraded once per run:
// the generator's file is one of a release before the kept groups, which the
// check builds as the first start of this release would.
// Whether the file has the kept groups (the upgrade has run on it).
bool upgraded(const std::string& file) {
  auto conn = vornix::database::open_connection(file);
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(conn.get(), "SELECT 1 FROM sqlite_master WHERE name = 'kept_history_groups'", -1, &stmt,
                         nullptr) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

// The named file's pages after an upgrade timed here, or without one when it
// is already up to date.
Upgrade use_named_history(const std::string& file) {
  Upgrade out;
  out.seconds = -1;
  if (!fs::exists(file)) {
    fs::create_directories(fs::path(file).parent_path());
    vornix::bench::make_old_history_database(file, plays());
    vornix::bench::add_live_sessions(file, 5);
  }
  if (!upgraded(file)) {
    const auto begin = std::chrono::steady_clock::now();
    vornix::database::dbcheck(file);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  auto conn = vornix::database::open_connection(file);
  vornix::bench::exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  if (out.seconds < 0) {
    // Measured by the run that upgraded it: a pass of dbstat over ten million
    // plays takes minutes.
    out.kept_mb = out.search_mb = out.file_after_mb = out.file_before_mb = -1;
    return out;
  }
  // One pass of dbstat, summed by name.
  sqlite3_stmt* stmt = nullptr;
  double all = 0, kept = 0, search = 0;
  if (sqlite3_prepare_v2(conn.get(), "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name", -1, &stmt, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const std::string name = text ? text : "";
      const double bytes = sqlite3_column_double(stmt, 1) / (1024.0 * 1024.0);
      all += bytes;
      if (name.find("kept_history") != std::string::npos) kept += bytes;
      if (name.rfind("kept_history_search", 0) == 0) search += bytes;
    }
  sqlite3_finalize(stmt);
  out.kept_mb = kept;
  out.search_mb = search;
  out.file_after_mb = all;
  out.file_before_mb = all - kept;
  return out;
}

const Upgrade& use_history() {
  static const Upgrade upgrade = [] {
    if (const char* named = std::getenv("KESTRUNE_BENCH_HISTORY"); named && *named) {
      const Upgrade out = use_named_history(named);
      vornix::DATA_DIR = fs::path(named).parent_path().string();
      vornix::DB_FILE = named;
      if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>(vornix::DATA_DIR + "/config.ini");
      return out;
    }
    const fs::path dir = vornix::bench::bench_dir() / "scale";
    fs::create_directories(dir);
    const std::string file = (dir / "kestrune.db").string();
    vornix::bench::make_history_database(file, plays());
    vornix::bench::add_live_sessions(file, 5);
    Upgrade out;
    {
      auto conn = vornix::database::open_connection(file);
      for (const auto& trigger : vornix::schema::history_groups_triggers())
        vornix::bench::exec(conn.get(), "DROP TRIGGER IF EXISTS " + std::string(trigger.name));
      for (const char* name : {"kept_history_search", "kept_history_values", "kept_history_who", "kept_history_groups"})
        vornix::bench::exec(conn.get(), "DROP TABLE IF EXISTS " + std::string(name));
    }
    const auto begin = std::chrono::steady_clock::now();
    vornix::database::dbcheck(file);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    {
      auto conn = vornix::database::open_connection(file);
      vornix::bench::exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
      out.kept_mb = pages_mb(conn.get(), "%kept_history%");
      out.search_mb = pages_mb(conn.get(), "kept_history_search%");
      out.file_after_mb = pages_mb(conn.get(), "%");
      out.file_before_mb = out.file_after_mb - out.kept_mb;
    }
    vornix::DATA_DIR = dir.string();
    vornix::DB_FILE = file;
    if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>(vornix::DATA_DIR + "/config.ini");
    return out;
  }();
  vornix::DATA_DIR = fs::path(vornix::DB_FILE).parent_path().string();
  return upgrade;
}

// The history page's columns (as the browser sends them), one order, one
// page of 25.
constexpr const char* kColumns[] = {"date",           "friendly_name", "ip_address", "platform",
                                    "product",        "player",        "full_title", "started",
                                    "paused_counter", "stopped",       "duration",   "watched_status"};
constexpr bool kSearchable[] = {false, true, true, true, true, true, true, false, false, false, false, false};

Json page_request(std::size_t order_column, const char* dir, std::int64_t start, const std::string& search) {
  Json columns = Json::array();
  for (std::size_t i = 0; i < std::size(kColumns); ++i)
    columns.push_back({{"data", kColumns[i]}, {"orderable", i != 11}, {"searchable", kSearchable[i]}});
  Json json_data = {
      {"draw", 1},      {"columns", columns}, {"order", Json::array({{{"column", order_column}, {"dir", dir}}})},
      {"start", start}, {"length", 25},       {"search", {{"value", search}}}};
  return {{"json_data", json_data.dump()}};
}

struct Case {
  std::string name;
  std::size_t order_column = 0;
  const char* dir = "desc";
  std::int64_t start = 0;
  std::string search;
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"DefaultPage", 0, "desc", 0, ""},
      {"Page1000", 0, "desc", 999 * 25, ""},
      {"SearchFew", 0, "desc", 0, "Movie 123"},
      {"SearchWord", 0, "desc", 0, "Episode"},
      {"SearchWildcards", 0, "desc", 0, "Show 1_ - Ep%de 3"},
      {"SearchCase", 0, "desc", 0, "bEDROOM"},
      {"SearchNonAscii", 0, "desc", 0, "\xc3\x89pisode"},
      {"SearchUser", 0, "desc", 0, "User 12"},
      {"SearchPlayer", 0, "desc", 0, "Living"},
      {"SearchAddress", 0, "desc", 0, "10.0.12."},
      {"SearchOneLetter", 0, "desc", 0, "a"},
      {"SearchTwoLetters", 0, "desc", 0, "ro"},
  };
  for (std::size_t column = 0; column < 11; ++column)
    for (const char* dir : {"asc", "desc"}) {
      std::string name = std::string("Sort_") + kColumns[column] + "_" + dir;
      out.push_back({name, column, dir, 0, ""});
    }
  return out;
}

void run_page(benchmark::State& state, const Case& c) {
  const Upgrade& upgrade = use_history();
  const Json kwargs = page_request(c.order_column, c.dir, c.start, c.search);
  std::int64_t filtered = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = vornix::DataFactory().get_datatables_history(kwargs, {}, true, true);
    if (!page) {
      state.SkipWithError("no page");
      break;
    }
    rows = (*page)["data"].size();
    filtered = (*page)["recordsFiltered"].get<std::int64_t>();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["filtered"] = static_cast<double>(filtered);
  state.counters["plays"] = plays();
  (void)upgrade;
}

// The bare grouped statement of the same answer: one pass over the joined
// history grouped by reference_id (single values as SQLite picks them),
// with the same search, order and page.
std::string bare_sql(const Case& c, Json& args) {
  std::string having;
  if (!c.search.empty()) {
    const std::string like = "%" + c.search + "%";
    for (const char* name : {"friendly_name", "ip_address", "platform", "product", "player", "full_title"}) {
      having += std::string(having.empty() ? "HAVING " : " OR ") + name + " LIKE ?";
      args.push_back(like);
    }
  }
  args.push_back(c.start);
  return "SELECT session_history.reference_id, MAX(session_history.started) AS date, MIN(session_history.started) "
         "AS started, MAX(session_history.stopped) AS stopped, SUM(session_history.paused_counter) AS "
         "paused_counter, COUNT(*) AS group_count, session_history.player, session_history.platform, "
         "session_history.product, session_history.ip_address, users.friendly_name, "
         "session_history_metadata.full_title, session_history_metadata.duration AS duration, COUNT(*) OVER () AS "
         "filtered_count FROM session_history LEFT OUTER JOIN users ON users.user_id = session_history.user_id JOIN "
         "session_history_metadata ON session_history_metadata.id = session_history.id JOIN "
         "session_history_media_info ON session_history_media_info.id = session_history.id GROUP BY "
         "session_history.reference_id " +
         having + " ORDER BY " + kColumns[c.order_column] + " COLLATE NOCASE " + c.dir + " LIMIT 25 OFFSET ?";
}

void run_bare(benchmark::State& state, const Case& c) {
  use_history();
  vornix::MonitorDatabase db;
  Json args = Json::array();
  const std::string sql = bare_sql(c, args);
  for (auto _ : state) benchmark::DoNotOptimize(db.select(sql, args).size());
}

// The upgrade's figures, measured once when the history was made.
void BM_ScaleUpgrade(benchmark::State& state) {
  const Upgrade& upgrade = use_history();
  for (auto _ : state) benchmark::DoNotOptimize(upgrade.seconds);
  state.counters["plays"] = plays();
  state.counters["upgrade_s"] = upgrade.seconds;
  state.counters["pages_before_MB"] = upgrade.file_before_mb;
  state.counters["pages_after_MB"] = upgrade.file_after_mb;
  state.counters["kept_MB"] = upgrade.kept_mb;
  state.counters["search_index_MB"] = upgrade.search_mb;
  state.counters["added_pct"] = 100.0 * upgrade.kept_mb / upgrade.file_before_mb;
}
BENCHMARK(BM_ScaleUpgrade)->Iterations(1)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(("BM_ScaleHistory/" + c.name).c_str(),
                                 [c](benchmark::State& state) { run_page(state, c); })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_ScaleBare/" + c.name).c_str(),
                                 [c](benchmark::State& state) { run_bare(state, c); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace
