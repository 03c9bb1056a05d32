/*
 * Checks the value helpers: lenient casts, rounding and division, versions, durations, sizes, and
 * dates in a chosen time zone. The casts and most formatters answer bad input with 0, an empty
 * value or the input itself, while a few helpers throw HelperError, and the tables pin down which
 * does what. Tests that read the current time or change the zone use FixedTimeTest, which swaps in
 * a manual clock and puts the old clock and zone back afterwards. Within such a test, the zone and
 * the instant must be set before the helper is called.
 */
#include "vornix/core/helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornix/core/clock.h"

using vornix::Json;
namespace h = vornix::helpers;
namespace clk = vornix::clock;
using namespace std::chrono_literals;

namespace {

// Installs a manual clock at a fixed instant and a fixed local zone.
class FixedTimeTest : public ::testing::Test {
 protected:
  // The zone is saved before a test can change it. The clock is shared: the helpers read it
  // through clk while the test keeps its own handle to move it.
  void SetUp() override {
    previous_zone = h::time_zone_name();
    manual = std::make_shared<clk::ManualClock>();
    clk::set_clock(manual);
  }
  // Clock and zone are process-wide, so without this later tests would run at a frozen instant in
  // a foreign zone.
  void TearDown() override {
    clk::reset_clock();
    h::set_time_zone(previous_zone);
  }
  // Takes milliseconds since the epoch in UTC; the local zone matters only when a helper formats
  // the instant.
  void at(std::int64_t epoch_ms) { manual->set_wall(clk::WallTime(std::chrono::milliseconds(epoch_ms))); }

  std::shared_ptr<clk::ManualClock> manual;
  std::string previous_zone;
};

// Text must be one whole decimal number, with blanks around it and a sign allowed; anything else
// gives 0 instead of an error. Floating values are cut toward zero, so -4.9 gives -4. A value that
// doesn't fit gives 0 and is not clamped to the limit.
TEST(CastTest, CastToIntReadsWholeNumbersOnly) {
  struct Case {
    Json in;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"  42\t\n", 42},
      {"-17", -17},
      {"+8", 8},
      {"4.2", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"", 0},
      {"12abc", 0},
      {"99999999999999999999", 0},  // does not fit
      {4.9, 4},
      {-4.9, -4},
      {std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
      {1e30, 0},
      {true, 1},
      {false, 0},
      {nullptr, 0},
      {Json::array({1}), 0},
      {Json::object({{"a", 1}}), 0},
      {std::numeric_limits<std::uint64_t>::max(), 0},
      {std::string("\xff\xfe\x31"), 0},  // invalid UTF-8 must not throw
  };
  // The message is built only when a row fails. A plain dump() would then throw on the invalid
  // UTF-8 row and hide the real failure, so bad bytes are replaced.
  for (const auto& c : cases)
    EXPECT_EQ(h::cast_to_int(c.in), c.want) << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Accepts a leading "+" or a leading dot, but not the forms strtod would also read, such as "inf",
// "nan" and hexadecimal. "1e400" overflows a double and gives 0 instead of infinity.
TEST(CastTest, CastToFloatReadsDecimalAndExponentText) {
  struct Case {
    Json in;
    double want;
  } cases[] = {
      {"4.2", 4.2},
      {" -1.5e2 ", -150.0},
      {"+.5", 0.5},
      {"7", 7.0},
      {"x", 0.0},
      {"inf", 0.0},
      {"nan", 0.0},
      {"0x1p3", 0.0},
      {"1e400", 0.0},
      {"1.2.3", 0.0},
      {"", 0.0},
      {3, 3.0},
      {2.75, 2.75},
      {true, 1.0},
      {nullptr, 0.0},
      {Json::array(), 0.0},
      {std::string("\xc3\x28"), 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(h::cast_to_float(c.in), c.want) << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Letter case is ignored but blanks are not trimmed, so " yes" is false. A number is true only
// when it equals 1: 1.0 passes and 2 does not, and the text "1.0" fails because it is not one of
// the truth texts.
TEST(CastTest, BoolTrueAcceptsTheTruthTextsOnly) {
  struct Case {
    Json in;
    bool want;
  } cases[] = {
      {true, true},
      {false, false},
      {1, true},
      {1.0, true},
      {2, false},
      {0, false},
      {"1", true},
      {"true", true},
      {"T", true},
      {"Yes", true},
      {"y", true},
      {"ON", true},
      {" yes", false},
      {"yes ", false},
      {"1.0", false},
      {"no", false},
      {"", false},
      {nullptr, false},
      {Json::array({1}), false},
      {std::string("\xff"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h::bool_true(c.in), c.want) << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Null stays apart from false here, so a caller can tell "not given" from "off".
  EXPECT_EQ(h::bool_true_or_none(nullptr), std::nullopt);
  EXPECT_EQ(h::bool_true_or_none("on"), true);
  EXPECT_EQ(h::bool_true_or_none("off"), false);
}

// 123.9 seconds gives 123: the fraction is cut, not rounded up to 124.
TEST_F(FixedTimeTest, TimestampDropsTheFraction) {
  at(1'700'000'123'900);
  EXPECT_EQ(h::timestamp(), 1'700'000'123);
}

// New York is at UTC-5 on this date, so 22:13 becomes 17:13. Kolkata at UTC+5:30 moves past
// midnight to 03:43 on the next day, which shows that the date shifts along with the hours.
TEST_F(FixedTimeTest, NowUsesLocalTimeOfTheZone) {
  at(1'700'000'000'000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(h::set_time_zone("America/New_York"));
  EXPECT_EQ(h::now(), "20231114171320");
  EXPECT_EQ(h::now(true), "2023-11-14 17:13:20");
  ASSERT_TRUE(h::set_time_zone("Asia/Kolkata"));
  EXPECT_EQ(h::now(true), "2023-11-15 03:43:20");
}

// One second of real time moves the local clock from 01:59:59 to 03:00:00, because the offset goes
// from UTC+1 to UTC+2 at that instant. An offset worked out once and kept would show 02:00:00.
TEST_F(FixedTimeTest, NowFollowsADaylightSavingChange) {
  ASSERT_TRUE(h::set_time_zone("Europe/Berlin"));
  at(1'711'846'799'000);  // 00:59:59 UTC, the last second of winter time
  EXPECT_EQ(h::now(true), "2024-03-31 01:59:59");
  manual->advance(1s);
  EXPECT_EQ(h::now(true), "2024-03-31 03:00:00");
}

// This test needs no fixture to restore the zone, since a refused name leaves the old one in
// force.
TEST(TimeZoneTest, UnknownZoneIsRefusedAndChangesNothing) {
  std::string before = h::time_zone_name();
  EXPECT_FALSE(h::set_time_zone("Nowhere/Atlantis"));
  EXPECT_EQ(h::time_zone_name(), before);
}

}  // namespace

namespace {

// Makes a value printable in failure messages even when it holds invalid UTF-8, where a plain
// dump() would throw.
std::string show(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Ties go to the even neighbour: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38. A zero
// total gives 0 instead of dividing, and the result is not capped at 100, as 5 of 2 gives 250.
TEST(ArithmeticTest, GetPercentRoundsHalfToEven) {
  struct Case {
    Json a, b;
    std::int64_t want;
  } cases[] = {
      {1, 8, 12},   {3, 8, 38},  {5, 0, 0},       {0, 5, 0},  {7.5, 10, 75}, {"1", "4", 25},
      {-1, 4, -25}, {"x", 4, 0}, {nullptr, 3, 0}, {1, 3, 33}, {2, 3, 67},    {5, 2, 250},
  };
  for (const auto& c : cases) EXPECT_EQ(h::get_percent(c.a, c.b), c.want) << show(c.a) << "/" << show(c.b);
}

// The type of the result is part of the contract. Without digits a float becomes an integer; with
// digits it stays a float, even for 0 digits; an integer stays an integer. Negative digits round
// left of the point: 1250 is 12.5 hundreds, a tie, so it gives 1200, and 1350 gives 1400. Text and
// null give 0.
TEST(ArithmeticTest, HelperRoundIsHalfEvenOnTheExactBinaryValue) {
  struct Case {
    Json n;
    std::optional<int> digits;
    Json want;
  } cases[] = {
      {2.5, std::nullopt, 2},   {3.5, std::nullopt, 4}, {-2.5, std::nullopt, -2},
      {0.5, std::nullopt, 0},   {2.675, 2, 2.67},  // 2.675 is stored just below the half
      {0.125, 2, 0.12},                            // exact tie goes to even
      {0.375, 2, 0.38},         {1.005, 2, 1.0},        {2.5, 0, 2.0},
      {1234.5678, -2, 1200.0},  {1250, -2, 1200},       {1350, -2, 1400},
      {-1250, -2, -1200},       {7, std::nullopt, 7},   {7, 3, 7},
      {"2.5", std::nullopt, 0}, {nullptr, 1, 0},        {true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Json got = h::helper_round(c.n, c.digits);
    // JSON numbers compare equal across types, 2 with 2.0, so the value check alone would miss a
    // result of the wrong type.
    EXPECT_EQ(got.type(), c.want.type()) << show(c.n);
    if (c.want.is_number_float())
      EXPECT_DOUBLE_EQ(got.get<double>(), c.want.get<double>()) << show(c.n);
    else
      EXPECT_EQ(got, c.want) << show(c.n);
  }
}

// The quotient is floored: -7 / 2 is -3.5, which gives -4 and leaves -7 - (-4 * 2) = 1. The C++
// operators cut toward zero and would give -3 and -1.
TEST(ArithmeticTest, DivmodFloorsAndTakesTheSignOfTheDivisor) {
  struct Case {
    Json a, b, q, r;
  } cases[] = {
      {7, 2, 3, 1},       {-7, 2, -4, 1},       {7, -2, -4, -1},       {-7, -2, 3, -1},
      {7.5, 2, 3.0, 1.5}, {-7.5, 2, -4.0, 0.5}, {7.5, -2, -4.0, -0.5}, {6, 3, 2, 0},
  };
  for (const auto& c : cases) {
    Json got = h::helper_divmod(c.a, c.b);
    // Input that isn't a number yields a bare 0 instead of a pair, so the shape is asserted before
    // indexing.
    ASSERT_TRUE(got.is_array()) << show(c.a);
    EXPECT_EQ(got[0].type(), c.q.type()) << show(c.a) << " " << show(c.b);
    EXPECT_DOUBLE_EQ(got[0].get<double>(), c.q.get<double>()) << show(c.a) << " " << show(c.b);
    EXPECT_DOUBLE_EQ(got[1].get<double>(), c.r.get<double>()) << show(c.a) << " " << show(c.b);
  }
  // Operands that are not numbers give 0, but a zero divisor throws for integers and floats alike.
  EXPECT_EQ(h::helper_divmod("7", 2), 0);
  EXPECT_EQ(h::helper_divmod(7, nullptr), 0);
  EXPECT_THROW(h::helper_divmod(7, 0), h::HelperError);
  EXPECT_THROW(h::helper_divmod(7.0, 0.0), h::HelperError);
  // The one integer quotient that does not fit falls back to floating.
  EXPECT_TRUE(h::helper_divmod(std::numeric_limits<std::int64_t>::min(), -1)[0].is_number_float());
}

TEST(ArithmeticTest, LenAndHex) {
  EXPECT_EQ(h::helper_len("h\xc3\xa9llo"), 5);  // characters, not bytes
  EXPECT_EQ(h::helper_len(Json::array({1, 2, 3})), 3);
  EXPECT_EQ(h::helper_len(Json::object({{"a", 1}})), 1);
  EXPECT_EQ(h::helper_len(42), 0);
  EXPECT_EQ(h::helper_len(nullptr), 0);
  // The sign and an optional prefix may stand before the digits. The number 16 gives 0 because
  // only text is read, and eighteen f's need 72 bits and don't fit.
  struct Case {
    Json in;
    std::int64_t want;
  } hex[] = {{"ff", 255}, {"0x1A", 26}, {" 0X10 ", 16}, {"-0x10", -16},           {"xyz", 0},
             {"0x", 0},   {"", 0},      {16, 0},        {"ffffffffffffffffff", 0}};
  for (const auto& c : hex) EXPECT_EQ(h::hex_to_int(c.in), c.want) << show(c.in);
}

// The text is split at dots and hyphens, a leading or trailing "v" is dropped, and a part that
// isn't a whole number becomes 0. So "8f4248874" counts as 0 and does not read as 8.
TEST(VersionTest, TuplesCompareElementByElement) {
  using V = std::vector<std::int64_t>;
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"v2.18.1", {2, 18, 1}},
      {"2.18.1", {2, 18, 1}},
      {"v2.7.0-beta", {2, 7, 0, 0}},
      {"v2.7.0-beta.3", {2, 7, 0, 0, 3}},
      {"1.32.5.7349-8f4248874", {1, 32, 5, 7349, 0}},
      {"vv1.2v", {1, 2}},
      {"", {0}},
      {"x.y", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(h::version_to_tuple(c.text), c.want) << c.text;
  // Vectors compare element by element, and when one is a prefix of the other the longer is
  // greater. {2, 7, 0, 0} therefore sorts after {2, 7, 0}, and numeric parts put 2.10 after 2.9,
  // which a text comparison would reverse.
  EXPECT_GT(h::version_to_tuple("v2.7.0-beta"), h::version_to_tuple("v2.7.0"));
  EXPECT_LT(h::version_to_tuple("v2.7"), h::version_to_tuple("v2.7.0"));
  EXPECT_LT(h::version_to_tuple("v2.9.9"), h::version_to_tuple("v2.10.0"));
}

// The last unit shown is rounded with ties to even: 330000 ms is 5.5 minutes and gives 6, and
// 390000 ms is 6.5 and also gives 6. Small values show seconds although "dhm" doesn't ask for
// them. A value of 400 ms rounds down to nothing and gives an empty text, while zero, negative and
// non-integer input gives "0".
TEST(DurationTest, HumanDurationExamples) {
  struct Case {
    Json value;
    const char* units;
    const char* want;
  } cases[] = {
      {3723000, "ms", "1 hr 2 mins"},
      {90000, "ms", "1 min 30 secs"},
      {299999, "ms", "5 mins"},
      {330000, "ms", "6 mins"},
      {390000, "ms", "6 mins"},
      {49 * 3600000, "ms", "2 days 1 hr"},
      {2500, "ms", "2 secs"},
      {400, "ms", ""},
      {90061, "s", "1 day 1 hr 1 min 1 sec"},
      {300000, "s", "3 days 11 hrs 20 mins"},
      {86400000, "ms", "1 day"},
      {0, "ms", "0"},
      {-5, "ms", "0"},
      {1.5, "ms", "0"},
      {"3723000", "ms", "0"},
      {nullptr, "ms", "0"},
      {true, "ms", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::human_duration(c.value, "dhm", c.units), c.want) << show(c.value);
  EXPECT_EQ(h::human_duration(49 * 3600000 + 1800000, "d"), "2 days");
  EXPECT_EQ(h::human_duration(3723000, "dhms", "ms", 0), "1 hr 2 mins 3 secs");
  // A fourth argument of 0 turns off the extra seconds, so 90000 ms is rounded as 1.5 minutes.
  EXPECT_EQ(h::human_duration(90000, "dhm", "ms", 0), "2 mins");  // no seconds precision without the bound
  EXPECT_EQ(h::human_duration(2, "dhm", "h"), "2 hrs");
}

// Each input goes through four conversions. Seconds from milliseconds are cut (89999 gives 89),
// while minutes are rounded with ties to even (150000 ms is 2.5 and gives 2). The last column
// differs on numeric text, which seconds_to_minutes answers with 0. Negative input gives 0
// throughout.
TEST(DurationTest, MinuteAndClockConversions) {
  struct Case {
    Json in;
    std::int64_t ms_to_s, ms_to_min, s_to_min, whole_s_to_min;
  } cases[] = {
      {90000, 90, 2, 1500, 1500}, {150000, 150, 2, 2500, 2500}, {"90000", 90, 2, 1500, 0},
      {89999, 89, 1, 1500, 1500}, {-60000, 0, 0, 0, 0},         {"1.5", 0, 0, 0, 0},
      {1.5, 0, 0, 0, 0},          {nullptr, 0, 0, 0, 0},        {30, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h::convert_milliseconds_to_seconds(c.in), c.ms_to_s) << show(c.in);
    EXPECT_EQ(h::convert_milliseconds_to_minutes(c.in), c.ms_to_min) << show(c.in);
    EXPECT_EQ(h::convert_seconds_to_minutes(c.in), c.s_to_min) << show(c.in);
    EXPECT_EQ(h::seconds_to_minutes(c.in), c.whole_s_to_min) << show(c.in);
  }
  EXPECT_EQ(h::convert_seconds(3600), "01:00:00");
  EXPECT_EQ(h::convert_seconds(3599), "59:59");
  EXPECT_EQ(h::convert_seconds(0), "00:00");
  EXPECT_EQ(h::convert_seconds(90000), "01:00:00");  // 25 hours wrap round the clock
  EXPECT_EQ(h::convert_milliseconds(61999), "01:01");
  // Unlike convert_seconds, this one doesn't wrap at a day, so 100 hours stay 100.
  EXPECT_EQ(h::format_timedelta_Hms(360000), "100:00:00");
  EXPECT_EQ(h::format_timedelta_Hms(3661), "01:01:01");
  // The result is a day count with 365 days to a year and 30 to a month, not a calendar
  // calculation. Text of the wrong shape, or a number, gives no value; three parts with one that
  // isn't numeric throw.
  EXPECT_EQ(h::get_age("2000-01-15"), 2000 * 365 + 30 + 15);
  EXPECT_EQ(h::get_age("2000-01"), std::nullopt);
  EXPECT_EQ(h::get_age(20000115), std::nullopt);
  EXPECT_THROW(h::get_age("2000-xx-15"), h::HelperError);
}

// The steps are 1024 with either set of suffixes; the flag changes just the unit's name. Plain
// bytes show one decimal, larger units two. The long texts are 2^80 and 2^90, beyond 64-bit
// integers, and the second stays in YB as there is no larger unit. Input that isn't a whole,
// non-negative number comes back unchanged.
TEST(SizeTest, HumanFileSize) {
  struct Case {
    Json in;
    bool si;
    Json want;
  } cases[] = {
      {0, true, "0.0 B"},
      {512, true, "512.0 B"},
      {1023, true, "1023.0 B"},
      {1024, true, "1.00 kB"},
      {1536, true, "1.50 kB"},
      {"2048", true, "2.00 kB"},
      {1048576, true, "1.00 MB"},
      {1288490188, true, "1.20 GB"},
      {1048576, false, "1.00 MiB"},
      {"1208925819614629174706176", true, "1.00 YB"},
      {"1237940039285380274899124224", true, "1024.00 YB"},
      {12.5, true, 12.5},
      {-5, true, -5},
      {"12 kB", true, "12 kB"},
      {nullptr, true, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(h::human_file_size(c.in, c.si), c.want) << show(c.in);
  EXPECT_EQ(h::bytes_to_mb(1572864), "1.5 MB");
  EXPECT_EQ(h::bytes_to_mb("1048576"), "1.0 MB");
  EXPECT_EQ(h::mb_to_bytes("12.5 MB"), 13107200);
  EXPECT_EQ(h::mb_to_bytes("3mb"), 3145728);
  EXPECT_EQ(h::mb_to_bytes("MB 3"), std::nullopt);
  // "GiB" counts in powers of 1024 and "kb" in powers of 1000. An unknown unit gives 0, but a
  // missing blank or a number that can't be read throws.
  EXPECT_DOUBLE_EQ(h::piratesize("1.5 GiB"), 1610612736.0);
  EXPECT_DOUBLE_EQ(h::piratesize("2 kb"), 2000.0);
  EXPECT_DOUBLE_EQ(h::piratesize("2 TB"), 0.0);
  EXPECT_THROW(h::piratesize("2GB"), h::HelperError);
  EXPECT_THROW(h::piratesize("x GB"), h::HelperError);
}

TEST_F(FixedTimeTest, UtcIsoDropsAZeroFraction) {
  at(1'700'000'000'000);
  EXPECT_EQ(h::utc_now_iso(), "2023-11-14T22:13:20");
  // 1500 microseconds print as ".001500": a fraction that isn't zero is written with six digits.
  manual->advance(std::chrono::microseconds(1500));
  EXPECT_EQ(h::utc_now_iso(), "2023-11-14T22:13:20.001500");
}

// Days are measured between local midnights, so the length follows the zone: midnight on March 10
// is 05:00 UTC, and the next one is 04:00 UTC, 23 hours later. Adding 86400 seconds per day would
// miss both change days.
TEST_F(FixedTimeTest, DateConversionsAcrossADaylightSavingChange) {
  ASSERT_TRUE(h::set_time_zone("America/New_York"));
  // 2024-03-10 has 23 hours there, 2024-11-03 has 25.
  double mar10 = h::YMD_to_timestamp("2024-03-10");
  EXPECT_DOUBLE_EQ(mar10, 1710046800.0);  // 05:00 UTC
  EXPECT_DOUBLE_EQ(h::YMD_to_timestamp("2024-03-11") - mar10, 23 * 3600.0);
  EXPECT_DOUBLE_EQ(h::YMD_to_timestamp("2024-11-04") - h::YMD_to_timestamp("2024-11-03"), 25 * 3600.0);
  EXPECT_EQ(h::timestamp_to_YMDHMS(1710052200), "20240310013000");             // 06:30 UTC
  EXPECT_EQ(h::timestamp_to_YMDHMS(1710055800, true), "2024-03-10 03:30:00");  // an hour later, past the gap
  // The first flag adds separators and the second leaves out the time; they work independently.
  EXPECT_EQ(h::timestamp_to_YMDHMS(1710055800, false, true), "20240310");
  EXPECT_EQ(h::timestamp_to_YMDHMS(1710055800, true, true), "2024-03-10");
  at(1710055800'000);
  EXPECT_EQ(h::today(), "2024-03-10");
  EXPECT_EQ(h::datetime_to_iso(h::timestamp_to_datetime(1710055800)), "2024-03-10T03:30:00");

  // A zone whose clocks skipped midnight: the day starts at the change.
  ASSERT_TRUE(h::set_time_zone("America/Sao_Paulo"));
  EXPECT_DOUBLE_EQ(h::YMD_to_timestamp("2018-11-04"), 1541300400.0);  // 03:00 UTC = 01:00 local
  // The layout is strict and the calendar is checked too: February 30 has the right shape and
  // still throws.
  for (const char* bad : {"2024-3-1x", "20240310", "2024/03/10", "2024-02-30", "", "24-03-10"})
    EXPECT_THROW(h::YMD_to_timestamp(bad), h::HelperError) << bad;
}

// A written offset is kept and not converted, so the date is the one in the text. A text without
// an offset is read as UTC, and "+0530" is written back with a colon. Text that can't be read
// gives no value from iso_to_datetime and an empty date from iso_to_YMD.
TEST(IsoTest, ParsesAndWritesIsoTexts) {
  struct Case {
    const char* in;
    std::optional<std::string> iso;
    const char* ymd;
  } cases[] = {
      {"2024-03-31T02:30:00+02:00", "2024-03-31T02:30:00+02:00", "2024-03-31"},
      {"2024-03-31T23:30:00-05:00", "2024-03-31T23:30:00-05:00", "2024-03-31"},  // no conversion to UTC
      {"2024-03-31 02:30:00.5Z", "2024-03-31T02:30:00.500000+00:00", "2024-03-31"},
      {"2024-03-31T02:30:00", "2024-03-31T02:30:00+00:00", "2024-03-31"},
      {"2024-03-31T02:30", "2024-03-31T02:30:00+00:00", "2024-03-31"},
      {"2024-03-31", "2024-03-31T00:00:00+00:00", "2024-03-31"},
      {"2024-03-31T02:30:00+0530", "2024-03-31T02:30:00+05:30", "2024-03-31"},
      {"2024-02-30", std::nullopt, ""},
      {"yesterday", std::nullopt, ""},
      {"2024-03-31T25:00", std::nullopt, ""},
      {"2024-03-31T02:30:00+2", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // datetime_to_iso accepts an empty optional and passes it on, so the unreadable rows need no
    // branch of their own.
    EXPECT_EQ(h::datetime_to_iso(h::iso_to_datetime(c.in)), c.iso) << c.in;
    EXPECT_EQ(h::iso_to_YMD(c.in), c.ymd) << c.in;
  }
  EXPECT_EQ(h::datetime_to_iso(std::optional<h::DateTime>()), std::nullopt);
  EXPECT_EQ(h::datetime_to_iso(*h::iso_to_datetime("2024-03-31T02:30:00+02:00"), true), "2024-03-31");
}

}  // namespace
