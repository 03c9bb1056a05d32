// Web sessions: the per-browser values a request may keep (the CSRF token,
// the login), held in memory for the life of the process.
//
// `WebSession` is what the data layer and the handlers use through the
// request context; `SessionStore` keeps the sessions. A session is made on
// the first store, named by 32 random bytes in the cookie
// "kestrune_session_<hash_pms_uuid>", and ends after 60 idle minutes.
//
// Thread safety: every function may be called from any thread. Reading a
// value takes no session lock; a request that writes takes the session lock
// first (`acquire_lock`), and it is released when the request ends, so two
// writing requests of one session run one after the other.
#pragma once

#include <chrono>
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
};

class SessionStore {
 public:
  static constexpr std::chrono::minutes kIdleTimeout{60};

  struct Data;

  // The session of `id`; nothing when unknown or idle too long (dropped then).
  std::shared_ptr<Data> find(std::string_view id);
  // A new empty session and its id (64 lower-case hex digits).
  std::pair<std::string, std::shared_ptr<Data>> create();
  std::size_t size() const;
  // Drops the session of `id` (nothing when unknown).
  void drop(std::string_view id);

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Data>, std::less<>> sessions_;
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

  // The id of a session made during this request (its cookie must be sent).
  const std::optional<std::string>& new_id() const { return new_id_; }
  // True when the request ended its session (its cookie must be cleared).
  bool expired() const { return expired_; }

 private:
  void ensure();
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

// The CSRF token of the session ("_csrf_token"), made and stored on first
// use. Takes the session's lock for the rest of the request first, so two
// requests of one session never make two tokens.
std::string get_session_csrf_token(WebSession& session);

// The Set-Cookie value of a new session; an empty `id` clears the cookie
// (Max-Age=0).
std::string session_cookie(const std::string& name, const std::string& id, bool secure, const std::string& path);

}  // namespace vornix::web
