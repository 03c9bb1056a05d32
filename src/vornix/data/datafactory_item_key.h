// The rating key that cached rows of an item are kept under (hosted posters,
// outside lookups): the given key when it is all digits, else the record's
// own key, its parent's or its grandparent's by media type.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vornix/core/helpers.h"
#include "vornix/core/json.h"

namespace vornix::datafactory {

struct ItemKeyRule {
  std::initializer_list<std::string_view> own;
  std::initializer_list<std::string_view> parent;
  std::initializer_list<std::string_view> grandparent;
};

// A stored or given key as text: a text as it is, an integer in decimal,
// anything else "".
inline std::string key_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return "";
}

inline std::string item_key(const std::string& rating_key, const Json& metadata, const ItemKeyRule& rule) {
  if (!rating_key.empty() && helpers::all_digits(rating_key)) return rating_key;
  if (!metadata.is_object()) return "";
  const std::string type = metadata.value("media_type", Json("")).is_string() ? metadata.value("media_type", "") : "";
  auto in = [&](std::initializer_list<std::string_view> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  const char* field = in(rule.own)           ? "rating_key"
                      : in(rule.parent)      ? "parent_rating_key"
                      : in(rule.grandparent) ? "grandparent_rating_key"
                                             : nullptr;
  if (!field || !metadata.contains(field)) return "";
  const std::string key = key_text(metadata[field]);
  return helpers::all_digits(key) ? key : "";
}

}  // namespace vornix::datafactory
