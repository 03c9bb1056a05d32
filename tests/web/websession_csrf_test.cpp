// The CSRF token of a web session: one per session, kept for every request
// of it, derived from the session's id until a value is stored.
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

// A page's token costs the server nothing: a request without a session
// gets a new id (its cookie) and the token derived from it, and no session
// is stored. Every request of that id gets the same token; another id, or
// an id the client made up, another one.
TEST(CsrfTokenTest, OneTokenForEveryRequestOfASessionAndAnotherForAnotherSession) {
  web::SessionStore store;
  std::string id, token;
  {
    web::RequestSession first(store, "");
    token = web::get_session_csrf_token(first);
    EXPECT_FALSE(first.locked());
    EXPECT_EQ(web::get_session_csrf_token(first), token);
    ASSERT_TRUE(first.new_id().has_value());  // the token made the cookie
    id = *first.new_id();
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(url_safe(token));
  {
    web::RequestSession again(store, id);
    EXPECT_EQ(again.csrf_token(), token);
    EXPECT_EQ(web::get_session_csrf_token(again), token);
    EXPECT_FALSE(again.new_id().has_value());
  }
  web::RequestSession other(store, "");
  const std::string other_token = web::get_session_csrf_token(other);
  EXPECT_NE(other_token, token);
  // A cookie that is not one of our ids names no token.
  web::RequestSession forged(store, "not-an-id");
  EXPECT_EQ(forged.csrf_token(), "");
  EXPECT_EQ(store.size(), 0u);
}

// Storing a value stores the session: under a new id when the cookie's id
// was the client's, keeping the token its pages hold. Renewing the token of
// a stored session stores a new one; of a session not stored, it gives a new
// id and the token derived from it.
TEST(CsrfTokenTest, StoringKeepsThePagesTokenAndRenewingMakesAnother) {
  web::SessionStore store;
  std::string id, token;
  {
    web::RequestSession page(store, "");
    token = web::get_session_csrf_token(page);
    id = *page.new_id();
  }
  std::string stored_id;
  {
    web::RequestSession later(store, id);
    later.acquire_lock();
    later.set("v", 1);
    ASSERT_TRUE(later.new_id().has_value());
    stored_id = *later.new_id();
    EXPECT_NE(stored_id, id);
    EXPECT_EQ(later.csrf_token(), token);
  }
  EXPECT_EQ(store.size(), 1u);
  {
    web::RequestSession signin(store, stored_id);
    EXPECT_EQ(signin.csrf_token(), token);
    const std::string renewed = signin.renew_csrf_token();
    EXPECT_NE(renewed, token);
    EXPECT_EQ(signin.csrf_token(), renewed);
    EXPECT_EQ(signin.get("_csrf_token"), renewed);
  }
  {
    web::RequestSession anonymous(store, id);
    const std::string renewed = anonymous.renew_csrf_token();
    EXPECT_NE(renewed, token);
    ASSERT_TRUE(anonymous.new_id().has_value());
    EXPECT_NE(*anonymous.new_id(), id);
    web::RequestSession next(store, *anonymous.new_id());
    EXPECT_EQ(next.csrf_token(), renewed);
    id = *anonymous.new_id();
  }
  EXPECT_EQ(store.size(), 1u);
  // An ended session's id names no token any more, stored or not.
  for (const std::string& ended : {id, stored_id}) {
    {
      web::RequestSession logout(store, ended);
      EXPECT_FALSE(logout.csrf_token().empty());
      logout.expire();
      EXPECT_TRUE(logout.expired());
    }
    web::RequestSession replayed(store, ended);
    EXPECT_EQ(replayed.csrf_token(), "");
  }
}

}  // namespace
}  // namespace vornix
