// Ending a stream: the live-session lookups are doubles, the terminate
// requests are counted by the fake media server.
#include <gtest/gtest.h>

#include <map>

#include "library_fixture.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

using Outcome = PmsConnect::Termination::Outcome;
constexpr const char* kTerminate = "/status/sessions/terminate";

// Steps on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The tests use it to tell one log line from the same line written twice, which a plain
// search could not.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TerminateTest : public test::FixtureServerTest {
 protected:
  void SetUp() override {
    test::FixtureServerTest::SetUp();
    // The owner's account has an active Plex Pass.
    service_urls::set_base(Service::account, account.url());
    // Stream 12 is recorded with its id; stream 13's row has none yet.
    pms::hooks().get_session_by_key = [this](const std::string& key) {
      // Counted before the search, so a lookup that finds nothing counts as well. That is what
      // lets a test read lookups == 0 as "neither double was asked".
      ++lookups;
      auto it = by_key.find(key);
      // An unknown key answers a null Json, the double's way of saying that there is no such
      // session.
      return it == by_key.end() ? Json() : it->second;
    };
    pms::hooks().get_session_by_id = [this](const std::string& id) {
      ++lookups;
      for (const auto& [key, row] : by_key)
        if (json::str(row, "session_id") == id && !id.empty()) return row;
      return Json();
    };
  }

  // Both doubles read this map when they are called, so a row changed inside a test is seen by the
  // next lookup.
  std::map<std::string, Json> by_key = {
      {"12", Json{{"session_key", 12}, {"session_id", "abc123"}, {"user", "friend"}}},
      {"13", Json{{"session_key", 13}, {"session_id", nullptr}}},
  };
  int lookups = 0;
  test::FakeAccountService account;
};

// Each row is one call, and sent_id picks the branch of checks: empty means failure, one log line
// and no request; otherwise exactly one request carries that id. A key and an id given together
// must name the same stream: 12 with "other-id" fails although 12 alone is accepted, and 13 with
// "abc123" fails because the row of the key has no id.
TEST_F(TerminateTest, WhatIsSentAndAnsweredForEachCaller) {
  struct Case {
    std::string name, key, id;
    Outcome outcome;
    std::string failure;
    std::string sent_id;  // "" when nothing may be sent
  };
  const std::vector<Case> cases = {
      {"neither key nor id", "", "", Outcome::failed, "Invalid session_key () or session_id ()", ""},
      {"row without its id", "13", "", Outcome::failed, "Missing session_id", ""},
      {"row without its id, an id given", "13", "abc123", Outcome::failed, "Missing session_id", ""},
      {"key only", "12", "", Outcome::accepted, "", "abc123"},
      {"id only", "", "abc123", Outcome::accepted, "", "abc123"},
      {"key and the row's own id", "12", "abc123", Outcome::accepted, "", "abc123"},
      {"key and another stream's id", "12", "other-id", Outcome::failed,
       "Invalid session_key (12) or session_id (other-id)", ""},
      {"unknown key", "99", "", Outcome::failed, "Invalid session_key (99) or session_id ()", ""},
      {"unknown id", "", "nope", Outcome::failed, "Invalid session_key () or session_id (nope)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log are cut off for each row. Two rows in a row fail with "Missing session_id",
    // so a log kept from the row before would hold that line twice and break the count of 1.
    server.clear_requests();
    mark();
    auto result = PmsConnect().terminate_session(c.key, c.id);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.failure, c.failure);
    if (c.sent_id.empty()) {
      EXPECT_EQ(server.request_count(), 0u);
      EXPECT_EQ(occurrences(log(), "Kestrune Pmsconnect :: Failed to terminate session: " + c.failure + "."), 1u)
          << log();
    } else {
      auto request = only_request(server);
      EXPECT_EQ(request.path, kTerminate);
      EXPECT_EQ(request.param("sessionId"), c.sent_id);
      // The accepted rows all end at stream 12, so the line is the same for each. With the id
      // alone, the 12 in it has to come from the row that was found.
      EXPECT_TRUE(logged("INFO", "Kestrune Pmsconnect :: Terminating session 12 (session_id abc123).")) << log();
      EXPECT_TRUE(quiet()) << log();
    }
  }
}

TEST_F(TerminateTest, WithoutPlexPassNothingIsEnded) {
  const auto no_pass = [] {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<user id=\"1\" username=\"owner\"><subscription "
           "active=\"0\" status=\"Inactive\"/></user>";
  };
  account.on("GET", "/users/account", test::FakeResponse{200, no_pass(), "text/xml"});
  // The last pair has neither key nor id, which otherwise fails with "Invalid session_key () or
  // session_id ()". Getting the Plex Pass failure here shows that the subscription is checked
  // before the arguments.
  for (const auto& [key, id] : std::vector<std::pair<std::string, std::string>>{{"12", ""}, {"", "abc123"}, {"", ""}}) {
    mark();
    auto result = PmsConnect().terminate_session(key, id);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.failure, "No Plex Pass subscription");
    EXPECT_EQ(occurrences(log(), "Failed to terminate session: No Plex Pass subscription."), 1u) << log();
  }
  // The account of the token in use is asked.
  EXPECT_EQ(account.requests().back().header("X-Plex-Token"), test::kOwnerToken);
  // An account service that does not answer grants no Plex Pass either.
  service_urls::set_base(Service::account, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(PmsConnect().terminate_session("12").failure, "No Plex Pass subscription");
  EXPECT_EQ(server.request_count(), 0u);
  // Covers every call of this test, the one with the unreachable account service included: without
  // the pass no session is even looked up.
  EXPECT_EQ(lookups, 0);
}

TEST_F(TerminateTest, SessionKeyThatIsNotANumberIsNeverLookedUp) {
  // The id is a good one and would be accepted alone, so the failure is due to the key. The
  // counter is shared by both doubles, so zero also means that the id was not tried in its place.
  auto result = PmsConnect().terminate_session("1/../2", "abc123");
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_EQ(result.failure, "Invalid session_key (1/../2) or session_id (abc123)");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TerminateTest, ReasonShownToTheViewer) {
  ASSERT_EQ(PmsConnect().terminate_session("12").outcome, Outcome::accepted);
  // The whole target is compared, which pins the default reason, the order of the parameters and
  // the plus signs for spaces.
  EXPECT_EQ(only_request(server).target,
            "/status/sessions/terminate?sessionId=abc123&reason=The+server+owner+has+ended+the+stream.");

  server.clear_requests();
  ASSERT_EQ(PmsConnect().terminate_session("12", "", "Zeit für Bett & Ruhe").outcome, Outcome::accepted);
  auto request = only_request(server);
  EXPECT_EQ(request.param("reason"), "Zeit für Bett & Ruhe");
  // The ü is two bytes in UTF-8, hence %C3%BC. A bare & would end the parameter and cut the reason
  // off after "Bett", so it has to travel as %26.
  EXPECT_NE(request.target.find("reason=Zeit+f%C3%BCr+Bett+%26+Ruhe"), std::string::npos) << request.target;
}

TEST_F(TerminateTest, RefusedOrUnansweredRequestIsNoSuccess) {
  server.on("GET", kTerminate, test::FakeResponse{400, "bad session", "text/plain"});
  auto refused = PmsConnect().terminate_session("12");
  EXPECT_EQ(refused.outcome, Outcome::refused);
  // A refused request leaves failure empty, unlike Outcome::failed, which comes with a text. The
  // count below shows that the request is not repeated after the 400.
  EXPECT_EQ(refused.failure, "");
  EXPECT_EQ(server.count("GET", kTerminate), 1u);

  server.clear_requests();
  // Set before the next PmsConnect is made, so that its request goes to a port where nobody
  // listens. The fake server then sees nothing, and no answer has the same outcome as a 400.
  CONFIG->set_setting("PMS_PORT", test::closed_port());
  EXPECT_EQ(PmsConnect().terminate_session("12").outcome, Outcome::refused);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace vornix
