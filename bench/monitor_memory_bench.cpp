// Resident memory of the built program while it follows ten live sessions of
// the fake media server (goal: under 30 MB): connected through the
// notification websocket, the sessions stored, and a round of "playing"
// messages handled for each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

// Starts a fake media server and then the real program as child processes, and reads the program's
// resident memory from outside. Each step feeds the next: the scenario file tells the fake what to
// answer, the fake's first output line gives its ports, and those ports go into the program's
// configuration before it starts. Once the program logs that its websocket is ready, one message
// per session is posted through the fake's control port. The children are stopped and the shared
// temporary folder is removed at the end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSessions = 10;

// Waits without a time limit until the child has exited, which also reaps it. After this returns,
// the child no longer writes to its files.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Polls by reading the whole file again every 20 ms, and returns false once the limit has passed.
// The steady clock keeps changes of the system time from altering the limit.
bool wait_for(const std::string& path, const std::string& text, std::chrono::seconds limit, int times = 1) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string content = vornix::bench::read_text(path);
    int seen = 0;
    // The search resumes behind each match, so matches do not overlap: "aa" is seen twice in
    // "aaaa". The text must not be empty, or the search would never advance.
    for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++seen;
    if (seen >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void post(const std::string& url, const json& body) {
  vornix::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body.dump();
  request.content_type = "application/json";
  (void)vornix::http_transport::perform(request);
}

// Returns -1 when the open, the query or the step fails, which keeps a failure apart from an empty
// table's 0. Opening read-only also means that a missing database is not created.
long long live_rows(const std::string& db_file) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    // The statement has to be finalized before the close, which would otherwise be refused. Both
    // calls accept a null pointer, and the handle needs closing even after a failed open.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// "/status/sessions" with ten plays of the fixture film, session keys 21-30.
std::string ten_sessions() {
  const std::string fixture =
      vornix::bench::read_text(std::string(KESTRUNE_FIXTURES) + "/pms/pms.status_sessions.movie_direct.xml");
  const auto begin = fixture.find("<Video");
  const auto end = fixture.find("</Video>") + std::string("</Video>").size();
  std::string items;
  for (int i = 0; i < kSessions; ++i) {
    // Each pass starts from a fresh copy, so the three original texts are there to be replaced.
    // The lengths 15, 17 and 36 are those of the searched texts; if the fixture loses one of them,
    // find gives npos and replace throws.
    std::string video = fixture.substr(begin, end - begin);
    const std::string key = std::to_string(21 + i);
    video.replace(video.find("sessionKey=\"12\""), 15, "sessionKey=\"" + key + "\"");
    video.replace(video.find("session-direct-12"), 17, "session-direct-" + key);
    video.replace(video.find("machineIdentifier=\"player-desktop-1\""), 36, "machineIdentifier=\"player-" + key + "\"");
    items += video;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"" + std::to_string(kSessions) + "\">" +
         items + "</MediaContainer>";
}

// The session key must be one that ten_sessions() hands out, 21 to 30, for the message to name a
// listed session. It is sent as a string, the offset as a number.
std::string playing(int session_key, long long view_offset) {
  const json entry = {{"sessionKey", std::to_string(session_key)},
                      {"ratingKey", "100"},
                      {"key", "/library/metadata/100"},
                      {"state", "playing"},
                      {"viewOffset", view_offset}};
  return json{{"NotificationContainer", {{"type", "playing"}, {"PlaySessionStateNotification", json::array({entry})}}}}
      .dump();
}

void BM_ConnectedResidentMemoryTenSessions(benchmark::State& state) {
  std::string dir = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fake is started.
  std::ofstream(dir + "/scenario.json") << json{
      {"routes",
       {{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}},
        {{"service", "pms"},
         {"path", "/status/sessions"},
         {"body", ten_sessions()}}}}}.dump();
  const pid_t fakes = vornix::bench::spawn_program({FAKE_PMS_BIN, dir + "/scenario.json"}, dir + "/fake.out");
  // The closing brace with its newline shows that the line of ports is complete; parsing earlier
  // could meet half a line.
  if (!wait_for(dir + "/fake.out", "}\n", 30s)) throw std::runtime_error("fake_pms gave no ports");
  std::istringstream lines(vornix::bench::read_text(dir + "/fake.out"));
  std::string first;
  std::getline(lines, first);
  const json ports = json::parse(first);
  const std::string control = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>());

  const std::string data = dir + "/data";
  fs::create_directories(data);
  {
    // The block ends the life of this Config before the program opens the same file.
    vornix::Config config(data + "/config.ini");
    config.set_setting("PMS_TOKEN", "owner-token");
    config.set_setting("PMS_IP", "127.0.0.1");
    config.set_setting("PMS_PORT", std::to_string(ports.at("pms").get<int>()));
    config.set_setting("PMS_IDENTIFIER", "fake-pms-machine-id");
    config.set_setting("FIRST_RUN_COMPLETE", 1);
    config.set_setting("CHECK_GITHUB", 0);
    (void)config.write();
  }
  ::setenv("KESTRUNE_URL_ACCOUNT", ("http://127.0.0.1:" + std::to_string(ports.at("account").get<int>())).c_str(), 1);
  ::setenv("KESTRUNE_HTTP_HOST", "127.0.0.1", 1);
  ::setenv("KESTRUNE_HTTP_PORT", std::to_string(vornix::bench::free_port()).c_str(), 1);
  const pid_t program =
      vornix::bench::spawn_program({KESTRUNE_BIN, "--datadir", data, "--nolaunch", "--quiet"}, dir + "/k.out");
  const std::string log = data + "/logs/kestrune.log";
  if (!wait_for(log, "Kestrune WebSocket :: Ready", 60s)) throw std::runtime_error("the program did not connect");
  for (int i = 0; i < kSessions; ++i)
    post(control + "/websocket", {{"op", "send_text"}, {"data", playing(21 + i, 3'700'000)}});
  std::this_thread::sleep_for(2s);  // the round of messages handled

  // Counted while the program still runs, and reported beside the memory to show how many sessions
  // the figure covers.
  const long long rows = live_rows(data + "/kestrune.db");
  long kib = 0;
  // The loop times just the memory reading; the result is the counter, in units of 1024 KiB, so
  // 20480 KiB is shown as 20.
  for (auto _ : state) kib = vornix::bench::rss_kib(program);
  state.counters["connected_rss_MB"] = static_cast<double>(kib) / 1024.0;
  state.counters["live_sessions"] = static_cast<double>(rows);
  // The program goes first, so it does not lose its server while it is still running.
  stop(program);
  stop(fakes);
  fs::remove_all(dir);
}
// One fixed iteration keeps the library from calling the function again with larger counts, which
// would start both processes anew each time.
BENCHMARK(BM_ConnectedResidentMemoryTenSessions)->Iterations(1);

}  // namespace
