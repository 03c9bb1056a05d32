// The date value of notification parameters and newsletter texts: one instant
// with the zone it is shown in and a default display pattern. A text field
// renders it with the pattern written after ":" ({datestamp:dddd}), else with
// the default pattern, else as ISO-8601 text.
//
// Patterns use the tokens of the date and time format settings
// (common::DATE_TIME_FORMATS): YYYY YY MMMM MMM MM M Mo DDDD DDD DDDo DD D Do
// dddd ddd dd d do HH H hh h mm m ss s A a ZZ Z X. Names are English. Text in
// square brackets is copied without the brackets; any other character is
// copied as it stands.
//
// Thread safety: an immutable value; share it freely.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace vornix {

class CustomArrow {
 public:
  using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  // The instant shown in `zone` (a zone of the time-zone database; UTC when
  // null).
  CustomArrow(Instant instant, const date::time_zone* zone, std::string default_format = {});
  // The instant shown at a fixed offset east of UTC.
  CustomArrow(Instant instant, std::chrono::minutes utc_offset, std::string default_format = {});

  // Whole epoch seconds in UTC, shown in the machine's local zone (what the
  // notification builders pass).
  static CustomArrow local(std::int64_t epoch_seconds, std::string default_format = {});

  // The value rendered with `pattern` (the tokens above).
  std::string format(std::string_view pattern) const;
  // The text form: the default pattern, or isoformat() without one.
  std::string text() const;
  // "2024-03-31T03:00:00+02:00", ".ffffff" after the seconds when the
  // microseconds are not 0.
  std::string isoformat() const;

  Instant instant() const { return instant_; }
  const std::string& default_format() const { return default_format_; }
  // Minutes east of UTC at this instant.
  std::chrono::minutes utc_offset() const;

  bool operator==(const CustomArrow& other) const;

 private:
  Instant instant_;
  const date::time_zone* zone_ = nullptr;
  std::optional<std::chrono::minutes> fixed_offset_;
  std::string default_format_;
};

}  // namespace vornix
