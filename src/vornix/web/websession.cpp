#include "vornix/web/websession.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "vornix/core/clock.h"

namespace vornix::web {

struct SessionStore::Data {
  std::mutex lock;  // the explicit session lock
  mutable std::mutex values_mu;
  Json values = Json::object();
  std::chrono::steady_clock::time_point last_used;
};

namespace {

std::string random_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for a session id");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

std::string generate_csrf_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for a CSRF token");
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += alphabet[(bits << (6 - held)) & 63];
  return out;
}

std::string get_session_csrf_token(WebSession& session) {
  session.acquire_lock();
  const Json stored = session.get("_csrf_token");
  if (stored.is_string() && !stored.get<std::string>().empty()) return stored.get<std::string>();
  std::string token = generate_csrf_token();
  session.set("_csrf_token", token);
  return token;
}

void SessionStore::expire_locked(std::chrono::steady_clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->last_used > kIdleTimeout)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<SessionStore::Data> SessionStore::find(std::string_view id) {
  const auto now = clock::monotonic();
  std::lock_guard g(mu_);
  expire_locked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (now - it->second->last_used > kIdleTimeout) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second->last_used = now;
  return it->second;
}

std::pair<std::string, std::shared_ptr<SessionStore::Data>> SessionStore::create() {
  auto data = std::make_shared<Data>();
  data->last_used = clock::monotonic();
  std::string id = random_id();
  std::lock_guard g(mu_);
  sessions_[id] = data;
  return {id, data};
}

std::size_t SessionStore::size() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

void SessionStore::drop(std::string_view id) {
  std::lock_guard g(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

RequestSession::RequestSession(SessionStore& store, std::string cookie_id) : store_(store) {
  if (!cookie_id.empty()) data_ = store_.find(cookie_id);
  if (data_) id_ = std::move(cookie_id);
}

RequestSession::~RequestSession() {
  if (locked_ && data_) data_->lock.unlock();
}

void RequestSession::ensure() {
  if (data_) return;
  auto [id, data] = store_.create();
  data_ = std::move(data);
  id_ = id;
  new_id_ = std::move(id);
  expired_ = false;
}

void RequestSession::expire() {
  if (!id_.empty()) store_.drop(id_);
  if (locked_ && data_) data_->lock.unlock();
  locked_ = false;
  data_.reset();
  id_.clear();
  new_id_.reset();
  expired_ = true;
}

Json RequestSession::get(std::string_view key) const {
  if (!data_) return nullptr;
  std::lock_guard g(data_->values_mu);
  return json::field(data_->values, key);
}

void RequestSession::set(std::string_view key, Json value) {
  ensure();
  std::lock_guard g(data_->values_mu);
  data_->values[std::string(key)] = std::move(value);
}

void RequestSession::erase(std::string_view key) {
  if (!data_) return;
  std::lock_guard g(data_->values_mu);
  data_->values.erase(std::string(key));
}

void RequestSession::acquire_lock() {
  if (locked_) return;
  ensure();
  data_->lock.lock();
  locked_ = true;
}

std::string session_cookie(const std::string& name, const std::string& id, bool secure, const std::string& path) {
  std::string out = name + "=" + id + "; Path=" + path + (id.empty() ? "; Max-Age=0" : "") + "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

}  // namespace vornix::web
