// Records, row maps and parameters of the whole program are Json values: keys
// keep their insertion order and values keep their types. The helpers below
// read one field of a record without throwing on a missing key or a value of
// another type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

using Json = nlohmann::ordered_json;

namespace json {

// The value under `key` of an object, or a shared null for a missing key or a
// value that is not an object. Never throws.
const Json& field(const Json& record, std::string_view key);

// True when `record` is an object holding `key` (whatever its value).
bool has(const Json& record, std::string_view key);

// Text of a field: strings as they are, numbers and booleans in their JSON
// form, `fallback` for null, missing, arrays and objects.
std::string str(const Json& record, std::string_view key, std::string_view fallback = "");

// Integer of a field: integers, whole part of floats, booleans as 0/1, texts
// holding a decimal integer (blanks around allowed); `fallback` otherwise.
std::int64_t integer(const Json& record, std::string_view key, std::int64_t fallback = 0);

// Text form of any value, as `str` gives for a field.
std::string to_text(const Json& value, std::string_view fallback = "");

// Deepest nesting of arrays and objects that `parse` accepts. Every shape the
// program reads (table requests, settings, answers of outside services) stays
// far below it; the limit keeps the recursive walks over a tree (dump, copy,
// compare) from running out of stack on hostile input.
inline constexpr std::size_t MAX_NESTING = 64;

// The one reader of JSON text: the value, or nothing when the text is not one
// whole JSON value (trailing text, invalid UTF-8, ...) or nests arrays and
// objects deeper than MAX_NESTING. `why` (when given) receives a short reason.
// The tree is built in place, once. Never throws.
std::optional<Json> parse(std::string_view text, std::string* why = nullptr);

// `parse`, with a null value for any text that it refuses.
Json parse_or_null(std::string_view text);

// The JSON text that pushes and hooks send: ", " between members and items,
// ": " after each name, every character outside ASCII (and DEL) written as a
// lower-case \u escape, two for a character outside the Basic Multilingual
// Plane; invalid UTF-8 becomes U+FFFD. So its length in bytes is its length
// in characters, and it reads the same on every receiver.
std::string ascii_text(const Json& value);

}  // namespace json
}  // namespace vornix
