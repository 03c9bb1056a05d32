// The built program against fake_pms, in real time: a notifier stored before
// the start gets the formatted texts of a play's start and stop written to
// notify_log, each attempt with the outcome its agent reported.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/program_road.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string playing(const std::string& state, std::int64_t view_offset) {
  return test::playing_message("12", "100", state, view_offset);
}

class NotificationProgramTest : public test::ProgramRoadTest {
 protected:
  NotificationProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
  }

  // The rows of notify_log as texts: action, subject, body, success.
  std::vector<std::vector<std::string>> log_rows() const {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, test::kLiveDatabaseWaitMs);  // the program writes it meanwhile
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT notify_action, subject_text, body_text, success FROM notify_log ORDER BY id",
                             -1, &stmt, nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          std::vector<std::string> row;
          for (int i = 0; i < 4; ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
          }
          out.push_back(std::move(row));
        }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(NotificationProgramTest, APlayLeavesItsStartAndStopInTheNotificationLog) {
  // A first run makes the database; the notifier is stored before the next.
  start_program(1);
  stop_program();
  exec(
      "INSERT INTO notifiers (agent_id, agent_name, agent_label, friendly_name, notifier_config, on_play, on_stop, "
      "on_play_subject, on_play_body, on_stop_subject, on_stop_body, custom_conditions, custom_conditions_logic) "
      "VALUES (20, 'discord', 'Discord', 'Road', '{}', 1, 1, 'Playing {title}', '{title} on {player}', "
      "'Stopped {title}', '{title} stopped on {player}', '[]', '')");

  start_program(2);
  list_sessions({"movie_direct"});
  send(playing("playing", 600000));
  ASSERT_TRUE(logged("Preparing notification for notifier_id 1."));
  list_sessions({});
  send(playing("stopped", 620000));
  ASSERT_TRUE(logged("Preparing notification for notifier_id 1.", 2));
  // The stop's attempt is written before the agent is asked.
  for (int i = 0; i < 400 && log_rows().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  stop_program();

  // The notifier has no hook address: each attempt stays logged with success 0.
  EXPECT_EQ(log_rows(), (std::vector<std::vector<std::string>>{
                            {"on_play", "Playing The Long Test", "The Long Test on Desk", "0"},
                            {"on_stop", "Stopped The Long Test", "The Long Test stopped on Desk", "0"}}));
}

}  // namespace
}  // namespace vornix
