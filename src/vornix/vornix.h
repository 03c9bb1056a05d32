// Lifecycle of the process: initialize, start, shutdown and restart. The
// process-wide state itself lives in core/state.h so that every subsystem can
// read it.
#pragma once

#include "vornix/core/state.h"

namespace vornix {

// The program's version text.
const char* version_text();

}  // namespace vornix
