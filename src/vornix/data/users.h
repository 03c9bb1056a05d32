// The user registry: the table `users`, one row per user of the media server
// account (the owner, home users, friends) kept in step with the account
// service, with the local settings the administrator gives each user.
//
// `users::refresh_users` synchronises the table; `Users` is a stateless
// facade, made per use, that looks users up and maintains them. A lookup
// that finds nobody costs at most one account refresh a minute per key (user
// id, name or e-mail); refreshes run one at a time, and a caller that asks
// while one runs waits for it and takes its answer.
//
// Thread safety: any thread may call anything here (each call opens its own
// database connection), but never while it holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/core/json.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace users {

// Synchronises `users` with the account service: true when done, false (a
// warning) when the account service gave no users or the table could not be
// written, nothing (an error) without PMS_IDENTIFIER.
std::optional<bool> refresh_users();

// Forgets when each key last caused a refresh (tests).
void reset_refresh_limits();

}  // namespace users

// Whom a lookup names: a user id of digits, else a user name, else an e-mail.
struct UserKey {
  std::string user_id{};
  std::string user{};
  std::string email{};
};

// The local settings of one user; a field left empty is not written.
struct UserConfig {
  std::optional<std::string> friendly_name{};
  std::optional<std::string> custom_thumb{};
  std::optional<Json> keep_history{};  // by the true-text rule
  std::optional<Json> allow_guest{};
};

// One web login attempt as the login log keeps it.
struct LoginAttempt {
  std::optional<std::string> user_id{};  // digits, or none (the settings account, an unknown user)
  std::string user{};
  std::string user_group{};  // "admin" or "guest"
  std::string ip_address{};
  std::string host{};
  std::string user_agent{};
  bool success = false;
  std::optional<std::int64_t> expiry{};  // the token's expiry, epoch seconds (UTC)
  std::string jwt_token{};               // "" for none; stored as its SHA-256
};

class Users {
 public:
  // Writes the given settings of a stored user (user id of digits); a
  // friendly name equal to the user name is not written. No row is made.
  void set_config(const std::string& user_id, const UserConfig& config);

  // The user record (row_id, user_id, username, friendly_name, user_thumb,
  // email, is_active, is_admin, is_home_user, is_allow_sync, is_restricted,
  // keep_history, deleted_user, allow_guest, shared_libraries, last_seen).
  // No key: the default record "Local" with no database touched. A miss:
  // one users refresh (unless this key had one within the minute), then the
  // default record. Never empty.
  Json get_details(const UserKey& key, bool include_last_seen = false);

  // The user record of a stored user (deleted users too; keys compare
  // without regard to case), or {} (a warning on a database error or no key).
  Json get_user_details(const UserKey& key, bool include_last_seen = false);

  // The user list entries; deleted users only with `include_deleted`. [] (a
  // warning) on a database error.
  Json get_users(bool include_deleted = false);

  // Deletes the history of the users of `row_ids` (users.id values joined
  // with ","), or of `user_id`, and unless `purge_only` marks them deleted
  // (keep_history 0). True when every history deletion succeeded; false for
  // a user id that is not digits, or on a database error (a warning).
  bool delete_user(const std::string& user_id, const std::string& row_ids = "", bool purge_only = false);

  // Restores a deleted user by id, else by user name: true when a row was
  // found, false when none; nothing without either key.
  std::optional<bool> undelete(const std::string& user_id, const std::string& username = "");

  // The user_id of a user name (exact match); nothing when unknown.
  std::optional<std::int64_t> get_user_id(const std::string& user);

  // {user_id, friendly_name} of every user not deleted (a guest: his own,
  // under his user name); nothing on a database error.
  std::optional<Json> get_user_names();

  // The tokens of a stored user who is not deleted; {0, "", ""} otherwise.
  // Never throws.
  pms::UserTokens get_tokens(const std::string& user_id);

  // The library filters of a user: for each of filter_all, filter_movies,
  // filter_tv, filter_music, filter_photos a map with content_rating,
  // labels, excluded_content_rating and excluded_labels (lists of texts),
  // plus any other keys of the stored text. {} without a user id.
  Json get_filters(const std::string& user_id);

  // The login log (user_login). Tokens are kept as their SHA-256: every
  // operation that is given a token hashes it and compares hashes.

  // Adds one row for the attempt, timestamped with the program clock. Not
  // written for a user id that is not digits; a database failure is logged
  // (set_login_log) and the row lost.
  void set_user_login(const LoginAttempt& attempt);

  // The row (id, timestamp, user_id, user, user_group, ip_address, host,
  // user_agent, success, expiry) that holds the token; {} for none, for an
  // empty token and on a database error (logged).
  Json get_user_login(const std::string& jwt_token);

  // Forgets the token on the rows that hold it or, without a token, on the
  // rows of `row_ids` (comma-separated). True when done; false with neither
  // or on a database error (logged). A cleared token no longer logs in.
  bool clear_user_login_token(const std::string& jwt_token = "", const std::string& row_ids = "");

  // Forgets every token but `keep_token`'s (all of them for ""); true when
  // done, false on a database error (logged).
  bool clear_other_user_login_tokens(const std::string& keep_token);

  // The login log table page of the table request in kwargs["json_data"]:
  // rows of `user_id` (all users for ""; a guest only his own), with `os`,
  // `browser`, `current` (the row of `jwt_token`, the caller's own) and an
  // `expiry` shown only while it lies ahead; never a token or its hash. The
  // empty page for a user the viewer may not see; nothing on a database
  // error (logged).
  std::optional<Json> get_datatables_user_login(const std::string& user_id, const std::string& jwt_token,
                                                const Json& kwargs);

  // Deletes every login row, then compacts the file; every web login ends.
  // False on a database error (logged).
  bool delete_login_log();
};

}  // namespace vornix
