// Who may use the web interface. Two ways in through one sign-in route: the
// settings account (HTTP_USERNAME and the password hash in HTTP_PASSWORD)
// and a Plex account token, which makes the media server's owner an
// administrator and a shared user with guest access a guest. A sign-in
// issues a login token (a JSON Web Token, HS256 under JWT_SECRET) as an
// HttpOnly cookie and records it in the login log (Users::set_user_login);
// the token is accepted only while a login-log row holds it.
//
// The login check (form login) puts the token's login record on the request
// context, where the dispatcher turns it into the viewer scope of the
// handler; the CSRF check guards every state-changing request; failed
// sign-ins are rate-limited per client address; basic authentication (the
// other login mode) is checked here too, with a short cache of verified
// credentials so that PBKDF2 does not run on every request.
//
// Thread safety: every function may run on any web worker at once. The
// basic-authentication cache and the verifier seam are guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::webauth {

// Lifetime of a login token: remembered, or for this browser session.
inline constexpr std::int64_t EXPIRY_REMEMBER = 2592000;  // 30 days
inline constexpr std::int64_t EXPIRY_DEFAULT = 3600;
// A token's `exp` may lie this far in the past (clock skew).
inline constexpr std::int64_t JWT_LEEWAY = 10;
// How long a verified basic-authentication value is trusted without PBKDF2.
inline constexpr std::int64_t BASIC_AUTH_CACHE_SECONDS = 300;
inline constexpr const char* BASIC_AUTH_REALM = "Kestrune web server";

// "kestrune_token_" + hash_pms_uuid().
std::string jwt_cookie_name();

// The token of a login record ({user_id, user, user_group, exp}) signed with
// HS256 under `secret`; "" when the secret is empty or signing fails.
std::string encode_jwt(const Json& record, const std::string& secret);
// The login record of a token signed with HS256 under `secret` whose `exp`
// lies at most JWT_LEEWAY seconds before `now`; nothing for any other token
// (another algorithm, "none", a bad signature, no or a past `exp`).
std::optional<Json> decode_jwt(const std::string& token, const std::string& secret, std::int64_t now);

// The login cookie's value in the request; nothing without one.
std::optional<std::string> get_jwt_token(const web::Request& request);
// The login record of the request's cookie: a valid token that a login-log
// row still holds; nothing otherwise.
std::optional<Json> check_jwt_token(const web::Request& request);

// The outcome of check_credentials.
struct Credentials {
  bool valid = false;
  Json user_details;       // {user_id, username, ...}; null when not valid
  std::string user_group;  // "admin" or "guest"; "" when not valid
};

// The settings account (exact name, check_hash) or, when HTTP_PLEX_ADMIN is
// on or (admin_login not "1" and ALLOW_GUEST_ACCESS on), the Plex token.
Credentials check_credentials(const std::string& username, const std::string& password, const std::string& token,
                              const std::string& admin_login = "0", const HttpFields& headers = {});

// The user record and group of the owner of a Plex token; for a guest his
// server token is stored and the users refreshed first. Nothing when the
// token names nobody who may log in (warnings for the account service's
// failures).
std::optional<std::pair<Json, std::string>> plex_user_login(const std::string& token, const HttpFields& headers);

// The client address that a reverse proxy reports: the last entry of the
// last X-Forwarded-For header, which the proxy next to us appended (every
// entry before it is the client's own text). "" when there is none.
std::string proxy_client_address(const web::Headers& headers);

// Seconds an address is still locked out of sign-in; nothing when it is not.
std::optional<std::int64_t> check_rate_limit(const std::string& ip_address);
// The same count over the failed sign-ins with one user name, from any
// address.
std::optional<std::int64_t> check_name_rate_limit(const std::string& username);

// The decision on one sign-in attempt before its password is checked:
// `locked` (seconds) when its address, or its user name when one is given,
// is locked out, counting the attempts still being checked as failures;
// otherwise `slot` holds the attempt's place in both counts until it is
// dropped, which must come after the attempt's row is in the login log.
struct SignInAdmission {
  std::optional<std::int64_t> locked;
  std::shared_ptr<void> slot;
};
[[nodiscard]] SignInAdmission admit_sign_in(const std::string& ip_address, const std::string& username);

// The login check (form login): nothing to let the request pass. Refuses a
// request without a valid login (401 to a background request, else a
// redirect by way of auth/logout) and a guest on an administrator route (a
// redirect to the web root). A passing login goes on the request context.
std::optional<web::Response> check_auth(const web::Request& request, const web::Route& route);
// The CSRF check: "/api", a matching X-Api-Key and methods other than POST,
// PUT and DELETE pass; otherwise the session's token and X-CSRF-Token must
// match, else 403.
std::optional<web::Response> check_csrf_token(const web::Request& request, const web::Route& route);

// Basic authentication of one request from `client_address`: nothing when
// the credentials are the settings account's; else 401 with the realm, or
// 429 while the address is locked out (no PBKDF2 then). Failures go to the
// login log. The account is HTTP_USERNAME and HTTP_PASSWORD of the moment
// while a password is set, else `username` and `password_hash` (the
// server's start values).
std::optional<web::Response> check_basic_auth(const web::Request& request, const std::string& client_address,
                                              const std::string& username, const std::string& password_hash);
// The password check that basic authentication and sign-in run (tests count
// its calls); hashing::check_hash by default, restored by nullptr.
void set_password_verifier(std::function<bool(std::string_view password, std::string_view stored)> verifier);
// Forgets every cached basic-authentication value.
void reset_basic_auth_cache();

// Ends every web login but the current request's own (after a password
// change): true when done.
bool end_other_logins();

// The login pages: the one positional route row "auth" (index, login,
// logout, signin, redirect below it).
std::vector<web::Route> auth_routes();

}  // namespace vornix::webauth
