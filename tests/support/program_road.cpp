/*
 * Drives the built program and the fakes as two child processes and checks the result through
 * files. start_fakes has to run first: it learns the ports and fills in control_url, data,
 * log_file and db_file, on which the other methods rely. start_program then runs on that data
 * folder, requests to the control port make the fakes act, and the log and the database show what
 * the program made of it. The folder outlives a stop or a kill, so a test can start the program
 * again on what the last run left.
 */
#include "support/program_road.h"

#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <variant>

#include "fakes/http_fake.h"
#include "fakes/plex_fakes.h"
#include "support/ports.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix::test {

std::string playing_message(const std::string& session_key, const std::string& rating_key, const std::string& state,
                            std::int64_t view_offset, const std::string& client, const std::string& transcode_session) {
  nlohmann::json entry = {{"sessionKey", session_key},
                          {"ratingKey", rating_key},
                          {"key", "/library/metadata/" + rating_key},
                          {"state", state},
                          {"viewOffset", view_offset},
                          {"clientIdentifier", client}};
  // Left out entirely when there is no transcode, rather than sent as an empty string.
  if (!transcode_session.empty()) entry["transcodeSession"] = transcode_session;
  return nlohmann::json{
      {"NotificationContainer",
       {{"type", "playing"}, {"size", 1}, {"PlaySessionStateNotification", nlohmann::json::array({entry})}}}}
      .dump();
}

using namespace std::chrono_literals;
using nlohmann::json;

ProgramRoadTest::ProgramRoadTest(std::string program_bin, std::string fakes_bin)
    : program_bin_(std::move(program_bin)), fakes_bin_(std::move(fakes_bin)) {}

void ProgramRoadTest::start_fakes(const json& routes) {
  write_file(tmp.file("scenario.json"), json{{"routes", routes}}.dump());
  fakes = std::make_unique<ChildProcess>(fakes_bin_, std::vector<std::string>{tmp.file("scenario.json")},
                                         tmp.file("fake.out"), tmp.file("fake.err"));
  // The fakes print their ports as one line of JSON. Waiting for the closing brace with its
  // newline avoids parsing a line that is only half written.
  ASSERT_TRUE(wait_for_text(tmp.file("fake.out"), "}\n", kLimit)) << read_file(tmp.file("fake.err"));
  std::istringstream lines(read_file(tmp.file("fake.out")));
  std::string first;
  std::getline(lines, first);
  ports = json::parse(first);
  control_url = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>());

  data = tmp.file("data");
  std::filesystem::create_directories(data);
  // The file is written before the program starts, so its first start already finds a token, a
  // server and a finished set-up.
  Config config(data + "/config.ini");
  config.set_setting("PMS_TOKEN", kOwnerToken);
  config.set_setting("PMS_IP", "127.0.0.1");
  config.set_setting("PMS_PORT", std::to_string(ports.at("pms").get<int>()));
  config.set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  config.set_setting("FIRST_RUN_COMPLETE", 1);
  // The plays here last seconds, not minutes.
  config.set_setting("LOGGING_IGNORE_INTERVAL", 0);
  ASSERT_TRUE(config.write());
  log_file = data + "/logs/kestrune.log";
  db_file = data + "/kestrune.db";
}

void ProgramRoadTest::TearDown() {
  // The program goes first, while the fakes it talks to still answer. It is killed without a check
  // because a test that cares how it ends calls stop_program or kill_program, and both leave
  // `program` empty. The fakes have to end cleanly with 0.
  if (program) {
    program->send(SIGKILL);
    program->wait_exit(10s);
  }
  if (fakes) {
    fakes->send(SIGTERM);
    EXPECT_EQ(fakes->wait_exit(10s), 0);
  }
}

void ProgramRoadTest::start_program(int run, std::map<std::string, std::string> env) {
  // emplace does not replace an entry that is there, so an address, host or port passed by the
  // test wins over these.
  env.emplace("KESTRUNE_URL_ACCOUNT", "http://127.0.0.1:" + std::to_string(ports.at("account").get<int>()));
  env.emplace("KESTRUNE_HTTP_HOST", "127.0.0.1");
  env.emplace("KESTRUNE_HTTP_PORT", std::to_string(free_loopback_port()));
  const std::string out = tmp.file("k" + std::to_string(run) + ".out");
  const std::string err = tmp.file("k" + std::to_string(run) + ".err");
  program = std::make_unique<ChildProcess>(
      program_bin_, std::vector<std::string>{"--datadir", data, "--nolaunch", "--verbose"}, out, err, env);
  // The log is in the data folder and goes on from run to run, so the second start waits for the
  // second "Ready"; the first would be met by the old line at once. `run` therefore has to go up
  // by one with each start on the same folder.
  ASSERT_TRUE(wait_for_text(log_file, "Kestrune WebSocket :: Ready", kLimit, run))
      << read_file(log_file) << read_file(err);
  // The websocket can be open before the web server listens: the start opens
  // it on a thread of its own and starts the web server afterwards.
  ASSERT_TRUE(wait_for_text(log_file, "Kestrune is ready!", kLimit, run)) << read_file(log_file) << read_file(err);
}

void ProgramRoadTest::stop_program() {
  program->send(SIGTERM);
  EXPECT_EQ(program->wait_exit(30s), 0);
  program.reset();
}

void ProgramRoadTest::kill_program() {
  program->send(SIGKILL);
  // 128 + 9 = 137 shows that the signal ended the program. One that had already exited by itself
  // would give its own status and fail here.
  EXPECT_EQ(program->wait_exit(30s), 128 + SIGKILL);
  program.reset();
}

std::optional<std::string> ProgramRoadTest::call(const std::string& method, const std::string& path, const json& body) {
  HttpRequest request;
  request.method = method;
  request.url = control_url + path;
  // A null body, the default, sends neither content nor content type.
  if (!body.is_null()) {
    request.body = body.dump();
    request.content_type = "application/json";
  }
  auto result = http_transport::perform(request);
  // No answer at all and a status other than 200 both fail the test and return nothing, but the
  // test runs on, so a caller that needs the body has to check for it.
  if (auto* error = std::get_if<TransportError>(&result)) {
    ADD_FAILURE() << path << ": " << error->message;
    return std::nullopt;
  }
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.status, 200) << path << " " << body.dump();
  if (response.status != 200) return std::nullopt;
  return response.body;
}

::testing::AssertionResult ProgramRoadTest::logged(const std::string& text, int times) const {
  if (wait_for_text(log_file, text, kLimit, times)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << text << "\" #" << times << "\n" << read_file(log_file);
}

std::int64_t ProgramRoadTest::scalar(const std::string& sql) const {
  sqlite3* db = nullptr;
  // Stays -1 when the database cannot be opened or the query gives no row. A stored -1 looks the
  // same, and only the added failure tells them apart; a NULL column is read as 0.
  std::int64_t value = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The program writes the database while we read it.
    sqlite3_busy_timeout(db, kLiveDatabaseWaitMs);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    // Must come before sqlite3_close, which refuses to close a connection that still has a
    // statement.
    sqlite3_finalize(stmt);
  } else {
    ADD_FAILURE() << db_file << ": cannot be opened";
  }
  // Also needed after a failed open, since SQLite usually hands out a connection even then.
  sqlite3_close(db);
  return value;
}

void ProgramRoadTest::exec(const std::string& sql) const {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK) << db_file;
  sqlite3_busy_timeout(db, kLiveDatabaseWaitMs);
  char* error = nullptr;
  // Takes several statements separated by semicolons and stops at the first that fails; those
  // before it have run. The message belongs to SQLite and is freed below, where a null is
  // harmless.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::map<std::string, std::string> ProgramRoadTest::offline_services(std::initializer_list<Service> from_fakes) const {
  std::map<std::string, std::string> env;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // Every service is closed first and the chosen ones are opened afterwards, so a service added to
  // service_urls::all() later is cut off without a change here.
  for (Service service : service_urls::all()) env[service_urls::environment_name(service)] = closed;
  for (Service service : from_fakes) {
    const char* port = service == Service::account         ? "account"
                       : service == Service::plex_metadata ? "metadata"
                       : service == Service::pms_local     ? "pms"
                                                           : nullptr;
    // A service without a fake fails the test and keeps its closed port, so the program still
    // cannot reach the real one.
    if (!port) {
      ADD_FAILURE() << service_urls::environment_name(service) << ": the fakes do not answer this service";
      continue;
    }
    env[service_urls::environment_name(service)] = "http://127.0.0.1:" + std::to_string(ports.at(port).get<int>());
  }
  return env;
}

}  // namespace vornix::test
