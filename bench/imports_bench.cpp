// Imports on a large history: merging another installation's history of a
// million plays into a database of a million plays (goal: under 60 s), with
// the time the import holds the database's write lock; a merge of 400,000
// plays into 100,000 while the program goes on beside it: history pages and
// the activity route read (goal: no wait over 1 s) and a play stops 1 s in
// (goal: stored with its stop message's time); and a PlexWatch history of
// 100,000 plays through the history writer (goal: under 60 s), with the
// longest wait of a reader of the program beside it.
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
#include "vornix/activity/activity_handler.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/imports.h"
#include "vornix/data/services.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webserve.h"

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
  explicit AccountFake(const std::string& scenario_json = "{}") {
    dir_ = bench::bench_dir() / "imports_fakes";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario_json;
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
    pms_port_ = nlohmann::json::parse(first).at("pms").get<int>();
  }
  ~AccountFake() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pms_port() const { return pms_port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int pms_port_ = 0;
};

// The history page's first page (25 rows, newest first) as the web page asks
// for it, through the route table as the web server runs it.
web::Request history_page_request() {
  web::Request request;
  request.method = "GET";
  request.path = "get_history";
  request.segments = {"get_history"};
  nlohmann::json columns = nlohmann::json::array();
  for (const char* name : {"date", "friendly_name", "ip_address", "platform", "product", "player", "full_title",
                           "started", "paused_counter", "stopped", "duration"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  request.params = {{"json_data", nlohmann::json{{"draw", 1},
                                                 {"columns", columns},
                                                 {"order", nlohmann::json::array({{{"column", 0}, {"dir", "desc"}}})},
                                                 {"start", 0},
                                                 {"length", 25},
                                                 {"search", {{"value", ""}}}}
                                      .dump()}};
  return request;
}

web::Request activity_request() {
  web::Request request;
  request.method = "GET";
  request.path = "get_activity";
  request.segments = {"get_activity"};
  return request;
}

// The longest answer time of `request` on `table` while `running`, at least
// `at_least` times, in seconds.
double longest_answer(const web::RouteTable& table, const web::Request& request, const std::atomic<bool>& running,
                      int at_least, int& answers) {
  double longest = 0;
  answers = 0;
  while (running || answers < at_least) {
    const auto start = Clock::now();
    const web::Response res = web::dispatch(table, request, {});
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - start).count());
    if (res.status != 200)
      throw std::runtime_error("route " + request.path + " answered " + std::to_string(res.status));
    ++answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return longest;
}

Json playing_message(const char* state, std::int64_t view_offset) {
  return Json{{"sessionKey", "12"}, {"ratingKey", "100"},        {"key", "/library/metadata/100"},
              {"state", state},     {"viewOffset", view_offset}, {"transcodeSession", ""}};
}

// A merge of 400,000 plays into a history of 100,000 while the program goes
// on: the history page and the activity route are asked for again and again
// beside it (their longest wait, goal under 1 s, beside their longest with no
// import, the floor), and a play followed from the media server (the fakes'
// process) stops 1 s after the import took the database's write lock: its row
// must carry the time of its stop message, however long the import kept its
// write waiting (stop_stored_after_s: how long that was).
void BM_MergeImportBesideReadersAndAStoppedPlay(benchmark::State& state) {
  bench::HistoryFolder history(100'000);
  const std::string source = other_history(400'000);
  const AccountFake fakes(R"({"sessions": ["movie_direct"]})");
  service_urls::set_base(Service::account, fakes.url());
  CONFIG->set_setting("PMS_IP", "127.0.0.1");
  CONFIG->set_setting("PMS_PORT", fakes.pms_port());
  CONFIG->set_setting("PMS_TOKEN", "owner-token");
  CONFIG->set_setting("PMS_IDENTIFIER", "fake-pms-machine-id");
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);
  CONFIG->set_setting("CACHE_DIR", (fs::path(DATA_DIR) / "cache").string());
  data::install_hooks();
  const web::RouteTable history_routes(web::routes::history_routes());
  const web::RouteTable getters(web::routes::getter_routes());
  const web::Request page = history_page_request();
  const web::Request activity = activity_request();
  double import_s = 0, page_max = 0, activity_max = 0, page_floor = 0, activity_floor = 0, stop_error = -1;
  double lock_s = 0, stop_stored_after = 0;
  int pages = 0, activities = 0;
  for (auto _ : state) {
    state.PauseTiming();
    history.reset();
    {
      const std::atomic<bool> idle{false};
      int n = 0;
      page_floor = longest_answer(history_routes, page, idle, 20, n);
      activity_floor = longest_answer(getters, activity, idle, 20, n);
    }
    ActivityHandler(playing_message("playing", 600000)).process();
    const Json live = MonitorDatabase().select_single("SELECT started FROM sessions WHERE session_key = 12");
    if (live.empty()) {
      state.SkipWithError("the play did not start");
      break;
    }
    state.ResumeTiming();

    std::atomic<bool> importing{true};
    std::atomic<bool> locked{false};
    Clock::time_point lock_taken{}, committed{};
    imports::set_statement_fault([&](std::string_view sql) {
      if (sql == "BEGIN IMMEDIATE") {
        lock_taken = Clock::now();
        locked = true;
      }
      if (sql == "COMMIT") committed = Clock::now();
      return SQLITE_OK;
    });
    const auto begun = Clock::now();
    std::thread importer([&] {
      if (imports::import_kestrune_db(source, "merge", false) != imports::ImportOutcome::imported)
        state.SkipWithError("the merge failed");
      import_s = std::chrono::duration<double>(Clock::now() - begun).count();
      importing = false;
    });
    std::int64_t stop_sent = 0;
    std::thread player([&] {
      while (!locked && importing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stop_sent = clock::timestamp();
      const auto sent = Clock::now();
      ActivityHandler(playing_message("stopped", 610000), nullptr, stop_sent).process();
      stop_stored_after = std::chrono::duration<double>(Clock::now() - sent).count();
    });
    std::thread page_reader([&] { page_max = longest_answer(history_routes, page, importing, 1, pages); });
    std::thread activity_reader([&] { activity_max = longest_answer(getters, activity, importing, 1, activities); });
    importer.join();
    player.join();
    page_reader.join();
    activity_reader.join();

    state.PauseTiming();
    imports::set_statement_fault(nullptr);
    lock_s = std::chrono::duration<double>(committed - lock_taken).count();
    const Json stored = MonitorDatabase().select_single(
        "SELECT stopped FROM session_history WHERE rating_key = 100 AND started = ? ORDER BY id DESC LIMIT 1",
        Json::array({live["started"]}));
    stop_error = stored.empty() ? -1 : static_cast<double>(json::integer(stored, "stopped") - stop_sent);
    if (stored.empty()) state.SkipWithError("the play stopped during the import was not stored");
    state.ResumeTiming();
  }
  state.counters["import_s"] = import_s;
  state.counters["history_page_wait_max_s"] = page_max;
  state.counters["history_page_floor_max_s"] = page_floor;
  state.counters["history_pages"] = pages;
  state.counters["get_activity_wait_max_s"] = activity_max;
  state.counters["get_activity_floor_max_s"] = activity_floor;
  state.counters["get_activity_answers"] = activities;
  state.counters["stop_time_error_s"] = stop_error;
  state.counters["write_lock_held_s"] = lock_s;
  state.counters["stop_stored_after_s"] = stop_stored_after;
}
BENCHMARK(BM_MergeImportBesideReadersAndAStoppedPlay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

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
