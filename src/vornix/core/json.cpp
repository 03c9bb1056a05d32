/*
 * Reads fields out of Json records with fallbacks, parses JSON text under a nesting limit and
 * writes ASCII-only JSON. The readers str and integer both go through field, which answers a null
 * for anything it cannot find, so the type checks after it also cover missing keys. parse feeds
 * the library's event parser into NestingLimitedBuilder, which builds the tree and can stop it
 * early.
 */
#include "vornix/core/json.h"

#include <charconv>

namespace vornix::json {

namespace {
const Json& null_value() {
  static const Json null_json;
  return null_json;
}

std::string fmt_nesting_error() { return "nested deeper than " + std::to_string(MAX_NESTING) + " levels"; }

bool parse_int(std::string_view text, std::int64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be used up, so "12abc" fails, and so does a number outside the 64-bit
  // range.
  return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

// The result refers into the record, or to the static null, so it must not outlive the record.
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
    // NaN is the one value unequal to itself. The bounds lie just inside the 64-bit range of about
    // 9.22e18, because converting a float beyond that range is undefined.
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

namespace {

// The library's own tree builder, stopped at the first array or object that
// would nest deeper than the limit.
class NestingLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off the base class's exceptions, so a syntax error arrives through parse_error
  // and ends the parse with a false result.
  explicit NestingLimitedBuilder(Json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t len) { return enter() && json_sax_dom_parser::start_object(len); }
  bool start_array(std::size_t len) { return enter() && json_sax_dom_parser::start_array(len); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Returning false from a start event ends the parse at once. Level 64 still passes and level 65
  // stops, before the base class has added anything for it.
  bool enter() {
    if (++depth_ <= MAX_NESTING) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::optional<Json> parse(std::string_view text, std::string* why) {
  Json out;
  NestingLimitedBuilder builder(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
  if (ok) return out;
  // A stop at the nesting limit never reaches parse_error and leaves the builder's error text
  // empty, so the flag has to be asked first.
  if (why) *why = builder.too_deep() ? fmt_nesting_error() : builder.error();
  return std::nullopt;
}

Json parse_or_null(std::string_view text) {
  std::optional<Json> out = parse(text);
  if (!out) return Json();
  return std::move(*out);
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
