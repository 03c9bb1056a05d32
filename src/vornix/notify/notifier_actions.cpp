/*
 * Carries out one-off agent actions by handing each to its agent class and turning the result into
 * a plain value. The Facebook flow spans two calls that share one pending state behind a mutex:
 * facebook_authorize stores the random state, and facebook_credentials accepts a code only while
 * that state waits and the agent's token reads "temp". The Zapier and macOS actions get their
 * agent from get_agent_class, so they use the agent table in force at that moment.
 */
#include "vornix/notify/notifier_actions.h"

#include <openssl/rand.h>

#include <filesystem>
#include <mutex>

#include "osxnotify.h"
#include "vornix/core/hashing.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/chat_agents.h"
#include "vornix/notify/agents/zapier.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::notifiers {

namespace fs = std::filesystem;

namespace {

std::mutex g_state_mu;
std::string g_pending_state;  // the state of the authorization that waits; "" for none

// Draws 24 random bytes and writes each as two hex digits, high half first: 0xAF gives "af", and
// the text has 48 characters. It is empty when OpenSSL cannot supply the bytes, and
// facebook_authorize then starts nothing.
std::string random_state() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool bundle_name_only(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // Read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed char and fall
  // under c < 0x20, refusing accented names.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

FacebookStart facebook_authorize(const std::string& app_id, const std::string& app_secret,
                                 const std::string& redirect_uri) {
  FacebookStart out;
  out.state = random_state();
  if (out.state.empty()) {
    logger::error("Kestrune Notifiers :: Unable to start the Facebook authorization: no random source.");
    return out;
  }
  {
    std::lock_guard lock(g_state_mu);
    g_pending_state = out.state;
  }
  out.url = agents::FACEBOOK::_get_authorization(app_id, app_secret, redirect_uri, out.state);
  return out;
}

std::optional<std::string> facebook_credentials(const std::string& code, const std::string& state) {
  {
    std::lock_guard lock(g_state_mu);
    const bool pending = agents::FACEBOOK::authorization().token == "temp";
    // Without the empty check, an empty state would match while nothing is pending.
    const bool matches = !g_pending_state.empty() && hashing::equals(state, g_pending_state);
    if (!pending || !matches) {
      logger::warning("Kestrune Notifiers :: Refused a Facebook redirect without the pending authorization's state.");
      return std::nullopt;
    }
    // Cleared under the same lock as the check, so of two redirects bringing one state only the
    // first reaches the exchange, which runs after the lock is released.
    g_pending_state.clear();
  }
  return agents::FACEBOOK::_get_credentials(code);
}

std::string facebook_collect_token() { return agents::FACEBOOK::collect_token(); }

bool zapier_test(const std::string& hook) {
  auto agent = get_agent_class(std::to_string(agent_ids::ZAPIER), Json{{"hook", hook}});
  // The table may hand back another kind of notifier for this id, such as the base one; the cast
  // then gives null and the test reports false.
  auto* zapier = dynamic_cast<agents::ZAPIER*>(agent.get());
  return zapier && zapier->_test_hook();
}

std::string osx_bundle_folder() { return (fs::path(DATA_DIR) / "osxnotify").string(); }

OsxRegistration osx_register(const std::string& app) {
  std::string name = app;
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  OsxRegistration out;
  if (!bundle_name_only(name)) {
    out.message = "Enter an application name only (no folder): the bundle is written in " + osx_bundle_folder() + ".";
    logger::warning("Kestrune Notifiers :: {}", out.message);
    return out;
  }
  try {
    std::error_code ec;
    // The error code keeps a folder failure from throwing here; the registration below is tried
    // regardless.
    fs::create_directories(osx_bundle_folder(), ec);
    const std::string icon =
        (fs::path(PROG_DIR) / "data" / "interfaces" / "default" / "images" / "appIcon.icns").string();
    const auto reg = osxnotify::registerapp((fs::path(osx_bundle_folder()) / name).string(), icon);
    out.path = reg.path;
    out.message = reg.message;
  } catch (const std::exception& e) {
    out.message = std::string("Unable to register the notifier application: ") + e.what();
  }
  if (out.path) {
    auto agent = get_agent_class(std::to_string(agent_ids::OSX));
    if (agent) (void)agent->notify("Registered", "Success :-)", "", Json{{"subtitle", *out.path}});
  } else {
    logger::warning("Kestrune Notifiers :: {}", out.message);
  }
  return out;
}

}  // namespace vornix::notifiers
