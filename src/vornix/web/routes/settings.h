// The settings family of routes: the settings page and its save, the
// first-run wizard's routes (the web root's index, the welcome page, the
// token save and the server picker), and the media server set-up routes
// (server identifier, websocket test, server record and preferences, token
// check, downloads, manual backups, the configuration, scheduler and queue
// fragments, API key generation).
//
// The save reaches everything it sets in motion through SaveHooks, whose
// defaults are the real calls; tests replace them to watch the order.
//
// Thread safety: the hooks and the random source are replaced under a lock
// and copied by each request; every handler may run on many workers at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::web::settings {

// What a settings save may set off, in the order the save calls them.
struct SaveHooks {
  std::function<void()> send_install_event;    // analytics::run_analytics(true)
  std::function<void()> end_other_logins;      // webauth::end_other_logins (on the request's thread)
  std::function<void()> set_startup;           // start at login on Windows or macOS; nothing elsewhere
  std::function<void()> refresh_server;        // plextv::get_server_resources: stores the connection values
  std::function<void()> reconnect;             // activity::reconnect
  std::function<void()> restart_web_server;    // webstart::restart (answers at once)
  std::function<void()> connect_server;        // activity::connect_server(log true, startup true)
  std::function<void()> initialize_scheduler;  // the main job set rebuilt
  std::function<void(const std::string& cert, const std::string& key)> create_certificate;  // self-signed
  std::function<void()> refresh_libraries;  // a thread of its own running libraries::refresh_libraries
  std::function<void()> refresh_users;      // a thread of its own running users::refresh_users
};

// The real calls.
SaveHooks default_save_hooks();
// Replaces the hooks (nothing puts the defaults back).
void set_save_hooks(std::optional<SaveHooks> hooks);
SaveHooks save_hooks();

// Waits until every refresh thread the default hooks started has ended, at
// most `limit`; false when one still runs (tests, shutdown).
bool wait_for_refreshes(std::chrono::milliseconds limit);

// The settings page's `config`: every editable setting by its lower-case
// name; check boxes "Checked" or ""; HTTP_PASSWORD, NEWSLETTER_PASSWORD,
// GIT_TOKEN and CLOUDINARY_API_SECRET four blanks when set, "" when not; the
// home lists as JSON text; everything else as stored.
Json settings_config();

// The settings save of one posted form (names to texts): normalises it,
// applies the known settings, writes the configuration file and sets off
// what the changes need. Answers the action result: "Settings saved.", or
// an error when the file could not be written (memory holds the values).
Json config_update(const Json& form);

// The random bytes generate_api_key draws (tests make it repeat); nothing
// puts back the cryptographic source.
using RandomSource = std::function<std::string(std::size_t count)>;
void set_random_source(std::optional<RandomSource> source);

// A new API key: 24 random bytes as URL-safe Base64 (32 characters), drawn
// again while it is API_KEY or a registered device's token. Added to the
// log masking words; with `device` handed to the companion hooks as a
// temporary device token.
std::string generate_api_key(bool device);

// The media server set-up rows (server identifier and record, token check,
// downloads, backups, fragments, API key).
std::vector<Route> server_setup_rows();
// The rows of the first-run wizard (index, welcome, save_pms_token, discover).
std::vector<Route> first_run_rows();

}  // namespace vornix::web::settings
