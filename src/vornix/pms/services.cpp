/*
 * Passes lookups about users, libraries and live sessions from the media server code to functions
 * that other subsystems install in one shared table. Each wrapper hands its hook, a label for the
 * log and a fallback to the same helper, so an exception from a hook ends here as a logged warning
 * and a usable value. The mask and the filter look at their hook first, because for them an empty
 * hook and a failing one need different answers.
 */
#include "vornix/pms/services.h"

#include <exception>
#include <string_view>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/logger.h"
#include "vornix/core/services.h"

namespace vornix::pms {

// Built on the first call and returned by reference, so a hook assigned through it stays for the
// whole program. Only the construction is synchronised by the language; later reads and writes are
// not.
Hooks& hooks() {
  static Hooks h;
  return h;
}

Json default_user_record() {
  return Json{{"row_id", 0},
              {"user_id", 0},
              {"username", "Local"},
              {"friendly_name", "Local"},
              {"user_thumb", std::string(common::DEFAULT_USER_THUMB)},
              {"email", ""},
              {"is_active", 1},
              {"is_admin", ""},
              {"is_home_user", 0},
              {"is_allow_sync", 0},
              {"is_restricted", 0},
              {"keep_history", 1},
              {"deleted_user", 0},
              {"allow_guest", 0},
              {"shared_libraries", Json::array()},
              {"last_seen", nullptr}};
}

Json default_library_record() {
  return Json{{"row_id", 0},          {"server_id", ""},
              {"section_id", 0},      {"section_name", "Local"},
              {"section_type", ""},   {"library_thumb", std::string(common::DEFAULT_COVER_THUMB)},
              {"library_art", ""},    {"count", 0},
              {"parent_count", 0},    {"child_count", 0},
              {"is_active", 1},       {"keep_history", 1},
              {"deleted_section", 0}, {"last_accessed", nullptr}};
}

namespace {

// Runs a hook; its default when it is empty or throws (logged).
template <class Hook, class Fallback, class... Args>
auto call(const Hook& hook, std::string_view what, Fallback fallback, Args&&... args) {
  // `what` views a temporary string made in the wrapper's return statement. It lives until that
  // statement ends, long enough for the log line, but must not be kept beyond it.
  return services::call_or(
      hook, fallback,
      [what](const char* error) { logger::warn("Kestrune Pmsconnect :: Unable to read {}: {}", what, error); },
      std::forward<Args>(args)...);
}

}  // namespace

UserTokens get_tokens(const std::string& user_id) {
  return call(
      hooks().get_tokens, "the tokens of user " + user_id, [] { return UserTokens{}; }, user_id);
}

Json user_details(const UserQuery& query) {
  return call(hooks().user_details, "user " + (query.user_id.empty() ? query.user : query.user_id), default_user_record,
              query);
}

Json library_details(const std::string& section_id) {
  return call(hooks().library_details, "library " + section_id, default_library_record, section_id);
}

// A mask or filter that fails shows nothing rather than everything.
Json mask_session_info(Json list) {
  // Without this test an empty hook would reach the fallback below and every session would vanish
  // from the list.
  if (!hooks().mask_session_info) return list;
  return call(
      hooks().mask_session_info, "the session mask", [] { return Json::array(); }, std::move(list));
}

Json filter_session_info(Json list, const std::string& filter_key) {
  if (!hooks().filter_session_info) return list;
  return call(
      hooks().filter_session_info, "the session filter", [] { return Json::array(); }, std::move(list), filter_key);
}

Json get_session_by_key(const std::string& session_key) {
  return call(
      hooks().get_session_by_key, "session " + session_key, [] { return Json(); }, session_key);
}

Json get_session_by_id(const std::string& session_id) {
  return call(
      hooks().get_session_by_id, "session " + session_id, [] { return Json(); }, session_id);
}

}  // namespace vornix::pms
