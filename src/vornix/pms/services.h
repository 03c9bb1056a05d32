// The calls that media server access makes into the subsystems above it
// (users, libraries, ...). Each hook has a documented default that holds
// while the hook is empty; the launcher fills the hooks of the subsystems
// that exist, tests fill them themselves.
//
// Thread safety: fill the hooks before any program thread starts (tests:
// before the code under test runs); afterwards they are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vornix::pms {

// The stored tokens of one user.
struct UserTokens {
  std::int64_t allow_guest = 0;
  std::string user_token;
  std::string server_token;
};

struct Hooks {
  // The tokens of the stored, not deleted user with that id. Must not throw;
  // {0, "", ""} when there is no such user or the lookup fails.
  // Default: {0, "", ""}, so a guest's client sends no token rather than
  // the administrator's.
  std::function<UserTokens(const std::string& user_id)> get_tokens;
};

Hooks& hooks();

// Calls the get_tokens hook, or answers its default. A hook that throws
// counts as a failed lookup.
UserTokens get_tokens(const std::string& user_id);

}  // namespace vornix::pms
