// Brings a configuration written by an older version up to the current
// layout. Each step runs at its own version number and raises it by one, so a
// file of any age walks every later step in order. Changes are ordinary
// assignments: memory only, refused for keys set by the environment.
#include <algorithm>
#include <cctype>

#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"

namespace vornix {

namespace {

// The repository owner before it moved, and the owner after.
constexpr const char* kFormerGitUser = "vornix-dev";
constexpr const char* kFollowingGitUser = "Kestrune";
// The anonymous-redirect service that moved to HTTPS.
constexpr std::string_view kOldAnonRedirect = "http://www.nullrefer.com/?";
constexpr std::string_view kNewAnonRedirect = "https://www.nullrefer.com/?";

// Removes the first `item` from a list key; stores only when it was there.
void drop_card(Config& c, const char* key, const std::string& item) {
  auto cards = c.get_list(key);
  auto it = std::find(cards.begin(), cards.end(), item);
  if (it == cards.end()) return;
  cards.erase(it);
  c.set_setting(key, Json(cards));
}

}  // namespace

void Config::upgrade() {
  std::int64_t version = get_int("CONFIG_VERSION");
  // The local counter, not the key, drives the loop: an environment override
  // of CONFIG_VERSION refuses the assignments below and must not loop forever.
  for (; version >= 0 && version < config::CURRENT_CONFIG_VERSION; ++version) {
    switch (version) {
      case 1:
        drop_card(*this, "HOME_STATS_CARDS", "watch_statistics");
        drop_card(*this, "HOME_LIBRARY_CARDS", "library_statistics");
        break;
      case 3:
        if (get_str("HTTP_ROOT") == "/") set_setting("HTTP_ROOT", "");
        break;
      case 5:
        set_setting("MONITOR_PMS_UPDATES", 0);
        break;
      case 6:
        if (helpers::iequals_ascii(get_str("GIT_USER"), kFormerGitUser)) set_setting("GIT_USER", kFollowingGitUser);
        break;
      case 9:
        if (get_str("PMS_UPDATE_CHANNEL") == "plexpass") set_setting("PMS_UPDATE_CHANNEL", "beta");
        break;
      case 10:
        set_setting("GIT_USER", "Kestrune");
        set_setting("GIT_REPO", "Kestrune");
        break;
      case 11: {
        std::string redirect = get_str("ANON_REDIRECT");
        std::string out;
        std::size_t pos = 0, hit;
        while ((hit = redirect.find(kOldAnonRedirect, pos)) != std::string::npos) {
          out.append(redirect, pos, hit - pos).append(kNewAnonRedirect);
          pos = hit + kOldAnonRedirect.size();
        }
        out.append(redirect, pos);
        if (out != redirect) set_setting("ANON_REDIRECT", out);
        break;
      }
      case 12:
        set_setting("BUFFER_THRESHOLD", std::max<std::int64_t>(get_int("BUFFER_THRESHOLD"), 10));
        break;
      case 14:
        if (DOCKER) set_setting("VORNIX_AUTO_UPDATE", 0);
        break;
      case 15: {
        std::string root = get_str("HTTP_ROOT");
        if (!root.empty() && root != "/") set_setting("JWT_UPDATE_SECRET", 1);
        break;
      }
      case 16:
        if (SNAP) set_setting("VORNIX_AUTO_UPDATE", 0);
        break;
      case 17: {
        auto cards = get_list("HOME_STATS_CARDS");
        if (std::find(cards.begin(), cards.end(), "top_libraries") == cards.end()) {
          cards.insert(std::find(cards.begin(), cards.end(), "top_users"), "top_libraries");
          set_setting("HOME_STATS_CARDS", Json(cards));
        }
        break;
      }
      case 18: {
        // Older files held this interval in minutes.
        std::int64_t interval = get_int("CHECK_GITHUB_INTERVAL");
        if (interval > 24) set_setting("CHECK_GITHUB_INTERVAL", interval / 60 + (interval % 60 ? 1 : 0));
        break;
      }
      case 19: {
        std::string password = get_str("HTTP_PASSWORD");
        if (!password.empty() && get_int("HTTP_HASHED_PASSWORD") == 0)
          set_setting("HTTP_PASSWORD", hashing::make_hash(password));
        set_setting("HTTP_HASH_PASSWORD", 1);
        set_setting("HTTP_HASHED_PASSWORD", 1);
        break;
      }
      case 20:
        if (!get_str("PMS_UUID").empty()) set_setting("FIRST_RUN_COMPLETE", 1);
        break;
      case 21:
        if (get_int("ANON_REDIRECT_DYNAMIC") == 0 && get_str("ANON_REDIRECT").empty())
          set_setting("ANON_REDIRECT_DYNAMIC", 1);
        break;
      default:
        break;  // steps without changes
    }
    set_setting("CONFIG_VERSION", version + 1);
  }
}

}  // namespace vornix
