// Imports on a large history: merging another installation's history of a
// million plays into a database of a million plays (goal: under 60 s), with
// the time the import holds the database's write lock, and a PlexWatch
// history of 100,000 plays through the history writer (goal: under 60 s),
// with the longest wait of a reader of the program beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/imports.h"

extern char** environ;

namespace vornix::imports_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Another installation's history of `plays` plays: the shared generator's,
// every play a second later so that none is a play the current database
// holds too. Made once per size.
std::string other_history(int plays) {
  const std::string file = (bench::bench_dir() / ("import_source_" + std::to_string(plays) + ".db")).string();
  if (fs::exists(file)) return file;
  bench::make_history_database(file, plays);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  bench::exec(db, "UPDATE session_history SET started = started + 1, stopped = stopped + 1");
  sqlite3_close(db);
  return file;
}

// A history of as many plays as the database holds merged into it: the
// goal is for a million (the 100,000 case shows how it scales).
void BM_MergeMillionPlaysIntoMillionPlays(benchmark::State& state) {
  const int plays = static_cast<int>(state.range(0));
  bench::HistoryFolder history(plays);
  const std::string source = other_history(plays);
  double lock_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    history.reset();
    Clock::time_point begun{}, committed{};
    imports::set_statement_fault([&](std::string_view sql) {
      if (sql == "BEGIN IMMEDIATE") begun = Clock::now();
      if (sql == "COMMIT") committed = Clock::now();
      return SQLITE_OK;
    });
    state.ResumeTiming();
    if (imports::import_kestrune_db(source, "merge", false) != imports::ImportOutcome::imported)
      state.SkipWithError("the merge failed");
    state.PauseTiming();
    imports::set_statement_fault(nullptr);
    lock_seconds = std::chrono::duration<double>(committed - begun).count();
    state.ResumeTiming();
  }
  state.counters["write_lock_held_s"] = lock_seconds;
}
BENCHMARK(BM_MergeMillionPlaysIntoMillionPlays)
    ->Arg(1'000'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The fakes' process for the users refresh that every history import makes
// first; stopped by its pid when the benchmark ends.
class AccountFake {
 public:
  AccountFake() {
    dir_ = bench::bench_dir() / "imports_fakes";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << "{}";
    const std::string out = (dir_ / "fake.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string bin = FAKE_PMS_BIN, scenario = (dir_ / "scenario.json").string();
    char* argv[] = {bin.data(), scenario.data(), nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start fake_pms");
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::string first;
    while (Clock::now() < end) {
      std::ifstream in(out);
      if (std::getline(in, first) && first.find('}') != std::string::npos) break;
      first.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (first.empty()) throw std::runtime_error("fake_pms gave no ports");
    port_ = nlohmann::json::parse(first).at("account").get<int>();
  }
  ~AccountFake() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A PlexWatch file of `plays` plays of a few thousand items by a few hundred
// users, each with the media server's XML of the play.
std::string plexwatch_history(int plays) {
  const std::string file = (bench::bench_dir() / ("plexwatch_" + std::to_string(plays) + ".db")).string();
  if (fs::exists(file)) return file;
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  bench::exec(db,
              "CREATE TABLE processed (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, stopped INTEGER, ratingKey "
              "TEXT, parentRatingKey INTEGER, grandparentRatingKey INTEGER, user TEXT, ip_address TEXT, paused_counter "
              "INTEGER, platform TEXT, xml TEXT, rating TEXT, summary TEXT, title TEXT, orig_title TEXT, orig_title_ep "
              "TEXT)");
  bench::exec(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO processed (time, stopped, ratingKey, parentRatingKey, grandparentRatingKey, user, "
                     "ip_address, paused_counter, platform, xml, rating, summary, title, orig_title, orig_title_ep) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'Roku', ?, 'PG', 'A summary of the item.', ?, ?, ?)",
                     -1, &stmt, nullptr);
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const std::int64_t first = 1'400'000'000;
  for (int i = 0; i < plays; ++i) {
    const int item = static_cast<int>(next() % 4000);
    const int user = 2 + static_cast<int>(next() % 300);
    const bool episode = item % 3 != 0;
    const std::int64_t started = first + static_cast<std::int64_t>(i) * 900;
    const std::string key = std::to_string(10000 + item);
    const std::string xml =
        "<opt ratingKey=\"" + key + "\" type=\"" + (episode ? "episode" : "movie") + "\" title=\"Item " + key +
        "\" parentTitle=\"Season 1\" librarySectionID=\"" + (episode ? "2" : "1") +
        "\" duration=\"2700000\" viewOffset=\"1200000\" year=\"2014\" guid=\"plex://item/" + key +
        "\" addedAt=\"1390000000\"><Media bitrate=\"8000\" height=\"1080\" width=\"1920\" videoCodec=\"h264\" "
        "audioCodec=\"aac\" container=\"mkv\" audioChannels=\"6\" videoResolution=\"1080\"/><Genre tag=\"Drama\"/>"
        "<Genre tag=\"Crime\"/><Role tag=\"Someone\"/><Director tag=\"Someone Else\"/><User id=\"" +
        std::to_string(user) + "\" title=\"user" + std::to_string(user) +
        "\"/><Player address=\"192.168.1.20\" machineIdentifier=\"m-" + std::to_string(user) +
        "\" platform=\"Roku\" title=\"Living Room\"/><TranscodeSession videoDecision=\"transcode\" "
        "audioDecision=\"copy\" container=\"mkv\" protocol=\"http\" width=\"1280\" height=\"720\"/></opt>";
    sqlite3_bind_int64(stmt, 1, started);
    sqlite3_bind_int64(stmt, 2, started + 1800);
    sqlite3_bind_text(stmt, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 4, 20000 + item / 10);
    sqlite3_bind_int64(stmt, 5, 30000 + item / 100);
    const std::string name = "user" + std::to_string(user);
    sqlite3_bind_text(stmt, 6, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 7, "10.0.0.5", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 8, static_cast<std::int64_t>(next() % 120));
    sqlite3_bind_text(stmt, 9, xml.c_str(), -1, SQLITE_TRANSIENT);
    const std::string title = episode ? "Show " + std::to_string(item / 30) + " - Item " + key : "Item " + key;
    sqlite3_bind_text(stmt, 10, title.c_str(), -1, SQLITE_TRANSIENT);
    const std::string orig = episode ? "Show " + std::to_string(item / 30) : "Item " + key;
    sqlite3_bind_text(stmt, 11, orig.c_str(), -1, SQLITE_TRANSIENT);
    const std::string orig_ep = episode ? "Item " + key : "";
    sqlite3_bind_text(stmt, 12, orig_ep.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  bench::exec(db, "COMMIT");
  sqlite3_close(db);
  return file;
}

void BM_PlexWatchImportHundredThousandPlays(benchmark::State& state) {
  bench::HistoryFolder history(1'000);
  const AccountFake account;
  service_urls::set_base(Service::account, account.url());
  CONFIG->set_setting("PMS_IDENTIFIER", "fake-pms-machine-id");
  CONFIG->set_setting("PMS_TOKEN", "owner-token");
  const std::string source = plexwatch_history(100'000);
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    history.reset();
    state.ResumeTiming();
    // A reader of the program beside the import: its longest wait is the
    // longest the import held the database for one batch of plays.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        const auto start = Clock::now();
        MonitorDatabase().select_single("SELECT 1 AS one");
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    if (plexwatch_import::import_from_plexwatch(source, "processed", 0) != imports::ImportOutcome::imported)
      state.SkipWithError("the import failed");
    done = true;
    reader.join();
  }
  state.counters["plays"] = 100'000;
  state.counters["reader_wait_max_ms"] = longest;
}
BENCHMARK(BM_PlexWatchImportHundredThousandPlays)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vornix::imports_bench
