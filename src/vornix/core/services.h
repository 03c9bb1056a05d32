// The calls that start-up, shutdown and the main jobs make into subsystems
// that sit above the core (media server access, live activity, data,
// notifications, export, web). Each is a hook that does nothing while it is
// empty; the launcher fills the hooks of the subsystems that exist before it
// runs initialize, so the core never includes a higher layer.
//
// Thread safety: fill the hooks before any program thread starts (tests:
// before they start a scheduler); afterwards they are only read.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vornix::services {

// The installed version as the update machinery finds it.
struct VersionInfo {
  std::string current_version;  // commit hash or version.txt; empty when unknown
  std::string git_remote;
  std::string git_branch;
};

struct Hooks {
  // initialize
  std::function<void(const std::string& config_path, const std::string& log_path)> initialize_object_client;
  std::function<void()> blacklist_stored_settings;  // newsletters, notifiers, companion devices
  std::function<std::optional<VersionInfo>()> get_version;
  std::function<void()> check_update_on_startup;  // check_update with the cache allowed; may throw

  // start
  std::function<void()> start_activity_scheduler;
  std::function<void()> start_notification_threads;
  std::function<void()> check_browser_enabled;
  std::function<void()> revalidate_devices;
  std::function<void()> start_newsletter_scheduler;  // and schedule the active newsletters
  std::function<void()> cancel_exports;
  std::function<void()> run_analytics;  // empty: the core's analytics::run_analytics

  // the start-up refresh and the main jobs
  std::function<void()> notify_token_expired;
  std::function<void()> get_server_resources;
  std::function<void(bool log, bool startup)> connect_server;
  std::function<void()> refresh_users;
  std::function<void()> refresh_libraries;
  std::function<void()> check_update;  // the scheduled check (scheduler and notify on)
  std::function<void()> check_server_updates;
  std::function<void()> send_ping;
  // The maintenance jobs of the core. Empty hooks run the core's own
  // functions; tests fill them to watch the jobs run.
  std::function<void()> optimize_db;
  std::function<void()> backup_database;
  std::function<void()> backup_config;

  // launcher and shutdown
  std::function<void()> start_web_server;
  std::function<void()> stop_web_server;
  std::function<void()> shutdown_websocket;  // only called while a websocket exists
  std::function<void()> stop_activity_scheduler;
  std::function<void()> update;  // each of these three may throw
  std::function<void()> checkout_git_branch;
  std::function<void()> reset_git_install;
};

Hooks& hooks();

// Calls the hook when it is filled.
template <class F, class... A>
void call(const F& hook, A&&... args) {
  if (hook) hook(std::forward<A>(args)...);
}

// The answer of a hook of a lower subsystem (pms/services.h,
// activity/services.h): `fallback()` when the hook is empty or throws, and
// then `on_error` gets the exception's text.
template <class Hook, class Fallback, class OnError, class... A>
auto call_or(const Hook& hook, Fallback fallback, OnError on_error, A&&... args) {
  if (!hook) return fallback();
  try {
    return hook(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    on_error(e.what());
    return fallback();
  }
}

}  // namespace vornix::services
