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

const date::time_zone* initial_zone() {
  // TZ wins, as it does for every other program on the machine (containers
  // usually set only TZ).
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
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

std::atomic<const date::time_zone*>& zone_slot() {
  static std::atomic<const date::time_zone*> slot{initial_zone()};
  return slot;
}

}  // namespace

namespace detail {

const date::time_zone* local_zone() { return zone_slot().load(std::memory_order_acquire); }

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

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
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return false;
    out = magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > max) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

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

bool whole_of_double(double d, std::int64_t& out) {
  if (!std::isfinite(d)) return false;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

}  // namespace detail

std::int64_t timestamp() { return clock::timestamp(); }

std::string now(bool sep) {
  auto t = std::chrono::floor<std::chrono::seconds>(clock::wall_now());
  const date::time_zone* zone = detail::local_zone();
  if (!zone) return date::format(sep ? "%Y-%m-%d %H:%M:%S" : "%Y%m%d%H%M%S", t);
  return date::format(sep ? "%Y-%m-%d %H:%M:%S" : "%Y%m%d%H%M%S", date::make_zoned(zone, t).get_local_time());
}

bool set_time_zone(std::string_view name) {
  try {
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
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                      : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return detail::whole_of_double(value.get<double>(), out) ? out : 0;
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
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
  if (value.is_null()) return std::nullopt;
  return bool_true(value);
}

}  // namespace vornix::helpers
