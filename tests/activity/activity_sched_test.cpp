/*
 * Checks the lifetime of the shared activity scheduler: jobs are accepted only while it runs, and
 * a second start puts a new, empty scheduler in place of the old one. The fixture installs a
 * manual clock, so a job falls due when the test advances time, while eventually polls in real
 * time for the scheduler's thread to act on it.
 */
#include "vornix/activity/activity_sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vornix/core/clock.h"

namespace {

namespace clk = vornix::clock;
using namespace std::chrono_literals;
using vornix::DateTrigger;
using vornix::activity::activity_sched;
using vornix::activity::add_activity_job;

// At most half a minute: the scheduler's thread may wait its turn on a busy machine.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the final sleep, so a change made during it still counts.
  return pred();
}

class ActivitySchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manual = std::make_shared<clk::ManualClock>(clk::wall_now());
    clk::set_clock(manual);
  }
  void TearDown() override {
    // The scheduler is stopped while the manual clock is still installed, so its jobs do not see
    // the time jump.
    vornix::activity::stop_activity_scheduler();
    clk::reset_clock();
  }
  std::shared_ptr<clk::ManualClock> manual;
};

TEST_F(ActivitySchedTest, JobsRunOnlyBetweenStartAndStop) {
  std::atomic<int> runs{0};
  EXPECT_EQ(activity_sched(), nullptr);
  // Without a scheduler the job is refused, not kept for later, although it is due at once.
  EXPECT_FALSE(add_activity_job(
      "early", [&] { ++runs; }, DateTrigger{clk::wall_now()}));

  vornix::activity::start_activity_scheduler();
  ASSERT_NE(activity_sched(), nullptr);
  EXPECT_TRUE(activity_sched()->running());
  ASSERT_TRUE(add_activity_job(
      "late", [&] { ++runs; }, DateTrigger{clk::wall_now() + 10s}));
  manual->advance(10s);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));

  const auto held = activity_sched();
  vornix::activity::stop_activity_scheduler();
  EXPECT_EQ(activity_sched(), nullptr);
  EXPECT_FALSE(held->running());  // a holder keeps the object, not the threads
  EXPECT_FALSE(add_activity_job(
      "after", [&] { ++runs; }, DateTrigger{clk::wall_now()}));
  EXPECT_FALSE(vornix::activity::remove_activity_job("late"));
}

TEST_F(ActivitySchedTest, ARestartReplacesTheSchedulerAndItsJobs) {
  vornix::activity::start_activity_scheduler();
  const auto first = activity_sched();
  ASSERT_TRUE(add_activity_job(
      "job", [] {}, DateTrigger{clk::wall_now() + 1h}));
  vornix::activity::start_activity_scheduler();
  // Holding first keeps the old object alive, so the new one cannot reuse its address and the
  // pointers can be compared.
  EXPECT_NE(activity_sched(), first);
  EXPECT_FALSE(first->running());
  EXPECT_EQ(activity_sched()->job_count(), 0u);
}

}  // namespace
