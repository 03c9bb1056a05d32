/*
 * Keeps companion device rows in the mobile_devices table, tracks pairing tokens in memory, and
 * prepares encrypted pushes. A registration passes through add_mobile_device, which writes the
 * row, refreshes the log mask and last_seen, then hands the remote check to a detached thread that
 * ends in set_official; revalidate_devices later runs the same check over rows not yet confirmed.
 * For a push, push_content builds the plaintext, trim_to_relay_limit has to cut it before
 * encryption, and encrypt_push derives a key and seals the result. Shared state is split by mutex:
 * one for settings, one for the pairing tokens and their expiry thread, one for the count of
 * running checks. Database and network failures are mostly turned into log lines and return
 * values, while failures of the crypto library are thrown.
 */
#include "vornix/notify/mobile_app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/threads.h"

namespace vornix::mobile_app {

namespace {

std::mutex g_settings_mu;
std::string g_onesignal_app_id;
// Empty means random_bytes uses RAND_bytes; like the application id above, it is read and written
// under g_settings_mu.
RandomSource g_random;

// ---- Temporary tokens: one map, one mutex, one expiry thread ----

struct TempTokens {
  // Guards every other member; expiry_loop gives it up only while it waits on cv.
  std::mutex mu;
  // Serves two kinds of waiter, the expiry thread waiting for a deadline or a change and
  // clear_temp_device_tokens waiting for that thread to end, so signals use notify_all.
  std::condition_variable cv;
  // Pending tokens carry their deadline; verified ones none.
  std::map<std::string, std::optional<clock::MonoTime>> map;
  std::uint64_t generation = 0;  // moves with every change, so the waiter re-reads the map
  // Set under mu before the thread is started and cleared under mu as it ends, so at most one
  // expiry thread serves the map.
  bool waiter_running = false;
  // Asks the expiry thread to leave even though deadlines may remain.
  bool stopping = false;
};

TempTokens& temp_tokens() {
  static auto* tokens = new TempTokens();  // outlives any waiter at exit
  return *tokens;
}

// Removes the pending tokens whose time is up, until none is pending.
void expiry_loop() {
  TempTokens& t = temp_tokens();
  std::unique_lock lock(t.mu);
  while (!t.stopping) {
    std::optional<clock::MonoTime> next;
    // Finds the earliest deadline by a full scan. Verified tokens have no deadline and are passed
    // over, so they neither wake this thread nor expire.
    for (const auto& [token, deadline] : t.map)
      if (deadline && (!next || *deadline < *next)) next = deadline;
    // With nothing pending the thread ends rather than idle; the next added token starts a new
    // one.
    if (!next) break;
    // The value is taken while the lock is held, so a change made during the wait shows as a
    // difference. The wait then ends early and the loop picks the earliest deadline afresh.
    const std::uint64_t seen = t.generation;
    clock::wait_until(lock, t.cv, *next, [&] { return t.stopping || t.generation != seen; });
    const auto now = clock::monotonic();
    // Runs after every wake-up, whether by deadline or by change; tokens whose deadline is still
    // ahead stay, and erase returns the next valid iterator.
    for (auto it = t.map.begin(); it != t.map.end();) {
      if (it->second && *it->second <= now)
        it = t.map.erase(it);
      else
        ++it;
    }
  }
  // Cleared under the same lock hold as the last look at the map. A concurrent add therefore
  // either happens before that look and is seen, or finds the flag false and starts a new thread.
  t.waiter_running = false;
  t.cv.notify_all();
}

// ---- Checks started by registrations ----

std::mutex g_checks_mu;
std::condition_variable g_checks_cv;
// Raised by add_mobile_device before its thread starts and lowered when the check is over; guarded
// by g_checks_mu.
int g_checks_running = 0;

// Shared by the relay and OneSignal checks. Redirects stay off because the relay request carries
// the push token in its body, and auto_raise is off because the callers judge the status code
// themselves.
request::Options check_options() {
  request::Options options;
  options.timeout = REQUEST_TIMEOUT;
  options.allow_redirects = false;
  options.verify = true;
  options.auto_raise = false;
  return options;
}

// An outside id as one path segment: anything but unreserved characters
// percent-encoded, so it cannot reach another path.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, and the
  // shift below needs an index from 0 to 15.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High half first, then low half: '/' is 0x2F, so "a/b" becomes "a%2Fb".
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string str_of(const Json& row, std::string_view key) { return json::to_text(json::field(row, key)); }

}  // namespace

std::string relay_device_id(std::string_view push_token) {
  // Both cases share one label, so devices without a usable push token cannot be told apart by it.
  if (push_token.empty() || push_token == _PUSH_DISABLED) return "none";
  return hashing::sha256_hex(push_token).substr(0, 16);
}

std::string device_label(const Json& device) {
  std::string name = str_of(device, "friendly_name");
  if (helpers::trim_blanks(name).empty()) name = str_of(device, "device_name");
  std::string collapsed;
  // Remembers a run of blanks until the next visible character, so a run becomes one space and
  // none is written at the start or end: "Living \t room" gives "Living room".
  bool blank = false;
  for (char ch : std::string(helpers::trim_blanks(name))) {
    const bool is_blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    if (is_blank) {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += ch;
  }
  const std::string relay_id = relay_device_id(str_of(device, "push_token"));
  if (collapsed.empty()) return relay_id;
  return "'" + collapsed + "' (" + relay_id + ")";
}

// Callers append paths that begin with '/', so trailing slashes are removed to avoid doubling
// them. An address made of slashes alone ends up empty and counts as not set.
std::string relay_url() {
  std::string url = CONFIG->get_str("REMOTE_APP_PUSH_URL");
  if (url.empty()) url = service_urls::base(Service::push_relay);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string onesignal_app_id() {
  std::lock_guard lock(g_settings_mu);
  return g_onesignal_app_id;
}

void set_onesignal_app_id(std::string id) {
  std::lock_guard lock(g_settings_mu);
  g_onesignal_app_id = std::move(id);
}

void set_random_source(RandomSource source) {
  std::lock_guard lock(g_settings_mu);
  g_random = std::move(source);
}

std::string random_bytes(std::size_t count) {
  // The source is copied under the lock and called after its release, so a slow source does not
  // block the other settings and one that calls back into them cannot deadlock.
  RandomSource source;
  {
    std::lock_guard lock(g_settings_mu);
    source = g_random;
  }
  if (source) return source(count);
  // RAND_bytes takes an int length, so count must fit in one. Any result but 1 throws, which keeps
  // the zero-filled buffer from being used as a salt or nonce.
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the random source failed");
  return out;
}

// ---- Temporary device tokens ----

void set_temp_device_token(const std::string& token, bool remove, bool add, bool success) {
  TempTokens& t = temp_tokens();
  bool start_waiter = false;
  {
    std::lock_guard lock(t.mu);
    auto it = t.map.find(token);
    if (it != t.map.end() && success) {
      // Dropping the deadline is what marks a token as verified; the entry stays in the map.
      it->second.reset();
    } else if (it != t.map.end() && remove) {
      t.map.erase(it);
    } else if (it == t.map.end() && add) {
      t.map.emplace(token, clock::monotonic() + std::chrono::seconds(TEMP_TOKEN_LIFETIME));
      if (!t.waiter_running) {
        // The flag is raised here, under the lock, and not by the new thread, so a second add
        // arriving before that thread runs does not start another.
        t.waiter_running = true;
        t.stopping = false;
        start_waiter = true;
      }
    } else {
      return;
    }
    // Reached only when the map changed; it ends the wait of a running expiry thread, whose chosen
    // deadline may be out of date.
    ++t.generation;
  }
  t.cv.notify_all();
  // Masking and starting the thread happen after the lock is released, so neither runs while other
  // callers wait for the token mutex.
  if (add) logger::add_mask_words({token});
  if (start_waiter) threads::start("mobile_app-tokens", expiry_loop).detach();
}

// Gives nullopt for a token that was not added, was removed or has expired. A pending token counts
// as pending until the expiry thread erases it, since the deadline is not compared here.
std::optional<TempToken> get_temp_device_token(const std::string& token) {
  TempTokens& t = temp_tokens();
  std::lock_guard lock(t.mu);
  auto it = t.map.find(token);
  if (it == t.map.end()) return std::nullopt;
  return it->second ? TempToken::pending : TempToken::verified;
}

void clear_temp_device_tokens() {
  TempTokens& t = temp_tokens();
  std::unique_lock lock(t.mu);
  t.map.clear();
  t.stopping = true;
  ++t.generation;
  t.cv.notify_all();
  // The wait releases the mutex, which the expiry thread needs to see stopping and end. If no such
  // thread runs, the condition already holds and the call returns at once.
  t.cv.wait(lock, [&] { return !t.waiter_running; });
  // Reset only after the thread has ended; resetting earlier could let it miss the request.
  t.stopping = false;
}

// ---- The store ----

Json get_mobile_devices(const std::optional<std::string>& device_id, const std::optional<std::string>& device_token) {
  // The query starts with "1 = 1" so that each condition can be added with AND, in any
  // combination. Values are bound as arguments in the order of their question marks.
  std::string where;
  Json args = Json::array();
  if (device_id) {
    where += " AND device_id = ?";
    args.push_back(*device_id);
  }
  if (device_token) {
    where += " AND device_token = ?";
    args.push_back(*device_token);
  }
  try {
    return MonitorDatabase().select("SELECT * FROM mobile_devices WHERE 1 = 1" + where, args);
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Unable to retrieve mobile devices list: {}.", e.what());
    return Json::array();
  }
}

Json get_mobile_device_by_token(const std::string& device_token) {
  // An empty text passed on would be a real condition and match rows whose stored token is empty.
  if (device_token.empty()) return Json::array();
  return get_mobile_devices(std::nullopt, device_token);
}

bool add_mobile_device(const DeviceRegistration& d) {
  Json values = {{"device_name", d.device_name}, {"device_token", d.device_token}, {"platform", d.platform},
                 {"version", d.version},         {"onesignal_id", d.onesignal_id}, {"push_token", d.push_token}};
  // Leaving the column out of the upsert keeps a name set earlier in the settings.
  if (!d.friendly_name.empty()) values["friendly_name"] = d.friendly_name;
  UpsertOutcome outcome;
  try {
    outcome = MonitorDatabase().upsert("mobile_devices", values, Json{{"device_id", d.device_id}});
    // A constraint failure arrives as a return value, not an exception; throwing here sends both
    // kinds of failure through the same warning and return.
    if (outcome == UpsertOutcome::constraint_failed) throw std::runtime_error("constraint failed");
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Failed to register mobile device in the database: {}.", e.what());
    return false;
  }
  // Refreshes the log mask right after the row is stored, so the new secrets are covered before
  // the following lines are logged.
  blacklist_logger();
  if (outcome == UpsertOutcome::insert)
    logger::info("Kestrune MobileApp :: Registered mobile device '{}' in the database.", d.device_name);
  else
    logger::info("Kestrune MobileApp :: Re-registered mobile device '{}' in the database.", d.device_name);
  set_last_seen(d.device_token);
  {
    std::lock_guard lock(g_checks_mu);
    // Counted before the thread starts; counting inside it would let wait_for_checks see zero
    // while a check is about to begin.
    ++g_checks_running;
  }
  // The texts are copied into the lambda because the detached thread can outlive the caller's
  // registration object. The remote check can take as long as its timeout, and running it here
  // keeps the registration from waiting for it.
  threads::start("mobile_app-check", [id = d.device_id, onesignal = d.onesignal_id, push = d.push_token] {
    // Lowers the count when the lambda's scope ends, after set_official has finished, and wakes
    // wait_for_checks.
    struct Done {
      ~Done() {
        std::lock_guard lock(g_checks_mu);
        --g_checks_running;
        g_checks_cv.notify_all();
      }
    } done;
    set_official(id, onesignal, push);
  }).detach();
  return true;
}

void wait_for_checks() {
  std::unique_lock lock(g_checks_mu);
  g_checks_cv.wait(lock, [] { return g_checks_running == 0; });
}

std::optional<Json> get_mobile_device_config(const std::string& mobile_device_id) {
  // Checked before the conversion to a number, so other text is reported as an invalid id instead
  // of being looked up under whatever number it converts to.
  if (!helpers::all_digits(mobile_device_id)) {
    logger::error("Kestrune MobileApp :: Unable to retrieve mobile device config: invalid mobile_device_id {}.",
                  mobile_device_id);
    return std::nullopt;
  }
  Json row;
  try {
    row = MonitorDatabase().select_single("SELECT * FROM mobile_devices WHERE id = ?",
                                          Json::array({helpers::cast_to_int(Json(mobile_device_id))}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Unable to retrieve mobile device config: {}.", e.what());
    return std::nullopt;
  }
  if (row.empty()) return std::nullopt;
  // The relay id has to be computed from the real push token, so this comes before the loop below
  // overwrites it. The page gets an empty text where relay_device_id would answer "none".
  const std::string push = str_of(row, "push_token");
  row["relay_device_id"] = push.empty() || push == _PUSH_DISABLED ? "" : relay_device_id(push);
  if (str_of(row, "onesignal_id") == _ONESIGNAL_DISABLED) row["onesignal_id"] = "";
  for (const char* secret : {"device_token", "push_token"}) {
    const std::string value = str_of(row, secret);
    // Four spaces tell the page that a value exists without revealing it or its length.
    row[secret] = value.empty() || value == _PUSH_DISABLED ? "" : "    ";
  }
  return row;
}

// True means the statement ran without an error; it does not show that a row with this id exists.
bool set_mobile_device_config(const std::string& mobile_device_id, const std::string& friendly_name) {
  if (!helpers::all_digits(mobile_device_id)) {
    logger::error("Kestrune MobileApp :: Unable to set existing mobile device: invalid mobile_device_id {}.",
                  mobile_device_id);
    return false;
  }
  try {
    MonitorDatabase().action("UPDATE mobile_devices SET friendly_name = ? WHERE id = ?",
                             Json::array({friendly_name, helpers::cast_to_int(Json(mobile_device_id))}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Unable to update mobile device: {}.", e.what());
    return false;
  }
  logger::info("Kestrune MobileApp :: Updated mobile device agent: mobile_device_id {}.", mobile_device_id);
  blacklist_logger();
  return true;
}

// When both ids are given, the row id decides and the device id is ignored. True means the
// statement ran, even if it matched no row.
bool delete_mobile_device(const std::optional<std::string>& mobile_device_id,
                          const std::optional<std::string>& device_id) {
  try {
    if (mobile_device_id) {
      logger::debug("Kestrune MobileApp :: Deleting mobile_device_id {} from the database.", *mobile_device_id);
      MonitorDatabase().action("DELETE FROM mobile_devices WHERE id = ?", Json::array({*mobile_device_id}));
      return true;
    }
    if (device_id) {
      logger::debug("Kestrune MobileApp :: Deleting device_id {} from the database.", *device_id);
      MonitorDatabase().action("DELETE FROM mobile_devices WHERE device_id = ?", Json::array({*device_id}));
      return true;
    }
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Unable to delete mobile device: {}.", e.what());
    return false;
  }
  return false;
}

// A failure is only logged, so a caller such as add_mobile_device carries on and still reports
// success.
void set_last_seen(const std::string& device_token) {
  try {
    MonitorDatabase().action("UPDATE mobile_devices SET last_seen = ? WHERE device_token = ?",
                             Json::array({clock::timestamp(), device_token}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Failed to set last_seen time for device: {}.", e.what());
  }
}

void blacklist_logger() {
  // Reads all rows again on each call; after a failed read the list is empty and nothing is added.
  for (const auto& device : get_mobile_devices()) logger::blacklist_config(device);
}

// ---- Registration checks ----

int validate_push_token(const std::string& push_token) {
  if (push_token == _PUSH_DISABLED) return 2;
  const std::string relay_id = relay_device_id(push_token);
  const std::string base = relay_url();
  if (base.empty()) {
    logger::warning("Kestrune MobileApp :: Unable to validate push token for device {}: no push relay address is set.",
                    relay_id);
    return -1;
  }
  logger::info("Kestrune MobileApp :: Validating push token for device {}", relay_id);
  request::Options options = check_options();
  options.method = "post";
  options.json = Json{{"token", push_token}};
  request::Response2 answer;
  try {
    answer = request::request_response2(base + "/v1/validate", options);
  } catch (const std::exception& e) {
    // An exception is put into the same field as a reported error, so the single test below
    // handles both.
    answer.error = e.what();
  }
  if (!answer.response) {
    logger::warning("Kestrune MobileApp :: Failed to validate push token for device {}: {}.", relay_id,
                    answer.error.value_or("no answer"));
    return -1;
  }
  const int status = answer.response->status;
  logger::info("Kestrune MobileApp :: Push token validation for device {} returned status code {}", relay_id, status);
  // Only 410 counts as a refusal. Other statuses say nothing certain about the token, so 500, for
  // example, gives -1 and leaves a confirmed device confirmed.
  return status == 200 ? 1 : status == 410 ? 0 : -1;
}

// Returns -1 only when no application or address is set or no response arrives; any response other
// than 200 gives 0, unlike the relay check, which reserves 0 for 410.
int validate_onesignal_id(const std::string& onesignal_id) {
  if (onesignal_id.empty()) return 0;
  if (onesignal_id == _ONESIGNAL_DISABLED) return 2;
  const std::string app_id = onesignal_app_id();
  const std::string base = service_urls::base(Service::onesignal);
  if (app_id.empty() || base.empty()) {
    logger::warning("Kestrune MobileApp :: Unable to validate OneSignal ID: no OneSignal application is set.");
    return -1;
  }
  logger::info("Kestrune MobileApp :: Validating OneSignal ID");
  request::Options options = check_options();
  options.headers = {{"Content-Type", "application/json"}};
  request::Response2 answer;
  try {
    answer = request::request_response2(
        base + "/apps/" + app_id + "/subscriptions/" + path_segment(onesignal_id) + "/user/identity", options);
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.response) {
    logger::warning("Kestrune MobileApp :: Failed to validate OneSignal ID: {}.", answer.error.value_or("no answer"));
    return -1;
  }
  logger::info("Kestrune MobileApp :: OneSignal ID validation returned status code {}", answer.response->status);
  return answer.response->status == 200 ? 1 : 0;
}

// Follows the same precedence as set_official: a push token, even the disabled marker, decides
// alone, and the OneSignal id counts only without one.
bool validates_remotely(const Json& device) {
  const std::string push = str_of(device, "push_token");
  if (!push.empty()) return push != _PUSH_DISABLED;
  const std::string onesignal = str_of(device, "onesignal_id");
  return !onesignal.empty() && onesignal != _ONESIGNAL_DISABLED;
}

void set_official(const std::string& device_id, const std::string& onesignal_id, const std::string& push_token) {
  // The result is bound twice below, once as the new value and once in the condition. With -1, a
  // row holding 1 is left alone, while a row holding NULL becomes -1; a result of 0 does replace a
  // stored 1.
  const int official = !push_token.empty() ? validate_push_token(push_token) : validate_onesignal_id(onesignal_id);
  try {
    // A check that could not be made leaves a confirmed device confirmed.
    MonitorDatabase().action(
        "UPDATE mobile_devices SET official = ? WHERE device_id = ? AND (? != -1 OR IFNULL(official, 0) != 1)",
        Json::array({official, device_id, official}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Failed to set official flag: {}.", e.what());
  }
}

void set_official_from_delivery(const Json& device, int value) {
  const Json& current = json::field(device, "official");
  // Skips the write when nothing changes. NULL is tested first so that a row without a result is
  // written even when the value is 0.
  if (!current.is_null() && helpers::cast_to_int(current) == value) return;
  try {
    MonitorDatabase().action("UPDATE mobile_devices SET official = ? WHERE device_id = ?",
                             Json::array({value, str_of(device, "device_id")}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune MobileApp :: Failed to set official flag for device {}: {}.",
                    relay_device_id(str_of(device, "push_token")), e.what());
  }
}

// The caller owns the returned thread and must join or detach it before the object is destroyed.
std::thread revalidate_devices() {
  return threads::start("mobile_app-revalidate", [] {
    Json devices = Json::array();
    try {
      // The query picks rows holding NULL, 0, -1 or 2; the filter then drops those whose check
      // would be answered without a remote request.
      for (const auto& row : MonitorDatabase().select("SELECT * FROM mobile_devices WHERE IFNULL(official, 0) != 1"))
        if (validates_remotely(row)) devices.push_back(row);
    } catch (const std::exception& e) {
      logger::warning("Kestrune MobileApp :: Unable to retrieve mobile devices list: {}.", e.what());
      return;
    }
    if (devices.empty()) return;
    logger::info("Kestrune MobileApp :: Validating {} mobile device registration(s).", devices.size());
    for (const auto& device : devices) {
      set_official(str_of(device, "device_id"), str_of(device, "onesignal_id"), str_of(device, "push_token"));
      // Spaces out the requests to the outside services; the pause also follows the last device,
      // so a join waits for it too.
      clock::sleep_for(std::chrono::seconds(_REVALIDATE_INTERVAL));
    }
  });
}

// ---- Building one push ----

namespace {

// The nonce is 16 bytes and not GCM's default of 12, which is why seal_push sets the length
// explicitly.
constexpr std::size_t kSaltBytes = 16, kNonceBytes = 16, kTagBytes = 16, kKeyBytes = 32;

// The byte offset of every code point of `text`, and its size at the end. A
// broken sequence counts one code point per byte, so a cut never lands
// inside a whole sequence.
std::vector<std::size_t> code_point_offsets(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    out.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3 and 11110 means 4. A stray
    // continuation byte falls through to 1.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
  }
  // This end offset makes the code point count size() - 1 and lets offsets[count] mean the whole
  // text: "aé" is 3 bytes and gives 0, 1, 3.
  out.push_back(text.size());
  return out;
}

// Also used by relay_byte_budget to measure the fixed part, so a field added here is taken into
// account there.
Json envelope(const std::string& cipher_text, const std::string& nonce, const std::string& salt,
              const std::string& server_id) {
  return Json{{"encrypted", true}, {"version", 2}, {"cipher_text", cipher_text},
              {"nonce", nonce},    {"salt", salt}, {"server_id", server_id}};
}

// Lets a unique_ptr free the context on every way out of seal_push, including the throw.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Json push_content(const std::string& subject, const std::string& body, const std::string& action,
                  const Json& notification_id, std::int64_t priority, std::int64_t notification_type,
                  const Json& parameters) {
  // Anything but a number becomes null here, whereas the null parameters below become empty texts.
  Json content = {{"notification_id", notification_id.is_number() ? notification_id : Json()},
                  {"subject", subject},
                  {"body", body},
                  {"action", action},
                  {"priority", priority},
                  {"notification_type", notification_type}};
  for (const char* key : {"session_key", "session_id", "user_id", "rating_key", "poster_thumb"}) {
    const Json& value = json::field(parameters, key);
    content[key] = value.is_null() ? Json("") : value;
  }
  return content;
}

std::size_t relay_byte_budget(const std::string& server_id) {
  // Salt and nonce are 16 bytes each, and Base64 turns 16 bytes into 24 characters, so the
  // placeholder has their exact encoded size.
  const std::string placeholder(24, 'A');
  const std::size_t skeleton = json::ascii_text(envelope("", placeholder, placeholder, server_id)).size();
  if (skeleton >= MAX_DATA_BYTES) return 0;
  const std::size_t room = MAX_DATA_BYTES - skeleton;
  // Base64 writes 4 characters for every 3 bytes, and dividing first keeps whole groups only. With
  // a skeleton of 200 bytes, 3600 remain, which is 900 groups or 2700 bytes; less the 16-byte tag,
  // the budget is 2684.
  const std::size_t budget = room / 4 * 3;
  return budget > kTagBytes ? budget - kTagBytes : 0;
}

bool trim_to_relay_limit(Json& content, const std::string& server_id, std::string_view agent_name) {
  const std::size_t budget = relay_byte_budget(server_id);
  auto size = [&] { return json::ascii_text(content).size(); };
  if (size() <= budget) return true;
  std::vector<std::string> notes;
  for (const char* key : {"body", "subject"}) {
    if (size() <= budget) break;
    const std::string text = json::to_text(json::field(content, key));
    if (text.empty()) continue;
    const std::vector<std::size_t> offsets = code_point_offsets(text);
    const std::size_t length = offsets.size() - 1;
    // Writes the trial text into content as a side effect, because the size is taken from the
    // whole object.
    auto fits_with = [&](std::size_t count) {
      content[key] = text.substr(0, offsets[count]) + "...";
      return size() <= budget;
    };
    std::size_t low = 0, high = length;
    while (low < high) {
      // Rounding up keeps the loop moving: with low 6 and high 7, rounding down would try 6 for
      // ever. For 10 characters of which 6 fit, the trials are 5, 8, 6 and 7.
      const std::size_t mid = (low + high + 1) / 2;
      if (fits_with(mid))
        low = mid;
      else
        high = mid - 1;
    }
    // The last trial may have been one that did not fit, as 7 in that example, so the best length
    // is written again. If not even 0 fits, low stays 0 and the text becomes "...", after which
    // the subject gets its turn.
    content[key] = text.substr(0, offsets[low]) + "...";
    notes.push_back(fmt::format("{} shortened from {} to {} characters", key, length, low));
  }
  // Measured again because the search does not prove that length 0 fits. On failure content keeps
  // its shortened texts.
  const std::size_t final_size = size();
  if (final_size > budget) {
    logger::error(
        "Kestrune Notifiers :: {} notification is too large to send: {} bytes over the limit with no text left to "
        "remove. Shorten the notification text.",
        agent_name, final_size - budget);
    return false;
  }
  logger::warning("Kestrune Notifiers :: {} notification {} to fit the notification size limit.", agent_name,
                  fmt::join(notes, " and "));
  return true;
}

// The header writes the size as a plain 32; this ties it to the key length AES-256 reads in
// seal_push.
static_assert(sizeof(PushKey::bytes) == kKeyBytes);

// OPENSSL_cleanse is used because a plain memset just before the object ends may be optimised
// away.
PushKey::~PushKey() { OPENSSL_cleanse(bytes, sizeof bytes); }

// Fills a caller's object because PushKey cannot be copied. The salt is stored beside the key
// since seal_push must send it along: the receiver needs it to derive the same key from its device
// token.
void derive_push_key(const std::string& device_token, std::string salt, PushKey& key) {
  key.salt = std::move(salt);
  if (PKCS5_PBKDF2_HMAC(device_token.data(), static_cast<int>(device_token.size()),
                        reinterpret_cast<const unsigned char*>(key.salt.data()), static_cast<int>(key.salt.size()),
                        PBKDF2_ITERATIONS, EVP_sha256(), sizeof key.bytes, key.bytes) != 1)
    throw std::runtime_error("key derivation failed");
}

Json seal_push(const Json& content, const PushKey& key, const std::string& server_id) {
  const std::string plaintext = json::ascii_text(content);
  // Drawn anew on each call, so sealing twice with one key does not repeat a nonce, which GCM must
  // not do.
  const std::string nonce = random_bytes(kNonceBytes);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext, so this has room for it and the tag behind it.
  std::string sealed(plaintext.size() + kTagBytes, '\0');
  int written = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The order is fixed: choose the cipher, set the nonce length, then load key and nonce, and
  // fetch the tag only after the final step. The chain stops at the first failure, so no later
  // call works on a half-prepared context.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes,
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + written, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + written + last) == 1;
  if (!ok) throw std::runtime_error("encryption failed");
  sealed.resize(static_cast<std::size_t>(written + last) + kTagBytes);
  return envelope(helpers::base64str(sealed), helpers::base64str(nonce), helpers::base64str(key.salt), server_id);
}

Json encrypt_push(const Json& content, const std::string& device_token, const std::string& server_id) {
  // The key lives in this frame alone and is wiped on return or when sealing throws. A new salt
  // for each push means the slow derivation runs every time.
  PushKey key;
  derive_push_key(device_token, random_bytes(kSaltBytes), key);
  return seal_push(content, key, server_id);
}

}  // namespace vornix::mobile_app
