// Who is looking: the login record of the web request that the current
// thread serves. The web layer puts it in place with a Scope for the length
// of one request; everything else (background threads, scheduler jobs, the
// HTTP API with the API key) runs without one and so has the administrator's
// view.
//
// Thread safety: the record is per thread. A thread started inside a Scope
// begins without a record, so work handed to another thread never carries a
// guest's identity (nor his token) along by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornix::viewer {

struct Login {
  std::optional<std::string> user_id;  // as text
  std::optional<std::string> user;     // the user name
  std::string user_group = "admin";    // "admin" or "guest"
  std::optional<std::int64_t> exp;     // expiry, epoch seconds
};

// The login of the current thread's request; nullptr: the administrator.
const Login* current();

// The scope as a record: the current login, or the administrator's (no user
// id, no user, "admin", no expiry). Never throws.
Login get_session_info();

// The guest's user name when the current login is a guest's with a user id
// and a non-empty name; nothing otherwise. Never throws.
std::optional<std::string> get_session_user();

// The guest's user id when the current login is a guest's with a user id;
// nothing for an administrator and outside any request. Never throws.
std::optional<std::string> get_session_user_id();

// Makes `login` the current thread's record until the guard ends, then puts
// back the one before it (nested scopes unwind in order).
class Scope {
 public:
  explicit Scope(Login login);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Login login_;
  const Login* previous_;
};

}  // namespace vornix::viewer
