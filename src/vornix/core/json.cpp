#include "vornix/core/json.h"

#include <charconv>

namespace vornix::json {

namespace {
const Json& null_value() {
  static const Json null_json;
  return null_json;
}

bool parse_int(std::string_view text, std::int64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

const Json& field(const Json& record, std::string_view key) {
  if (!record.is_object()) return null_value();
  auto it = record.find(key);
  if (it == record.end()) return null_value();
  return *it;
}

bool has(const Json& record, std::string_view key) { return record.is_object() && record.find(key) != record.end(); }

std::string to_text(const Json& value, std::string_view fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::string(fallback);
}

std::string str(const Json& record, std::string_view key, std::string_view fallback) {
  return to_text(field(record, key), fallback);
}

std::int64_t integer(const Json& record, std::string_view key, std::int64_t fallback) {
  const Json& v = field(record, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != d || d > 9.2e18 || d < -9.2e18) return fallback;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::int64_t out = 0;
    if (parse_int(v.get_ref<const std::string&>(), out)) return out;
  }
  return fallback;
}

Json parse_or_null(std::string_view text) {
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return Json();
  return out;
}

namespace {

void write_ascii(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      write_ascii(Json(key), out);
      out += ": ";
      write_ascii(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_ascii(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string ascii_text(const Json& value) {
  std::string out;
  write_ascii(value, out);
  return out;
}

}  // namespace vornix::json
