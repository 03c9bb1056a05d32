// The calls that live activity monitoring makes into the subsystems above it
// (libraries, notification state, the recently-added record). Each hook has a
// documented default that holds while the hook is empty; the launcher fills
// the hooks of the subsystems that exist, tests fill them themselves.
//
// Thread safety: fill the hooks before any program thread starts (tests:
// before the code under test runs); afterwards they are only read. The
// wrappers below may be called from any thread, but never while the calling
// thread holds the database lock (inside a transaction body).
#pragma once

#include <functional>
#include <string>

#include "vornix/core/json.h"

namespace vornix::activity {

struct Hooks {
  // Adds the Live TV library row (section 999999 of the current server) when
  // it is missing; with `refresh` it is rewritten even when present.
  // Default: nothing is added.
  std::function<void(bool refresh)> add_live_tv_library;

  // The notification log entries of a session ({session_key, rating_key,
  // user_id}), newest first, each {timestamp, notify_action, notifier_id}.
  // Default: [] (nothing was logged).
  std::function<Json(const Json& session)> get_notify_state;

  // The notifiers with `notify_action` switched on, each {notifier_id,
  // timestamp}: with `notified` those that already sent it for this session,
  // else those that did not. Default: [] (no notifier).
  std::function<Json(const Json& session, const std::string& notify_action, bool notified)> get_notify_state_enabled;

  // The recently_added rows of a rating key. Default: [] (nothing recorded).
  std::function<Json(const std::string& rating_key)> get_recently_added_item;

  // Records an announced item; true when stored. Default: false (nothing is
  // recorded).
  std::function<bool(const std::string& rating_key)> set_recently_added_item;
};

Hooks& hooks();

// Each wrapper calls its hook, or answers the hook's default. A hook that
// throws is logged and answers the default.
void add_live_tv_library(bool refresh = false);
Json get_notify_state(const Json& session);
Json get_notify_state_enabled(const Json& session, const std::string& notify_action, bool notified = true);
Json get_recently_added_item(const std::string& rating_key);
bool set_recently_added_item(const std::string& rating_key);

}  // namespace vornix::activity
