// The standard format specs for texts and numbers, the text forms of values
// and case mapping: [[fill]align][sign][#][0][width][,|_][.precision][type]
// with the types s d b o x X e E f F g G n %.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "vornix/core/helpers.h"
#include "vornix/notify/notify_text.h"
#include "vornix/notify/notify_text_internal.h"

namespace vornix::notify_text::detail {

namespace {

// One parsed format spec. A char field of 0 means the part was not given, so later steps can tell
// an explicit choice from a default. parse_spec gives `fill` a value before it returns, so the
// padding code always has something to repeat.
struct Spec {
  std::string fill;         // one code point; empty when not given
  char align = 0;           // < > = ^
  bool zero_align = false;  // "=" came from the "0" flag
  char sign = 0;            // + - space
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  char grouping = 0;  // , _
  std::optional<std::size_t> precision;
  char type = 0;
};

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Reads the digits at s[i] and moves i past them. False with i unmoved normally means there was no
// digit; false with i moved means the number went over MAX_SPEC_WIDTH. Testing the limit after
// each digit also keeps `out` from overflowing on a long run.
bool read_number(std::string_view s, std::size_t& i, std::size_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    out = out * 10 + static_cast<std::size_t>(s[i] - '0');
    if (out > MAX_SPEC_WIDTH) return false;
    ++i;
  }
  return i > start;
}

// Reads the parts strictly from left to right, each one optional, and rejects the spec if anything
// is left over. "*>8.3f" gives fill "*", align '>', width 8, precision 3 and type 'f'.
std::optional<Spec> parse_spec(std::string_view s) {
  Spec spec;
  std::size_t i = 0;
  // A fill is one code point followed by an alignment.
  std::size_t first_len = 0;
  if (!s.empty()) {
    std::size_t j = 0;
    helpers::next_code_point(s, j);
    first_len = j;
  }
  // The two-part form is tried first so that an alignment character can itself be the fill: "<<5"
  // fills with "<", while "<5" has no alignment in second place and falls to the branch below.
  if (first_len > 0 && first_len < s.size() && is_align(s[first_len])) {
    spec.fill = std::string(s.substr(0, first_len));
    spec.align = s[first_len];
    i = first_len + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
  if (i < s.size() && s[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  // A leading zero is the flag and not a digit of the width: "08" sets `zero` and then reads width
  // 8.
  if (i < s.size() && s[i] == '0') {
    spec.zero = true;
    ++i;
  }
  std::size_t number = 0;
  std::size_t before = i;
  // A spec without a width is fine, but one over the limit is not. If i moved, the limit was
  // passed after some digits; if it did not move but still stands on a digit, the first digit
  // alone was too much.
  if (read_number(s, i, number))
    spec.width = number;
  else if (i != before)
    return std::nullopt;  // too wide
  else if (i < s.size() && s[i] >= '0' && s[i] <= '9')
    return std::nullopt;
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!read_number(s, i, number)) return std::nullopt;
    spec.precision = number;
  }
  // Any single byte is taken as the type here; format_text, format_integer and format_float each
  // refuse the types they do not handle.
  if (i < s.size()) spec.type = s[i++];
  if (i != s.size()) return std::nullopt;
  // The flag only supplies what was not given explicitly. "<08d" keeps its '<' and takes the zero
  // as fill, so 42 becomes "42000000"; plain "08d" gets '=' and gives "00000042".
  if (spec.zero) {
    if (spec.fill.empty()) spec.fill = "0";
    if (!spec.align) {
      spec.align = '=';
      spec.zero_align = true;
    }
  }
  if (spec.fill.empty()) spec.fill = " ";
  return spec;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). Widths are measured in code
// points, so a two-byte "é" takes one column of padding.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void repeat(std::string& out, const std::string& fill, std::size_t times) {
  if (fill.size() == 1) {
    out.append(times, fill[0]);
    return;
  }
  out.reserve(out.size() + fill.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += fill;
}

// `lead` (sign and base prefix) and `body` padded to the format spec's width.
std::string pad(const Spec& spec, std::string_view lead, std::string_view body, char default_align) {
  std::size_t len = code_points(lead) + code_points(body);
  char align = spec.align ? spec.align : default_align;
  std::string out;
  // The width is a minimum: longer content is returned whole. This also keeps the subtraction
  // below from wrapping around.
  if (spec.width <= len) {
    out.append(lead);
    out.append(body);
    return out;
  }
  std::size_t gap = spec.width - len;
  switch (align) {
    case '<':
      out.append(lead);
      out.append(body);
      repeat(out, spec.fill, gap);
      break;
    case '^':
      // An odd gap leaves the extra fill on the right: a gap of 5 is split into 2 and 3.
      repeat(out, spec.fill, gap / 2);
      out.append(lead);
      out.append(body);
      repeat(out, spec.fill, gap - gap / 2);
      break;
    // The fill goes between sign and digits: lead "-", body "42", fill "0" and width 6 give
    // "-00042".
    case '=':
      out.append(lead);
      repeat(out, spec.fill, gap);
      out.append(body);
      break;
    default:
      repeat(out, spec.fill, gap);
      out.append(lead);
      out.append(body);
      break;
  }
  return out;
}

// A separator goes before a digit when the number of digits still to come, that one included, is a
// multiple of `every`: in "1234567" this holds with 6 and 3 left, giving "1,234,567".
std::string group_digits(std::string_view digits, char separator, std::size_t every) {
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && (n - k) % every == 0) out += separator;
    out += digits[k];
  }
  return out;
}

// Sign, then digits (grouped) and the rest ("." fraction, exponent, "%"),
// laid out by the format spec. With zero padding and grouping the padding zeros are
// grouped too ("00,001,234").
std::string layout_number(const Spec& spec, bool negative, std::string_view prefix, std::string digits,
                          std::string_view rest, std::size_t group_every) {
  std::string lead;
  if (negative)
    lead = "-";
  else if (spec.sign == '+')
    lead = "+";
  else if (spec.sign == ' ')
    lead = " ";
  lead += prefix;
  // Zeros are added to the raw digits and the whole is grouped again, because padding after
  // grouping would leave the zeros without separators. The result can be one wider than asked: at
  // width 8, 1234 goes from "001,234" (7) straight to "0,001,234" (9), since a separator is not
  // put first.
  if (spec.grouping && spec.fill == "0" && spec.align == '=') {
    std::size_t fixed = lead.size() + rest.size();
    std::size_t need = spec.width > fixed ? spec.width - fixed : 0;
    std::string grouped = group_digits(digits, spec.grouping, group_every);
    while (grouped.size() < need) {
      digits.insert(digits.begin(), '0');
      grouped = group_digits(digits, spec.grouping, group_every);
    }
    return lead + grouped + std::string(rest);
  }
  std::string body = spec.grouping ? group_digits(digits, spec.grouping, group_every) : digits;
  body += rest;
  return pad(spec, lead, body, '>');
}

std::optional<std::string> format_text(const std::string& text, Spec spec) {
  if (spec.type != 0 && spec.type != 's') return std::nullopt;
  // Zero padding of a text pads on the right, as the default alignment.
  if (spec.zero_align) spec.align = '<';
  // This test must come after the zero flag's '=' was turned into '<'. That way "05" on "ab" gives
  // "ab000", while an explicit '=' is refused for a text.
  if (spec.sign || spec.alternate || spec.grouping || spec.align == '=') return std::nullopt;
  std::string_view body = text;
  // For a text the precision is a maximum length in code points. Stepping by whole code points
  // avoids cutting a multi-byte character in half, and the width is then applied to the shortened
  // text.
  if (spec.precision) {
    std::size_t i = 0, count = 0;
    while (i < body.size() && count < *spec.precision) {
      helpers::next_code_point(body, i);
      ++count;
    }
    body = body.substr(0, i);
  }
  return pad(spec, "", body, '<');
}

std::optional<std::string> format_float(double x, Spec spec);

// Sign and magnitude arrive separately so that the full unsigned range and the lowest signed value
// both fit. Floating types are handed to format_float, where magnitudes above 2^53 may be rounded.
std::optional<std::string> format_integer(bool negative, std::uint64_t magnitude, const Spec& spec) {
  char type = spec.type;
  if (type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' || type == '%') {
    double x = static_cast<double>(magnitude);
    return format_float(negative ? -x : x, spec);
  }
  // The precision is refused only after the floating types have left: ".2f" turns the integer 3
  // into "3.00", but ".2d" does not fit.
  if (spec.precision) return std::nullopt;
  unsigned base = 10;
  std::string prefix;
  switch (type) {
    case 0:
    case 'd':
      break;
    case 'n':
      if (spec.grouping) return std::nullopt;
      break;
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      return std::nullopt;
  }
  // Commas belong to decimal digits only. The other bases accept '_' and are grouped by four
  // further down, so 255 with "_b" gives "1111_1111".
  if (base != 10 && spec.grouping == ',') return std::nullopt;
  if (!spec.alternate) prefix.clear();
  // The longest case is binary, with 64 digits for a 64-bit magnitude, so the conversion cannot
  // run out of room.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, static_cast<int>(base));
  std::string digits(buf, res.ptr);
  // std::to_chars writes lower-case hex digits. The prefix was already chosen in its own case.
  if (type == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return layout_number(spec, negative, prefix, std::move(digits), "", base == 10 ? 3 : 4);
}

// Runs snprintf twice: the first call only measures, the second writes. The extra byte in the size
// is for the terminator, which lands on the string's own closing null. `format` must take an int
// precision through ".*" and then one double.
std::string printf_double(const char* format, int precision, double x) {
  int n = std::snprintf(nullptr, 0, format, precision, x);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format, precision, x);
  return out;
}

// Formats the absolute value and passes the sign on separately, so that layout_number can put
// padding between sign and digits.
std::optional<std::string> format_float(double x, Spec spec) {
  char type = spec.type;
  if (type == 'n') {
    if (spec.grouping) return std::nullopt;
    type = 'g';
  }
  // signbit is used rather than x < 0 so that negative zero keeps its minus. The sign of a NaN is
  // dropped.
  bool negative = std::signbit(x) && !std::isnan(x);
  double m = std::fabs(x);
  std::string text;
  bool upper = type == 'E' || type == 'F' || type == 'G';
  int precision = static_cast<int>(spec.precision.value_or(6));
  std::string suffix;
  switch (type) {
    case 'f':
    case 'F':
      text = printf_double(spec.alternate ? "%#.*f" : "%.*f", precision, m);
      break;
    case 'e':
    case 'E':
      text = printf_double(spec.alternate ? "%#.*e" : "%.*e", precision, m);
      break;
    case 'g':
    case 'G':
      text = printf_double(spec.alternate ? "%#.*g" : "%.*g", precision == 0 ? 1 : precision, m);
      break;
    case '%':
      text = printf_double(spec.alternate ? "%#.*f" : "%.*f", precision, m * 100);
      suffix = "%";
      break;
    // Without a type or precision the shortest round-trip text is used. With a precision the
    // result must still look like a float, so ".0" is added when neither a point nor an exponent
    // is there: 3.0 with ".3" prints as "3" and becomes "3.0".
    case 0:
      if (!spec.precision) {
        text = float_text(m);
      } else {
        text = printf_double("%.*g", precision == 0 ? 1 : precision, m);
        if (std::isfinite(m) && text.find_first_of(".e") == std::string::npos) text += ".0";
      }
      break;
    default:
      return std::nullopt;
  }
  // Sets one spelling for non-finite values before the upper-case step, so 'F' gives "INF" and 'f'
  // gives "inf".
  if (!std::isfinite(m)) text = std::isnan(m) ? "nan" : "inf";
  if (upper)
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!std::isfinite(m)) {
    // No digits to group or zero-pad.
    if (spec.fill == "0" && spec.align == '=') spec.fill = " ";
    spec.grouping = 0;
  }
  // Only the leading digits are grouped. "1234.50" splits into "1234" and ".50", "1e+16" into "1"
  // and "e+16"; "inf" has no digits and goes entirely into the rest.
  std::size_t split = text.find_first_not_of("0123456789");
  if (split == std::string::npos) split = text.size();
  return layout_number(spec, negative, "", text.substr(0, split), text.substr(split) + suffix, 3);
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // The zeros after the point number one less than the negative exponent: 0.00015 has digits
    // "15" and exponent -4, so three zeros come first.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // All digits are in the whole part here. 100.0 has the single digit "1" and int_len 3, so
      // two zeros are added and then ".0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent has a sign and at least two digits, growing when needed: "e-05", "e+16", "e+100".
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp;
}

// A text comes back bare, without quotes. Lists and maps are dumped as compact JSON, with invalid
// UTF-8 replaced because the default handler would throw on it.
std::string json_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_text(value.get<double>());
    default:
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string repr_text(const NotifyValue& value) {
  if (const auto* date = std::get_if<CustomArrow>(&value)) return "<CustomArrow [" + date->isoformat() + "]>";
  const Json& json = std::get<Json>(value);
  if (!json.is_string()) return json_text(json);
  const auto& text = json.get_ref<const std::string&>();
  // Double quotes are chosen only when the text has a single quote and no double one, which avoids
  // escaping: it's becomes "it's". With both kinds present, single quotes surround the text and
  // the inner ones get a backslash.
  char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  // Works byte by byte. Bytes from 0x80 up are copied unchanged, so multi-byte characters stay
  // whole; other control bytes become a form such as \x1b.
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// NaN counts as true, since it differs from 0.0, and negative zero as false. Kinds of Json not
// listed count as false.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

// Parses the spec and then picks the formatter by the value's type. Booleans are formatted as the
// integers 1 and 0; null, lists and maps accept no spec, not even an empty one.
std::optional<std::string> apply_spec(const Json& value, std::string_view spec_text) {
  auto spec = parse_spec(spec_text);
  if (!spec) return std::nullopt;
  switch (value.type()) {
    case Json::value_t::string:
      return format_text(value.get_ref<const std::string&>(), *spec);
    case Json::value_t::boolean:
      return format_integer(false, value.get<bool>() ? 1 : 0, *spec);
    case Json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      // Negating in unsigned arithmetic is defined for every value, while -v would overflow for
      // the lowest one, whose magnitude 9223372036854775808 fits only the unsigned type.
      std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      return format_integer(v < 0, magnitude, *spec);
    }
    case Json::value_t::number_unsigned:
      return format_integer(false, value.get<std::uint64_t>(), *spec);
    case Json::value_t::number_float:
      return format_float(value.get<double>(), *spec);
    default:
      return std::nullopt;
  }
}

namespace {

// Converts to UTF-16, lets `map` change the string in place and converts back. The length may
// change, as when "ß" becomes "SS", so the reserved size is only a hint; the ASCII scan serves
// nothing else.
template <class Map>
std::string case_map(std::string_view text, Map map) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(u);
  std::string out;
  out.reserve(ascii ? text.size() : text.size() + 8);
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper(std::string_view text) {
  return case_map(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}
std::string to_lower(std::string_view text) {
  return case_map(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}
std::string to_title(std::string_view text) {
  // A word iterator is costly to build; each thread keeps one.
  thread_local std::unique_ptr<icu::BreakIterator> words = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // A null iterator is acceptable: toTitle then finds the word starts by its own default rules.
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return case_map(text, [](icu::UnicodeString& u) { u.toTitle(words.get(), icu::Locale::getRoot()); });
}

}  // namespace vornix::notify_text::detail
