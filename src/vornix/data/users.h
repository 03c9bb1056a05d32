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

  // ---- The user pages' tables and figures. A guest sees his own user only;
  // item values of his plays that he may not see are masked.

  // The users table page for the table request kwargs["json_data"]
  // (kwargs["user_id"] narrows it to one user): per user not deleted row_id,
  // user_id, username, friendly_name, title, email, user_thumb, plays (groups
  // with `grouping`, else rows; default GROUP_HISTORY_TABLES), duration,
  // last_seen, last_played, history_row_id and the newest play's ip_address,
  // platform, player, rating_key, media_type, thumb, parent_title, year,
  // media_index, parent_media_index, live, originally_available_at, guid,
  // transcode_decision; then keep_history, allow_guest, is_active. Nothing,
  // with a warning, on a database error or a request it cannot read.
  std::optional<Json> get_datatables_list(const Json& kwargs, std::optional<bool> grouping = std::nullopt);

  // The IP address table page of one user: per address history_row_id,
  // last_seen, first_seen, ip_address, play_count (every row), the newest
  // play's platform, player, last_played, rating_key, thumb, media_type,
  // parent_title, year, media_index, parent_media_index, live,
  // originally_available_at, guid, transcode_decision, and friendly_name,
  // user_id. The empty table page for a user the viewer may not see;
  // nothing, with a warning, on a database error.
  std::optional<Json> get_datatables_unique_ips(const Json& kwargs, const std::string& user_id);

  // {query_days, total_time, total_plays} per period of `query_days`
  // (comma-separated days, 0 for all time; "" gives 1,7,30,0). [] for a user
  // the viewer may not see or an id that is not digits.
  Json get_watch_time_stats(const std::string& user_id, std::optional<bool> grouping = std::nullopt,
                            const std::string& query_days = "");

  // {player_name, platform, platform_name, total_plays, total_time,
  // result_id} per player, most plays first; [] as above, or (a warning) on
  // a database error.
  Json get_player_stats(const std::string& user_id, std::optional<bool> grouping = std::nullopt);

  // The newest play of each of the user's last `limit` (digits, else 10)
  // items, an album counting once for its tracks, newest first: row_id,
  // media_type, rating_key, parent_rating_key, grandparent_rating_key, title,
  // parent_title, grandparent_title, original_title, thumb, media_index,
  // parent_media_index, year, originally_available_at, live, guid, time,
  // user. [] as above.
  Json get_recently_watched(const std::string& user_id, const std::string& limit = "10");
};

}  // namespace vornix
