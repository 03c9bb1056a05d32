/*
 * Turns an instant into text as seen in a database zone, at a fixed offset or in UTC. Both
 * renderers start alike: utc_offset() gives the offset valid at that instant, adding it yields the
 * wall time, and day and clock fields are split from the sum. format() then walks a pattern and
 * passes each token to render_token(), with the fields computed once up front, while isoformat()
 * writes one fixed layout. text() chooses between the two by the default pattern.
 */
#include "vornix/notify/custom_arrow.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "vornix/core/helpers.h"

namespace vornix {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday to match the weekday number in Fields, which indexes it directly.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

std::string ordinal(long long n) {
  const char* suffix = "th";
  long long tens = std::llabs(n) % 100;
  // 11, 12 and 13 keep "th" in each hundred: 111 gives "111th", but 121 gives "121st".
  if (tens < 11 || tens > 13) {
    switch (std::llabs(n) % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

std::string offset_text(minutes offset, bool colon) {
  long long total = offset.count();
  // The sign is taken before the division, since the hours alone can lose it: -30 minutes gives
  // "-00:30", and -210 gives "-03:30".
  char sign = total < 0 ? '-' : '+';
  total = std::llabs(total);
  if (colon) return fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
  return fmt::format("{}{:02}{:02}", sign, total / 60, total % 60);
}

// `value` in decimal, zero-padded to `width` digits.
void number(std::string& out, long long value, int width = 0) {
  // The minus sign is not part of the width: -5 at width 4 gives "-0005".
  std::string digits = std::to_string(std::llabs(value));
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// The broken-down wall time of one value.
struct Fields {
  date::year_month_day ymd;
  date::hh_mm_ss<std::chrono::microseconds> hms{std::chrono::microseconds{0}};
  unsigned weekday = 0;  // 0 Sunday
  unsigned day_of_year = 1;
  minutes offset{0};
  long long epoch = 0;
};

// Tokens longest first, so that "MMMM" wins over "MM" and "DDDo" over "DDD".
constexpr std::array<std::string_view, 31> kTokens = {
    "YYYY", "MMMM", "DDDD", "DDDo", "dddd", "MMM", "DDD", "ddd", "YY", "MM", "Mo", "DD", "Do", "dd", "do", "HH",
    "hh",   "mm",   "ss",   "ZZ",   "M",    "D",   "d",   "H",   "h",  "m",  "s",  "A",  "a",  "Z",  "X"};

// Appends the text of one token to `out`. A token added to kTokens needs a branch here as well,
// for one without a branch is consumed and leaves nothing.
void render_token(std::string_view token, const Fields& f, std::string& out) {
  auto year = static_cast<int>(f.ymd.year());
  auto month = static_cast<unsigned>(f.ymd.month());
  auto day = static_cast<unsigned>(f.ymd.day());
  auto hour = static_cast<unsigned>(f.hms.hours().count());
  // Midnight and noon both read 12 on a 12-hour clock, and 13 becomes 1.
  unsigned hour12 = hour % 12 == 0 ? 12 : hour % 12;
  auto minute = static_cast<unsigned>(f.hms.minutes().count());
  auto second = static_cast<unsigned>(f.hms.seconds().count());
  if (token == "YYYY") {
    number(out, year, 4);
  } else if (token == "YY") {
    // The remainder of a negative year is negative in C++; adding 100 brings it into 0 to 99, so
    // -1 gives 99.
    number(out, ((year % 100) + 100) % 100, 2);
  } else if (token == "MMMM") {
    out += kMonths[month - 1];
  } else if (token == "MMM") {
    // The short name is the first three letters, "Sep" for September. Weekdays are cut the same
    // way below.
    out.append(kMonths[month - 1], 3);
  } else if (token == "MM") {
    number(out, month, 2);
  } else if (token == "M") {
    number(out, month);
  } else if (token == "Mo") {
    out += ordinal(month);
  } else if (token == "DDDD") {
    number(out, f.day_of_year, 3);
  } else if (token == "DDD") {
    number(out, f.day_of_year);
  } else if (token == "DDDo") {
    out += ordinal(f.day_of_year);
  } else if (token == "DD") {
    number(out, day, 2);
  } else if (token == "D") {
    number(out, day);
  } else if (token == "Do") {
    out += ordinal(day);
  } else if (token == "dddd") {
    out += kWeekdays[f.weekday];
  } else if (token == "ddd") {
    out.append(kWeekdays[f.weekday], 3);
  } else if (token == "dd") {
    out.append(kWeekdays[f.weekday], 2);
  } else if (token == "d") {
    number(out, f.weekday);
  } else if (token == "do") {
    out += ordinal(f.weekday);
  } else if (token == "HH") {
    number(out, hour, 2);
  } else if (token == "H") {
    number(out, hour);
  } else if (token == "hh") {
    number(out, hour12, 2);
  } else if (token == "h") {
    number(out, hour12);
  } else if (token == "mm") {
    number(out, minute, 2);
  } else if (token == "m") {
    number(out, minute);
  } else if (token == "ss") {
    number(out, second, 2);
  } else if (token == "s") {
    number(out, second);
  } else if (token == "A") {
    out += hour < 12 ? "AM" : "PM";
  } else if (token == "a") {
    out += hour < 12 ? "am" : "pm";
  } else if (token == "ZZ") {
    out += offset_text(f.offset, false);
  } else if (token == "Z") {
    out += offset_text(f.offset, true);
  } else if (token == "X") {
    number(out, f.epoch);
  }
}

}  // namespace

CustomArrow::CustomArrow(Instant instant, const date::time_zone* zone, std::string default_format)
    : instant_(instant), zone_(zone), default_format_(std::move(default_format)) {}

CustomArrow::CustomArrow(Instant instant, std::chrono::minutes utc_offset, std::string default_format)
    : instant_(instant), fixed_offset_(utc_offset), default_format_(std::move(default_format)) {}

CustomArrow CustomArrow::local(std::int64_t epoch_seconds, std::string default_format) {
  const date::time_zone* zone = nullptr;
  try {
    // Throws for a name the database does not hold, which leaves `zone` null, and a null zone
    // means UTC.
    zone = date::locate_zone(helpers::time_zone_name());
  } catch (const std::exception&) {
    // An unreadable zone database shows UTC rather than failing a notification.
  }
  return CustomArrow(Instant(std::chrono::seconds(epoch_seconds)), zone, std::move(default_format));
}

std::chrono::minutes CustomArrow::utc_offset() const {
  // A fixed offset comes first. The constructor that sets it leaves `zone_` null, so the order of
  // these checks keeps it from being read as UTC.
  if (fixed_offset_) return *fixed_offset_;
  if (!zone_) return minutes{0};
  // Looked up by instant, so daylight saving is followed: the same zone can give 60 minutes in
  // winter and 120 in summer.
  auto info = zone_->get_info(std::chrono::time_point_cast<seconds>(instant_));
  // Some historical offsets include seconds; these are cut off here.
  return std::chrono::duration_cast<minutes>(info.offset);
}

std::string CustomArrow::format(std::string_view pattern) const {
  Fields f;
  f.offset = utc_offset();
  // Still typed as a system time, but shifted, so it serves for calendar and clock fields and not
  // as a real instant.
  auto wall = instant_ + f.offset;
  // Rounds down, not towards zero, so times before 1970 land on the right day: one second before
  // the epoch in UTC is December 31, 1969, 23:59:59.
  auto day = date::floor<date::days>(wall);
  f.ymd = date::year_month_day{day};
  f.hms = date::hh_mm_ss<std::chrono::microseconds>{wall - day};
  f.weekday = date::weekday{day}.c_encoding();
  // Days since January 1 of the same year, plus one: March 1, 2024 is 31 + 29 + 1 = 61.
  f.day_of_year = static_cast<unsigned>((day - date::sys_days{f.ymd.year() / date::January / 1}).count()) + 1;
  // Taken from the unshifted instant, so "X" gives the same number in each zone.
  f.epoch = date::floor<seconds>(instant_).time_since_epoch().count();

  std::string out;
  out.reserve(pattern.size() * 2);
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Copied text ends at the first "]", so brackets do not nest. A "[" that is not closed falls
    // through and is copied like any other character.
    if (pattern[i] == '[') {
      auto close = pattern.find(']', i + 1);
      if (close != std::string_view::npos) {
        out.append(pattern.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    std::string_view matched;
    // The first hit wins, which is why the order of kTokens matters. Letters of unbracketed words
    // match as well: in the morning "at" becomes "amt".
    for (auto token : kTokens) {
      if (pattern.substr(i, token.size()) == token) {
        matched = token;
        break;
      }
    }
    if (matched.empty()) {
      out += pattern[i++];
    } else {
      render_token(matched, f, out);
      i += matched.size();
    }
  }
  return out;
}

std::string CustomArrow::isoformat() const {
  auto offset = utc_offset();
  auto wall = instant_ + offset;
  auto day = date::floor<date::days>(wall);
  date::hh_mm_ss<std::chrono::microseconds> hms{wall - day};
  std::string out = date::format("%Y-%m-%dT", day);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
  // Padded to six digits, so half a second reads ".500000".
  if (hms.subseconds().count() != 0) fmt::format_to(std::back_inserter(out), ".{:06}", hms.subseconds().count());
  return out + offset_text(offset, true);
}

std::string CustomArrow::text() const { return default_format_.empty() ? isoformat() : format(default_format_); }

bool CustomArrow::operator==(const CustomArrow& other) const {
  // Compares the offset at this instant, not the zone: two zones that agree at that moment are
  // equal, as are a zone and a matching fixed offset.
  return instant_ == other.instant_ && utc_offset() == other.utc_offset() && default_format_ == other.default_format_;
}

}  // namespace vornix
