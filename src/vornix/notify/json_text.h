// JSON text in the form outside services and scripts read from this
// program: ", " between items and ": " after keys, and every character
// outside ASCII written as a \u escape (characters past U+FFFF as a
// surrogate pair), so that the text is plain ASCII whatever it holds.
//
// Thread safety: stateless.
#pragma once

#include <string>

#include "vornix/core/json.h"

namespace vornix::json_text {

// The text of `value`, keys in their stored order. Invalid UTF-8 in a text
// is written as U+FFFD.
std::string dumps(const Json& value);

}  // namespace vornix::json_text
