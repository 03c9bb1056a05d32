// The calls that media server access makes into the subsystems above it
// (users, libraries, live sessions, the viewer's masks). Each hook has a
// documented default that holds while the hook is empty; the launcher fills
// the hooks of the subsystems that exist, tests fill them themselves.
//
// Thread safety: fill the hooks before any program thread starts (tests:
// before the code under test runs); afterwards they are only read. The
// wrappers below may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vornix/core/json.h"

namespace vornix::pms {

// The stored tokens of one user.
struct UserTokens {
  std::int64_t allow_guest = 0;
  std::string user_token;
  std::string server_token;
};

// Whom a user-record lookup asks for: by id, or by user name when `user_id`
// is empty.
struct UserQuery {
  std::string user_id{};
  std::string user{};
};

struct Hooks {
  // The tokens of the stored, not deleted user with that id. Must not throw;
  // {0, "", ""} when there is no such user or the lookup fails.
  // Default: {0, "", ""}, so a guest's client sends no token rather than
  // the administrator's.
  std::function<UserTokens(const std::string& user_id)> get_tokens;

  // The user record of the users table (row_id, user_id, username,
  // friendly_name, user_thumb, email, is_active, is_admin, is_home_user,
  // is_allow_sync, is_restricted, keep_history, deleted_user, allow_guest,
  // shared_libraries, last_seen), or the default record when there is none.
  // It runs on the websocket thread for every session record that is built,
  // so it may block on an account refresh at most once a minute per unknown
  // user. Default: default_user_record().
  std::function<Json(const UserQuery& query)> user_details;

  // The library record of a section on the current server (section_name,
  // keep_history, ...), or the default record. Default:
  // default_library_record().
  std::function<Json(const std::string& section_id)> library_details;

  // The viewer's mask over a list of session maps: a guest sees other users'
  // sessions and items outside his libraries neutralised. Default: the list
  // unchanged (no guest scope exists without the web layer).
  std::function<Json(Json list)> mask_session_info;

  // The viewer's filter over a list of maps by "user_id" or "section_id": a
  // guest keeps only his own. Default: the list unchanged.
  std::function<Json(Json list, const std::string& filter_key)> filter_session_info;

  // The stored live-session row of a session key (the newest) or of a session
  // id; null when there is none. Default: null.
  std::function<Json(const std::string& session_key)> get_session_by_key;
  std::function<Json(const std::string& session_id)> get_session_by_id;
};

Hooks& hooks();

// The record answered for an unknown user: row_id 0, user_id 0, "Local", ...
Json default_user_record();
// The record answered for an unknown library: row_id 0, section_id 0,
// "Local", keep_history 1, ... (the fields of the library record).
Json default_library_record();

// Each wrapper calls its hook, or answers the hook's default. A hook that
// throws counts as a failed lookup and answers the default (logged); a mask
// or filter that throws answers an empty list.
UserTokens get_tokens(const std::string& user_id);
Json user_details(const UserQuery& query);
Json library_details(const std::string& section_id);
Json mask_session_info(Json list);
Json filter_session_info(Json list, const std::string& filter_key);
Json get_session_by_key(const std::string& session_key);
Json get_session_by_id(const std::string& session_id);

}  // namespace vornix::pms
