// The custom formatter: replacement fields parsed by the standard rules,
// then the extensions (prefix and suffix, expressions, case conversions and
// slices) applied per field.
#include <fmt/format.h>

#include <charconv>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notify_text.h"
#include "vornix/notify/notify_text_internal.h"

namespace vornix::notify_text {

namespace {

// Renders notification templates in two steps, parsing and then per-field evaluation.
// parse_standard cuts the text into literal runs and raw fields, split_field takes off the prefix
// and suffix, and parse_field reads name, conversion and spec. Engine then resolves the name,
// converts the value, expands the spec (which may hold fields itself) and joins the results. One
// numbering counter runs through a template and its nested specs. A name that is no parameter is
// rendered by a second Engine over the default pattern. CustomFormatter and str_format are the
// ways in, and traverse_map rebuilds a JSON tree through a given function.
struct Piece {
  std::string literal;
  bool has_field = false;
  std::string raw;  // the field's text between its braces
  std::string name;
  std::string conversion;  // one code point, or empty
  std::string spec;
  // Stays unset when the field has no single "<" to split on, and is added only when the field's
  // value formats to some text.
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
};

// The end of a backtick span that starts at `i` inside `field`; npos when the
// backtick has no partner.
std::size_t tick_end(std::string_view field, std::size_t i) { return field.find('`', i + 1); }

// Name, conversion and spec of one field's text (between its braces).
void parse_field(std::string_view field, Piece& piece) {
  std::size_t i = 0;
  char stop = 0;
  while (i < field.size()) {
    char c = field[i];
    // A nested field is accepted only in the spec, because the scan stops at ":" or "!" before
    // reaching it.
    if (c == '{') throw FormatError("unexpected '{' in field name");
    if (c == '`') {
      // ":" and "!" of an expression belong to it, not to the field.
      auto end = tick_end(field, i);
      // A backtick without a partner counts as an ordinary character of the name.
      i = end == std::string_view::npos ? i + 1 : end + 1;
      continue;
    }
    // A bracketed key is skipped whole, so {a[x:y]} keeps "a[x:y]" as its name. Without a "]" the
    // rest of the field becomes the name, and Engine::field_value reports the missing bracket.
    if (c == '[') {
      auto end = field.find(']', i + 1);
      i = end == std::string_view::npos ? field.size() : end + 1;
      continue;
    }
    if (c == ':' || c == '!') {
      stop = c;
      break;
    }
    ++i;
  }
  piece.name = std::string(field.substr(0, i));
  if (!stop) return;
  ++i;
  // For "title!u:[0:2]" the scan stops at "!", the conversion becomes "u" and the spec "[0:2]".
  // The conversion is cut as a whole code point, so a multi-byte character is never split.
  if (stop == '!') {
    if (i >= field.size()) throw FormatError("end of string while looking for conversion specifier");
    std::size_t j = i;
    helpers::next_code_point(field, j);
    piece.conversion = std::string(field.substr(i, j - i));
    i = j;
    if (i < field.size()) {
      if (field[i] != ':') throw FormatError("expected ':' after conversion specifier");
      ++i;
    }
  }
  piece.spec = std::string(field.substr(i));
}

// Literal text and fields by the standard rules.
std::vector<Piece> parse_standard(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t i = 0, n = text.size();
  while (i < n) {
    Piece piece;
    // Gathers literal text up to a lone "{"; doubled braces shrink to one on the way.
    while (i < n) {
      char c = text[i];
      if (c == '{') {
        if (i + 1 < n && text[i + 1] == '{') {
          piece.literal += '{';
          i += 2;
          continue;
        }
        break;
      }
      if (c == '}') {
        if (i + 1 < n && text[i + 1] == '}') {
          piece.literal += '}';
          i += 2;
          continue;
        }
        throw FormatError("Single '}' encountered in format string");
      }
      piece.literal += c;
      ++i;
    }
    if (i < n) {
      if (i + 1 >= n) throw FormatError("Single '{' encountered in format string");
      std::size_t start = ++i;
      // Counts nested braces so that {a:{b}} gives the raw text "a:{b}". Braces inside backticks
      // are counted too, so those of an expression have to balance.
      int depth = 1;
      while (i < n) {
        if (text[i] == '{') {
          ++depth;
        } else if (text[i] == '}') {
          if (--depth == 0) break;
        }
        ++i;
      }
      if (i >= n) throw FormatError("expected '}' before end of string");
      piece.raw = std::string(text.substr(start, i - start));
      piece.has_field = true;
      ++i;
    }
    // The last piece may be literal text with no field, which has_field tells apart from an empty
    // field {}.
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Turns the two characters backslash and "n" into a real line break; a backslash before anything
// else stays. Applied to prefixes and suffixes only.
std::string line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits {prefix<name>suffix} on the field's text, then reads the name,
// conversion and spec of the middle part. "<" and ">" count only outside
// backtick expressions, and only when each appears exactly once. Splitting
// before reading the field lets the middle carry its own conversion
// ({Hi <user!u>!}).
void split_field(Piece& piece, bool extensions) {
  const std::string& whole = piece.raw;
  // Without extensions "<" and ">" remain part of the field, for instance as alignment marks in a
  // spec.
  if (!extensions || (whole.find('<') == std::string::npos && whole.find('>') == std::string::npos)) {
    parse_field(whole, piece);
    return;
  }
  std::vector<std::size_t> lt, gt;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Comparison signs within an expression must not be taken for prefix or suffix marks; an
    // unpaired backtick hides nothing.
    if (whole[i] == '`') {
      auto end = whole.find('`', i + 1);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    if (whole[i] == '<') lt.push_back(i);
    if (whole[i] == '>') gt.push_back(i);
  }
  std::size_t begin = 0, end = whole.size();
  // With several "<" there is no prefix and they all stay in the part that parse_field reads.
  if (lt.size() == 1) {
    piece.prefix = line_breaks(std::string_view(whole).substr(0, lt[0]));
    begin = lt[0] + 1;
  }
  std::size_t gt_after = 0, gt_pos = 0;
  // Only a ">" after the prefix mark can open the suffix, so the prefix may hold one itself. In
  // "a>b<name>c" the "<" is at 3 and begin is 4, so the ">" at 1 is passed over and the one at 8
  // counts: prefix "a>b", name "name", suffix "c".
  for (auto p : gt)
    if (p >= begin) {
      ++gt_after;
      gt_pos = p;
    }
  if (gt_after == 1) {
    piece.suffix = line_breaks(std::string_view(whole).substr(gt_pos + 1));
    end = gt_pos;
  }
  parse_field(std::string_view(whole).substr(begin, end - begin), piece);
}

bool all_digits(std::string_view s) { return helpers::all_digits(s); }

bool is_expression(std::string_view name) { return name.size() >= 2 && name.front() == '`' && name.back() == '`'; }

// Gives Python's type names for the error messages; the default case covers signed and unsigned
// integers.
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "int";
  }
}

// Resolves one "[key]" part. A key or index that is absent raises LookupError with the whole field
// name, while a value or key of the wrong kind raises FormatError.
NotifyValue index_value(const NotifyValue& value, std::string_view key, const std::string& field) {
  if (std::holds_alternative<CustomArrow>(value)) throw FormatError("'CustomArrow' object is not subscriptable");
  const Json& json = std::get<Json>(value);
  bool numeric = all_digits(key);
  std::size_t index = 0;
  if (numeric) {
    auto res = std::from_chars(key.data(), key.data() + key.size(), index);
    // from_chars leaves index at 0 when the number overflows, which would pick the first item; the
    // largest value makes the range checks fail instead.
    if (res.ec != std::errc()) index = std::numeric_limits<std::size_t>::max();
  }
  if (json.is_string()) {
    if (!numeric) throw FormatError("string indices must be integers");
    const auto& text = json.get_ref<const std::string&>();
    // Counts code points rather than bytes, so an index yields a whole character.
    std::size_t i = 0, count = 0;
    while (i < text.size()) {
      std::size_t start = i;
      helpers::next_code_point(text, i);
      if (count++ == index) return Json(text.substr(start, i - start));
    }
    throw LookupError(field, "string index out of range");
  }
  if (json.is_array()) {
    if (!numeric) throw FormatError("list indices must be integers or slices, not str");
    if (index >= json.size()) throw LookupError(field, "list index out of range");
    return json[index];
  }
  // Object keys are matched as text, even when they consist of digits.
  if (json.is_object()) {
    auto it = json.find(std::string(key));
    if (it == json.end()) throw LookupError(field, fmt::format("'{}'", key));
    return *it;
  }
  throw FormatError(fmt::format("'{}' object is not subscriptable", kind_name(json)));
}

// Resolves one ".attribute" part: a calendar field of a date, or a member of a JSON object. A
// missing member is a FormatError here, unlike the LookupError of index_value.
NotifyValue attribute_value(const NotifyValue& value, std::string_view attr) {
  if (const auto* date = std::get_if<CustomArrow>(&value)) {
    // The calendar fields of the date as shown.
    static constexpr std::string_view kFields[] = {"year", "month", "day", "hour", "minute", "second"};
    // Paired with kFields by position, so both arrays must keep the same order and length.
    static constexpr std::string_view kPatterns[] = {"YYYY", "M", "D", "H", "m", "s"};
    for (std::size_t k = 0; k < std::size(kFields); ++k)
      if (attr == kFields[k]) return Json(helpers::cast_to_int(date->format(kPatterns[k])));
    throw FormatError(fmt::format("'CustomArrow' object has no attribute '{}'", attr));
  }
  const Json& json = std::get<Json>(value);
  if (json.is_object()) {
    auto it = json.find(std::string(attr));
    if (it != json.end()) return *it;
  }
  throw FormatError(fmt::format("'{}' object has no attribute '{}'", kind_name(json), attr));
}

// Slices the value's text form as a comma-separated list, whatever its type, and joins the chosen
// items with ", ". With "a, b, c, d" the spec [1:3] gives "b, c". The caller has checked both
// brackets, so removing them cannot underflow.
std::string slice_items(const NotifyValue& value, std::string_view spec) {
  // [start:end] or [index], each an optionally negative whole number.
  std::string_view inner = spec.substr(1, spec.size() - 2);
  // Reads an optional minus sign and digits from i on, and leaves the output empty when there are
  // none.
  auto read = [&](std::size_t& i, std::string_view& out) {
    std::size_t start = i;
    if (i < inner.size() && inner[i] == '-') ++i;
    while (i < inner.size() && inner[i] >= '0' && inner[i] <= '9') ++i;
    out = inner.substr(start, i - start);
  };
  std::size_t i = 0;
  std::string_view start_text, end_text;
  read(i, start_text);
  bool colon = i < inner.size() && inner[i] == ':';
  if (colon) ++i;
  read(i, end_text);
  std::string text = std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, CustomArrow>)
          return v.text();
        else
          return detail::json_text(v);
      },
      value);
  bool empty = std::holds_alternative<Json>(value) && !detail::truthy(std::get<Json>(value));
  // A spec with leftover characters, such as [x] or [1:2:3], is no slice, and the text is returned
  // whole.
  if (i != inner.size() || empty) return text;
  // Reached by [] on a value that is not empty.
  if (!colon && start_text.empty()) throw FormatError("unsupported operand type(s) for +: 'NoneType' and 'int'");
  std::vector<std::string> items;
  std::size_t from = 0;
  while (true) {
    auto comma = text.find(',', from);
    items.emplace_back(helpers::trim_blanks(std::string_view(text).substr(from, comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  auto n = static_cast<std::int64_t>(items.size());
  // Negative bounds count from the end, then the result is held within 0 and n. With five items
  // "-2" becomes 3, "9" becomes 5, and "-9" becomes -4 and then 0.
  auto bound = [n](std::string_view t, std::int64_t fallback) {
    if (t.empty()) return fallback;
    std::int64_t v = helpers::cast_to_int(Json(std::string(t)));
    if (v < 0) v += n;
    return std::clamp<std::int64_t>(v, 0, n);
  };
  std::int64_t lo = 0, hi = 0;
  if (colon) {
    lo = bound(start_text, 0);
    hi = bound(end_text, n);
  } else {
    std::int64_t v = helpers::cast_to_int(Json(std::string(start_text)));
    if (v < 0) v += n;
    // A single index is not clamped: out of range it gives empty text, which makes vformat drop
    // the prefix and suffix as well.
    if (v < 0 || v >= n) return "";
    lo = v;
    hi = v + 1;
  }
  std::string out;
  for (std::int64_t k = lo; k < hi; ++k) {
    // Testing k > lo keeps the separator after an empty first item, when out is still empty.
    if (!out.empty() || k > lo) out += ", ";
    out += items[static_cast<std::size_t>(k)];
  }
  return out;
}

// Renders one template. It keeps references to the default pattern, parameters and positional
// values, so these must outlive it.
class Engine {
 public:
  Engine(const std::string& default_format, FormatOptions options, const NotifyParameters& params,
         const std::vector<Json>& positional)
      : default_format_(default_format), options_(options), params_(params), positional_(positional) {}

  std::string run(std::string_view text) {
    std::int64_t auto_index = 0;
    return vformat(text, 2, auto_index);
  }

 private:
  // Marks that a numbered field such as {0} was seen, after which {} is refused.
  static constexpr std::int64_t kManual = -1;

  // Expands text and, through itself, the specs of its fields. auto_index is passed by reference
  // so that nested specs continue the numbering: in "{:{}}" the value takes 0 and the spec takes
  // 1.
  std::string vformat(std::string_view text, int depth, std::int64_t& auto_index) {
    // Tested before the empty-text return, so a field met at depth 0 fails even with an empty
    // spec. Starting from 2, fields work in the template and in a spec, but not in a spec's own
    // spec.
    if (depth < 0) throw FormatError("Max string recursion exceeded");
    std::string out;
    if (text.empty()) return out;
    out.reserve(text.size() + 32);
    for (auto& piece : parse_standard(text)) {
      out += piece.literal;
      if (!piece.has_field) continue;
      split_field(piece, options_.extensions);
      std::string name = piece.name;
      if (name.empty()) {
        if (auto_index == kManual)
          throw FormatError("cannot switch from manual field specification to automatic field numbering");
        name = std::to_string(auto_index++);
      } else if (all_digits(name)) {
        if (auto_index > 0)
          throw FormatError("cannot switch from manual field specification to automatic field numbering");
        auto_index = kManual;
      }
      NotifyValue value = field_value(name);
      // Conversion comes before formatting and produces a string, so a converted date no longer
      // takes a date pattern as its spec.
      convert(value, piece.conversion);
      std::string spec = vformat(piece.spec, depth - 1, auto_index);
      std::string formatted = format_field(value, spec);
      // A field without text also loses its prefix and suffix, so no stray label is left behind.
      if (formatted.empty()) continue;
      if (piece.prefix) out += *piece.prefix;
      out += formatted;
      if (piece.suffix) out += *piece.suffix;
      // Checked after each field that added text, which stops a template of many large fields
      // early.
      if (out.size() > MAX_FORMATTED_BYTES) throw FormatError("formatted text too long");
    }
    return out;
  }

  NotifyValue field_value(const std::string& name) {
    // An expression is never a parameter name: unevaluated, it shows as
    // written (also where the event's map answers every name).
    if (!options_.eval && is_expression(name)) return unknown_name(name);
    if (is_expression(name)) {
      try {
        return detail::eval_field(name, params_);
      } catch (const EvalError& e) {
        // Failed lookups and divisions by zero reach the caller as errors; other evaluation
        // failures are logged and the expression is shown as written.
        if (e.kind() == EvalError::Kind::lookup) throw LookupError(name, e.what());
        if (e.kind() == EvalError::Kind::zero_division) throw FormatError(e.what());
        logger::error(fmt::format("Kestrune NotificationHandler :: Failed to evaluate notification text {}: {}.", name,
                                  e.what()));
        return Json(name);
      }
    }
    // The first part, then ".attribute" and "[key]" parts in turn.
    std::size_t i = 0;
    while (i < name.size() && name[i] != '.' && name[i] != '[') ++i;
    std::string_view first = std::string_view(name).substr(0, i);
    // For an unknown name this is the default pattern's text, so a following ".attribute" fails on
    // a string rather than being ignored.
    NotifyValue value = lookup(first, name);
    while (i < name.size()) {
      if (name[i] == '.') {
        std::size_t start = ++i;
        while (i < name.size() && name[i] != '.' && name[i] != '[') ++i;
        if (i == start) throw FormatError("Empty attribute in format string");
        value = attribute_value(value, std::string_view(name).substr(start, i - start));
      } else if (name[i] == '[') {
        // The key runs to the first "]", so it may contain dots and "[".
        auto close = name.find(']', i + 1);
        if (close == std::string::npos) throw FormatError("Missing ']' in format string");
        auto key = std::string_view(name).substr(i + 1, close - i - 1);
        if (key.empty()) throw FormatError("Empty attribute in format string");
        value = index_value(value, key, name);
        i = close + 1;
        if (i < name.size() && name[i] != '.' && name[i] != '[')
          throw FormatError("Only '.' or '[' may follow ']' in format field specifier");
      }
    }
    return value;
  }

  NotifyValue lookup(std::string_view first, const std::string& field) {
    if (!first.empty() && all_digits(first)) {
      std::size_t index = 0;
      auto res = std::from_chars(first.data(), first.data() + first.size(), index);
      if (res.ec != std::errc() || index >= positional_.size())
        throw LookupError(field, fmt::format("Replacement index {} out of range for positional args tuple", first));
      return positional_[index];
    }
    // Reached by fields such as {.x}: automatic numbering applies only when the whole name is
    // empty.
    if (first.empty()) throw LookupError(field, "Replacement index out of range for positional args tuple");
    if (const auto* v = params_.find(first)) return *v;
    return unknown_name(first);
  }

  // A name that is not a parameter shows through the default pattern.
  NotifyValue unknown_name(std::string_view name) {
    // The default pattern itself naming an unknown field would never end.
    if (in_default_) throw FormatError(fmt::format("unknown name {} in the default pattern", name));
    // Extensions and evaluation are off, so the default pattern is read by the standard rules
    // alone.
    FormatOptions plain{false, false};
    std::vector<Json> positional{Json(std::string(name))};
    Engine inner(default_format_, plain, params_, positional);
    // Must be set before run, since it is what stops the inner engine from starting another one.
    inner.in_default_ = true;
    return Json(inner.run(default_format_));
  }

  void convert(NotifyValue& value, const std::string& conversion) {
    if (conversion.empty()) return;
    // Anything but a single byte becomes 0, which matches no conversion.
    char c = conversion.size() == 1 ? conversion[0] : 0;
    if (c == 's') {
      value = Json(notify_value_text(value));
    } else if (c == 'r') {
      value = Json(detail::repr_text(value));
    } else if (options_.extensions && c == 'u') {
      value = Json(detail::to_upper(notify_value_text(value)));
    } else if (options_.extensions && c == 'l') {
      value = Json(detail::to_lower(notify_value_text(value)));
    } else if (options_.extensions && c == 'c') {
      value = Json(detail::to_title(notify_value_text(value)));
    }
    // Any other letter leaves the value unchanged.
  }

  std::string format_field(const NotifyValue& value, const std::string& spec) {
    // Tested before the date branch, so a bracketed spec on a date is read as a slice and not as a
    // date pattern.
    if (options_.extensions && spec.size() >= 2 && spec.front() == '[' && spec.back() == ']')
      return slice_items(value, spec);
    if (const auto* date = std::get_if<CustomArrow>(&value)) return spec.empty() ? date->text() : date->format(spec);
    const Json& json = std::get<Json>(value);
    if (spec.empty()) return detail::json_text(json);
    // If apply_spec returns nothing, the spec is dropped and the plain text is shown.
    if (auto formatted = detail::apply_spec(json, spec)) return std::move(*formatted);
    return detail::json_text(json);
  }

  const std::string& default_format_;
  bool in_default_ = false;
  FormatOptions options_;
  const NotifyParameters& params_;
  const std::vector<Json>& positional_;
};

}  // namespace

// Evaluation is off while no configuration is loaded.
bool text_eval_enabled() { return CONFIG && CONFIG->get_bool("NOTIFY_TEXT_EVAL"); }

CustomFormatter::CustomFormatter(std::string default_format, FormatOptions options)
    : default_format_(std::move(default_format)), options_(options) {}

std::string CustomFormatter::format(std::string_view text, const NotifyParameters& parameters) const {
  // With no positional values, fields such as {} and {0} end in a LookupError.
  static const std::vector<Json> none;
  return format(text, parameters, none);
}

std::string CustomFormatter::format(std::string_view text, const NotifyParameters& parameters,
                                    const std::vector<Json>& positional) const {
  return Engine(default_format_, options_, parameters, positional).run(text);
}

std::string str_format(std::string_view text, const NotifyParameters& parameters) {
  FormatOptions options;
  options.eval = text_eval_enabled();
  // The default pattern puts the name back in braces: "{{" gives "{", "{0}" gives the name and
  // "}}" gives "}", so an unknown {foo} shows as "{foo}".
  return CustomFormatter("{{{0}}}", options).format(text, parameters);
}

// Formats JSON strings only; numbers, lists and other values come back unchanged.
Json str_format(const Json& value, const NotifyParameters& parameters) {
  if (!value.is_string()) return value;
  return str_format(value.get_ref<const std::string&>(), parameters);
}

// Rebuilds the structure, calling the function on object keys and on each value that is not a
// container, including numbers and null. Nested containers are handled by recursion.
Json traverse_map(const Json& structure, const std::function<Json(const Json&)>& function) {
  if (structure.is_array()) {
    Json out = Json::array();
    for (const auto& item : structure) out.push_back(traverse_map(item, function));
    return out;
  }
  if (structure.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : structure.items()) {
      Json new_key = function(Json(key));
      // Object keys must be strings, so another result is turned into text. If two keys end up
      // equal, the later item replaces the earlier one.
      out[new_key.is_string() ? new_key.get<std::string>() : detail::json_text(new_key)] = traverse_map(item, function);
    }
    return out;
  }
  return function(structure);
}

}  // namespace vornix::notify_text
