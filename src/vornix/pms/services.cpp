#include "vornix/pms/services.h"

#include <exception>

#include "vornix/core/logger.h"

namespace vornix::pms {

Hooks& hooks() {
  static Hooks h;
  return h;
}

UserTokens get_tokens(const std::string& user_id) {
  const auto& hook = hooks().get_tokens;
  if (!hook) return {};
  try {
    return hook(user_id);
  } catch (const std::exception& e) {
    logger::warn("Kestrune Pmsconnect :: Unable to read the tokens of user {}: {}", user_id, e.what());
    return {};
  }
}

}  // namespace vornix::pms
