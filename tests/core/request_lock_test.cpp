#include "vornix/core/lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "vornix/core/clock.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
namespace clk = vornix::clock;

constexpr auto kStep = 200ms;  // how far the test clock moves while anyone sleeps on it
// Slack for a sleeper that woke a step late on a busy machine.
constexpr auto kSlack = 5 * kStep;

struct Visit {
  clk::MonoTime entered, left;
};

class TimedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manual = std::make_shared<clk::ManualClock>();
    clk::set_clock(manual);
    start = clk::monotonic();
  }
  void TearDown() override { clk::reset_clock(); }

  // Enters `lock`, holds it for `hold` of test time, leaves; notes both times.
  void visit(TimedLock& lock, clk::Duration hold) {
    lock.lock();
    Visit v;
    v.entered = clk::monotonic();
    if (hold.count() > 0) clk::sleep_for(hold);
    v.left = clk::monotonic();
    {
      std::lock_guard g(mu);
      visits.push_back(v);
    }
    lock.unlock();
  }

  // Moves the test clock in small steps whenever a thread sleeps on it, until
  // `expected` visits are done (bounded in real time).
  void drive_until(std::size_t expected) {
    for (int i = 0; i < 20'000; ++i) {
      {
        std::lock_guard g(mu);
        if (visits.size() >= expected) return;
      }
      int sleeping = manual->waiters();
      if (sleeping == 0) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      manual->advance(kStep);
      // A sleeper whose time has come wakes before the clock moves on, however
      // late a busy machine lets it run.
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (manual->due() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
    }
    FAIL() << "visits did not finish";
  }

  std::vector<Visit> sorted_visits() {
    std::lock_guard g(mu);
    auto v = visits;
    std::sort(v.begin(), v.end(), [](const Visit& a, const Visit& b) { return a.entered < b.entered; });
    return v;
  }

  std::shared_ptr<clk::ManualClock> manual;
  clk::MonoTime start;
  std::mutex mu;
  std::vector<Visit> visits;
};

TEST_F(TimedLockTest, SpacesThreeCallersByTheMinimumInterval) {
  TimedLock lock(2.0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { visit(lock, 500ms); });
  drive_until(3);
  for (auto& t : callers) t.join();

  auto v = sorted_visits();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].entered, start) << "the first caller waited";
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto gap = v[i].entered - v[i - 1].left;
    EXPECT_GE(gap, 2s);
    EXPECT_LT(gap, 2s + kSlack) << "waited longer than the interval";
    EXPECT_GE(v[i].entered, v[i - 1].left) << "two holders at once";
  }
}

TEST_F(TimedLockTest, SnoozeDelaysOnlyTheNextHolder) {
  TimedLock lock(1.0);
  std::atomic<bool> first_inside{false};
  std::atomic<bool> snoozed{false};
  std::thread first([&] {
    lock.lock();
    first_inside = true;
    while (!snoozed) std::this_thread::sleep_for(100us);
    Visit v{clk::monotonic(), clk::monotonic()};
    {
      std::lock_guard g(mu);
      visits.push_back(v);
    }
    lock.unlock();
  });
  while (!first_inside) std::this_thread::sleep_for(100us);
  lock.snooze(3.0);  // while the lock is held
  snoozed = true;
  first.join();

  std::thread second([&] { visit(lock, 0s); });
  drive_until(2);
  second.join();
  std::thread third([&] { visit(lock, 0s); });
  drive_until(3);
  third.join();

  auto v = sorted_visits();
  ASSERT_EQ(v.size(), 3u);
  auto second_gap = v[1].entered - v[0].left;
  EXPECT_GE(second_gap, 4s) << "interval and the queued pause";
  EXPECT_LT(second_gap, 4s + kSlack);
  auto third_gap = v[2].entered - v[1].left;
  EXPECT_GE(third_gap, 1s);
  EXPECT_LT(third_gap, 1s + kSlack) << "a queued pause was used twice";
}

TEST_F(TimedLockTest, NoIntervalLetsCallersThroughAtOnce) {
  TimedLock lock;
  for (int i = 0; i < 3; ++i) visit(lock, 0s);
  auto v = sorted_visits();
  ASSERT_EQ(v.size(), 3u);
  for (const auto& x : v) EXPECT_EQ(x.entered, start);
}

}  // namespace
}  // namespace vornix
