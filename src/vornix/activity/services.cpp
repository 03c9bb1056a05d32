/*
 * Forwards the calls of live monitoring to replaceable hooks in one process-wide table. Each
 * wrapper passes its hook, a text for the log and a fallback to call, which turns an empty or
 * throwing hook into the fallback's answer. Callers therefore need no check of whether a subsystem
 * is present.
 */
#include "vornix/activity/services.h"

#include <exception>
#include <string_view>
#include <utility>

#include "vornix/core/logger.h"
#include "vornix/core/services.h"

namespace vornix::activity {

Hooks& hooks() {
  // Handed out by reference without a lock, so filling it must be over before other threads read
  // it.
  static Hooks h;
  return h;
}

namespace {

// Runs a hook; its default when it is empty or throws (logged).
template <class Hook, class Fallback, class... Args>
auto call(const Hook& hook, std::string_view what, Fallback fallback, Args&&... args) {
  // The text in what completes the warning "Unable to ...", so wrappers word it as a verb phrase.
  return services::call_or(
      hook, fallback,
      [what](const char* error) { logger::warn("Kestrune ActivityHandler :: Unable to {}: {}", what, error); },
      std::forward<Args>(args)...);
}

}  // namespace

void add_live_tv_library(bool refresh) {
  call(
      hooks().add_live_tv_library, "add the Live TV library", [] {}, refresh);
}

Json get_notify_state(const Json& session) {
  return call(
      hooks().get_notify_state, "read the notification state", [] { return Json::array(); }, session);
}

Json get_notify_state_enabled(const Json& session, const std::string& notify_action, bool notified) {
  return call(
      hooks().get_notify_state_enabled, "read the enabled notifiers", [] { return Json::array(); }, session,
      notify_action, notified);
}

Json get_recently_added_item(const std::string& rating_key) {
  return call(
      hooks().get_recently_added_item, "read recently added item " + rating_key, [] { return Json::array(); },
      rating_key);
}

bool set_recently_added_item(const std::string& rating_key) {
  return call(
      hooks().set_recently_added_item, "record recently added item " + rating_key, [] { return false; }, rating_key);
}

}  // namespace vornix::activity
