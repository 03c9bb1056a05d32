/*
 * Holds the one hook set of the process, created empty on first use.
 */
#include "vornix/core/services.h"

namespace vornix::services {

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace vornix::services
