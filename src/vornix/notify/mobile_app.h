// Companion devices: the phones and tablets that Kestrune Remote registered,
// the temporary tokens of pairings in progress, and the checks of each
// device's push registration with the push relay (or, for devices of older
// app versions, with OneSignal).
//
// A device's `device_token` is its API key and its `push_token` reaches the
// phone: both are secrets, masked in the log and never shown in a page. Log
// lines name a device by its label and relay id.
//
// Thread safety: every function may be called from any thread. The
// temporary tokens sit behind one mutex; device rows change only through the
// database gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/core/json.h"

namespace vornix::mobile_app {

inline constexpr std::string_view _ONESIGNAL_DISABLED = "onesignal-disabled";
inline constexpr std::string_view _PUSH_DISABLED = "push-disabled";
inline constexpr int _REVALIDATE_INTERVAL = 2;   // seconds between two checks of the start-up pass
inline constexpr int TEMP_TOKEN_LIFETIME = 300;  // seconds a pairing token stays pending
inline constexpr double REQUEST_TIMEOUT = 10;    // seconds, relay and OneSignal alike

// The first 16 hexadecimal digits of the SHA-256 of the push token; "none"
// for no token or "push-disabled".
std::string relay_device_id(std::string_view push_token);

// The friendly name, else the device name, blanks collapsed, quoted and
// followed by the relay id in parentheses; the relay id alone without a name.
std::string device_label(const Json& device);

// The relay's base address without trailing slashes: REMOTE_APP_PUSH_URL
// when set, else the push relay of the service table; "" when neither.
std::string relay_url();

// The companion app's application id at OneSignal; empty by default, so
// OneSignal devices cannot be reached until one is set.
std::string onesignal_app_id();
void set_onesignal_app_id(std::string id);

// The cryptographic random source (`RAND_bytes`); tests put a fixed one in
// its place, and nullptr puts the real one back.
using RandomSource = std::function<std::string(std::size_t count)>;
void set_random_source(RandomSource source);
// `count` random bytes; throws std::runtime_error when the source fails.
std::string random_bytes(std::size_t count);

// ---- Temporary device tokens ----

enum class TempToken { pending, verified };

// The first matching case: a known token with `success` becomes verified;
// a known token with `remove` is removed; an unknown token with `add` is
// entered as pending for TEMP_TOKEN_LIFETIME seconds of the program clock's
// monotonic time and added to the log mask; anything else changes nothing.
void set_temp_device_token(const std::string& token, bool remove = false, bool add = false, bool success = false);
std::optional<TempToken> get_temp_device_token(const std::string& token);
// Forgets every token and waits until the expiry thread has ended (tests).
void clear_temp_device_tokens();

// ---- The store ----

struct DeviceRegistration {
  std::string device_id;
  std::string device_name;
  std::string device_token;
  std::string platform;
  std::string version;
  std::string friendly_name;  // empty: keep the stored one
  std::string onesignal_id;
  std::string push_token;
};

// The rows matching every given value (all rows with neither).
Json get_mobile_devices(const std::optional<std::string>& device_id = std::nullopt,
                        const std::optional<std::string>& device_token = std::nullopt);
// The rows holding this token; [] for an empty token.
Json get_mobile_device_by_token(const std::string& device_token);
// Stores or updates the device, sets its last_seen and starts the check of
// its registration on a thread of its own. False after a database failure.
bool add_mobile_device(const DeviceRegistration& device);
// The row for the settings page: disabled markers as empty texts, tokens as
// four spaces, plus `relay_device_id`; nothing for an invalid or unknown id.
std::optional<Json> get_mobile_device_config(const std::string& mobile_device_id);
bool set_mobile_device_config(const std::string& mobile_device_id, const std::string& friendly_name);
// Deletes by row id, else by device id; false when neither is given.
bool delete_mobile_device(const std::optional<std::string>& mobile_device_id,
                          const std::optional<std::string>& device_id);
void set_last_seen(const std::string& device_token);
// Masks every device's secret values in the log.
void blacklist_logger();

// ---- Registration checks ----

// 1 valid, 0 refused, 2 pushes switched off, -1 could not be checked.
int validate_push_token(const std::string& push_token);
int validate_onesignal_id(const std::string& onesignal_id);
// True when the device has a push token other than "push-disabled", or,
// without one, an OneSignal id other than empty and "onesignal-disabled".
bool validates_remotely(const Json& device);
// Checks the registration and stores the result; -1 never demotes a
// confirmed device.
void set_official(const std::string& device_id, const std::string& onesignal_id, const std::string& push_token);
// Stores `value` when it differs from the row's `official`.
void set_official_from_delivery(const Json& device, int value);
// Starts the start-up pass over the unconfirmed devices that validate
// remotely, _REVALIDATE_INTERVAL seconds apart; the thread is joinable.
std::thread revalidate_devices();
// Waits until the checks started by add_mobile_device have ended (tests).
void wait_for_checks();

// ---- Building one push ----

inline constexpr std::size_t MAX_DATA_BYTES = 3800;  // the relay's limit on the envelope's JSON text
inline constexpr int PBKDF2_ITERATIONS = 600000;

// The plaintext of one push, in the members' fixed order.
Json push_content(const std::string& subject, const std::string& body, const std::string& action,
                  const Json& notification_id, std::int64_t priority, std::int64_t notification_type,
                  const Json& parameters);

// The most bytes of content JSON text whose encrypted envelope for this
// server id stays within MAX_DATA_BYTES.
std::size_t relay_byte_budget(const std::string& server_id);

// Cuts `body`, then `subject`, to the longest prefix (in code points) that
// with "..." lets the content fit the budget, with a warning naming what was
// cut. False, with an error, when the rest of the content alone is too big.
bool trim_to_relay_limit(Json& content, const std::string& server_id, std::string_view agent_name);

// The encrypted envelope of `content`: a key by PBKDF2-HMAC-SHA256 of the
// device token over a fresh 16-byte salt, AES-256-GCM with a fresh 16-byte
// nonce, ciphertext and tag in Base64. Throws std::runtime_error when the
// crypto library fails.
Json encrypt_push(const Json& content, const std::string& device_token, const std::string& server_id);

// The two steps of encrypt_push, apart so that the key derivation (by far the
// slower one) can be timed without the rest.
struct PushKey {
  std::string salt;
  unsigned char bytes[32] = {};
  PushKey() = default;
  PushKey(const PushKey&) = delete;
  PushKey& operator=(const PushKey&) = delete;
  ~PushKey();  // wipes the key
};
// The key of `device_token` over `salt`; throws std::runtime_error when the
// crypto library fails.
void derive_push_key(const std::string& device_token, std::string salt, PushKey& key);
// The envelope of `content` sealed with `key` under a fresh nonce; throws
// std::runtime_error when the crypto library fails.
Json seal_push(const Json& content, const PushKey& key, const std::string& server_id);

}  // namespace vornix::mobile_app
