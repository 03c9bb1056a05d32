/*
 * Holds per-browser values in memory and gives each request a handle on them. The handle looks up
 * the cookie's id when it is built; reads and writes then go to the shared Data, and the first
 * write stores an entry under a fresh id. Until then the CSRF token is computed from the id alone.
 * The store's map, order list and count of sessions without a login change together under its
 * mutex, while Data carries its own locks because a request may still hold it after the store has
 * let it go.
 */
#include "vornix/web/websession.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "vornix/core/clock.h"
#include "vornix/web/weblimits.h"

namespace vornix::web {

struct SessionStore::Data {
  std::mutex lock;  // the explicit session lock
  // Held for single reads and writes of `values`, so a reader need not wait for a request that
  // keeps `lock` until its end.
  mutable std::mutex values_mu;
  Json values = Json::object();
  std::chrono::steady_clock::time_point last_used;
  bool with_login = false;           // under the store's mutex
  std::atomic<bool> revoked{false};  // an ended session: its id names no token
};

namespace {

// Two digits per byte make 64 characters, the shape that the RequestSession constructor tests
// cookie ids for; change both together.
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

// The key of derived CSRF tokens: random per process, so a token ends with
// the process as a stored one does.
const unsigned char* token_key() {
  static const auto key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
      throw std::runtime_error("no random source for the CSRF key");
    return k;
  }();
  return key.data();
}

std::string base64url(const unsigned char* bytes, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[(bits >> held) & 63];
    }
  }
  // Left-over bits are filled up with zeros: 32 bytes are 256 bits, 42 full characters take 252,
  // and the last 4 bits make the 43rd.
  if (held > 0) out += alphabet[(bits << (6 - held)) & 63];
  return out;
}

// HMAC-SHA-256 of the session id under the process key: only this process
// can make it, and only a client holding the id's cookie can send it back.
std::string derived_token(const std::string& id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string text = "csrf:" + id;
  if (!HMAC(EVP_sha256(), token_key(), 32, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len))
    throw std::runtime_error("cannot derive a CSRF token");
  return base64url(mac, len);
}

}  // namespace

std::string generate_csrf_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for a CSRF token");
  return base64url(bytes, sizeof bytes);
}

std::string get_session_csrf_token(WebSession& session) {
  std::string token = session.csrf_token();
  return token.empty() ? session.renew_csrf_token() : token;
}

namespace {

std::chrono::steady_clock::duration idle_time(const SessionStore::Data& d) {
  return d.with_login || d.revoked ? std::chrono::steady_clock::duration(limits::kSessionIdle)
                                   : std::chrono::steady_clock::duration(limits::kAnonymousSessionIdle);
}

}  // namespace

// The id may stay behind in anonymous_order_, whose readers skip ids that are no longer stored;
// this saves a search of the list.
void SessionStore::erase_locked(std::map<std::string, std::shared_ptr<Data>, std::less<>>::iterator it) {
  if (!it->second->with_login) --anonymous_;
  sessions_.erase(it);
}

void SessionStore::expire_locked(std::chrono::steady_clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (now - it->second->last_used > idle_time(*it->second)) erase_locked(it);
    it = next;
  }
  // The order list keeps no more than the ids still stored, twice over.
  if (anonymous_order_.size() > 2 * anonymous_ + 64) {
    // With 100 sessions without a login, the list is rebuilt once it passes 264 ids; the order of
    // those kept does not change.
    std::deque<std::string> kept;
    for (auto& id : anonymous_order_)
      if (auto found = sessions_.find(id); found != sessions_.end() && !found->second->with_login)
        kept.push_back(std::move(id));
    anonymous_order_.swap(kept);
  }
}

std::shared_ptr<SessionStore::Data> SessionStore::find(std::string_view id) {
  const auto now = clock::monotonic();
  std::lock_guard g(mu_);
  expire_locked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // The sweep runs at most once a minute, so an entry can be overdue and still stored; without
  // this test the lookup would revive it.
  if (now - it->second->last_used > idle_time(*it->second)) {
    erase_locked(it);
    return nullptr;
  }
  it->second->last_used = now;
  return it->second;
}

std::shared_ptr<SessionStore::Data> SessionStore::create(const std::string& id) {
  auto data = std::make_shared<Data>();
  data->last_used = clock::monotonic();
  std::lock_guard g(mu_);
  // Removed through erase_locked so that the count is right before the increment below; merely
  // assigning over the entry would count the id twice.
  if (auto old = sessions_.find(id); old != sessions_.end()) erase_locked(old);
  sessions_[id] = data;
  ++anonymous_;
  anonymous_order_.push_back(id);
  // Ids of sessions gone or marked as logins are popped without effect, and the loop goes on until
  // a real removal brings the count back to the limit.
  while (anonymous_ > limits::kMaxAnonymousSessions && !anonymous_order_.empty()) {
    const std::string oldest = std::move(anonymous_order_.front());
    anonymous_order_.pop_front();
    if (auto it = sessions_.find(oldest); it != sessions_.end() && !it->second->with_login) erase_locked(it);
  }
  return data;
}

std::pair<std::string, std::shared_ptr<SessionStore::Data>> SessionStore::create() {
  std::string id = random_id();
  auto data = create(id);
  return {std::move(id), std::move(data)};
}

// Works for an id that was never stored too, since such an id still names a derived token.
void SessionStore::revoke(const std::string& id) { create(id)->revoked = true; }

void SessionStore::mark_login(std::string_view id) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->with_login) return;
  it->second->with_login = true;
  --anonymous_;
}

std::size_t SessionStore::size() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

std::size_t SessionStore::anonymous_size() const {
  std::lock_guard g(mu_);
  return anonymous_;
}

void SessionStore::drop(std::string_view id) {
  std::lock_guard g(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) erase_locked(it);
}

RequestSession::RequestSession(SessionStore& store, std::string cookie_id) : store_(store) {
  if (!cookie_id.empty()) data_ = store_.find(cookie_id);
  // id_ stays empty, so the request acts as if it had sent no cookie and yields no token until a
  // new id is made.
  if (data_ && data_->revoked) {
    data_.reset();
    return;
  }
  // An id the store does not hold still names the caller's derived token,
  // as long as it looks like one of ours.
  if (data_ || (cookie_id.size() == 64 && cookie_id.find_first_not_of("0123456789abcdef") == std::string::npos))
    id_ = std::move(cookie_id);
}

// A std::mutex must be unlocked by the thread that locked it, so the object has to be destroyed on
// that thread.
RequestSession::~RequestSession() {
  if (locked_ && data_) data_->lock.unlock();
}

void RequestSession::mint_id() {
  id_ = random_id();
  new_id_ = id_;
  expired_ = false;
}

void RequestSession::ensure() {
  if (data_) return;
  // A stored session never takes an id the client chose: an id from the
  // cookie is replaced, and the token the pages hold carries over.
  const std::string carried = id_.empty() ? std::string() : derived_token(id_);
  // An id minted earlier in this request is kept, as its token may already be on the page. A
  // cookie's id A is replaced by B, and the token of A is then stored as a value because deriving
  // from B gives another.
  if (!new_id_) mint_id();
  data_ = store_.create(id_);
  if (!carried.empty()) {
    std::lock_guard g(data_->values_mu);
    data_->values["_csrf_token"] = carried;
  }
  expired_ = false;
}

std::string RequestSession::csrf_token() const {
  if (data_) {
    std::lock_guard g(data_->values_mu);
    const Json& stored = json::field(data_->values, "_csrf_token");
    if (stored.is_string() && !stored.get<std::string>().empty()) return stored.get<std::string>();
  }
  return id_.empty() ? std::string() : derived_token(id_);
}

std::string RequestSession::renew_csrf_token() {
  if (data_) {
    acquire_lock();
    std::string token = generate_csrf_token();
    set("_csrf_token", token);
    return token;
  }
  // Nothing is stored in this case, so changing the id is what changes the token.
  mint_id();
  return derived_token(id_);
}

void RequestSession::mark_login(bool with_login) {
  if (with_login && data_ && !id_.empty()) store_.mark_login(id_);
}

void RequestSession::expire() {
  // The id is kept as ended, so that its derived token ends with it.
  if (!id_.empty()) store_.revoke(id_);
  // Revoking replaced the store's entry, so data_ may be the last owner of the mutex; it must be
  // unlocked before the reset destroys it.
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
  // An empty id yields "name=; Path=/; Max-Age=0" and the flags. The path must equal the one the
  // cookie was set with, or the browser keeps the old cookie.
  std::string out = name + "=" + id + "; Path=" + path + (id.empty() ? "; Max-Age=0" : "") + "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

}  // namespace vornix::web
