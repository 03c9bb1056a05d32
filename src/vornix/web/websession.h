// Web sessions: the per-browser values a request may keep (the CSRF token,
// the login), held in memory for the life of the process.
//
// `WebSession` is what the data layer and the handlers use through the
// request context; `SessionStore` keeps the sessions. A session is named by
// 32 random bytes in the cookie "kestrune_session_<hash_pms_uuid>" and is
// stored only when a value is stored in it: the CSRF token of a caller
// without a stored session is derived from the cookie's id with a secret of
// the process (a login form costs the server nothing). Sessions of requests
// with a login end after limits::kSessionIdle; the others after
// limits::kAnonymousSessionIdle, and at most limits::kMaxAnonymousSessions
// of them are kept (the oldest go first).
//
// Thread safety: every function may be called from any thread. Reading a
// value takes no session lock; a request that writes takes the session lock
// first (`acquire_lock`), and it is released when the request ends, so two
// writing requests of one session run one after the other.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::web {

// The session of the current request, as the data layer sees it.
class WebSession {
 public:
  virtual ~WebSession() = default;
  // The stored value, or null.
  virtual Json get(std::string_view key) const = 0;
  // Stores a value; makes the session (and its cookie) when there is none.
  virtual void set(std::string_view key, Json value) = 0;
  virtual void erase(std::string_view key) = 0;
  // Takes the session's lock until the request ends; a second call in the
  // same request does nothing.
  virtual void acquire_lock() = 0;
  virtual bool locked() const = 0;
  // Ends the session: its values are gone and its cookie is cleared.
  virtual void expire() = 0;
  // The CSRF token of this session: the stored "_csrf_token", else one
  // derived from the session's id; "" when the session has no id yet.
  virtual std::string csrf_token() const = 0;
  // A new CSRF token: stored when the session is, else a new session id
  // (and cookie) whose derived token it is. Answers the token.
  virtual std::string renew_csrf_token() = 0;
};

class SessionStore {
 public:
  struct Data;

  // The session of `id`; nothing when unknown or idle too long (dropped then).
  std::shared_ptr<Data> find(std::string_view id);
  // Stores a new empty session under `id` (a session without a login until
  // marked); past limits::kMaxAnonymousSessions the oldest of those goes.
  std::shared_ptr<Data> create(const std::string& id);
  // The same under a new random id (64 lower-case hex digits).
  std::pair<std::string, std::shared_ptr<Data>> create();
  // Marks the session of `id` as one of a login: it is kept for the longer
  // idle time and never dropped for the cap.
  void mark_login(std::string_view id);
  std::size_t size() const;
  // Sessions stored without a login.
  std::size_t anonymous_size() const;
  // Drops the session of `id` (nothing when unknown).
  void drop(std::string_view id);
  // Ends the session of `id` and remembers the id as ended for the longer
  // idle time (counted with the sessions without a login), so that the
  // token derived from it is refused.
  void revoke(const std::string& id);

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);
  void erase_locked(std::map<std::string, std::shared_ptr<Data>, std::less<>>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Data>, std::less<>> sessions_;
  // Ids of sessions without a login, oldest first (ids of sessions gone or
  // marked since are skipped when met).
  std::deque<std::string> anonymous_order_;
  std::size_t anonymous_ = 0;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The session of one request: reads the store's session named by the
// cookie, makes one on the first store, and releases the lock at the end.
class RequestSession final : public WebSession {
 public:
  RequestSession(SessionStore& store, std::string cookie_id);
  ~RequestSession() override;
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  Json get(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void erase(std::string_view key) override;
  void acquire_lock() override;
  bool locked() const override { return locked_; }
  void expire() override;
  std::string csrf_token() const override;
  std::string renew_csrf_token() override;

  // Marks a stored session as one of a login (the request had one).
  void mark_login(bool with_login);

  // The id of a session made during this request (its cookie must be sent).
  const std::optional<std::string>& new_id() const { return new_id_; }
  // True when the request ended its session (its cookie must be cleared).
  bool expired() const { return expired_; }

 private:
  void ensure();
  // Gives the request a new id (and cookie) without storing a session.
  void mint_id();
  SessionStore& store_;
  std::shared_ptr<SessionStore::Data> data_;
  std::string id_;
  std::optional<std::string> new_id_;
  bool locked_ = false;
  bool expired_ = false;
};

// A new CSRF token: 32 bytes of the cryptographic random source in URL-safe
// Base64 without padding (43 characters). Throws std::runtime_error when the
// random source fails.
std::string generate_csrf_token();

// The CSRF token of the session for a page to send back: the stored one,
// else the one derived from the session's id (an id, and its cookie, is
// made when the request has none). Stores nothing.
std::string get_session_csrf_token(WebSession& session);

// The Set-Cookie value of a new session; an empty `id` clears the cookie
// (Max-Age=0).
std::string session_cookie(const std::string& name, const std::string& id, bool secure, const std::string& path);

}  // namespace vornix::web
