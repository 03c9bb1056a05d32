/*
 * Holds the one Sources object the routes share, built on first use, and the small helpers that
 * refuse malformed ids with a 400 and recognise or log empty results.
 */
#include "vornix/web/routes/sources.h"

#include <fmt/format.h>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::web::routes {

Sources& sources() {
  static Sources s;
  return s;
}

std::optional<std::string> digits_arg(const Call& call, std::string_view name) {
  auto value = call.arg(name);
  // An empty argument counts as absent, not as an invalid id.
  if (!value || value->empty()) return std::nullopt;
  if (!helpers::is_id(*value)) throw HttpError(400, fmt::format("Invalid {}: an id must be all digits.", name));
  return value;
}

std::string id_list_arg(const Call& call, std::string_view name) {
  const std::string value = call.arg(name).value_or("");
  // A view into value, which must stay unchanged while it is used. "12, 34" is checked as "12" and
  // "34", but returned with its blank.
  std::string_view rest = value;
  while (!value.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = helpers::trim_blanks(rest.substr(0, comma));
    if (!helpers::is_id(part))
      throw HttpError(400, fmt::format("Invalid {}: every id of the list must be all digits.", name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return value;
}

void warn_no_data(std::string_view route) { logger::warning("Unable to retrieve data for {}.", route); }

bool empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  // Numbers end here, so 0 is not empty.
  return false;
}

}  // namespace vornix::web::routes
