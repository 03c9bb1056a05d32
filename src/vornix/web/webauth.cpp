/*
 * Signs users in to the web interface by password or Plex token, checks the login on later
 * requests, and limits password guessing and cross-site requests. A form sign-in reserves an
 * attempt slot, checks the credentials, signs a JWT, writes it to the login log and sends it as a
 * cookie. Later requests need both a token that verifies and a log row that still holds it. Form
 * and basic sign-ins share the in-flight counters and the login log, so failures of either count
 * towards the same lock. Separate mutexes guard the password verifier, the basic-auth cache and
 * the in-flight counters.
 */
#include "vornix/web/webauth.h"

#include <jwt.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/users.h"
#include "vornix/pms/plextv.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/websession.h"

namespace vornix::webauth {

namespace {

using web::Request;
using web::Response;

// The three readers tolerate a null CONFIG and then give "", false and 0. Callers rely on that: an
// empty password turns the login pages off, and an attempt limit of 0 turns locking off.
std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }
bool setting_on(const char* name) { return CONFIG && CONFIG->get_bool(name); }
std::int64_t setting_int(const char* name) { return CONFIG ? CONFIG->get_int(name) : 0; }

// Callers append "auth/login" and similar with no separator, so the value has to end in "/"; an
// empty root becomes "/".
std::string http_root() {
  const std::string root = get_http_root();
  return root.empty() ? "/" : root;
}

// The login cookie's path: the web root without its trailing "/".
std::string cookie_path() {
  std::string root = http_root();
  // The size test keeps a bare "/" whole, while "/app/" becomes "/app".
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Without a current request the answer is false, so login_cookie then leaves out Secure.
bool secure_request() {
  const auto* ctx = web::current_request();
  return ctx && ctx->scheme == "https";
}

std::string capitalised(std::string group) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char can hold. "admin" becomes "Admin"; an empty group stays empty.
  if (!group.empty()) group[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(group[0])));
  return group;
}

std::mutex g_verifier_mu;
std::function<bool(std::string_view, std::string_view)> g_verifier;

// The verifier is copied under the lock and run after it is released, so a slow password check
// neither blocks other sign-ins nor set_password_verifier. With no verifier set, the stored hash
// is checked by hashing::check_hash.
bool verify_password(std::string_view password, std::string_view stored) {
  std::function<bool(std::string_view, std::string_view)> verifier;
  {
    std::lock_guard g(g_verifier_mu);
    verifier = g_verifier;
  }
  return verifier ? verifier(password, stored) : hashing::check_hash(password, stored);
}

// libjwt objects must go back through jwt_free, not delete; the unique_ptr does so on each early
// return.
struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// Strings that libjwt hands out come from the C allocator, so they are released with free.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

// One attempt for the login log, from the current request.
LoginAttempt attempt_of(const Request& request, const std::string& user, const Json& user_id,
                        const std::string& group) {
  LoginAttempt a;
  // A null id, as passed for refused sign-ins, leaves the field unset rather than storing the text
  // of a null.
  if (!user_id.is_null()) a.user_id = json::to_text(user_id);
  a.user = user;
  a.user_group = group;
  if (const auto* ctx = web::current_request()) {
    a.ip_address = ctx->client_address;
    a.host = ctx->base_url;
  }
  a.user_agent = web::header_value(request.headers, "User-Agent");
  return a;
}

// Writes the attempt's row to the login log. Successes and failures both go there, because
// locked_seconds counts the failures since the newest success, and check_jwt_token later looks for
// the row that holds the token.
void on_login(const Request& request, const std::string& username, const Json& user_id, const std::string& group,
              bool success, bool oauth, std::optional<std::int64_t> expiry = std::nullopt,
              const std::string& token = "") {
  LoginAttempt a = attempt_of(request, username, user_id, group);
  a.success = success;
  a.expiry = expiry;
  a.jwt_token = token;
  Users().set_user_login(a);
  if (success)
    logger::debug("Kestrune WebAuth :: {} user '{}' logged into Kestrune using {} login.", capitalised(group), username,
                  oauth ? "Plex OAuth" : "form");
}

Response json_answer(int status, const Json& body) {
  Response out;
  out.status = status;
  out.content_type = "application/json;charset=UTF-8";
  out.body = web::json_text(body);
  return out;
}

// Builds the Set-Cookie value for both login and logout: a max_age of 0 with an empty value makes
// the browser drop the cookie. Secure is added only on https, since a browser would not send such
// a cookie back over plain http.
std::string login_cookie(const std::string& value, std::int64_t max_age, const std::string& path) {
  std::string out = jwt_cookie_name() + "=" + value + "; Max-Age=" + std::to_string(max_age) + "; Path=" + path +
                    "; HttpOnly; SameSite=Lax";
  if (secure_request()) out += "; Secure";
  return out;
}

void renew_csrf_token() {
  if (auto* ctx = web::current_request(); ctx && ctx->session) (void)ctx->session->renew_csrf_token();
}

// Form login is the mode: else the login pages lead to the web root.
void check_auth_enabled() {
  if (setting_on("HTTP_BASIC_AUTH") || setting("HTTP_PASSWORD").empty()) throw web::HttpRedirect(http_root());
}

// The refusal of a request without a valid login.
Response login_required(const Request& request) {
  // A script would follow a redirect and receive the login page as if it were its data, so it gets
  // a plain 401 instead.
  if (web::header_value(request.headers, "X-Requested-With") == "XMLHttpRequest")
    return web::error_page(401, "You are not authorized to access that resource");
  // The way to the login page leads through logout, which also expires a stale cookie. With root
  // "/" and path "home" the target is "/auth/logout?redirect_uri=home"; slashes in the path stay
  // unescaped.
  std::string url = http_root() + "auth/logout";
  if (!request.path.empty()) url += "?redirect_uri=" + http_transport::quote(request.path, "/");
  return web::redirect(request, url);
}

// A valid login of the request's cookie, put on the request context.
std::optional<Json> take_login(const Request& request) {
  const auto token = get_jwt_token(request);
  if (!token) return std::nullopt;
  auto login = check_jwt_token(request);
  if (!login) return std::nullopt;
  // Later code reads the login from the context instead of the cookie; end_other_logins takes the
  // current token from here.
  if (auto* ctx = web::current_request()) {
    ctx->login = *login;
    ctx->login_token = *token;
  }
  return login;
}

// The credentials of a basic Authorization value; nothing when unreadable.
std::optional<std::pair<std::string, std::string>> basic_credentials(const std::string& header) {
  if (header.size() < 6 || !helpers::iequals_ascii(std::string_view(header).substr(0, 6), "Basic "))
    return std::nullopt;
  std::string encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
  // Base64 comes in groups of four characters, so any other length is refused before decoding.
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  // Decoding yields three bytes for every four characters, so a buffer as long as the input is
  // large enough.
  std::string decoded(encoded.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it)
    if (!decoded.empty()) decoded.pop_back();
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Split at the first colon, so a password may contain colons but a user name may not. "YTpi"
  // decodes to "a:b", giving "a" and "b"; "YTo=" decodes to three bytes, loses one for its
  // padding, and gives "a" with an empty password.
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// Verified basic values (the SHA-256 of the header and the stored hash) and
// when they were verified, on the monotonic clock.
constexpr std::size_t kMaxBasicCache = 64;
// Guards g_basic_cache; basic_cached, remember_basic and reset_basic_auth_cache each take it
// themselves, so none may be called with it held.
std::mutex g_basic_mu;
std::map<std::string, clock::MonoTime> g_basic_cache;

// A hit does not renew the entry's time, so the password is checked again once
// BASIC_AUTH_CACHE_SECONDS have passed since the last real check, however busy the client is. An
// expired entry is dropped on the way.
bool basic_cached(const std::string& key) {
  std::lock_guard g(g_basic_mu);
  auto it = g_basic_cache.find(key);
  if (it == g_basic_cache.end()) return false;
  if (clock::monotonic() - it->second > std::chrono::seconds(BASIC_AUTH_CACHE_SECONDS)) {
    g_basic_cache.erase(it);
    return false;
  }
  return true;
}

// Clears expired entries first, so that live ones are evicted only when the cache is really full.
void remember_basic(const std::string& key) {
  std::lock_guard g(g_basic_mu);
  const auto now = clock::monotonic();
  for (auto it = g_basic_cache.begin(); it != g_basic_cache.end();)
    it = now - it->second > std::chrono::seconds(BASIC_AUTH_CACHE_SECONDS) ? g_basic_cache.erase(it) : std::next(it);
  // Evicts the first entry in key order, which is not necessarily the oldest. The loss costs that
  // client only one more password check, and the map never grows past kMaxBasicCache.
  if (g_basic_cache.size() >= kMaxBasicCache) g_basic_cache.erase(g_basic_cache.begin());
  g_basic_cache[key] = now;
}

// Sign-in attempts whose password is being checked, by client address and
// by user name: they count as failures until their outcome is in the login
// log, so a burst of parallel attempts cannot pass a limit that only the
// finished ones would reach.
std::mutex g_attempts_mu;
// Both maps are guarded by g_attempts_mu and hold only keys with at least one running attempt.
std::map<std::string, std::int64_t> g_attempts_by_address;
std::map<std::string, std::int64_t> g_attempts_by_name;

// The caller holds g_attempts_mu; a key that is absent means no running attempt.
std::int64_t in_flight(const std::map<std::string, std::int64_t>& attempts, const std::string& key) {
  auto it = attempts.find(key);
  return it == attempts.end() ? 0 : it->second;
}

// The caller holds g_attempts_mu. The entry is erased when its count reaches zero, otherwise the
// map would keep every address and name ever tried.
void leave(std::map<std::string, std::int64_t>& attempts, const std::string& key) {
  auto it = attempts.find(key);
  if (it != attempts.end() && --it->second <= 0) attempts.erase(it);
}

// Seconds the sign-ins whose login-log `column` holds `value` stay locked,
// with `pending` attempts still running counted as failures of this moment;
// nothing when not locked. The rows are those since the newest success.
std::optional<std::int64_t> locked_seconds(const char* column, const std::string& value, std::int64_t pending) {
  // A limit of zero or less switches locking off.
  const std::int64_t attempts = setting_int("HTTP_RATE_LIMIT_ATTEMPTS");
  if (attempts <= 0) return std::nullopt;
  Json rows;
  try {
    MonitorDatabase db;
    const std::string c = column;
    // The column name is pasted into the SQL because a placeholder can only stand for a value. It
    // must therefore be a constant of this code, as "ip_address" and "user" are, and never request
    // data; the value itself is bound twice. COALESCE makes the start 0 when there has been no
    // success.
    rows = db.select("SELECT timestamp, success FROM user_login WHERE " + c +
                         " = ? AND timestamp >= " + "(SELECT COALESCE(MAX(timestamp), 0) FROM user_login WHERE " + c +
                         " = ? AND success = 1) " + "ORDER BY timestamp DESC",
                     Json::array({value, value}));
  } catch (const std::exception& e) {
    logger::warn("Kestrune WebAuth :: Unable to read the login attempts of '{}': {}", value, e.what());
    return std::nullopt;
  }
  if (rows.empty() && pending == 0) return std::nullopt;
  const std::int64_t now = clock::timestamp();
  // The rows come newest first, so the first one carries the latest time. A running attempt counts
  // as happening now and moves that time forward.
  std::int64_t newest = rows.empty() ? 0 : json::integer(rows[0], "timestamp");
  if (pending > 0) newest = std::max(newest, now);
  std::int64_t last_success = 0;
  for (const auto& row : rows)
    if (json::integer(row, "success") != 0) last_success = std::max(last_success, json::integer(row, "timestamp"));
  // Failures count from the last success or from one interval before the newest attempt, whichever
  // is later. With failures at 100, 190 and 200, an interval of 60 and no success, the window
  // starts at 140 and two failures count.
  const std::int64_t window = std::max(last_success, newest - setting_int("HTTP_RATE_LIMIT_ATTEMPTS_INTERVAL"));
  std::int64_t failures = pending;
  for (const auto& row : rows)
    if (json::integer(row, "timestamp") >= window && json::integer(row, "success") == 0) ++failures;
  if (failures < attempts) return std::nullopt;
  // The lock runs from the newest attempt, not from the one that reached the limit. With the
  // newest at 1000, a lockout of 300 and the time 1100, 1000 - (1100 - 300) leaves 200 seconds;
  // from 1300 on the result is zero or less and the lock is over.
  const std::int64_t left = newest - (now - setting_int("HTTP_RATE_LIMIT_LOCKOUT_TIME"));
  if (left <= 0) return std::nullopt;
  return left;
}

// Retry-After carries the remaining lock time in seconds, as locked_seconds worked it out.
Response too_many(std::int64_t seconds, const Json& body) {
  Response out = json_answer(429, body);
  out.headers.emplace_back("Retry-After", std::to_string(seconds));
  return out;
}

// Runs in a fixed order: reserve a slot, check the credentials, sign the token, log the attempt,
// answer. A locked client is turned away before any password work or call to the account service,
// and that refusal writes no row, so it does not prolong the lock.
Response signin(const web::Call& call) {
  const Request& request = call.request;
  if (request.method != "POST")
    throw web::HttpError(405, "Specified method is invalid for this resource.", {{"Allow", "POST"}});
  auto* ctx = web::current_request();
  // Without a request context the address is empty, and such attempts share one counter.
  const std::string address = ctx ? ctx->client_address : std::string();
  const std::string username = call.arg("username").value_or("");
  const std::string password = call.arg("password").value_or("");
  const std::string token = call.arg("token").value_or("");
  const std::string remember_me = call.arg("remember_me").value_or("0");
  const std::string admin_login = call.arg("admin_login").value_or("0");

  // Held until this attempt's row is in the login log.
  const SignInAdmission admission = admit_sign_in(address, username);
  if (admission.locked) {
    logger::debug("Kestrune WebAuth :: Too many incorrect login attempts from '{}'.", address);
    return too_many(*admission.locked, {{"status", "error"}, {"message", "Too many login attempts."}});
  }

  // Only the account service's identification headers travel on.
  HttpFields headers;
  if (call.kwargs.is_object())
    for (const auto& [name, value] : call.kwargs.items())
      if (name.size() > 7 && helpers::iequals_ascii(std::string_view(name).substr(0, 7), "X-Plex-") &&
          value.is_string())
        headers.emplace_back(name, value.get<std::string>());

  const Credentials found = check_credentials(username, password, token, admin_login, headers);
  if (found.valid) {
    const std::int64_t lifetime = remember_me == "1" ? EXPIRY_REMEMBER : EXPIRY_DEFAULT;
    // The same lifetime sets the token's exp claim and the cookie's Max-Age, so both run out
    // together.
    const std::int64_t expiry = clock::timestamp() + lifetime;
    const std::string name = json::str(found.user_details, "username");
    const Json user_id = json::field(found.user_details, "user_id");
    // The configured administrator has no user id, so null is kept as null instead of being cast
    // to a number.
    const Json record = {{"user_id", user_id.is_null() ? Json() : Json(helpers::cast_to_int(user_id))},
                         {"user", name},
                         {"user_group", found.user_group},
                         {"exp", expiry}};
    // A random id of its own: two sign-ins of one user in one second must
    // not share a token (a logout of one would end the other).
    Json claims = record;
    claims["jti"] = web::generate_csrf_token();
    const std::string jwt = encode_jwt(claims, setting("JWT_SECRET"));
    // encode_jwt reports failure as an empty string. Stopping here keeps a login without a usable
    // token out of the log.
    if (jwt.empty()) {
      logger::error("Kestrune WebAuth :: Unable to sign a login token: no JWT secret.");
      return json_answer(500, {{"status", "error"}, {"message", "Invalid credentials."}});
    }
    // The row has to be written before the answer goes out: check_jwt_token refuses a token that
    // no row holds, however good its signature is.
    on_login(request, name, record["user_id"], found.user_group, true, !token.empty(), expiry, jwt);
    Response out = json_answer(200, {{"status", "success"}, {"token", jwt}, {"uuid", helpers::hash_pms_uuid()}});
    out.headers.emplace_back("Set-Cookie", login_cookie(jwt, lifetime, cookie_path()));
    // A fresh CSRF token for the new login, so one handed out before the sign-in no longer matches
    // the session.
    renew_csrf_token();
    if (ctx) {
      // The context gets the record without the jti, which is the same four-field shape that
      // check_jwt_token returns.
      ctx->login = record;
      ctx->login_token = jwt;
    }
    return out;
  }
  // One answer for a wrong name, a wrong password and a refused token, so the client does not
  // learn which part failed.
  const Response refused = json_answer(401, {{"status", "error"}, {"message", "Invalid credentials."}});
  if (!username.empty()) {
    on_login(request, username, nullptr, "", false, false);
    if (admin_login == "1")
      logger::debug("Kestrune WebAuth :: Invalid admin login attempt from '{}'.", username);
    else
      logger::debug("Kestrune WebAuth :: Invalid user login attempt from '{}'.", username);
  } else if (!token.empty()) {
    on_login(request, "Plex OAuth", nullptr, "", false, true);
    logger::debug("Kestrune WebAuth :: Invalid Plex OAuth login attempt.");
  }
  return refused;
}

Response logout(const web::Call& call) {
  const Request& request = call.request;
  check_auth_enabled();
  if (const auto token = get_jwt_token(request)) {
    // Only a token that still passes the full check is cleared and logged; the cookie is expired
    // below in either case.
    if (const auto login = check_jwt_token(request)) {
      Users().clear_user_login_token(*token);
      logger::info("Kestrune WebAuth :: {} user '{}' logged out of Kestrune.",
                   capitalised(json::str(*login, "user_group")), json::str(*login, "user"));
    }
  }
  std::string url = http_root() + "auth/login";
  if (const auto back = call.arg("redirect_uri"); back && !back->empty()) url += "?redirect_uri=" + *back;
  Response out = web::redirect(request, url);
  out.headers.emplace_back("Set-Cookie", login_cookie("", 0, cookie_path()));
  // A browser removes a cookie only when the path matches, so a login cookie set at "/" needs an
  // expiry of its own besides the one for the web root.
  if (http_root() != "/") out.headers.emplace_back("Set-Cookie", login_cookie("", 0, "/"));
  if (auto* ctx = web::current_request()) {
    // The rest of this request must no longer act as the user who just left.
    ctx->login = nullptr;
    ctx->login_token.clear();
    if (ctx->session) ctx->session->expire();
  }
  return out;
}

Response login_page(const web::Call& call) {
  check_auth_enabled();
  renew_csrf_token();
  Response out;
  out.content_type = "text/html;charset=utf-8";
  // Plex sign-in runs in the browser: the page asks the account service for
  // a PIN and opens its sign-in page, so it needs both addresses.
  const bool plex_login = CONFIG->get_bool("HTTP_PLEX_ADMIN") || CONFIG->get_bool("ALLOW_GUEST_ACCESS");
  out.body =
      web::serve_template("login.html", {{"title", "Login"},
                                         {"redirect_uri", helpers::url_decode(call.arg("redirect_uri").value_or(""))},
                                         {"plex_login", plex_login},
                                         {"plex_account_url", service_urls::base(Service::account)},
                                         {"plex_auth_url", service_urls::base(Service::plex_auth)}});
  return out;
}

// Sends a signed-in user on to a page under the web root, whatever form the target has. The route
// is public, so the login is checked here.
Response redirect_inside(const web::Call& call) {
  const Request& request = call.request;
  // The login it asks for is the form login's; in the other modes every
  // request acts as the administrator.
  if (AUTH_ENABLED && !take_login(request)) return login_required(request);
  std::string target = call.arg("redirect_uri").value_or("");
  const std::string root = cookie_path();
  // The root is put back at the end, so it is taken off first. With root "/app/", "/app/home"
  // becomes "/home", then "home", and ends as "/app/home" rather than "/app/app/home".
  if (root != "/" && target.starts_with(root)) target.erase(0, root.size());
  for (auto& c : target)
    if (c == '\\') c = '/';
  const auto trimmed = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!target.empty() && trimmed(target.front())) target.erase(0, 1);
  while (!target.empty() && trimmed(target.back())) target.pop_back();
  // Browsers read a leading "//" or "\\" as the start of another host. Because backslashes were
  // turned into slashes and leading slashes removed, "\\host\x" ends as "/host/x" under the root
  // "/", which stays on this site.
  return web::redirect(request, http_root() + target);
}

// The first positional argument picks the page; no argument leads to the login page, and a second
// one is a 404.
web::Reply auth_handler(const web::Call& call) {
  const std::string sub = call.args.empty() ? "index" : call.args.front();
  if (call.args.size() > 1) throw web::HttpError(404, "The path '/" + call.request.path + "' was not found.");
  if (sub == "index") throw web::HttpRedirect(http_root() + "auth/login");
  if (sub == "login") return login_page(call);
  if (sub == "logout") return logout(call);
  if (sub == "signin") return signin(call);
  if (sub == "redirect") return redirect_inside(call);
  throw web::HttpError(404, "The path '/" + call.request.path + "' was not found.");
}

}  // namespace

// The server's hash in the name keeps several installations on one host from overwriting each
// other's login cookie, as cookies are not separated by port.
std::string jwt_cookie_name() { return "kestrune_token_" + helpers::hash_pms_uuid(); }

// Returns an empty string on any failure, an empty secret included, so callers must test for it
// before using the result.
std::string encode_jwt(const Json& record, const std::string& secret) {
  if (secret.empty()) return "";
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return "";
  JwtPtr jwt(raw);
  const std::string claims = record.dump();
  if (jwt_add_grants_json(jwt.get(), claims.c_str()) != 0) return "";
  // The algorithm has to be set before encoding, since libjwt otherwise writes an unsigned token.
  if (jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                  static_cast<int>(secret.size())) != 0)
    return "";
  std::unique_ptr<char, CharFree> text(jwt_encode_str(jwt.get()));
  return text ? std::string(text.get()) : std::string();
}

std::optional<Json> decode_jwt(const std::string& token, const std::string& secret, std::int64_t now) {
  // An empty secret must not verify anything, and the length limit spares the work of parsing huge
  // cookies.
  if (secret.empty() || token.empty() || token.size() > 8192) return std::nullopt;
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0)
    return std::nullopt;
  JwtPtr jwt(raw);
  // The library accepts any HMAC size under the key: only ours counts.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return std::nullopt;
  std::unique_ptr<char, CharFree> claims(jwt_get_grants_json(jwt.get(), nullptr));
  if (!claims) return std::nullopt;
  Json record = json::parse_or_null(claims.get());
  if (!record.is_object()) return std::nullopt;
  const Json& exp = json::field(record, "exp");
  // A token without an integer exp is refused, so none lasts forever. The leeway absorbs small
  // clock differences: were JWT_LEEWAY 10, a token with exp 1000 would pass at 1010 and fail at
  // 1011.
  if (!exp.is_number_integer() || exp.get<std::int64_t>() + JWT_LEEWAY < now) return std::nullopt;
  return record;
}

// Looks through each Cookie header and returns the first non-empty value under this server's
// cookie name. The split is at the first "=", so any further "=" stays part of the value.
std::optional<std::string> get_jwt_token(const Request& request) {
  const std::string name = jwt_cookie_name();
  for (const auto& [header, value] : request.headers) {
    if (!helpers::iequals_ascii(header, "Cookie")) continue;
    for (const auto& part : helpers::split_string(value, ";")) {
      std::string_view piece(part);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == name && eq + 1 < piece.size())
        return std::string(piece.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Cheap checks come first: the signature and expiry are tested before the database is asked. The
// log lookup is what makes logout and revocation work, because a signed token alone would stay
// valid until its exp.
std::optional<Json> check_jwt_token(const Request& request) {
  const auto token = get_jwt_token(request);
  if (!token) return std::nullopt;
  auto record = decode_jwt(*token, setting("JWT_SECRET"), clock::timestamp());
  if (!record) return std::nullopt;
  // Revoked or logged out: no row holds the token any more.
  if (Users().get_user_login(*token).empty()) return std::nullopt;
  Json login = {{"user_id", json::field(*record, "user_id")},
                {"user", json::field(*record, "user")},
                {"user_group", json::field(*record, "user_group")},
                {"exp", json::field(*record, "exp")}};
  return login;
}

// Tries the configured user name and password first, then falls back to the Plex token. An empty
// name, password or stored hash skips the first step, so an unset password never matches an empty
// one.
Credentials check_credentials(const std::string& username, const std::string& password, const std::string& token,
                              const std::string& admin_login, const HttpFields& headers) {
  const std::string stored = setting("HTTP_PASSWORD");
  if (!username.empty() && !password.empty() && !stored.empty()) {
    // Both checks run whatever the first says, so timing tells nothing.
    const bool name_ok = hashing::equals(username, setting("HTTP_USERNAME"));
    const bool password_ok = verify_password(password, stored);
    if (name_ok && password_ok) return {true, {{"user_id", nullptr}, {"username", username}}, "admin"};
  }
  // A sign-in marked as admin needs HTTP_PLEX_ADMIN; guest access alone opens this way only for
  // the ordinary form.
  if (setting_on("HTTP_PLEX_ADMIN") || (admin_login != "1" && setting_on("ALLOW_GUEST_ACCESS"))) {
    if (auto found = plex_user_login(token, headers)) return {true, std::move(found->first), found->second};
  }
  return {};
}

// Turns an account token into a local user and a group. The account must match a user in the local
// database; an administrator is accepted at once, while a guest must also be allowed, not deleted,
// and have a server token that could be stored.
std::optional<std::pair<Json, std::string>> plex_user_login(const std::string& token, const HttpFields& headers) {
  if (token.empty()) return std::nullopt;
  const auto account = PlexTV(token, headers).get_plex_account_details();
  if (!account || json::str(*account, "user_id").empty()) {
    logger::warn("Kestrune WebAuth :: Unable to retrieve Plex.tv user for OAuth token.");
    return std::nullopt;
  }
  const std::string account_id = json::to_text(json::field(*account, "user_id"));
  Json user = Users().get_details({.user_id = account_id});
  // The record found must carry the id that was asked for; anything else is not this account and
  // must not lend it its rights.
  if (json::to_text(json::field(user, "user_id")) != account_id) return std::nullopt;
  const std::string username = json::str(user, "username");
  // Tested before the guest rules, so an administrator needs neither allow_guest nor a server
  // token.
  if (setting_on("HTTP_PLEX_ADMIN") && helpers::bool_true(json::field(user, "is_admin")))
    return std::pair{user, "admin"};
  if (!helpers::bool_true(json::field(user, "allow_guest")) || helpers::bool_true(json::field(user, "deleted_user")))
    return std::nullopt;
  if (!setting_on("ALLOW_GUEST_ACCESS")) return std::nullopt;

  // The second call uses the user_token from the account details, not the token the client sent.
  const auto server_token = PlexTV(json::str(*account, "user_token"), headers).get_server_token();
  if (!server_token || server_token->empty()) {
    logger::warn("Kestrune WebAuth :: Unable to retrieve Plex.tv server token for user '{}'.", username);
    return std::nullopt;
  }
  logger::debug("Kestrune WebAuth :: Registering token for user '{}' in the database.", username);
  try {
    MonitorDatabase db;
    db.action("UPDATE users SET server_token = ? WHERE user_id = ?",
              Json::array({*server_token, helpers::cast_to_int(Json(account_id))}));
  } catch (const DatabaseError& e) {
    if (e.kind() == DatabaseError::Kind::locked)
      logger::warn("Kestrune WebAuth :: Unable to register user '{}' in database.", username);
    else
      logger::warn("Kestrune WebAuth :: Unable to register user '{}' in database: {}.", username, e.what());
    // Without the stored server token the guest sign-in is refused, even though the account itself
    // was accepted.
    return std::nullopt;
  } catch (const std::exception& e) {
    logger::warn("Kestrune WebAuth :: Unable to register user '{}' in database: {}.", username, e.what());
    return std::nullopt;
  }
  (void)users::refresh_users();
  return std::pair{user, "guest"};
}

// Proxies append the address they see to the end of X-Forwarded-For, so the last entry of the last
// such header comes from the nearest proxy, while earlier ones may be the client's own invention.
// "a, b " gives "b"; no header gives an empty string.
std::string proxy_client_address(const web::Headers& headers) {
  const std::string* last = nullptr;
  for (const auto& [name, value] : headers)
    if (helpers::iequals_ascii(name, "X-Forwarded-For")) last = &value;
  if (!last) return {};
  std::string_view entry(*last);
  if (const auto comma = entry.rfind(','); comma != std::string_view::npos) entry.remove_prefix(comma + 1);
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  return std::string(entry);
}

// Only looks: it reserves nothing and leaves running attempts out. Code about to check a password
// needs admit_sign_in.
std::optional<std::int64_t> check_rate_limit(const std::string& ip_address) {
  return locked_seconds("ip_address", ip_address, 0);
}

// The caller keeps the result alive until the attempt's outcome is logged; dropping it earlier
// leaves a gap in which the attempt counts nowhere. With a limit of 5, three recent failures and
// two attempts running, the next one sees 3 + 2 = 5 and is locked.
SignInAdmission admit_sign_in(const std::string& ip_address, const std::string& username) {
  // One admission at a time: the count read and the reservation made under
  // one lock, so attempts checked at once cannot all pass a count of the
  // attempts already finished.
  std::lock_guard g(g_attempts_mu);
  const std::int64_t by_address = in_flight(g_attempts_by_address, ip_address);
  SignInAdmission out;
  out.locked = locked_seconds("ip_address", ip_address, by_address);
  // The name is counted as well as the address, so guesses at one account from many addresses
  // still add up. An empty name, as in a token sign-in, is left out.
  if (!out.locked && !username.empty())
    out.locked = locked_seconds("user", username, in_flight(g_attempts_by_name, username));
  if (out.locked) return out;
  // The shared_ptr holds no object, only a deleter, which runs even for a null pointer once the
  // last copy is gone. The address and name are captured by value because they must outlive this
  // call. The deleter takes g_attempts_mu itself, so a slot must not be dropped while that lock is
  // held.
  out.slot = std::shared_ptr<void>(nullptr, [address = ip_address, name = username](void*) {
    std::lock_guard release(g_attempts_mu);
    leave(g_attempts_by_address, address);
    if (!name.empty()) leave(g_attempts_by_name, name);
  });
  ++g_attempts_by_address[ip_address];
  if (!username.empty()) ++g_attempts_by_name[username];
  return out;
}

// Nothing means the request may go on; a response means it ends here. A signed-in user without
// admin rights is sent to the web root rather than to the login page, since a new login would not
// help.
std::optional<Response> check_auth(const Request& request, const web::Route& route) {
  if (route.access == web::Access::public_route) return std::nullopt;
  const auto login = take_login(request);
  if (!login) return login_required(request);
  if (route.access == web::Access::admin && json::str(*login, "user_group") != "admin")
    return web::redirect(request, http_root());
  return std::nullopt;
}

std::optional<Response> check_csrf_token(const Request& request, const web::Route& route) {
  if (!request.segments.empty() && request.segments.front() == "api") return std::nullopt;
  // The public newsletter page changes nothing; its login form posts the
  // newsletter password from a page that has no session to carry a token.
  if (route.name == "newsletter" && route.access == web::Access::public_route) return std::nullopt;
  const std::string api_key = setting("API_KEY");
  const std::string sent_key = web::header_value(request.headers, "X-Api-Key");
  // Both keys must be non-empty before they are compared, otherwise a missing header would equal
  // an unset API_KEY.
  if (!api_key.empty() && !sent_key.empty() && hashing::equals(sent_key, api_key)) return std::nullopt;
  // Every method but the safe ones may change state (PATCH and any verb the
  // server takes in future included), not just the ones a form can send.
  if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return std::nullopt;
  const auto* ctx = web::current_request();
  const std::string stored = ctx && ctx->session ? ctx->session->csrf_token() : std::string();
  const std::string sent = web::header_value(request.headers, "X-CSRF-Token");
  // Two empty strings would compare equal, so a request without a session or without the header
  // must fail before the comparison.
  if (!stored.empty() && !sent.empty() && hashing::equals(sent, stored)) return std::nullopt;
  if (web::may_log_refusal()) logger::error("Kestrune WebAuth :: CSRF token validation failed for /{}", request.path);
  return web::error_page(403, "CSRF token validation failed for /" + request.path);
}

// Returns nothing when the request may go on, otherwise the 401 or 429 to send. Unlike the form
// login it issues no token: the browser repeats the header each time, and the cache spares
// repeated password checks.
std::optional<Response> check_basic_auth(const Request& request, const std::string& client_address,
                                         const std::string& username, const std::string& password_hash) {
  std::string stored = setting("HTTP_PASSWORD");
  std::string account = setting("HTTP_USERNAME");
  // The configured password takes precedence; the caller's account is used only when none is set.
  if (stored.empty()) {
    stored = password_hash;
    account = username;
  }
  Response refused = web::error_page(401, "You are not authorized to access that resource");
  refused.headers.emplace_back("WWW-Authenticate", std::string("Basic realm=\"") + BASIC_AUTH_REALM + "\"");
  const std::string header = web::header_value(request.headers, "Authorization");
  const auto credentials = basic_credentials(header);
  if (!credentials) return refused;
  // Keyed by the stored hash too: a new password makes old entries useless.
  const std::string key = hashing::sha256_hex(header + '\n' + stored);
  // A hit skips the admission too, so a client with recently verified credentials keeps working
  // while others at its address are locked out.
  if (basic_cached(key)) return std::nullopt;
  const SignInAdmission admission = admit_sign_in(client_address, credentials->first);
  if (admission.locked) {
    logger::debug("Kestrune WebAuth :: Too many incorrect login attempts from '{}'.", client_address);
    return too_many(*admission.locked,
                    {{"status", "429 Too Many Requests"}, {"message", "Too many login attempts."}, {"error", true}});
  }
  // Both results are computed before either is tested, so a wrong name does not answer faster than
  // a wrong password. An empty stored hash never passes.
  const bool name_ok = hashing::equals(credentials->first, account);
  const bool password_ok = !stored.empty() && verify_password(credentials->second, stored);
  if (name_ok && password_ok) {
    remember_basic(key);
    return std::nullopt;
  }
  // Only failures are logged here, as a success would add a row whenever the cache entry expires.
  // The row is written while the admission is still held, so the attempt is counted without a gap.
  LoginAttempt a;
  a.user = credentials->first;
  a.ip_address = client_address;
  a.host = web::header_value(request.headers, "Host");
  a.user_agent = web::header_value(request.headers, "User-Agent");
  Users().set_user_login(a);
  logger::debug("Kestrune WebAuth :: Invalid basic authentication attempt from '{}'.", credentials->first);
  return refused;
}

// An empty function brings back the built-in hash check. A check already running finishes with the
// verifier it copied.
void set_password_verifier(std::function<bool(std::string_view, std::string_view)> verifier) {
  std::lock_guard g(g_verifier_mu);
  g_verifier = std::move(verifier);
}

// After this, each client's next basic request goes through the password check again.
void reset_basic_auth_cache() {
  std::lock_guard g(g_basic_mu);
  g_basic_cache.clear();
}

// The token to spare comes from the request context, where take_login or signin put it; without a
// context an empty string is passed.
bool end_other_logins() {
  const auto* ctx = web::current_request();
  return Users().clear_other_user_login_tokens(ctx ? ctx->login_token : std::string());
}

// The route is public because the login page must be reachable without a login; check_auth lets it
// through, and the pages behind it make their own checks. Positional arguments carry the page name
// to auth_handler.
std::vector<web::Route> auth_routes() {
  web::Route auth;
  auth.name = "auth";
  auth.handler = auth_handler;
  auth.access = web::Access::public_route;
  auth.output = web::Output::raw;
  auth.positional = true;
  return {std::move(auth)};
}

}  // namespace vornix::webauth
