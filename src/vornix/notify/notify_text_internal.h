// Pieces shared by the sources of the text engine; not for use outside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/notify/notify_params.h"

namespace vornix::notify_text::detail {

// Shortest text that reads back as the same double: fixed notation with at
// least one decimal for exponents -4 to 15 ("1.5", "100.0"), else
// "1e+16", "1.5e-05"; "inf", "-inf", "nan".
std::string float_text(double value);
// Text form of a Json value (see notify_value_text).
std::string json_text(const Json& value);
// Printable representation: texts quoted with escapes, others as their text.
std::string repr_text(const NotifyValue& value);
// Truth of a value: false for nothing, false, 0, "", empty lists and maps.
bool truthy(const Json& value);

// The value formatted by a standard spec for texts and numbers; nothing when
// the format spec does not fit the value (or is malformed).
std::optional<std::string> apply_spec(const Json& value, std::string_view spec);

// Upper, lower and title case of UTF-8 text (root locale).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_title(std::string_view text);

// One expression's value ready for a text field: lists and tuples as their
// printable text.
NotifyValue eval_field(std::string_view expression, const NotifyParameters& names);

}  // namespace vornix::notify_text::detail
