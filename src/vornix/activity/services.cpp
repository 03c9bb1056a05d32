#include "vornix/activity/services.h"

#include <exception>
#include <string_view>
#include <utility>

#include "vornix/core/logger.h"

namespace vornix::activity {

Hooks& hooks() {
  static Hooks h;
  return h;
}

namespace {

// Runs a hook; its default when it is empty or throws.
template <class Hook, class Fallback, class... Args>
auto call(const Hook& hook, std::string_view what, Fallback fallback, Args&&... args) {
  if (!hook) return fallback();
  try {
    return hook(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    logger::warn("Kestrune ActivityHandler :: Unable to {}: {}", what, e.what());
    return fallback();
  }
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
