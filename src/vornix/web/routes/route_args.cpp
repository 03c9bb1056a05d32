/*
 * Turns a call's arguments into checked values and small JSON answers, without keeping state
 * between calls. The main path is table_kwargs: it parses and checks a json_data the caller gave,
 * or else checks start and length and lets the api2 builder make a request from the separate
 * arguments. Both ways end with the request as text under json_data. A value that fails its check
 * goes through bad_input, which throws, so control does not come back to the route handler.
 */
#include "vornix/web/routes/route_args.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/web/api2.h"

namespace vornix::web::routes {

namespace {

[[noreturn]] void bad_input(std::string_view name, std::string_view value) {
  throw HttpError(400, fmt::format("Invalid {}: {}", name, value));
}

// A whole number within 64 bits written as text: an optional sign, then digits.
std::optional<std::int64_t> whole_text(std::string_view text) {
  // std::from_chars takes a minus sign but not a plus, so a leading plus is dropped first: "+25"
  // reads as 25, and a lone "+" is refused as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses 12 but leaves end short
  // of the text and is refused. A number past 64 bits comes back as an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A paging value of a request: JSON integers within 64 bits, or their text.
std::optional<std::int64_t> whole_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_string()) return whole_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// start and length as the engine reads them; anything it would quietly read
// as 0 or as every row is refused.
void check_paging(std::string_view name, const Json& value) {
  if (value.is_null()) return;
  const auto number = whole_value(value);
  // The lower bound depends on the name: a length of -1 passes, while a start of -1 is refused.
  // Text such as "10.5" gives no number at all and fails the same test.
  const std::int64_t lowest = name == "start" ? 0 : -1;
  if (!number || *number < lowest) bad_input(name, json::to_text(value, value.dump()));
}

// Takes an object as it is, or text that parses to one. Text holding valid JSON of another kind,
// such as "[1]", is refused like broken text. There is no return after bad_input because it never
// returns.
Json parsed_request(const Json& json_data) {
  if (json_data.is_object()) return json_data;
  if (json_data.is_string()) {
    Json parsed = json::parse_or_null(json_data.get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
    bad_input("json_data", json_data.get_ref<const std::string&>());
  }
  bad_input("json_data", json_data.dump());
}

void check_table_request(const Json& request, const TableShape& shape) {
  for (const char* name : {"start", "length"}) check_paging(name, json::field(request, name));
  datatables::TableRequest read;
  try {
    read = datatables::TableRequest::from_json(request, shape.use);
  } catch (const datatables::TableRequestError& e) {
    // The parser's own exception becomes a 400 here, so a malformed request is answered as the
    // caller's mistake and not as a server failure.
    throw HttpError(400, fmt::format("Invalid json_data: {}", e.what()));
  }
  for (const auto& order : read.order) {
    const std::string& name = read.columns[order.column].data;
    if (name.empty()) continue;
    if (std::find(shape.known.begin(), shape.known.end(), name) == shape.known.end()) bad_input("order column", name);
  }
}

}  // namespace

std::string text_arg(const Call& call, std::string_view name) { return call.arg(name).value_or(""); }

// Absent and empty text both give nothing; only a non-empty value is tested, and it is handed back
// as text, not as a number.
std::optional<std::string> id_arg(const Call& call, std::string_view name) {
  auto value = call.arg(name);
  if (!value || value->empty()) return std::nullopt;
  if (!helpers::is_id(*value)) bad_input(name, *value);
  return value;
}

std::optional<std::string> row_ids_arg(const Call& call, std::string_view name) {
  auto value = call.arg(name);
  if (!value || value->empty()) return std::nullopt;
  // The parse serves only as a test: the caller gets the original text back, not the parsed ids.
  if (!database::parse_row_ids(*value)) bad_input(name, *value);
  return value;
}

std::optional<bool> flag_arg(const Call& call, std::string_view name) {
  auto value = call.arg(name);
  if (!value) return std::nullopt;
  return helpers::bool_true(Json(*value));
}

Json table_kwargs(const Call& call, const TableShape& shape) {
  Json kwargs = call.kwargs.is_object() ? call.kwargs : Json::object();
  const Json& given = json::field(kwargs, "json_data");
  if (!given.is_null()) {
    // request is a copy of its own, since given may refer into kwargs and the assignment to
    // json_data below replaces that entry.
    Json request = parsed_request(given);
    check_table_request(request, shape);
    kwargs["json_data"] = json_text(request);
    return kwargs;
  }
  for (const char* name : {"start", "length"}) {
    const auto value = call.arg(name);
    // Empty text counts as not given. The argument is wrapped as a JSON string so that it goes
    // through the same text reading as a json_data value.
    if (value && !value->empty()) check_paging(name, Json(*value));
  }
  if (shape.title_is_sort_title) {
    if (auto order = call.arg("order_column")) {
      // The names are split so that only a whole "title" changes: "title,year" becomes
      // "sort_title,year", while "full_title" stays as it is.
      auto names = helpers::split_string(*order, ",");
      for (auto& n : names)
        if (n == "title") n = "sort_title";
      kwargs["order_column"] = fmt::format("{}", fmt::join(names, ","));
    }
  }
  // Must come after the renaming above, because the builder reads order_column from kwargs.
  const std::string built = api2::build_datatables_json(kwargs, shape.columns, shape.default_order);
  kwargs["json_data"] = built;
  return kwargs;
}

Response table_failure(const std::string& message) {
  Response out;
  out.status = 500;
  out.content_type = "application/json;charset=UTF-8";
  out.body = json_text(Json{{"result", "error"}, {"message", message}});
  return out;
}

// Numbers fall through to the last line, so 0 counts as data although false does not.
bool has_data(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

Json action_result(bool success, const std::string& success_message, const std::string& error_message) {
  return {{"result", success ? "success" : "error"}, {"message", success ? success_message : error_message}};
}

void redirect_to_root() {
  // With no web root configured the target would be an empty string, so "/" is used instead.
  const std::string root = get_http_root();
  throw HttpRedirect(root.empty() ? "/" : root);
}

}  // namespace vornix::web::routes
