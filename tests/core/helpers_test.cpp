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
  void SetUp() override {
    previous_zone = h::time_zone_name();
    manual = std::make_shared<clk::ManualClock>();
    clk::set_clock(manual);
  }
  void TearDown() override {
    clk::reset_clock();
    h::set_time_zone(previous_zone);
  }
  void at(std::int64_t epoch_ms) { manual->set_wall(clk::WallTime(std::chrono::milliseconds(epoch_ms))); }

  std::shared_ptr<clk::ManualClock> manual;
  std::string previous_zone;
};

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
  for (const auto& c : cases)
    EXPECT_EQ(h::cast_to_int(c.in), c.want) << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
  EXPECT_EQ(h::bool_true_or_none(nullptr), std::nullopt);
  EXPECT_EQ(h::bool_true_or_none("on"), true);
  EXPECT_EQ(h::bool_true_or_none("off"), false);
}

TEST_F(FixedTimeTest, TimestampDropsTheFraction) {
  at(1'700'000'123'900);
  EXPECT_EQ(h::timestamp(), 1'700'000'123);
}

TEST_F(FixedTimeTest, NowUsesLocalTimeOfTheZone) {
  at(1'700'000'000'000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(h::set_time_zone("America/New_York"));
  EXPECT_EQ(h::now(), "20231114171320");
  EXPECT_EQ(h::now(true), "2023-11-14 17:13:20");
  ASSERT_TRUE(h::set_time_zone("Asia/Kolkata"));
  EXPECT_EQ(h::now(true), "2023-11-15 03:43:20");
}

TEST_F(FixedTimeTest, NowFollowsADaylightSavingChange) {
  ASSERT_TRUE(h::set_time_zone("Europe/Berlin"));
  at(1'711'846'799'000);  // 00:59:59 UTC, the last second of winter time
  EXPECT_EQ(h::now(true), "2024-03-31 01:59:59");
  manual->advance(1s);
  EXPECT_EQ(h::now(true), "2024-03-31 03:00:00");
}

TEST(TimeZoneTest, UnknownZoneIsRefusedAndChangesNothing) {
  std::string before = h::time_zone_name();
  EXPECT_FALSE(h::set_time_zone("Nowhere/Atlantis"));
  EXPECT_EQ(h::time_zone_name(), before);
}

}  // namespace
