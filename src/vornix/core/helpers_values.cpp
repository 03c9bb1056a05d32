// Arithmetic, versions, durations and sizes.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vornix/core/helpers.h"
#include "vornix/core/helpers_internal.h"

namespace vornix::helpers {

namespace {

// Goes by the JSON type, not the value: 3.0 and true are not whole here.
bool is_whole(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Non-negative whole number or text of decimal digits (the shapes the media
// server uses for offsets and durations).
bool digits_value(const Json& v, std::int64_t& out) {
  // Tested first because is_number_integer is also true for unsigned values. One beyond the signed
  // range is refused here instead of turning negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    // The negative value has been stored by now, so out may be used just when the result is true.
    return out >= 0;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return false;
    // Refuses signs, blanks and decimal points before parse_whole sees the text.
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return detail::parse_whole(s, out);
  }
  return false;
}

// a / b rounded to the nearest whole number, a half to the even one (b > 0).
template <class T>
T div_half_even(T a, T b) {
  // 5 / 2 gives q = 2, r = 1, a tie with an even q, so 2. 7 / 2 gives q = 3, also a tie but odd,
  // so 4. -7 / 2 starts as q = -3, r = -1, is floored to q = -4, r = 1, and stays -4.
  T q = a / b, r = a % b;
  if (r < 0) {  // floor first, so that the rule holds for negatives too
    r += b;
    --q;
  }
  // Tests for "not 0" because q % 2 is -1 for a negative odd q.
  if (2 * r > b || (2 * r == b && (q % 2 != 0))) ++q;
  return q;
}

// Gives 2 for 2.5 and 4 for 3.5. If the thread had another rounding mode, it stays changed to
// nearest afterwards.
double round_half_even(double x) {
  // nearbyint follows the rounding mode; make sure it is the default one.
  if (std::fegetround() != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  return std::nearbyint(x);
}

std::string fixed(double value, int decimals) {
  // The first call just measures. The buffer then gets one byte more for the terminating zero,
  // which the last resize removes.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Pads but does not cut: 7 gives "07", 125 stays "125", and -1 already has two characters and
// stays as it is.
std::string two_digits(std::int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// Returns quotient and remainder as a pair, with the quotient rounded down and the remainder
// taking the divisor's sign. Booleans count as 0 and 1. An operand of another type gives a plain
// 0, not a pair, and a zero divisor throws.
Json helper_divmod(const Json& a, const Json& b) {
  auto number = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (!number(a) || !number(b)) return 0;
  auto as_int = [](const Json& v, std::int64_t& out) {
    if (v.is_boolean()) {
      out = v.get<bool>() ? 1 : 0;
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return true;
    }
    return false;
  };
  std::int64_t x = 0, y = 0;
  if (as_int(a, x) && as_int(b, y)) {
    if (y == 0) throw HelperError("integer division or modulo by zero");
    // The quotient of this one pair does not fit in 64 bits and the division would be undefined,
    // so it is worked out in doubles below.
    if (!(x == std::numeric_limits<std::int64_t>::min() && y == -1)) {
      std::int64_t q = x / y, r = x % y;
      // C++ truncates toward zero, so a remainder of the wrong sign is corrected: -7 and 2 give q
      // = -3, r = -1, then r = 1, q = -4.
      if (r != 0 && ((r < 0) != (y < 0))) {
        r += y;
        --q;
      }
      return Json::array({q, r});
    }
  }
  double vx = a.is_boolean() ? (a.get<bool>() ? 1.0 : 0.0) : a.get<double>();
  double wx = b.is_boolean() ? (b.get<bool>() ? 1.0 : 0.0) : b.get<double>();
  if (wx == 0.0) throw HelperError("float divmod()");
  // fmod takes the sign of the dividend and needs the same correction. For -7.5 and 2 it gives
  // -1.5 and div = -3; the step below turns these into 0.5 and -4.
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    // A zero remainder also carries the divisor's sign.
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // Rounding in the division can leave div just under a whole number, where floor would land one
    // too low.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  return Json::array({floordiv, mod});
}

// Counts code points in a string by skipping continuation bytes (binary 10xxxxxx), so "é" counts 1
// although it takes two bytes. Arrays and objects give their number of entries, other types 0.
std::int64_t helper_len(const Json& value) {
  if (value.is_string()) {
    std::int64_t n = 0;
    for (unsigned char c : value.get_ref<const std::string&>())
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
  return 0;
}

Json helper_round(const Json& n, std::optional<int> ndigits) {
  if (n.is_boolean() || is_whole(n)) {
    std::int64_t v = n.is_boolean() ? (n.get<bool>() ? 1 : 0) : cast_to_int(n);
    // A zero from cast_to_int for a non-zero value means it did not fit, so the number is returned
    // untouched.
    if (n.is_number_unsigned() && v == 0 && n.get<std::uint64_t>() != 0) return n;
    if (!ndigits || *ndigits >= 0) return v;
    // The next power of ten would overflow p, whose largest value here is 10 to the 18th.
    if (*ndigits < -18) return 0;
    std::int64_t p = 1;
    for (int i = 0; i < -*ndigits; ++i) p *= 10;
    // With ndigits -2, 1250 is 12 remainder 50, a tie that keeps the even 12, so 1200; 1350 goes
    // to 1400.
    return static_cast<std::int64_t>(div_half_even<__int128>(v, p) * p);
  }
  if (!n.is_number_float()) return 0;
  double x = n.get<double>();
  if (!std::isfinite(x)) return 0;
  if (!ndigits) {
    double r = round_half_even(x);
    std::int64_t out = 0;
    // Without ndigits the result is an integer where it fits, and otherwise stays a double.
    if (detail::whole_of_double(r, out)) return out;
    return r;
  }
  // The smallest double is about 5e-324, so rounding this far down changes nothing; the limit also
  // bounds the text that fixed builds.
  if (*ndigits > 330) return x;
  // With two digits 2.675 gives 2.67, because the stored double lies slightly below 2.675.
  if (*ndigits >= 0) {
    // printf rounds the exact binary value, ties to even, as the round
    // function of the notification texts must.
    return std::strtod(fixed(x, *ndigits).c_str(), nullptr);
  }
  // Ten to the power 309 is beyond the range of double, so p would be infinite.
  if (*ndigits < -308) return std::copysign(0.0, x);
  double p = std::pow(10.0, -*ndigits);
  double r = round_half_even(x / p) * p;
  return std::isfinite(r) ? r : std::copysign(0.0, x);
}

// A zero on either side gives 0, which also keeps the division defined. The result is not capped:
// 1 and 3 give 33, 3 and 2 give 150. Ties go to the even number, so 1 and 8 (12.5) give 12.
std::int64_t get_percent(const Json& value1, const Json& value2) {
  double a = cast_to_float(value1), b = cast_to_float(value2);
  if (a == 0.0 || b == 0.0) return 0;
  double p = a / b * 100.0;
  std::int64_t out = 0;
  return detail::whole_of_double(round_half_even(p), out) ? out : 0;
}

// Accepts blanks around the number, one sign and an optional 0x, so "-0x1F" gives -31. Bad input
// gives 0, which callers cannot tell from a real zero.
std::int64_t hex_to_int(const Json& value) {
  if (!value.is_string()) return 0;
  std::string_view s = trim_blanks(value.get_ref<const std::string&>());
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Sixteen hex digits fill 64 bits exactly, so v cannot wrap in the loop. Leading zeros count
  // toward the limit.
  if (s.empty() || s.size() > 16) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return 0;
    v = v * 16 + static_cast<unsigned>(d);
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// Splits at dots and hyphens after stripping each leading and trailing "v". The result has at
// least one element, even for an empty version.
std::vector<std::int64_t> version_to_tuple(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  while (!version.empty() && version.back() == 'v') version.remove_suffix(1);
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is stored too.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.' || version[i] == '-') {
      out.push_back(cast_to_int(std::string(version.substr(start, i - start))));
      start = i + 1;
    }
  }
  return out;
}

// Cuts off the fraction, unlike the minute functions below: 1999 gives 1.
std::int64_t convert_milliseconds_to_seconds(const Json& ms) {
  std::int64_t v = 0;
  return digits_value(ms, v) ? v / 1000 : 0;
}

// Rounds to the nearest minute with ties to the even one: 90000 (1.5) gives 2, and so does 150000
// (2.5).
std::int64_t convert_milliseconds_to_minutes(const Json& ms) {
  std::int64_t v = 0;
  return digits_value(ms, v) ? div_half_even<std::int64_t>(v, 60000) : 0;
}

std::int64_t convert_seconds_to_minutes(const Json& s) {
  std::int64_t v = 0;
  return digits_value(s, v) ? div_half_even<std::int64_t>(v, 60) : 0;
}

// Refuses text: "90" gives 0 here but 2 in convert_seconds_to_minutes, while the number 90 gives 2
// in both.
std::int64_t seconds_to_minutes(const Json& s) {
  if (!is_whole(s)) return 0;
  std::int64_t v = 0;
  return digits_value(s, v) ? div_half_even<std::int64_t>(v, 60) : 0;
}

// Shows a time of day, so whole days are dropped: 90061 becomes 3661 and prints "01:01:01".
// Negative input wraps to the end of the day, and as it is below 3600 it prints without hours: -1
// gives "59:59".
std::string convert_seconds(std::int64_t s) {
  std::int64_t secs = s % 86400;
  if (secs < 0) secs += 86400;
  std::int64_t h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
  // The clock form depends on the span, not on the wrapped hour.
  if (s < 3600) return two_digits(m) + ":" + two_digits(sec);
  return two_digits(h) + ":" + two_digits(m) + ":" + two_digits(sec);
}

std::string convert_milliseconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ms becomes
  // -1 s, not 0.
  if (ms % 1000 < 0) --s;
  return convert_seconds(s);
}

// Unlike convert_seconds this keeps hours beyond a day: 90061 gives "25:01:01". Rounding down
// leaves the sign on the hours alone, so -1 gives "-1:59:59".
std::string format_timedelta_Hms(std::int64_t seconds) {
  auto floor_divmod = [](std::int64_t a, std::int64_t b, std::int64_t& q, std::int64_t& r) {
    q = a / b;
    r = a % b;
    if (r < 0) {
      r += b;
      --q;
    }
  };
  std::int64_t h, rest, m, s;
  floor_divmod(seconds, 3600, h, rest);
  floor_divmod(rest, 60, m, s);
  return two_digits(h) + ":" + two_digits(m) + ":" + two_digits(s);
}

std::string human_duration(const Json& value, std::string_view sig, std::string_view units,
                           std::int64_t return_seconds) {
  if (!is_whole(value)) return "0";
  std::int64_t v = cast_to_int(value);
  if (v <= 0) return "0";
  if (sig != "d" && sig != "dh" && sig != "dhm" && sig != "dhms") sig = "dhm";
  // return_seconds is compared with the raw value, so it counts in the same units as value.
  // Shorter values are shown down to the seconds.
  if (return_seconds != 0 && v < return_seconds) sig = "dhms";
  // An unlisted unit counts as milliseconds. 128 bits keep v times the factor from overflowing.
  __int128 factor = units == "d" ? 86400000 : units == "h" ? 3600000 : units == "m" ? 60000 : units == "s" ? 1000 : 1;
  __int128 step = sig == "d" ? 86400000 : sig == "dh" ? 3600000 : sig == "dhms" ? 1000 : 60000;
  // Rounds to the smallest shown unit before splitting, so that carries work out: 3599999 ms as
  // "dhm" becomes 60 minutes and prints "1 hr", not "60 mins".
  __int128 total = div_half_even<__int128>(static_cast<__int128>(v) * factor, step) * step;
  const char* words[] = {"day", "hr", "min", "sec"};
  __int128 counts[] = {total / 86400000, total / 3600000 % 24, total / 60000 % 60, total / 1000 % 60};
  // The length of sig equals the number of units to show, counted from days downward.
  std::size_t included = sig.size();
  std::string out;
  for (std::size_t i = 0; i < 4 && i < included; ++i) {
    if (counts[i] == 0) continue;
    if (!out.empty()) out += ' ';
    // std::to_string has no overload for __int128, hence the cast.
    out += std::to_string(static_cast<long long>(counts[i])) + ' ' + words[i];
    if (counts[i] > 1) out += 's';
  }
  return out;
}

// Gives a rough day number with years of 365 and months of 30 days, fit for approximate
// differences alone: "1-1-31" and "1-2-1" both give 426. Fewer than three parts give nothing,
// while a part that is not a number throws.
std::optional<std::int64_t> get_age(const Json& date) {
  if (!date.is_string()) return std::nullopt;
  std::vector<std::string> parts;
  const auto& s = date.get_ref<const std::string&>();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '-') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() < 3) return std::nullopt;
  std::int64_t y = 0, m = 0, d = 0;
  if (!detail::parse_whole(parts[0], y) || !detail::parse_whole(parts[1], m) || !detail::parse_whole(parts[2], d))
    throw HelperError("invalid date part in '" + s + "'");
  return y * 365 + m * 30 + d;
}

// Input that is not a non-negative whole number, or text of digits, comes back unchanged and keeps
// its JSON type.
Json human_file_size(const Json& bytes, bool si) {
  std::string text;
  if (bytes.is_number_unsigned() || (bytes.is_number_integer() && bytes.get<std::int64_t>() >= 0))
    text = bytes.dump();
  else if (bytes.is_string())
    text = bytes.get<std::string>();
  if (text.empty()) return bytes;
  for (char c : text)
    if (c < '0' || c > '9') return bytes;
  double size = std::strtod(text.c_str(), nullptr);
  if (size < 1024) return fixed(size, 1) + " B";
  static const char* const kSi[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const kIec[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  const char* const* labels = si ? kSi : kIec;
  // The size is at least 1024 here, so the loop runs at least once and unit is a valid index
  // afterwards. It stops at 7, the last label, however large the size. 1536 gives "1.50 KiB".
  int unit = -1;
  while (size >= 1024 && unit < 7) {
    size /= 1024;
    ++unit;
  }
  return fixed(size, 2) + " " + labels[unit];
}

std::string bytes_to_mb(const Json& bytes) { return fixed(cast_to_float(bytes) / 1048576.0, 1) + " MB"; }

// Reads the number at the start and ignores what follows, so "1.5 MB" gives 1572864, the reverse
// of bytes_to_mb. Text that starts with a blank or a sign gives nothing.
std::optional<std::int64_t> mb_to_bytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  // A dot belongs to the number just when a digit follows, so "5." reads as 5.
  if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  double mb = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
  std::int64_t out = 0;
  if (!detail::whole_of_double(mb * 1048576.0, out)) return std::nullopt;
  return out;
}

// Takes a number, one blank and a unit in either case. KB, MB and GB are powers of 1000, the KiB
// family powers of 1024: "1.5 GB" gives 1500000000, "1.5 GiB" 1610612736. A missing blank or
// number throws.
double piratesize(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) throw HelperError("size without unit: '" + std::string(text) + "'");
  double number = 0;
  if (!detail::parse_decimal(text.substr(0, space), number))
    throw HelperError("size without number: '" + std::string(text) + "'");
  std::string unit;
  for (char c : text.substr(space + 1)) unit += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // A unit outside this list gets the factor 0, so the size comes out as 0 without an error.
  double factor = unit == "B"     ? 1
                  : unit == "KB"  ? 1e3
                  : unit == "MB"  ? 1e6
                  : unit == "GB"  ? 1e9
                  : unit == "KIB" ? 1024.0
                  : unit == "MIB" ? 1048576.0
                  : unit == "GIB" ? 1073741824.0
                                  : 0;
  return number * factor;
}

}  // namespace vornix::helpers
