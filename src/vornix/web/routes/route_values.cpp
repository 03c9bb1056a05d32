/*
 * Reads request values out of a call's JSON arguments. text_arg is the base: the id and list
 * readers take its text and add their own tests. A failed test ends in bad_value, which throws, so
 * a handler gets a complete result or none.
 */
#include "vornix/web/routes/route_values.h"

#include <charconv>

#include <fmt/format.h>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::web::routes {

// A value of 70 characters is shown as its first 64 and three dots; one of exactly 64 is shown
// whole.
void bad_value(std::string_view name, std::string_view value) {
  // Long values are cut: the message names the value, it does not echo a body.
  const std::string shown = value.size() > 64 ? std::string(value.substr(0, 64)) + "..." : std::string(value);
  throw HttpError(400, fmt::format("Invalid value for {}: '{}'.", name, shown));
}

std::optional<std::string> text_arg(const Json& kwargs, std::string_view name) {
  const Json& v = json::field(kwargs, name);
  if (v.is_null()) return std::nullopt;
  // An empty array counts as absent, which also keeps back() from being called on it.
  if (v.is_array()) return v.empty() ? std::nullopt : std::optional(json::to_text(v.back()));
  return json::to_text(v);
}

std::string text_or_empty(const Json& kwargs, std::string_view name) { return text_arg(kwargs, name).value_or(""); }

std::string id_arg(const Json& kwargs, std::string_view name) {
  const std::string value = text_or_empty(kwargs, name);
  if (!value.empty() && !helpers::is_id(value)) bad_value(name, value);
  return value;
}

std::vector<std::int64_t> id_list(const Json& kwargs, std::string_view name) {
  std::vector<std::int64_t> out;
  const auto given = text_arg(kwargs, name);
  if (!given) return out;
  for (const auto& part : helpers::split_strip(Json(*given))) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // The digits test refuses signs, which from_chars would accept in "-3"; the error code catches
    // digits that overflow 64 bits. One bad part refuses the whole list, and the message shows the
    // list as given.
    if (!helpers::all_digits(part) || ec != std::errc() || end != part.data() + part.size()) bad_value(name, *given);
    out.push_back(id);
  }
  return out;
}

std::vector<std::string> text_list(const Json& kwargs, std::string_view name) {
  const auto given = text_arg(kwargs, name);
  if (!given) return {};
  return helpers::split_strip(Json(*given));
}

Route route_row(std::string name, Access access, Output output, Handler handler) {
  Route row;
  row.name = std::move(name);
  row.access = access;
  row.output = output;
  row.handler = std::move(handler);
  return row;
}

}  // namespace vornix::web::routes
