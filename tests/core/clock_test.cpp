/*
 * Checks the replaceable clock: with a ManualClock installed, time stands still until a test
 * advances it, and sleeping threads wake by that time alone. Tests with a second thread first wait
 * until it sleeps on the clock, then advance time or notify it. The last test uses the system
 * clock.
 */
#include "vornix/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vornix/core/threads.h"

using namespace std::chrono_literals;
namespace clk = vornix::clock;

namespace {

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manual = std::make_shared<clk::ManualClock>();
    clk::set_clock(manual);
  }
  // The clock is global, so later tests would otherwise run on stopped time.
  void TearDown() override { clk::reset_clock(); }

  // Waits (in real time, bounded) until `n` threads sleep on the manual clock.
  void wait_for_waiters(int n) {
    for (int i = 0; i < 2000 && manual->waiters() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(manual->waiters(), n);
  }

  std::shared_ptr<clk::ManualClock> manual;
};

TEST_F(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
  auto t0 = clk::timestamp();
  auto m0 = clk::monotonic();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clk::timestamp(), t0);
  EXPECT_EQ(clk::monotonic(), m0);
  manual->advance(90s);
  EXPECT_EQ(clk::timestamp(), t0 + 90);
  EXPECT_EQ(clk::monotonic() - m0, 90s);
  // The manual clock moved by whole seconds, so the microseconds are exactly the timestamp times a
  // million.
  EXPECT_EQ(clk::now_micros(), (t0 + 90) * 1'000'000);
}

TEST_F(ManualClockTest, SleeperWakesExactlyWhenClockPassesItsDeadline) {
  std::atomic<bool> woke{false};
  auto start = clk::monotonic();
  std::thread sleeper([&] {
    clk::sleep_until(start + 10min);
    woke = true;
  });
  wait_for_waiters(1);

  manual->advance(10min - 1s);
  // Real time passes here to give a thread that was woken too early the chance to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke) << "woke before its deadline";

  // Brings the total to exactly 10 minutes, so reaching the deadline is enough to wake.
  manual->advance(1s);
  for (int i = 0; i < 2000 && !woke; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke);
  sleeper.join();
}

TEST_F(ManualClockTest, WaitEndsEarlyWhenPredicateTurnsTrue) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    result = clk::wait_for(lock, cv, 1h, [&] { return ready; }) ? 1 : 0;
  });
  wait_for_waiters(1);
  {
    // Changing the flag under the mutex keeps the waiter from missing the notification between its
    // check and its sleep. Time is not advanced, so only the predicate can end the wait.
    std::lock_guard g(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(result, 1);
}

TEST_F(ManualClockTest, WaitTimesOutWithFalseOnceDeadlinePasses) {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    result = clk::wait_for(lock, cv, 30s, [] { return false; }) ? 1 : 0;
  });
  // Advancing earlier would let the waiter count its 30 seconds from the new time and never time
  // out.
  wait_for_waiters(1);
  manual->advance(31s);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(SystemClockTest, RealSleepTakesRealTime) {
  auto before = std::chrono::steady_clock::now();
  clk::sleep_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  auto wall = clk::timestamp();
  auto sys =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second may turn between the two readings, so a difference of 1 is accepted.
  EXPECT_LE(std::abs(sys - wall), 1);
}

}  // namespace
