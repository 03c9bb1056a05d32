/*
 * Converts between epoch seconds and local calendar dates, using the tz database for the offset in
 * force at a given instant. The free functions look the zone up on every call, while LocalClock
 * looks it up once and keeps the current offset period in its members. Without a zone, local time
 * and UTC count as the same.
 */
#include "vornix/data/local_calendar.h"

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <string>

#include "vornix/core/helpers.h"

namespace vornix::local_calendar {

namespace {

// The helpers' local zone, looked up by its name; UTC when the database
// cannot name it.
const date::time_zone* zone() {
  try {
    return date::locate_zone(helpers::time_zone_name());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::int64_t midnight(date::local_days day) {
  const date::local_seconds start{day.time_since_epoch()};
  const date::time_zone* z = zone();
  if (!z) return start.time_since_epoch().count();
  const auto info = z->get_info(start);
  // When DST jumps over midnight, first.end is the instant of the jump, which is the first second
  // the day really has.
  if (info.result == date::local_info::nonexistent) return info.first.end.time_since_epoch().count();
  // Local time minus offset is UTC: at +2 h, a local 86400 becomes 79200. Of an ambiguous
  // midnight, first is the earlier one.
  return (start.time_since_epoch() - info.first.offset).count();
}

date::local_seconds local_time_of(std::int64_t ts) {
  const date::sys_seconds t{std::chrono::seconds(ts)};
  const date::time_zone* z = zone();
  if (!z) return date::local_seconds{t.time_since_epoch()};
  return z->to_local(t);
}

date::local_days day_of(std::int64_t ts) { return date::floor<date::days>(local_time_of(ts)); }

date::local_days parse_date(std::string_view ymd) {
  // The helper checks the shape and the calendar; its answer is not needed.
  (void)helpers::YMD_to_timestamp(ymd);
  const auto d1 = ymd.find('-');
  const auto d2 = ymd.find('-', d1 + 1);
  const int y = std::stoi(std::string(ymd.substr(0, d1)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(ymd.substr(d1 + 1, d2 - d1 - 1))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(ymd.substr(d2 + 1))));
  return date::local_days{date::year{y} / date::month{m} / date::day{d}};
}

LocalClock::LocalClock() : zone_(zone()) {}

std::int64_t LocalClock::local_seconds(std::int64_t ts) {
  if (!zone_) return ts;
  // The period is half open. The initial 1 and 0 make this true for any ts, so the first call
  // loads a period.
  if (ts < begin_ || ts >= end_) {
    const auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds(ts)});
    begin_ = info.begin.time_since_epoch().count();
    end_ = info.end.time_since_epoch().count();
    offset_ = info.offset.count();
  }
  return ts + offset_;
}

}  // namespace vornix::local_calendar
