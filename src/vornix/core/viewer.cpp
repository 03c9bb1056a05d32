/*
 * Keeps a per-thread pointer to the login being served, which Scope swaps in and later restores,
 * while the getters read a null pointer as the administrator.
 */
#include "vornix/core/viewer.h"

#include <utility>

namespace vornix::viewer {

namespace {
thread_local const Login* t_current = nullptr;
}  // namespace

const Login* current() { return t_current; }

std::optional<std::string> get_session_user_id() {
  const Login* login = t_current;
  if (login == nullptr || login->user_group != "guest") return std::nullopt;
  if (!login->user_id || login->user_id->empty()) return std::nullopt;
  return login->user_id;
}

Login get_session_info() {
  const Login* login = t_current;
  return login ? *login : Login{};
}

std::optional<std::string> get_session_user() {
  if (!get_session_user_id()) return std::nullopt;
  // Not null here, since get_session_user_id returned a value.
  const Login* login = t_current;
  if (!login->user || login->user->empty()) return std::nullopt;
  return login->user;
}

// The pointer leads into this object, so the record lasts as long as the guard.
Scope::Scope(Login login) : login_(std::move(login)), previous_(t_current) { t_current = &login_; }

Scope::~Scope() { t_current = previous_; }

}  // namespace vornix::viewer
