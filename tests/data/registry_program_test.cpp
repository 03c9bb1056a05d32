// The built program against fake_pms: the start-up refreshes fill the user
// and library registries, live TV gets its section once, and every play is
// stored under the account's user id, the owner's first one included.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: a start under the sanitizers on a machine that builds beside us.
constexpr auto kLimit = 90s;
// The owner's account id, which the media server's sessions never show (they
// name the owner "1").
constexpr const char* kOwnerAccountId = "10001";

std::int64_t scalar(const std::string& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

std::string playing(const std::string& session_key, const std::string& rating_key, const std::string& state,
                    std::int64_t view_offset) {
  const json entry = {{"sessionKey", session_key},
                      {"ratingKey", rating_key},
                      {"key", "/library/metadata/" + rating_key},
                      {"state", state},
                      {"viewOffset", view_offset},
                      {"clientIdentifier", "player-" + session_key}};
  return json{{"NotificationContainer",
               {{"type", "playing"}, {"size", 1}, {"PlaySessionStateNotification", json::array({entry})}}}}
      .dump();
}

class RegistryProgramTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    std::string owner = test::fixture("account.users_account.owner.xml");
    owner.replace(owner.find("<user id=\"1\""), 12, std::string("<user id=\"") + kOwnerAccountId + "\"");
    const json routes = {
        {{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}},
        {{"service", "account"}, {"path", "/users/account"}, {"body", owner}},
    };
    test::write_file(tmp.file("scenario.json"), json{{"routes", routes}}.dump());
    fakes = std::make_unique<test::ChildProcess>(FAKE_PMS_BIN, std::vector<std::string>{tmp.file("scenario.json")},
                                                 tmp.file("fake.out"), tmp.file("fake.err"));
    ASSERT_TRUE(test::wait_for_text(tmp.file("fake.out"), "}\n", kLimit)) << test::read_file(tmp.file("fake.err"));
    std::istringstream lines(test::read_file(tmp.file("fake.out")));
    std::string first;
    std::getline(lines, first);
    ports = json::parse(first);
    control_url = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>());

    data = tmp.file("data");
    std::filesystem::create_directories(data);
    Config config(data + "/config.ini");
    config.set_setting("PMS_TOKEN", test::kOwnerToken);
    config.set_setting("PMS_IP", "127.0.0.1");
    config.set_setting("PMS_PORT", std::to_string(ports.at("pms").get<int>()));
    config.set_setting("PMS_IDENTIFIER", test::kMachineIdentifier);
    config.set_setting("FIRST_RUN_COMPLETE", 1);
    config.set_setting("LOGGING_IGNORE_INTERVAL", 0);
    ASSERT_TRUE(config.write());
    log_file = data + "/logs/kestrune.log";
    db_file = data + "/kestrune.db";
  }
  void TearDown() override {
    if (program) {
      program->send(SIGKILL);
      program->wait_exit(10s);
    }
    fakes->send(SIGTERM);
    EXPECT_EQ(fakes->wait_exit(10s), 0);
  }

  void start_program() {
    program = std::make_unique<test::ChildProcess>(
        KESTRUNE_BIN, std::vector<std::string>{"--datadir", data, "--nolaunch", "--verbose"}, tmp.file("k.out"),
        tmp.file("k.err"),
        std::map<std::string, std::string>{
            {"KESTRUNE_URL_ACCOUNT", "http://127.0.0.1:" + std::to_string(ports.at("account").get<int>())},
            {"KESTRUNE_HTTP_HOST", "127.0.0.1"},
            {"KESTRUNE_HTTP_PORT", std::to_string(test::free_loopback_port())}});
    ASSERT_TRUE(test::wait_for_text(log_file, "Kestrune WebSocket :: Ready", kLimit))
        << test::read_file(log_file) << test::read_file(tmp.file("k.err"));
  }
  void stop_program() {
    program->send(SIGTERM);
    EXPECT_EQ(program->wait_exit(30s), 0);
    program.reset();
  }
  ::testing::AssertionResult logged(const std::string& text, int times = 1) {
    if (test::wait_for_text(log_file, text, kLimit, times)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" #" << times << "\n" << test::read_file(log_file);
  }

  std::optional<std::string> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = control_url + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.content_type = "application/json";
    }
    auto result = http_transport::perform(request);
    if (auto* error = std::get_if<TransportError>(&result)) {
      ADD_FAILURE() << path << ": " << error->message;
      return std::nullopt;
    }
    const auto& response = std::get<HttpResponse>(result);
    EXPECT_EQ(response.status, 200) << path << " " << body.dump();
    return response.body;
  }
  void list_sessions(const std::vector<std::string>& cases) { call("POST", "/sessions", {{"sessions", cases}}); }
  void send(const std::string& message) { call("POST", "/websocket", {{"op", "send_text"}, {"data", message}}); }
  // The paths the fake `service` was asked for, in order.
  std::vector<std::string> requested(const std::string& service) {
    std::vector<std::string> paths;
    if (auto body = call("GET", "/requests?service=" + service))
      for (const auto& r : json::parse(*body)) paths.push_back(r.at("path").get<std::string>());
    return paths;
  }
  static int count(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<int>(std::count(paths.begin(), paths.end(), path));
  }
  // One play from start to stop; waits until the program wrote it.
  void play(const std::string& fixture_case, const std::string& session_key, const std::string& rating_key,
            int written) {
    list_sessions({fixture_case});
    send(playing(session_key, rating_key, "playing", 60000));
    ASSERT_TRUE(logged("dropped on_play.", written));
    list_sessions({});
    send(playing(session_key, rating_key, "stopped", 90000));
    ASSERT_TRUE(logged("dropped on_stop.", written));
  }

  std::unique_ptr<test::ChildProcess> fakes;
  std::unique_ptr<test::ChildProcess> program;
  json ports;
  std::string control_url, data, log_file, db_file;
};

TEST_F(RegistryProgramTest, TheStartFillsTheRegistriesAndPlaysAreStoredUnderTheirUsers) {
  start_program();
  ASSERT_TRUE(logged("Kestrune Users :: Users list refreshed."));
  ASSERT_TRUE(logged("Kestrune Libraries :: Libraries list refreshed."));
  const auto account = requested("account");
  // The friends list and the shares are read by the users refresh alone (the
  // owner's account also by the Plex Pass check).
  EXPECT_EQ(count(account, "/api/users"), 1);
  EXPECT_EQ(count(account, std::string("/api/servers/") + test::kMachineIdentifier + "/shared_servers"), 1);
  EXPECT_EQ(count(requested("pms"), "/library/sections"), 1);
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM users WHERE user_id IN (0, 2, 3, 10001)"), 4);
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM library_sections WHERE is_active = 1"), 5);
  EXPECT_EQ(Config(data + "/config.ini").get_list("HOME_LIBRARY_CARDS"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  call("DELETE", "/requests?service=account");

  play("live", "15", "800", 1);
  play("live", "15", "800", 2);  // a second live play finds the row
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM library_sections WHERE section_id = 999999"), 1);
  EXPECT_EQ(test::count_text(log_file, "Kestrune Libraries :: Adding Live TV library to the database."), 1);

  play("episode_transcode", "11", "202", 3);
  stop_program();
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM session_history WHERE rating_key = 202 AND user_id = 2"), 1);
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM session_history WHERE user_id = 1"), 0);
  const auto after = requested("account");
  EXPECT_EQ(count(after, "/api/users"), 0);
}

// A fresh install whose first play is the owner's, as soon as the websocket
// is open: the session names him "1", the account 10001, and the history
// takes the account's id whether the start-up refresh has run yet or not.
TEST_F(RegistryProgramTest, TheOwnersFirstPlayIsStoredUnderHisAccountId) {
  start_program();
  play("movie_direct", "12", "100", 1);
  stop_program();
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(scalar(db_file, std::string("SELECT COUNT(*) FROM session_history WHERE user_id = ") + kOwnerAccountId), 1);
  EXPECT_EQ(scalar(db_file, "SELECT COUNT(*) FROM session_history WHERE user_id = 1"), 0);
  EXPECT_EQ(scalar(db_file, std::string("SELECT COUNT(*) FROM users WHERE user_id = ") + kOwnerAccountId +
                                " AND username = 'owner'"),
            1);
}

}  // namespace
}  // namespace vornix
