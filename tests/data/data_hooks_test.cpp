// The data layer behind the hooks of the subsystems below it, in one process
// against the fake media server and account service: session records carry
// the stored users, a guest sees the live activity masked, and a user whose
// plays are not kept has none written.
#include "vornix/data/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/activity/services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/services.h"
#include "vornix/core/viewer.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix::test {
namespace {

// Adds a fake media server and a fake account service to the bed and installs the data layer's
// hooks. The hooks are held in process-wide objects, so whatever SetUp installs has to be taken
// out again in TearDown, or later tests in the same process would run with it.
class DataHooksTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    // Comes after the closed-port call, so the fake's address replaces whatever that call set for
    // the account service.
    service_urls::set_base(Service::account, account.url());
    users::reset_refresh_limits();
    libraries::reset_refresh_limits();
    // CONFIG and tmp's database are ready only because the base SetUp ran first; these settings
    // must stay below it.
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    data::install_hooks();
    server.set_sessions({"episode_transcode", "movie_direct", "track"});
  }
  // Hooks go first and the base last, because the base TearDown destroys CONFIG and clears the
  // database path that hooked code may still need.
  void TearDown() override {
    pms::hooks() = pms::Hooks{};
    activity::hooks() = activity::Hooks{};
    services::hooks().refresh_users = nullptr;
    services::hooks().refresh_libraries = nullptr;
    logger::set_usernames_provider(nullptr);
    point_services_at_closed_port();
    DataTestBed::TearDown();
  }

  // The sessions as the media server client lists them, by user id.
  std::map<std::string, Json> activity() {
    const auto answer = PmsConnect().get_current_activity();
    EXPECT_TRUE(answer.has_value());
    std::map<std::string, Json> by_user;
    if (!answer) return by_user;
    // The map key is the session key as text, so a test can find the same session in two separate
    // answers. Two sessions with one key would collapse into one entry, which the size checks in
    // the tests would show.
    for (const auto& s : (*answer)["sessions"]) by_user[json::to_text(s["session_key"])] = s;
    return by_user;
  }

  FakeMediaServer server;
  FakeAccountService account;
};

TEST_F(DataHooksTest, SessionRecordsCarryTheStoredUsersAndTheGuestSeesOthersMasked) {
  ASSERT_EQ(users::refresh_users(), true);
  ASSERT_EQ(libraries::refresh_libraries(), true);
  // Forgets the requests made by the two refreshes, so the later count of 0 covers just the
  // activity call.
  account.clear_requests();

  const auto admin = activity();
  ASSERT_EQ(admin.size(), 3u);
  std::map<std::string, Json> by_user;
  for (const auto& [key, s] : admin) by_user[json::to_text(s["user_id"])] = s;
  // Three sessions and a sum of 3 over three ids mean one session for each user, so the lookups by
  // id below do not create empty entries.
  ASSERT_EQ(by_user.count("1") + by_user.count("2") + by_user.count("3"), 3u);
  EXPECT_EQ(by_user["2"]["username"], "friend_one");
  EXPECT_EQ(by_user["3"]["friendly_name"], "friend_two");
  EXPECT_EQ(by_user["1"]["username"], "owner");
  EXPECT_EQ(account.request_count(), 0u);  // every user was stored

  // The scope stays open to the end of the test. The answer taken before it serves as the unmasked
  // reference.
  viewer::Scope guest({.user_id = "2", .user = "friend_one", .user_group = "guest"});
  const auto seen = activity();
  ASSERT_EQ(seen.size(), 3u);  // masked, not removed
  int own = 0;
  for (const auto& [key, s] : seen) {
    // A masked session has an empty user id and so cannot pass for the guest's own. Counting the
    // matches matters: if every session were masked, the checks below would still pass and only
    // the final count of 1 would fail.
    if (s["user_id"] == admin.at(key)["user_id"] && json::to_text(s["user_id"]) == "2") {
      ++own;
      EXPECT_EQ(s["user"], "friend_one");
      EXPECT_EQ(s["ip_address"], admin.at(key)["ip_address"]);
      continue;
    }
    EXPECT_EQ(s["user"], "Plex User") << key;
    EXPECT_EQ(s["friendly_name"], "Plex User") << key;
    EXPECT_EQ(s["user_id"], "") << key;
    EXPECT_EQ(s["ip_address"], "N/A") << key;
    EXPECT_EQ(s["machine_id"], "") << key;
  }
  EXPECT_EQ(own, 1);
}

TEST_F(DataHooksTest, APlayOfAUserWhosePlaysAreNotKeptIsNotWritten) {
  ASSERT_EQ(users::refresh_users(), true);
  Users().set_config("2", {.keep_history = "0"});
  CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", 0);

  const auto sessions = activity();
  ActivityProcessor store;
  for (const auto& [key, record] : sessions) {
    // The map is const, so a copy is handed to the store, and the second loop can still read the
    // user id from the untouched record.
    Json copy = record;
    ASSERT_TRUE(store.write_session(copy, false)) << key;
  }
  // Moves the clock between storing and stopping, so each play is stamped as stopped 600 seconds
  // later.
  manual_clock->advance(std::chrono::minutes(10));
  int written = 0;
  for (const auto& [key, record] : sessions) {
    ASSERT_TRUE(store.set_session_state(key, "", Json{{"stopped", clock::timestamp()}}));
    // The history is written from the row read back after the stop time was set, not from the
    // record the server client gave.
    const HistoryWrite result = store.write_session_history(store.get_session_by_key(key));
    const bool kept = json::to_text(record["user_id"]) != "2";
    EXPECT_EQ(result.outcome, kept ? HistoryOutcome::logged : HistoryOutcome::not_logged) << record["user"];
    written += kept;
  }
  // Reads the table itself, so the reported outcomes are checked against real rows. The map runs
  // in session key order, so ORDER BY is needed for a fixed result: users 1 and 3, without 2.
  const Json users_written = MonitorDatabase(db_path).select("SELECT user_id FROM session_history ORDER BY user_id");
  EXPECT_EQ(users_written, Json::array({{{"user_id", 1}}, {{"user_id", 3}}}));
  EXPECT_EQ(written, 2);
}

TEST_F(DataHooksTest, TheRecentlyAddedRecordAndTheLiveTvRow) {
  EXPECT_EQ(activity::get_recently_added_item("100"), Json::array());
  EXPECT_TRUE(activity::set_recently_added_item("100"));
  const Json rows = activity::get_recently_added_item("100");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["section_id"], 1);
  EXPECT_EQ(rows[0]["media_type"], "movie");
  // The column holds JSON as text, so it has to be parsed before its type can be checked.
  EXPECT_TRUE(Json::parse(rows[0]["media_info"].get<std::string>()).is_array());
  EXPECT_TRUE(activity::set_recently_added_item("100"));
  EXPECT_EQ(activity::get_recently_added_item("100").size(), 1u);  // one row per key
  EXPECT_FALSE(activity::set_recently_added_item("98765"));        // unknown to the server: nothing stored
  EXPECT_EQ(activity::get_recently_added_item("98765"), Json::array());
  EXPECT_EQ(activity::get_recently_added_item(""), Json::array());

  activity::add_live_tv_library(false);
  EXPECT_EQ(Libraries().get_library_details("999999")["section_name"], "Live TV");
}

}  // namespace
}  // namespace vornix::test
