/*
 * Checks how an instant is rendered as text in a time zone through patterns of date tokens. Most
 * tests build a value from epoch seconds and a zone name and compare what format() gives for a
 * pattern; text() is tried with a default pattern, without one and with a fixed offset. The token
 * table is held against the list in the settings help, so the two must change together. The last
 * test runs patterns through the removals made before rendering.
 */
#include "vornix/notify/custom_arrow.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <map>

#include "vornix/core/common.h"
#include "vornix/core/helpers.h"

namespace vornix {
namespace {

// `epoch` is in UTC seconds and `zone` an IANA name; locate_zone throws for an unknown one. The
// pattern matters to text() only, as format() is given its own.
CustomArrow at(std::int64_t epoch, const char* zone, std::string pattern = {}) {
  return CustomArrow(CustomArrow::Instant(std::chrono::seconds(epoch)), date::locate_zone(zone), std::move(pattern));
}

// 2024-03-05 14:07:09 UTC is 09:07:09 on a Tuesday in New York (UTC-5), the
// 65th day of a leap year.
TEST(CustomArrow, RendersEveryTokenOfTheFormatSettingsHelp) {
  const std::map<std::string, std::string> expected = {
      {"YYYY", "2024"},   {"YY", "24"},        {"MMMM", "March"}, {"MMM", "Mar"},   {"MM", "03"},    {"M", "3"},
      {"Mo", "3rd"},      {"DDDD", "065"},     {"DDD", "65"},     {"DDDo", "65th"}, {"DD", "05"},    {"D", "5"},
      {"Do", "5th"},      {"dddd", "Tuesday"}, {"ddd", "Tue"},    {"dd", "Tu"},     {"d", "2"},      {"do", "2nd"},
      {"HH", "09"},       {"H", "9"},          {"hh", "09"},      {"h", "9"},       {"mm", "07"},    {"m", "7"},
      {"ss", "09"},       {"s", "9"},          {"A", "AM"},       {"a", "am"},      {"ZZ", "-0500"}, {"Z", "-05:00"},
      {"X", "1709647629"}};
  auto value = at(1709647629, "America/New_York");
  std::size_t tokens = 0;
  for (const auto& category : common::DATE_TIME_FORMATS()) {
    for (const auto& token : category["parameters"]) {
      auto name = token["value"].get<std::string>();
      // Fatal, so that a token new to the help is reported by name before at() would throw on it.
      ASSERT_TRUE(expected.count(name)) << "no expectation for " << name;
      EXPECT_EQ(value.format(name), expected.at(name)) << name;
      ++tokens;
    }
  }
  // The loop finds help tokens that lack an expectation; this count finds the reverse, an
  // expectation whose token has left the help.
  EXPECT_EQ(tokens, expected.size());
}

TEST(CustomArrow, TwelveHourClockAroundMidnightAndNoon) {
  struct Case {
    std::int64_t epoch;
    const char* expected;
  };
  // Hours 0 and 12 both show as 12 on this clock, and only AM or PM tells them apart; the last
  // column gives the 24-hour value for comparison.
  const Case cases[] = {
      {1709596800, "12:00 AM am 00"},  // 2024-03-05 00:00 UTC
      {1709640000, "12:00 PM pm 12"},  // 12:00
      {1709679600, "11:00 PM pm 23"},  // 23:00
      {1709600400, "1:00 AM am 01"},   // 01:00
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.epoch, "UTC").format("h:mm A a HH"), c.expected) << c.epoch;
}

TEST(CustomArrow, OrdinalSuffixes) {
  struct Case {
    const char* date;
    const char* pattern;
    const char* expected;
  };
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3, and the last two digits decide: day
  // 101 is "101st", but 111 and 112 get "th". Weekdays count from Sunday as 0, hence "0th" for
  // 2024-01-07.
  const Case cases[] = {
      {"2024-01-01", "Do", "1st"},     {"2024-01-02", "Do", "2nd"},     {"2024-01-03", "Do", "3rd"},
      {"2024-01-04", "Do", "4th"},     {"2024-01-11", "Do", "11th"},    {"2024-01-12", "Do", "12th"},
      {"2024-01-13", "Do", "13th"},    {"2024-01-21", "Do", "21st"},    {"2024-01-22", "Do", "22nd"},
      {"2024-01-23", "Do", "23rd"},    {"2024-01-31", "Do", "31st"},    {"2024-04-10", "DDDo", "101st"},
      {"2024-04-20", "DDDo", "111th"}, {"2024-04-21", "DDDo", "112th"}, {"2024-12-31", "DDDo", "366th"},
      {"2024-11-01", "Mo", "11th"},    {"2024-01-07", "do", "0th"},     {"2024-01-05", "do", "5th"},
  };
  for (const auto& c : cases) {
    auto epoch = static_cast<std::int64_t>(helpers::YMD_to_timestamp(c.date));
    // YMD_to_timestamp reads local midnight; render in that same zone.
    auto value =
        CustomArrow(CustomArrow::Instant(std::chrono::seconds(epoch)), date::locate_zone(helpers::time_zone_name()));
    EXPECT_EQ(value.format(c.pattern), c.expected) << c.date << " " << c.pattern;
  }
}

TEST(CustomArrow, AcrossDaylightSavingChanges) {
  // Berlin springs forward at 01:00 UTC on 2024-03-31 and falls back at
  // 01:00 UTC on 2024-10-27.
  const char* pattern = "YYYY-MM-DD HH:mm:ss Z";
  // These two instants are one second apart, yet the clock jumps from 01:59:59 to 03:00:00.
  EXPECT_EQ(at(1711846799, "Europe/Berlin").format(pattern), "2024-03-31 01:59:59 +01:00");
  EXPECT_EQ(at(1711846800, "Europe/Berlin").format(pattern), "2024-03-31 03:00:00 +02:00");
  // In autumn the hour from 02:00 to 03:00 occurs twice, and only the offset shows which one is
  // meant.
  EXPECT_EQ(at(1729990799, "Europe/Berlin").format(pattern), "2024-10-27 02:59:59 +02:00");
  EXPECT_EQ(at(1729990800, "Europe/Berlin").format(pattern), "2024-10-27 02:00:00 +01:00");
  EXPECT_EQ(at(1711846800, "Europe/Berlin").format("ZZ X"), "+0200 1711846800");
}

TEST(CustomArrow, BracketsAndOtherLettersAreLiteral) {
  auto value = at(1709647629, "America/New_York");
  EXPECT_EQ(value.format("[Today is] dddd"), "Today is Tuesday");
  EXPECT_EQ(value.format("[YYYY] YYYY"), "YYYY 2024");
  // A bracket that is never closed is an ordinary character, and the tokens after it are still
  // replaced.
  EXPECT_EQ(value.format("[QQ YYYY"), "[QQ 2024");
  // Token letters inside words are tokens too.
  EXPECT_EQ(value.format("on dd"), "on Tu");
  // The longest token wins from the left: "YYY" is read as "YY" and a lone "Y", which is no token
  // and stays.
  EXPECT_EQ(value.format("Q W YYY, é"), "Q W 24Y, é");
  EXPECT_EQ(value.format(""), "");
}

TEST(CustomArrow, TextFormIsTheDefaultPatternElseIso) {
  EXPECT_EQ(at(1709647629, "America/New_York", "MMM D, YYYY").text(), "Mar 5, 2024");
  EXPECT_EQ(at(1709647629, "America/New_York").text(), "2024-03-05T09:07:09-05:00");
  // 330 minutes is +05:30, which turns 14:07 UTC into 19:37. The fraction is written with six
  // digits, and left out when it is zero, as above.
  CustomArrow fixed(CustomArrow::Instant(std::chrono::microseconds(1709647629000250)), std::chrono::minutes(330));
  EXPECT_EQ(fixed.text(), "2024-03-05T19:37:09.000250+05:30");
}

// The media builder strips the tokens the date library lacks
// (convert_date_format); the server builder strips only "Do".
TEST(CustomArrow, BuilderPatternRemovals) {
  const std::string setting = "dddd Do MMMM (do [weekday], Mo [month], DDDD)";
  auto value = at(1709647629, "America/New_York");
  // "do" and "Mo" are gone but the spaces around them stay, while "Do" is kept and rendered as
  // "5th".
  EXPECT_EQ(value.format(helpers::convert_date_format(setting)), "Tuesday 5th March ( weekday,  month, 065)");
  std::string server = setting;
  // The search is case-sensitive, so "do" and "Mo" survive and render as "2nd" and "3rd". The two
  // spaces in the result are those that stood on either side of "Do".
  for (auto p = server.find("Do"); p != std::string::npos; p = server.find("Do")) server.erase(p, 2);
  EXPECT_EQ(value.format(server), "Tuesday  March (2nd weekday, 3rd month, 065)");
}

}  // namespace
}  // namespace vornix
