#include "vornix/data/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;

class UsersTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    service_urls::set_base(Service::account, account.url());
    users::reset_refresh_limits();
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    for (int id : {1, 2, 3}) add_section(id, "Section " + std::to_string(id), "movie", kMachineIdentifier);
    add_section(4, "Deleted", "movie", kMachineIdentifier, {{"deleted_section", 1}});
  }
  void TearDown() override {
    database::set_statement_fault(nullptr);
    point_services_at_closed_port();
    DataTestBed::TearDown();
  }

  Json user(std::int64_t user_id) {
    return MonitorDatabase(db_path).select_single("SELECT * FROM users WHERE user_id = ?", Json::array({user_id}));
  }
  int count(const std::string& sql) {
    return static_cast<int>(MonitorDatabase(db_path).select_single(sql)["n"].get<std::int64_t>());
  }
  int warnings(const std::string& text) const {
    int n = 0;
    const std::string log = log_text();
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Statements that reach the gateway from now on.
  std::shared_ptr<std::atomic<int>> count_statements() {
    auto n = std::make_shared<std::atomic<int>>(0);
    database::set_statement_fault([n](sqlite3*, std::string_view) {
      ++*n;
      return 0;
    });
    return n;
  }

  FakeAccountService account;
};

TEST_F(UsersTest, RefreshStoresTheAccountsUsersWithTheirSections) {
  add_user(50, "gone_friend");
  ASSERT_EQ(users::refresh_users(), true);
  EXPECT_EQ(account.request_count(), 3u);

  const Json owner = user(1);
  EXPECT_EQ(owner["username"], "owner");
  EXPECT_EQ(owner["shared_libraries"], "1;2;3");  // a server token and no list: every section not deleted
  EXPECT_EQ(owner["is_admin"], 1);
  EXPECT_EQ(owner["server_token"], kOwnerToken);
  EXPECT_EQ(owner["title"], nullptr);  // equal to the name

  const Json one = user(2);
  EXPECT_EQ(one["shared_libraries"], "1");
  EXPECT_EQ(one["server_token"], kFriendToken);
  EXPECT_EQ(one["is_active"], 1);
  EXPECT_EQ(one["title"], nullptr);
  EXPECT_EQ(one["custom_avatar_url"], "https://plex.tv/users/friend-one/avatar");
  EXPECT_EQ(one["filter_movies"], "contentRating=PG-13");
  EXPECT_EQ(one["user_token"], nullptr);  // a friend's record carries none

  const Json two = user(3);
  EXPECT_EQ(two["shared_libraries"], "2;3");
  EXPECT_EQ(two["title"], "Friend Two");
  EXPECT_EQ(two["is_home_user"], 1);

  EXPECT_EQ(user(0)["is_active"], 1);   // Local
  EXPECT_EQ(user(50)["is_active"], 0);  // no longer listed
  EXPECT_TRUE(logged("INFO", "Kestrune Users :: Users list refreshed."));

  // The new names are masked in the log from now on (user names are masked
  // once the program is initialised).
  const bool initialized = INITIALIZED.load();
  INITIALIZED = true;
  logger::info("Seen friend_two today.");
  INITIALIZED = initialized;
  EXPECT_NE(log_text().find("Seen "), std::string::npos);
  EXPECT_EQ(log_text().find("Seen friend_two"), std::string::npos);

  // A second refresh updates the same rows.
  ASSERT_EQ(users::refresh_users(), true);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 5);
}

TEST_F(UsersTest, AFriendWithoutAccessTurnsInactiveAndKeepsHisSections) {
  std::string friends = fixture("account.api_users.default.xml");
  friends.insert(friends.find("</MediaContainer>"),
                 R"(<User id="4" title="friend_three" username="friend_three" email="three@example.com" )"
                 R"(thumb="https://plex.tv/users/three/avatar" home="0" allowSync="0" restricted="0"/>)");
  account.on("GET", "/api/users", xml_response(friends));
  add_user(4, "friend_three");
  set_user(4, {{"shared_libraries", "2"}, {"is_active", 1}});
  ASSERT_EQ(users::refresh_users(), true);
  EXPECT_EQ(user(4)["is_active"], 0);
  EXPECT_EQ(user(4)["shared_libraries"], "2");
  EXPECT_EQ(user(2)["is_active"], 1);
}

TEST_F(UsersTest, TheCustomAvatarFollowsTheThumbUnlessTheAdministratorChangedIt) {
  add_user(2, "friend_one", nullptr, "https://old/one", "https://old/one");
  add_user(3, "friend_two", nullptr, "https://old/two", "https://mine/two");
  add_user(1, "owner", nullptr, "https://old/owner", nullptr);
  ASSERT_EQ(users::refresh_users(), true);
  EXPECT_EQ(user(2)["custom_avatar_url"], "https://plex.tv/users/friend-one/avatar");
  EXPECT_EQ(user(3)["custom_avatar_url"], "https://mine/two");
  EXPECT_EQ(user(1)["custom_avatar_url"], "https://plex.tv/users/owner/avatar");
  EXPECT_EQ(user(3)["thumb"], "https://plex.tv/users/friend-two/avatar");
}

TEST_F(UsersTest, RefreshWithoutServerOrUsers) {
  CONFIG->set_setting("PMS_IDENTIFIER", "");
  EXPECT_EQ(users::refresh_users(), std::nullopt);
  EXPECT_TRUE(logged("ERROR", "Kestrune Users :: No PMS identifier, cannot refresh users. Verify server in settings."));
  EXPECT_EQ(account.request_count(), 0u);

  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  account.on("GET", "/users/account", FakeResponse{500, "", "text/plain", {}, {}});
  EXPECT_EQ(users::refresh_users(), false);
  EXPECT_TRUE(logged("WARNING", "Kestrune Users :: Unable to refresh users list."));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 1);
}

TEST_F(UsersTest, RefreshesRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  account.on("GET", "/api/users", [&](const RecordedRequest&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(300ms);
    --inside;
    return xml_response(fixture("account.api_users.default.xml"));
  });
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      if (users::refresh_users() == true) ++done;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(most, 1);
  EXPECT_LE(account.count("GET", "/api/users"), 2u);  // the ones that waited took the running one's answer
}

TEST_F(UsersTest, DetailsWithoutAKeyAreLocalWithoutTheDatabase) {
  const auto statements = count_statements();
  const Json local = Users().get_details({});
  EXPECT_EQ(local, pms::default_user_record());
  EXPECT_EQ(local["username"], "Local");
  EXPECT_EQ(local["keep_history"], 1);
  EXPECT_EQ(*statements, 0);
}

TEST_F(UsersTest, DetailsOfStoredUsers) {
  add_user(5, "MixedCase", "  ", "https://thumb/5", "https://thumb/5");
  set_user(5, {{"email", "Mixed@Example.com"}, {"deleted_user", 1}, {"shared_libraries", "1;;3"}});
  add_play({.user_id = 5, .started = kNow - 500});
  add_play({.user_id = 5, .started = kNow - 9000});

  const Json local = Users().get_details({.user_id = "0"});
  EXPECT_EQ(local["username"], "Local");
  EXPECT_GT(local["row_id"].get<std::int64_t>(), 0);  // the stored row, not the default

  for (const UserKey& key :
       {UserKey{.user_id = "5"}, UserKey{.user = "mixedcase"}, UserKey{.email = "MIXED@example.com"}}) {
    const Json record = Users().get_details(key, true);
    EXPECT_EQ(record["user_id"], 5);
    EXPECT_EQ(record["friendly_name"], "MixedCase");  // blank friendly name
    EXPECT_EQ(record["user_thumb"], "https://thumb/5");
    EXPECT_EQ(record["deleted_user"], 1);
    EXPECT_EQ(record["shared_libraries"], Json::array({"1", "3"}));
    EXPECT_EQ(record["last_seen"], kNow - 500);
  }
  EXPECT_EQ(Users().get_details({.user_id = "5"})["last_seen"], nullptr);
  EXPECT_EQ(account.request_count(), 0u);
  set_user(5, {{"custom_avatar_url", "https://custom/5"}, {"friendly_name", "Five"}});
  EXPECT_EQ(Users().get_details({.user_id = "5"})["user_thumb"], "https://custom/5");
  EXPECT_EQ(Users().get_details({.user_id = "5"})["friendly_name"], "Five");
  set_user(5, {{"custom_avatar_url", nullptr}, {"thumb", nullptr}});
  EXPECT_EQ(Users().get_details({.user_id = "5"})["user_thumb"], std::string(common::DEFAULT_USER_THUMB));
}

TEST_F(UsersTest, AMissRefreshesOnceAMinutePerKey) {
  struct Case {
    UserKey key;
    std::string shown;
  };
  for (const Case& c : {Case{{.user_id = "77"}, "77"}, Case{{.user = "nobody"}, "nobody"}}) {
    SCOPED_TRACE(c.shown);
    account.clear_requests();
    const std::string first =
        "Kestrune Users :: Unable to retrieve user " + c.shown + " from database. Requesting user list refresh.";
    const std::string last =
        "Kestrune Users :: Unable to retrieve user " + c.shown + " from database. Returning 'Local' user.";
    EXPECT_EQ(Users().get_details(c.key, true), pms::default_user_record());
    EXPECT_EQ(account.request_count(), 3u);  // one refresh
    EXPECT_EQ(warnings(first), 1);
    EXPECT_EQ(warnings(last), 1);

    manual_clock->advance(59s);
    EXPECT_EQ(Users().get_details(c.key), pms::default_user_record());
    EXPECT_EQ(account.request_count(), 3u);  // none within the minute
    EXPECT_EQ(warnings(first), 2);
    EXPECT_EQ(warnings(last), 2);

    manual_clock->advance(2s);
    EXPECT_EQ(Users().get_details(c.key), pms::default_user_record());
    EXPECT_EQ(account.request_count(), 6u);
  }
  // A refresh that brings the user in answers his record.
  MonitorDatabase(db_path).action("DELETE FROM users WHERE user_id = 2");
  account.clear_requests();
  EXPECT_EQ(Users().get_details({.user_id = "2"})["username"], "friend_one");
  EXPECT_EQ(account.request_count(), 3u);
}

TEST_F(UsersTest, DeleteAndUndelete) {
  add_user(20, "twenty");     // row 2 (Local is row 1)
  add_user(21, "twentyone");  // row 3
  add_play({.user_id = 20});
  add_play({.user_id = 21});
  add_play({.user_id = 21});
  EXPECT_TRUE(Users().delete_user("", "3,x"));
  EXPECT_EQ(user(21)["deleted_user"], 1);
  EXPECT_EQ(user(21)["keep_history"], 0);
  EXPECT_EQ(user(20)["deleted_user"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM session_history WHERE user_id = 21"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM session_history WHERE user_id = 20"), 1);
  EXPECT_TRUE(logged("INFO", "Kestrune Users :: Deleting user with user_id 21 from database."));

  EXPECT_TRUE(Users().delete_user("20", "", true));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM session_history WHERE user_id = 20"), 0);
  EXPECT_EQ(user(20)["deleted_user"], 0);  // purge only
  EXPECT_FALSE(Users().delete_user("x"));

  EXPECT_EQ(Users().undelete("21"), true);
  EXPECT_EQ(user(21)["deleted_user"], 0);
  EXPECT_EQ(user(21)["keep_history"], 1);
  EXPECT_EQ(Users().undelete("", "twentyone"), true);
  EXPECT_EQ(Users().undelete("99"), false);
  EXPECT_EQ(Users().undelete("", "nobody"), false);
  EXPECT_EQ(Users().undelete(""), std::nullopt);
}

TEST_F(UsersTest, SmallLookups) {
  add_user(2, "friend_one", "Friend One");
  add_user(3, "friend_two");
  set_user(2, {{"user_token", "u2"}, {"server_token", "s2"}, {"allow_guest", 1}});
  set_user(3, {{"server_token", "s3"}, {"deleted_user", 1}});

  EXPECT_EQ(Users().get_user_id("friend_one"), 2);
  EXPECT_EQ(Users().get_user_id("FRIEND_ONE"), std::nullopt);  // exact
  EXPECT_EQ(Users().get_user_id(""), std::nullopt);

  const pms::UserTokens tokens = Users().get_tokens("2");
  EXPECT_EQ(tokens.allow_guest, 1);
  EXPECT_EQ(tokens.user_token, "u2");
  EXPECT_EQ(tokens.server_token, "s2");
  for (const char* id : {"3", "99", "", "x"}) EXPECT_EQ(Users().get_tokens(id).server_token, "") << id;

  EXPECT_EQ(Users().get_user_names(), Json::array({{{"user_id", 0}, {"friendly_name", "Local"}},
                                                   {{"user_id", 2}, {"friendly_name", "Friend One"}}}));
  {
    viewer::Scope scope({.user_id = "2", .user = "friend_one", .user_group = "guest"});
    EXPECT_EQ(Users().get_user_names(), Json::array({{{"user_id", 2}, {"friendly_name", "friend_one"}}}));
  }
  const Json all = Users().get_users(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(Users().get_users().size(), 2u);
  EXPECT_EQ(all[1]["friendly_name"], "Friend One");
  EXPECT_EQ(all[2]["friendly_name"], "friend_two");
}

TEST_F(UsersTest, SetConfigWritesOnlyWhatIsGivenOfAStoredUser) {
  add_user(2, "friend_one", "Old Name");
  Users().set_config("2", {.friendly_name = "friend_one", .custom_thumb = "https://c", .keep_history = "no"});
  EXPECT_EQ(user(2)["friendly_name"], "Old Name");  // equal to the user name: kept
  EXPECT_EQ(user(2)["custom_avatar_url"], "https://c");
  EXPECT_EQ(user(2)["keep_history"], 0);
  Users().set_config("2", {.friendly_name = "New", .allow_guest = "on"});
  EXPECT_EQ(user(2)["friendly_name"], "New");
  EXPECT_EQ(user(2)["allow_guest"], 1);
  EXPECT_EQ(user(2)["keep_history"], 0);
  Users().set_config("88", {.friendly_name = "Ghost"});
  Users().set_config("x", {.friendly_name = "Ghost"});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 2);
}

TEST_F(UsersTest, LibraryFilters) {
  struct Case {
    Json text;
    Json ratings, labels, excluded_ratings, excluded_labels;
  };
  const Json none = Json::array();
  const std::vector<Case> cases = {
      {"contentRating=G%2CPG|label=Kids", {"G", "PG"}, {"Kids"}, none, none},
      {"contentRating!=R", none, none, {"R"}, none},
      {"label!=Gore%2CHorror|contentRating=PG", {"PG"}, none, none, {"Gore", "Horror"}},
      {"label=a&label=b", none, {"b"}, none, none},  // a later key overrides
      {"contentRating=,G,", {"G"}, none, none, none},
      {"type=1", none, none, none, none},
      {nullptr, none, none, none, none},
  };
  add_user(2, "friend_one");
  for (const auto& c : cases) {
    set_user(2, {{"filter_tv", c.text}});
    const Json filters = Users().get_filters("2");
    ASSERT_EQ(filters.size(), 5u);
    const Json& tv = filters["filter_tv"];
    EXPECT_EQ(tv["content_rating"], c.ratings) << c.text;
    EXPECT_EQ(tv["labels"], c.labels) << c.text;
    EXPECT_EQ(tv["excluded_content_rating"], c.excluded_ratings) << c.text;
    EXPECT_EQ(tv["excluded_labels"], c.excluded_labels) << c.text;
    EXPECT_EQ(filters["filter_all"]["content_rating"], none);
  }
  EXPECT_EQ(Users().get_filters(""), Json::object());
}

// Every operation, its answer while every statement fails, and its warning.
TEST_F(UsersTest, ADatabaseFailureGivesTheWarningAndTheEmptyAnswer) {
  add_user(2, "friend_one");
  struct Case {
    const char* operation;
    std::function<Json()> call;
    Json empty;
  };
  const std::vector<Case> cases = {
      {"get_user_details", [] { return Users().get_user_details({.user_id = "2"}); }, Json::object()},
      {"get_users", [] { return Users().get_users(); }, Json::array()},
      {"get_user_names", [] { return Users().get_user_names().value_or(Json("nothing")); }, "nothing"},
      {"get_filters", [] { return Users().get_filters("2"); }, Json::object()},
      {"delete", [] { return Json(Users().delete_user("", "1")); }, false},
      {"undelete", [] { return Json(Users().undelete("2").value_or(true)); }, false},
      {"set_config",
       [] {
         Users().set_config("2", {.custom_thumb = "x"});
         return Json();
       },
       nullptr},
      {"refresh_users", [] { return Json(users::refresh_users().value_or(true)); }, false},
  };
  database::set_statement_fault([](sqlite3*, std::string_view) {
    return 10; /* SQLITE_IOERR */
  });
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.empty) << c.operation;
    EXPECT_NE(
        log_text().find(std::string("Kestrune Users :: Unable to execute database query for ") + c.operation + ": "),
        std::string::npos)
        << c.operation;
  }
  EXPECT_EQ(Users().get_tokens("2").server_token, "");
  EXPECT_EQ(Users().get_details({.user_id = "2"}), pms::default_user_record());
  database::set_statement_fault(nullptr);
  EXPECT_EQ(user(2)["custom_avatar_url"], nullptr);
}

}  // namespace
}  // namespace vornix::test
