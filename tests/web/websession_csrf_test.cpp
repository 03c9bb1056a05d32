// The CSRF token of a web session: one per session, kept for every request of
// it, and made under the session's lock.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vornix/web/websession.h"

namespace vornix {
namespace {

bool url_safe(const std::string& token) {
  return token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(CsrfTokenTest, FortyThreeUrlSafeCharactersEachTimeAnother) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = web::generate_csrf_token();
    ASSERT_EQ(token.size(), 43u) << token;
    ASSERT_TRUE(url_safe(token)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CsrfTokenTest, OneTokenForEveryRequestOfASessionAndAnotherForAnotherSession) {
  web::SessionStore store;
  std::string id, token;
  {
    web::RequestSession first(store, "");
    token = web::get_session_csrf_token(first);
    EXPECT_TRUE(first.locked());
    EXPECT_EQ(web::get_session_csrf_token(first), token);
    ASSERT_TRUE(first.new_id().has_value());  // the token made the session
    id = *first.new_id();
  }
  {
    web::RequestSession again(store, id);
    EXPECT_FALSE(again.locked());
    EXPECT_EQ(web::get_session_csrf_token(again), token);
    EXPECT_TRUE(again.locked());
    EXPECT_EQ(again.get("_csrf_token"), token);
  }
  web::RequestSession other(store, "");
  const std::string other_token = web::get_session_csrf_token(other);
  EXPECT_NE(other_token, token);
  EXPECT_EQ(other_token.size(), 43u);
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace vornix
