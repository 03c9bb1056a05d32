// Reading request values the way the history and item routes do: ids only when all
// digits (anything else answers 400 naming the value, before anything is
// read), comma lists split and trimmed, and a short route-row builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/routes/sources.h"  // warn_no_data
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// Throws HttpError(400) naming the parameter and its value.
[[noreturn]] void bad_value(std::string_view name, std::string_view value);

// The named value as text (a repeated name gives its last value); nothing
// when absent.
std::optional<std::string> text_arg(const Json& kwargs, std::string_view name);
// The value, or "" when absent.
std::string text_or_empty(const Json& kwargs, std::string_view name);

// An id value: "" when absent or empty; throws HttpError(400) when given and
// not all digits.
std::string id_arg(const Json& kwargs, std::string_view name);
// A comma list of ids (parts trimmed, empty parts dropped); throws
// HttpError(400) when any part is not all digits or does not fit 64 bits.
std::vector<std::int64_t> id_list(const Json& kwargs, std::string_view name);
// A comma list of texts (parts trimmed, empty parts dropped).
std::vector<std::string> text_list(const Json& kwargs, std::string_view name);

// A route row.
Route route_row(std::string name, Access access, Output output, Handler handler);

}  // namespace vornix::web::routes
