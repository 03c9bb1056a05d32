#include "vornix/vornix.h"

namespace vornix {

const char* version_text() { return "0.1.0"; }

}  // namespace vornix
