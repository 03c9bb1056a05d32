// Clock, calendar and lenient casts.
#include <date/tz.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vornix/core/clock.h"
#include "vornix/core/helpers.h"
#include "vornix/core/helpers_internal.h"

namespace vornix::helpers {

namespace {

// Tries TZ, then the system's zone, then "UTC", moving on whenever the time-zone database throws.
// Null means that not even UTC could be loaded; the functions below then treat local time as UTC.
const date::time_zone* initial_zone() {
  // TZ wins, as it does for every other program on the machine (containers
  // usually set only TZ).
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    // POSIX allows a leading colon, as in ":Europe/Berlin", which is not part of the zone's name.
    if (name.front() == ':') name.remove_prefix(1);
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The slot is filled on first use, so TZ is read once; a later change of the variable has no
// effect, and only set_time_zone replaces the zone.
std::atomic<const date::time_zone*>& zone_slot() {
  static std::atomic<const date::time_zone*> slot{initial_zone()};
  return slot;
}

}  // namespace

namespace detail {

const date::time_zone* local_zone() { return zone_slot().load(std::memory_order_acquire); }

// Reads the digits into an unsigned magnitude and applies the sign last, because the magnitude of
// the smallest value, 2^63, does not fit a signed integer. `out` is written only on success.
bool parse_whole(std::string_view text, std::int64_t& out) {
  text = trim_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit 5 still fits and 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return false;
    // The smallest value is named directly, as negating a positive 2^63 in signed arithmetic would
    // overflow.
    out = magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > max) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// The sign is taken off by hand because from_chars does not accept a leading "+". Text left over
// after the number ("1.2.3") and results out of range ("1e999") both fail, leaving `out`
// untouched.
bool parse_decimal(std::string_view text, double& out) {
  text = trim_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only digits, one point and an exponent: from_chars alone would take
  // "inf", "nan" and hexadecimal forms.
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
      return false;
  }
  if (!digits) return false;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return false;
  out = negative ? -value : value;
  return true;
}

// The range is tested before the cast, since converting a double that does not fit is undefined
// behaviour. Truncation comes first, so -0.9 gives 0.
bool whole_of_double(double d, std::int64_t& out) {
  if (!std::isfinite(d)) return false;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

}  // namespace detail

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_id(std::string_view text) {
  if (!all_digits(text)) return false;
  // Leading zeros do not count toward the length, and a text of zeros alone is the id 0. Digit
  // texts of equal length sort as their numbers do, so a plain text comparison with the maximum is
  // enough.
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return true;
  const std::string_view significant = text.substr(first);
  static constexpr std::string_view kMax = "9223372036854775807";
  return significant.size() < kMax.size() || (significant.size() == kMax.size() && significant <= kMax);
}

std::int64_t timestamp() { return clock::timestamp(); }

namespace {

using std::chrono::seconds;

date::local_seconds to_local(std::int64_t ts) {
  date::sys_seconds t{seconds(ts)};
  const date::time_zone* zone = detail::local_zone();
  // Without a zone the UTC count is relabelled as local time, unshifted.
  if (!zone) return date::local_seconds{t.time_since_epoch()};
  return zone->to_local(t);
}

// Checks nothing: callers pass digits only, at most six of them, so the result fits an int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Keeps the last two digits of a non-negative number: 7 gives "07".
std::string two(int v) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out;
}

}  // namespace

std::string today() { return timestamp_to_YMDHMS(clock::timestamp(), true, true); }

std::string utc_now_iso() {
  std::int64_t micros = clock::now_micros();
  std::int64_t secs = micros / 1'000'000, frac = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction: -1
  // microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  // No offset is set, so the text carries no "+00:00".
  DateTime dt{secs, static_cast<int>(frac), std::nullopt};
  return datetime_to_iso(dt);
}

double YMD_to_timestamp(std::string_view ymd) {
  auto d1 = ymd.find('-');
  auto d2 = d1 == std::string_view::npos ? d1 : ymd.find('-', d1 + 1);
  if (d2 == std::string_view::npos) throw HelperError("time data '" + std::string(ymd) + "' does not match YYYY-MM-DD");
  // The month and day may have one digit, so "2024-3-5" passes. A third dash ends up in the day
  // part and fails the digit test.
  auto y = ymd.substr(0, d1), m = ymd.substr(d1 + 1, d2 - d1 - 1), d = ymd.substr(d2 + 1);
  if (y.size() != 4 || m.empty() || m.size() > 2 || d.empty() || d.size() > 2 || !all_digits(y) || !all_digits(m) ||
      !all_digits(d))
    throw HelperError("time data '" + std::string(ymd) + "' does not match YYYY-MM-DD");
  date::year_month_day day{date::year{to_int(y)}, date::month{static_cast<unsigned>(to_int(m))},
                           date::day{static_cast<unsigned>(to_int(d))}};
  if (!day.ok()) throw HelperError("day is out of range for month: '" + std::string(ymd) + "'");
  date::local_seconds midnight{date::local_days{day}.time_since_epoch()};
  const date::time_zone* zone = detail::local_zone();
  if (!zone) return static_cast<double>(midnight.time_since_epoch().count());
  // A local midnight may occur once, twice or not at all. When clocks going back repeat it,
  // info.first describes the earlier occurrence, so the day starts there. Ordinarily the offset is
  // subtracted: 2024-01-02 at UTC+1 is 1704153600 - 3600 = 1704150000.
  auto info = zone->get_info(midnight);
  date::sys_seconds start;
  if (info.result == date::local_info::nonexistent)
    start = info.first.end;  // midnight skipped by a DST change: the day starts at the change
  else
    start = date::sys_seconds{midnight.time_since_epoch() - info.first.offset};
  return static_cast<double>(start.time_since_epoch().count());
}

std::string timestamp_to_YMDHMS(std::int64_t ts, bool sep, bool ymd) {
  const char* fmt = sep ? (ymd ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S") : (ymd ? "%Y%m%d" : "%Y%m%d%H%M%S");
  return date::format(fmt, to_local(ts));
}

DateTime timestamp_to_datetime(std::int64_t ts) { return DateTime{to_local(ts).time_since_epoch().count(), 0, {}}; }

// Reads from the front, with `rest` holding what is still unread; anything left that is not an
// offset fails the whole text. The time may be missing, which means midnight, and so may its
// seconds and fraction.
std::optional<DateTime> iso_to_datetime(std::string_view text) {
  text = trim_blanks(text);
  // Date part: YYYY-MM-DD.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = text.substr(0, 4), mo = text.substr(5, 2), d = text.substr(8, 2);
  if (!all_digits(y) || !all_digits(mo) || !all_digits(d)) return std::nullopt;
  date::year_month_day day{date::year{to_int(y)}, date::month{static_cast<unsigned>(to_int(mo))},
                           date::day{static_cast<unsigned>(to_int(d))}};
  if (!day.ok()) return std::nullopt;
  std::string_view rest = text.substr(10);
  int hh = 0, mm = 0, ss = 0, micros = 0;
  if (!rest.empty() && (rest.front() == 'T' || rest.front() == ' ')) {
    rest.remove_prefix(1);
    if (rest.size() < 5 || rest[2] != ':' || !all_digits(rest.substr(0, 2)) || !all_digits(rest.substr(3, 2)))
      return std::nullopt;
    hh = to_int(rest.substr(0, 2));
    mm = to_int(rest.substr(3, 2));
    rest.remove_prefix(5);
    if (!rest.empty() && rest.front() == ':') {
      if (rest.size() < 3 || !all_digits(rest.substr(1, 2))) return std::nullopt;
      ss = to_int(rest.substr(1, 2));
      rest.remove_prefix(3);
      if (!rest.empty() && (rest.front() == '.' || rest.front() == ',')) {
        rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 0) return std::nullopt;
        // Digits past the sixth are dropped, not rounded, and shorter fractions are filled on the
        // right: ".5" becomes 500000 microseconds and ".1234567" becomes 123456.
        std::string digits(rest.substr(0, std::min<std::size_t>(n, 6)));
        digits.resize(6, '0');
        micros = to_int(digits);
        rest.remove_prefix(n);
      }
    }
    // Second 60 is refused, so a leap second does not parse.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  }
  int offset = 0;
  if (!rest.empty()) {
    if (rest == "Z" || rest == "z") {
      offset = 0;
    } else if (rest.front() == '+' || rest.front() == '-') {
      int sign = rest.front() == '-' ? -1 : 1;
      rest.remove_prefix(1);
      // Accepts "+02", "+0200" and "+02:00"; minutes that are not written count as zero. The sign
      // covers both parts, so "-0530" is -330 minutes.
      std::string_view oh, om = "00";
      if (rest.size() == 2) {
        oh = rest;
      } else if (rest.size() == 4) {
        oh = rest.substr(0, 2);
        om = rest.substr(2, 2);
      } else if (rest.size() == 5 && rest[2] == ':') {
        oh = rest.substr(0, 2);
        om = rest.substr(3, 2);
      } else {
        return std::nullopt;
      }
      if (!all_digits(oh) || !all_digits(om) || to_int(oh) > 23 || to_int(om) > 59) return std::nullopt;
      offset = sign * (to_int(oh) * 60 + to_int(om));
    } else {
      return std::nullopt;
    }
  }
  // The offset is stored beside the count, not subtracted from it: "2024-03-31T02:30:00+02:00"
  // gives 1711852200, the wall time 02:30, with offset 120. Subtract offset_minutes * 60 to get
  // epoch seconds.
  std::int64_t secs = date::sys_days{day}.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60 + ss;
  return DateTime{secs, micros, offset};
}

std::string iso_to_YMD(std::string_view text) {
  auto dt = iso_to_datetime(text);
  if (!dt) return "";
  return datetime_to_iso(*dt, true);
}

std::string datetime_to_iso(const DateTime& value, bool to_date) {
  // The system clock type serves only for calendar arithmetic here, with no zone conversion.
  // Flooring instead of truncating puts second -1 on 1969-12-31 at 23:59:59.
  auto days = date::floor<date::days>(date::sys_seconds{seconds(value.seconds)});
  date::year_month_day ymd{days};
  date::hh_mm_ss<seconds> tod{date::sys_seconds{seconds(value.seconds)} - days};
  std::string out = date::format("%Y-%m-%d", ymd);
  if (to_date) return out;
  out += 'T' + two(static_cast<int>(tod.hours().count())) + ':' + two(static_cast<int>(tod.minutes().count())) + ':' +
         two(static_cast<int>(tod.seconds().count()));
  if (value.microseconds != 0) {
    // Zeros go in front, because the number counts microseconds: 500 is written as ".000500".
    std::string frac = std::to_string(value.microseconds);
    out += '.' + std::string(6 - std::min<std::size_t>(6, frac.size()), '0') + frac;
  }
  if (value.offset_minutes) {
    int off = *value.offset_minutes;
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the split works on the absolute value: -330 gives "-05:30".
    // An offset of 0 is written as "+00:00".
    off = off < 0 ? -off : off;
    out += two(off / 60) + ':' + two(off % 60);
  }
  return out;
}

std::optional<std::string> datetime_to_iso(const std::optional<DateTime>& value, bool to_date) {
  if (!value) return std::nullopt;
  return datetime_to_iso(*value, to_date);
}

std::string now(bool sep) {
  // Cut to whole seconds first, because the library's %S would otherwise print the clock's
  // decimals too.
  auto t = std::chrono::floor<std::chrono::seconds>(clock::wall_now());
  const date::time_zone* zone = detail::local_zone();
  if (!zone) return date::format(sep ? "%Y-%m-%d %H:%M:%S" : "%Y%m%d%H%M%S", t);
  return date::format(sep ? "%Y-%m-%d %H:%M:%S" : "%Y%m%d%H%M%S", date::make_zoned(zone, t).get_local_time());
}

bool set_time_zone(std::string_view name) {
  try {
    // locate_zone throws before the store happens, so an unknown name leaves the current zone in
    // place. The release store pairs with the acquire load in local_zone.
    zone_slot().store(date::locate_zone(name), std::memory_order_release);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string time_zone_name() {
  const date::time_zone* zone = detail::local_zone();
  return zone ? std::string(zone->name()) : std::string("UTC");
}

std::int64_t cast_to_int(const Json& value) {
  std::int64_t out = 0;
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // The JSON library keeps non-negative parsed numbers as unsigned, so values above the signed
      // maximum can arrive here; they give 0 instead of wrapping to a negative number.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                      : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return detail::whole_of_double(value.get<double>(), out) ? out : 0;
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      // Text must be a whole number, so "12.5" gives 0 although the number 12.5 gives 12.
      return detail::parse_whole(value.get_ref<const std::string&>(), out) ? out : 0;
    default:
      return 0;
  }
}

double cast_to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double d = value.get<double>();
      return std::isfinite(d) ? d : 0.0;
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      double out = 0;
      // Unlike in cast_to_int, the text "12.5" is read here, as 12.5.
      return detail::parse_decimal(value.get_ref<const std::string&>(), out) ? out : 0.0;
    }
    default:
      return 0.0;
  }
}

bool bool_true(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 1.0;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // The longest accepted word, "true", has four characters, so longer texts are refused before
      // they are copied.
      if (s.size() > 4) return false;
      std::string lower;
      for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return lower == "1" || lower == "true" || lower == "t" || lower == "yes" || lower == "y" || lower == "on";
    }
    default:
      return false;
  }
}

std::optional<bool> bool_true_or_none(const Json& value) {
  // Only null yields nothing; an unrecognised text such as "maybe" is still false.
  if (value.is_null()) return std::nullopt;
  return bool_true(value);
}

}  // namespace vornix::helpers
