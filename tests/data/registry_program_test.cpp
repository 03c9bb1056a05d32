// The built program against fake_pms: the start-up refreshes fill the user
// and library registries, live TV gets its section once, and every play is
// stored under the account's user id, the owner's first one included.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "support/program_road.h"
#include "vornix/core/config.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The owner's account id, which the media server's sessions never show (they
// name the owner "1").
constexpr const char* kOwnerAccountId = "10001";

std::string playing(const std::string& session_key, const std::string& rating_key, const std::string& state,
                    std::int64_t view_offset) {
  return test::playing_message(session_key, rating_key, state, view_offset, "player-" + session_key);
}

class RegistryProgramTest : public test::ProgramRoadTest {
 protected:
  RegistryProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
  void SetUp() override {
    std::string owner = test::fixture("account.users_account.owner.xml");
    owner.replace(owner.find("<user id=\"1\""), 12, std::string("<user id=\"") + kOwnerAccountId + "\"");
    start_fakes(json::array({
        {{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}},
        {{"service", "account"}, {"path", "/users/account"}, {"body", owner}},
    }));
  }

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
    ASSERT_TRUE(logged("Handling notify_action 'on_play'.", written));
    list_sessions({});
    send(playing(session_key, rating_key, "stopped", 90000));
    ASSERT_TRUE(logged("Handling notify_action 'on_stop'.", written));
  }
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
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE user_id IN (0, 2, 3, 10001)"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM library_sections WHERE is_active = 1"), 5);
  EXPECT_EQ(Config(data + "/config.ini").get_list("HOME_LIBRARY_CARDS"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  call("DELETE", "/requests?service=account");

  play("live", "15", "800", 1);
  play("live", "15", "800", 2);  // a second live play finds the row
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM library_sections WHERE section_id = 999999"), 1);
  EXPECT_EQ(test::count_text(log_file, "Kestrune Libraries :: Adding Live TV library to the database."), 1);

  play("episode_transcode", "11", "202", 3);
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history WHERE rating_key = 202 AND user_id = 2"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history WHERE user_id = 1"), 0);
  const auto after = requested("account");
  EXPECT_EQ(count(after, "/api/users"), 0);
}

// With the start-up refresh of the users off, the start asks the account
// service for no user list, before the libraries' refresh or after it; a
// play of a user the registry does not know yet still brings one.
TEST_F(RegistryProgramTest, WithTheUsersStartUpRefreshOffTheStartAsksForNoUserList) {
  {
    Config config(data + "/config.ini");
    config.set_setting("REFRESH_USERS_ON_STARTUP", 0);
    ASSERT_TRUE(config.write());
  }
  start_program();
  // The libraries' refresh comes after the users' in the start-up refresh.
  ASSERT_TRUE(logged("Kestrune Libraries :: Libraries list refreshed."));
  stop_program();
  const auto account = requested("account");
  EXPECT_EQ(count(account, "/api/users"), 0);
  EXPECT_EQ(count(account, std::string("/api/servers/") + test::kMachineIdentifier + "/shared_servers"), 0);
  EXPECT_EQ(test::count_text(log_file, "Kestrune Users :: Requesting users list refresh..."), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE user_id IN (2, 3)"), 0);
}

// A fresh install whose first play is the owner's, as soon as the websocket
// is open: the session names him "1", the account 10001, and the history
// takes the account's id whether the start-up refresh has run yet or not.
TEST_F(RegistryProgramTest, TheOwnersFirstPlayIsStoredUnderHisAccountId) {
  start_program();
  play("movie_direct", "12", "100", 1);
  stop_program();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history"), 1);
  EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM session_history WHERE user_id = ") + kOwnerAccountId), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_history WHERE user_id = 1"), 0);
  EXPECT_EQ(
      scalar(std::string("SELECT COUNT(*) FROM users WHERE user_id = ") + kOwnerAccountId + " AND username = 'owner'"),
      1);
}

}  // namespace
}  // namespace vornix
