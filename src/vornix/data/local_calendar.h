// Local dates of the data layer's statistics: the zone is the one the
// helpers use as local time, and days are stepped on the calendar, so a DST
// change neither skips nor doubles a date.
//
// Thread safety: plain functions, safe from any thread.
#pragma once

#include <date/date.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace vornix::local_calendar {

// Epoch seconds of the local midnight that starts `day` (a day that begins
// inside a DST gap starts at the first valid instant).
std::int64_t midnight(date::local_days day);
// The local date of epoch seconds `ts`.
date::local_days day_of(std::int64_t ts);
// The local date and time of `ts`, to the second.
date::local_seconds local_time_of(std::int64_t ts);
// The date of a "YYYY-MM-DD" text, as helpers::YMD_to_timestamp reads it;
// throws helpers::HelperError for any other text or an impossible date.
date::local_days parse_date(std::string_view ymd);

// Local wall time of many instants in a row: the zone's period (offset and
// its validity) is kept between calls, so instants of one period convert
// without a lookup. One per thread and call.
class LocalClock {
 public:
  LocalClock();
  // Local wall seconds since 1970-01-01 00:00 of `ts`.
  std::int64_t local_seconds(std::int64_t ts);

 private:
  const date::time_zone* zone_;
  std::int64_t begin_ = 1, end_ = 0, offset_ = 0;  // an empty period at first
};

}  // namespace vornix::local_calendar
