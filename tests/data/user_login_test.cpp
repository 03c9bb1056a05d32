// The web login log: one row per attempt, tokens at rest as their SHA-256,
// the table page with its `current` mark, and the guest's view of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/hashing.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datatables.h"
#include "vornix/data/useragent.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

constexpr const char* kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

class UserLoginTest : public DataTestBed {
 protected:
  void TearDown() override {
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  LoginAttempt attempt(std::optional<std::string> user_id, const std::string& user, const std::string& token,
                       std::optional<std::int64_t> expiry = kNow + 3600) {
    return {.user_id = std::move(user_id),
            .user = user,
            .user_group = "guest",
            .ip_address = "10.0.0.5",
            .host = "http://127.0.0.1:8181",
            .user_agent = kChromeWindows,
            .success = !token.empty(),
            .expiry = token.empty() ? std::nullopt : expiry,
            .jwt_token = token};
  }

  Json rows() { return MonitorDatabase(db_path).select("SELECT * FROM user_login ORDER BY id"); }

  // A page of the whole log, newest first.
  std::optional<Json> page(const std::string& user_id, const std::string& token) {
    Json columns = Json::array();
    for (const char* name : {"row_id", "timestamp", "friendly_name", "ip_address", "expiry"})
      columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
    const Json request = {{"draw", 3},  {"columns", columns}, {"order", {{{"column", 0}, {"dir", "desc"}}}},
                          {"start", 0}, {"length", 50},       {"search", {{"value", ""}}}};
    return Users().get_datatables_user_login(user_id, token, {{"json_data", request.dump()}});
  }

  std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(UserLoginTest, FailedAttemptWithoutAUserAddsARowWithNullUserAndNoSuccess) {
  Users().set_user_login(attempt(std::nullopt, "nobody", ""));
  const Json log = rows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["user_id"].is_null());
  EXPECT_EQ(log[0]["success"], 0);
  EXPECT_EQ(log[0]["user"], "nobody");
  EXPECT_EQ(log[0]["timestamp"], kNow);
  EXPECT_TRUE(log[0]["jwt_token"].is_null());
  EXPECT_TRUE(log[0]["expiry"].is_null());
}

TEST_F(UserLoginTest, UserIdThatIsNotDigitsWritesNothing) {
  Users().set_user_login(attempt(std::string("2 OR 1=1"), "x", "tok"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(UserLoginTest, TwoLoginsOfOneUserInOneSecondKeepBothRowsAndBothTokens) {
  Users users;
  users.set_user_login(attempt(std::string("2"), "friend_one", "token-first-browser"));
  users.set_user_login(attempt(std::string("2"), "friend_one", "token-second-browser"));
  const Json log = rows();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["timestamp"], log[1]["timestamp"]);
  EXPECT_EQ(log[0]["expiry"], "2023-11-14T23:13:20+00:00");
  const Json first = users.get_user_login("token-first-browser");
  const Json second = users.get_user_login("token-second-browser");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["user"], "friend_one");
  EXPECT_TRUE(users.get_user_login("token-unknown").empty());
  EXPECT_TRUE(users.get_user_login("").empty());
}

TEST_F(UserLoginTest, NoTokenIsStoredInClearInTheFileOrItsWal) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoiZnJpZW5kX29uZSJ9.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  Users().set_user_login(attempt(std::string("2"), "friend_one", token));
  const Json log = rows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["jwt_token"], hashing::sha256_hex(token));
  // Read the bytes before any checkpoint folds the WAL into the file.
  const std::string bytes = file_bytes(db_path) + file_bytes(db_path + "-wal");
  ASSERT_NE(bytes.find(hashing::sha256_hex(token)), std::string::npos) << "the bytes read hold no login";
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("c2lnbmF0dXJlLW9mLXRoZS10b2tlbg"), std::string::npos);
}

TEST_F(UserLoginTest, TokenStoredInClearByAnOlderDatabaseStillLogsInAfterTheUpgrade) {
  const std::string old_token = "eyJ0eXAiOiJKV1QifQ.eyJ1c2VyIjoiYWRtaW4ifQ.b2xkLXNpZ25hdHVyZQ";
  const std::string hashed = hashing::sha256_hex("already hashed");
  {
    MonitorDatabase db(db_path);
    db.action("INSERT INTO user_login (timestamp, user, jwt_token) VALUES (1, 'admin', ?)", Json::array({old_token}));
    db.action("INSERT INTO user_login (timestamp, user, jwt_token) VALUES (2, 'admin', ?)", Json::array({hashed}));
    db.action("INSERT INTO user_login (timestamp, user, jwt_token) VALUES (3, 'admin', NULL)");
  }
  database::release_thread_connection();
  database::dbcheck(db_path);
  const Json log = rows();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["jwt_token"], hashing::sha256_hex(old_token));
  EXPECT_EQ(log[1]["jwt_token"], hashed) << "a stored digest is not hashed again";
  EXPECT_TRUE(log[2]["jwt_token"].is_null());
  EXPECT_EQ(Users().get_user_login(old_token)["id"], log[0]["id"]);
  // The look-up goes through the index.
  const Json plan = MonitorDatabase(db_path).select("EXPLAIN QUERY PLAN SELECT id FROM user_login WHERE jwt_token = ?",
                                                    Json::array({hashed}));
  EXPECT_NE(plan.dump().find("idx_user_login_jwt_token"), std::string::npos) << plan.dump();
}

TEST_F(UserLoginTest, ClearedTokensAreNotFoundAgain) {
  Users users;
  for (int i = 1; i <= 8; ++i)
    users.set_user_login(attempt(std::string("2"), "friend_one", "tok-" + std::to_string(i)));
  EXPECT_TRUE(users.clear_user_login_token("tok-1"));
  EXPECT_TRUE(users.get_user_login("tok-1").empty());
  EXPECT_TRUE(users.clear_user_login_token("", "4,7"));
  EXPECT_TRUE(users.get_user_login("tok-4").empty());
  EXPECT_TRUE(users.get_user_login("tok-7").empty());
  for (const char* kept : {"tok-2", "tok-3", "tok-5", "tok-6", "tok-8"})
    EXPECT_FALSE(users.get_user_login(kept).empty()) << kept;
  EXPECT_FALSE(users.clear_user_login_token("", ""));
  EXPECT_TRUE(users.clear_other_user_login_tokens("tok-5"));
  EXPECT_FALSE(users.get_user_login("tok-5").empty());
  for (const char* gone : {"tok-2", "tok-3", "tok-6", "tok-8"}) EXPECT_TRUE(users.get_user_login(gone).empty()) << gone;
}

TEST_F(UserLoginTest, GuestClearsOnlyHisOwnLogins) {
  Users users;
  users.set_user_login(attempt(std::to_string(kGuest), "friend_one", "guest-token"));
  users.set_user_login(attempt(std::to_string(kOther), "other", "other-token"));
  viewer::Scope scope(guest_login());
  EXPECT_TRUE(users.clear_user_login_token("", "1,2"));
  EXPECT_FALSE(users.clear_other_user_login_tokens(""));
  EXPECT_FALSE(users.delete_login_log());
  viewer::Scope admin(viewer::Login{});
  EXPECT_TRUE(users.get_user_login("guest-token").empty());
  EXPECT_FALSE(users.get_user_login("other-token").empty());
}

TEST_F(UserLoginTest, TablePageMarksTheCallersRowAndHidesTokensAndPastExpiries) {
  add_user(kGuest, "friend_one", "Friendly One");
  Users users;
  users.set_user_login(attempt(std::to_string(kGuest), "friend_one", "mine"));
  users.set_user_login(attempt(std::to_string(kGuest), "friend_one", "expired-mine", kNow - 10));
  users.set_user_login(attempt(std::nullopt, "admin", "other-browser"));
  users.set_user_login(attempt(std::nullopt, "intruder", ""));

  for (const char* caller : {"mine", "expired-mine"}) {
    const auto result = page("", caller);
    ASSERT_TRUE(result) << log_text();
    EXPECT_EQ((*result)["recordsTotal"], 4);
    EXPECT_EQ((*result)["draw"], 3);
    const Json& data = (*result)["data"];
    ASSERT_EQ(data.size(), 4u);
    // Newest first: intruder, admin, expired-mine, mine.
    EXPECT_EQ(data[3]["current"], std::string(caller) == "mine");
    EXPECT_EQ(data[2]["current"], std::string(caller) == "expired-mine");
    EXPECT_EQ(data[1]["current"], false);
    EXPECT_EQ(data[0]["current"], false);
    EXPECT_EQ(data[3]["expiry"], "2023-11-14 23:13:20");
    EXPECT_TRUE(data[2]["expiry"].is_null()) << "a past expiry is not shown";
    EXPECT_TRUE(data[0]["expiry"].is_null());
    EXPECT_EQ(data[3]["friendly_name"], "Friendly One");
    EXPECT_EQ(data[1]["friendly_name"], "admin") << "no stored user: the login's name";
    EXPECT_EQ(data[3]["os"], "Windows");
    EXPECT_EQ(data[3]["browser"], "Chrome");
    const std::string text = result->dump();
    for (const char* token : {"mine", "expired-mine", "other-browser"}) {
      EXPECT_EQ(text.find(hashing::sha256_hex(token)), std::string::npos);
      EXPECT_EQ(text.find("\"" + std::string(token) + "\""), std::string::npos);
    }
    EXPECT_FALSE(data[0].contains("jwt_token"));
  }
}

TEST_F(UserLoginTest, ExpiryInAnotherOffsetIsShownInThatOffset) {
  MonitorDatabase(db_path).action(
      "INSERT INTO user_login (timestamp, user, success, expiry, jwt_token) VALUES "
      "(1, 'a', 1, '2023-11-15T01:13:20.123456+02:00', ?), (2, 'b', 1, '2023-11-14T23:13:19+02:00', ?)",
      Json::array({hashing::sha256_hex("x"), hashing::sha256_hex("y")}));
  const auto result = page("", "x");
  ASSERT_TRUE(result);
  const Json& data = (*result)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["expiry"], "2023-11-15 01:13:20");
  EXPECT_EQ(data[1]["current"], true);
  EXPECT_TRUE(data[0]["expiry"].is_null()) << "21:13:19 UTC lies in the past";
}

TEST_F(UserLoginTest, GuestSeesHisOwnRowsAndTheEmptyPageForAnotherUser) {
  add_user(kGuest, "friend_one", "Friendly One");
  add_user(kOther, "other_person", "Other Person");
  Users users;
  users.set_user_login(attempt(std::to_string(kGuest), "friend_one", "g1"));
  users.set_user_login(attempt(std::to_string(kOther), "other_person", "o1"));
  users.set_user_login(attempt(std::nullopt, "admin", "a1"));
  viewer::Scope scope(guest_login());
  const auto own = page(std::to_string(kGuest), "g1");
  ASSERT_TRUE(own);
  ASSERT_EQ((*own)["data"].size(), 1u);
  EXPECT_EQ((*own)["data"][0]["user_id"], kGuest);
  EXPECT_EQ((*own)["data"][0]["friendly_name"], "friend_one");
  EXPECT_EQ((*own)["data"][0]["current"], true);
  // Another user, or nobody named: a guest must name himself.
  for (const std::string& named : {std::to_string(kOther), std::string()}) {
    const auto other = page(named, "g1");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, datatables::empty_table_page()) << named;
  }
}

TEST_F(UserLoginTest, AdministratorNamingAUserSeesThatUsersRows) {
  Users users;
  users.set_user_login(attempt(std::to_string(kGuest), "friend_one", "g1"));
  users.set_user_login(attempt(std::to_string(kOther), "other_person", "o1"));
  const auto result = page(std::to_string(kOther), "");
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["data"].size(), 1u);
  EXPECT_EQ((*result)["data"][0]["user_id"], kOther);
  EXPECT_EQ((*result)["data"][0]["current"], false);
  EXPECT_EQ((*result)["recordsFiltered"], 1);
}

TEST_F(UserLoginTest, DeleteLoginLogEmptiesTheLogAndEndsEveryLogin) {
  Users users;
  for (int i = 0; i < 50; ++i) users.set_user_login(attempt(std::string("2"), "friend_one", "t" + std::to_string(i)));
  EXPECT_TRUE(users.delete_login_log());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(users.get_user_login("t1").empty());
  EXPECT_TRUE(logged("INFO", "Kestrune Users :: Clearing login logs from database."));
}

TEST_F(UserLoginTest, DatabaseFailuresAreLoggedAndGiveTheEmptyAnswer) {
  Users users;
  users.set_user_login(attempt(std::string("2"), "friend_one", "kept"));
  database::set_statement_fault([](sqlite3*, std::string_view sql) {
    return sql.find("user_login") != std::string_view::npos ? SQLITE_IOERR : SQLITE_OK;
  });
  users.set_user_login(attempt(std::string("2"), "friend_one", "lost"));
  EXPECT_TRUE(
      logged("WARNING", "Kestrune Users :: Unable to execute database query for set_login_log: disk I/O error."))
      << log_text();
  EXPECT_FALSE(page("", "kept"));
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Users :: Unable to execute database query for get_datatables_user_login: disk I/O "
                     "error."))
      << log_text();
  EXPECT_TRUE(users.get_user_login("kept").empty());
  EXPECT_FALSE(users.clear_user_login_token("kept"));
  EXPECT_TRUE(logged("ERROR", "Kestrune Users :: Unable to clear user JWT token: disk I/O error."));
  EXPECT_FALSE(users.clear_user_login_token("", "1"));
  EXPECT_TRUE(logged("ERROR", "Kestrune Users :: Unable to clear JWT tokens: disk I/O error."));
  EXPECT_FALSE(users.delete_login_log());
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune Users :: Unable to execute database query for delete_login_log: disk I/O "
                     "error."));
  database::set_statement_fault(nullptr);
  EXPECT_EQ(rows().size(), 1u) << "nothing stored was lost";
  EXPECT_FALSE(users.get_user_login("kept").empty());
}

TEST(UserAgent, NamesTheSystemAndBrowserOfRealUserAgents) {
  struct Case {
    const char* ua;
    const char* os;
    const char* browser;
  };
  const Case cases[] = {
      {kChromeWindows, "Windows", "Chrome"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "macOS", "Safari"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1 Mobile/15E148 Safari/604.1",
       "iOS", "Safari"},
      {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/119.0.6045.169 "
       "Mobile/15E148 Safari/604.1",
       "iOS", "Chrome"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.6045.163 Mobile "
       "Safari/537.36",
       "Android", "Chrome"},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Linux", "Firefox"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
       "Safari/537.36 Edg/119.0.2151.72",
       "Windows", "Edge"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
       "Safari/537.36 OPR/105.0.0.0",
       "Windows", "Opera"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
       "Safari/537.36",
       "Chrome OS", "Chrome"},
      {"Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 "
       "Chrome/115.0.0.0 Mobile Safari/537.36",
       "Android", "Samsung Internet"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "FxiOS/120.0 Mobile/15E148 Safari/605.1.15",
       "iOS", "Firefox"},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", "Windows", "Internet Explorer"},
      {"curl/8.4.0", "Other", "curl"},
      {"", "Other", "Other"},
      {"PlexMediaPlayer/2.58", "Other", "Other"},
  };
  for (const auto& c : cases) {
    const auto parsed = useragent::parse(c.ua);
    EXPECT_EQ(parsed.os, c.os) << c.ua;
    EXPECT_EQ(parsed.browser, c.browser) << c.ua;
  }
}

}  // namespace
}  // namespace vornix::test
