/*
 * Connects the lower subsystems to the data layer by assigning lambdas to the hook objects that
 * pms, activity and services hand out by reference. Each lambda captures nothing and builds its
 * Users, Libraries or DataFactory when it is called, so a guest's scope is read from the login of
 * the thread that runs the hook.
 */
#include "vornix/data/services.h"

#include <string>
#include <utility>
#include <vector>

#include "vornix/activity/services.h"
#include "vornix/core/logger.h"
#include "vornix/core/services.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/libraries.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"
#include "vornix/pms/services.h"

namespace vornix::data {

void install_hooks() {
  auto& p = pms::hooks();
  p.get_tokens = [](const std::string& user_id) { return Users().get_tokens(user_id); };
  p.user_details = [](const pms::UserQuery& query) {
    return Users().get_details({.user_id = query.user_id, .user = query.user});
  };
  p.library_details = [](const std::string& section_id) { return Libraries().get_details(section_id); };
  // This hook keeps every session and hides parts of it, while filter_session_info below drops
  // whole rows.
  p.mask_session_info = [](Json list) { return session::mask_activity_sessions(std::move(list)); };
  p.filter_session_info = [](Json list, const std::string& filter_key) {
    return session::filter_session_info(std::move(list), filter_key);
  };

  auto& a = activity::hooks();
  a.add_live_tv_library = [](bool refresh) { libraries::add_live_tv_library(refresh); };
  a.get_recently_added_item = [](const std::string& rating_key) {
    return DataFactory().get_recently_added_item(rating_key);
  };
  a.set_recently_added_item = [](const std::string& rating_key) {
    return DataFactory().set_recently_added_item(rating_key);
  };

  auto& c = services::hooks();
  c.refresh_users = [] { (void)users::refresh_users(); };
  c.refresh_libraries = [] { (void)libraries::refresh_libraries(); };

  // Passing true includes deleted users, so their names still reach the log's list of names to
  // mask.
  logger::set_usernames_provider([] {
    std::vector<std::string> names;
    for (const auto& user : Users().get_users(true)) names.push_back(json::str(user, "username"));
    return names;
  });
}

}  // namespace vornix::data
