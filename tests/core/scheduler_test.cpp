/*
 * Checks the cron arithmetic on its own, then the scheduler with real threads under a manual
 * clock. The scheduler tests add jobs, start it, move the clock and poll with `eventually` for
 * what should happen. To show that something did not happen, they first push a marker job through
 * the queue with `settle`, which leans on there being one free worker. Interval and delay jobs
 * follow monotonic time while cron and date jobs follow the wall clock, so the later tests move
 * the two apart.
 */
#include "vornix/core/scheduler.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono;
using namespace std::chrono_literals;
namespace clk = vornix::clock;
using vornix::CronError;
using vornix::CronTrigger;
using vornix::DateTrigger;
using vornix::IntervalTrigger;
using vornix::Scheduler;

namespace {

clk::WallTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return clk::WallTime(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// Waits in real time, bounded, until `pred` holds.
bool eventually(const std::function<bool()>& pred) {
  // At least five seconds in all; a condition that holds early returns at once, so only a failing
  // test pays the full wait.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look, so that a change during the last sleep still counts.
  return pred();
}

// Sync point: a one-shot job queued behind every run that is due now. With one
// free worker it runs after them, so once it has run, whatever was due has run.
bool settle(Scheduler& s) {
  // Shared with the job, because after a timeout this function returns while the job may still be
  // queued and would then set a promise that is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  if (!s.add_job(
          "~settle", [done] { done->set_value(); }, DateTrigger{clk::wall_now()}))
    return false;
  return ran.wait_for(5s) == std::future_status::ready;
}

struct CronCase {
  const char* expr;
  // Exclusive: a firing exactly at this instant does not count, and the next one is expected.
  clk::WallTime after;
  clk::WallTime expected;
};

TEST(CronTrigger, NextFiringTime) {
  // 2026-12-15 is a Tuesday.
  const CronCase cases[] = {
      {"* * * * *", utc(2026, 12, 15, 10, 30, 15), utc(2026, 12, 15, 10, 31)},
      {"0 0 * * 0", utc(2026, 12, 15, 10, 30), utc(2026, 12, 20)},
      {"0 0 * * 7", utc(2026, 12, 15, 10, 30), utc(2026, 12, 20)},
      {"0 0 * * sun", utc(2026, 12, 20), utc(2026, 12, 27)},             // strictly after
      {"30 8 * * 1-5", utc(2026, 12, 18, 9), utc(2026, 12, 21, 8, 30)},  // Friday after 8:30 -> Monday
      {"*/15 * * * *", utc(2026, 12, 15, 10, 46), utc(2026, 12, 15, 11, 0)},
      {"5/20 * * * *", utc(2026, 12, 15, 10, 26), utc(2026, 12, 15, 10, 45)},
      {"0 12 1,15 * *", utc(2026, 12, 2), utc(2026, 12, 15, 12)},
      {"0 0 1 jan *", utc(2026, 12, 15), utc(2027, 1, 1)},
      {"59 23 31 12 *", utc(2026, 12, 31, 23, 59), utc(2027, 12, 31, 23, 59)},
      {"0 0 29 2 *", utc(2026, 3, 1), utc(2028, 2, 29)},
      {"0 6 31 * *", utc(2026, 4, 1), utc(2026, 5, 31, 6)},  // April has no 31st
      // Day of month and day of week both set: either one fires.
      {"0 0 13 * 5", utc(2026, 12, 15), utc(2026, 12, 18)},
      {"0 0 16 * 5", utc(2026, 12, 15), utc(2026, 12, 16)},
      // A starred day field with a step restricts with AND, as cron does.
      {"0 0 */10 * 1", utc(2026, 12, 1), utc(2026, 12, 21)},
      {"0 0-23/6 * * *", utc(2026, 12, 15, 13), utc(2026, 12, 15, 18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto next = CronTrigger(c.expr).next_after(c.after);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, c.expected);
  }
}

// The search has to give up by itself when no date can match. It may not give up too soon either:
// the 29 February case above needs nearly two years.
TEST(CronTrigger, ExpressionThatNeverFiresHasNoNextTime) {
  EXPECT_FALSE(CronTrigger("0 0 30 2 *").next_after(utc(2026, 1, 1)).has_value());
  EXPECT_FALSE(CronTrigger("0 0 31 4,6,9,11 *").next_after(utc(2026, 1, 1)).has_value());
}

struct ZonedCronCase {
  // Label for failure output, needed because many rows share the same expression.
  const char* what;
  const char* expr;
  clk::WallTime after;
  clk::WallTime expected;
};

// Oslo is UTC+1 in winter and UTC+2 in summer, so Sunday midnight is 23:00 or 22:00 UTC on
// Saturday. On 29 March 02:30 does not exist, and the job fires at 01:00 UTC, where the gap ends.
// On 25 October 02:30 comes at 00:30 and again at 01:30 UTC, and only the first counts. An hourly
// job likewise goes from 00:00 straight to 02:00 UTC.
TEST(CronTrigger, ZonedFieldsAreLocalWallTimeAcrossBothDstChanges) {
  // Europe/Oslo in 2026: 02:00 local jumps to 03:00 on 29 March (01:00 UTC);
  // 03:00 summer time falls back to 02:00 on 25 October (01:00 UTC).
  const ZonedCronCase cases[] = {
      {"winter Sunday midnight", "0 0 * * 0", utc(2026, 12, 15, 10), utc(2026, 12, 19, 23)},
      {"7 is Sunday too", "0 0 * * 7", utc(2026, 12, 15, 10), utc(2026, 12, 19, 23)},
      {"summer Sunday midnight", "0 0 * * 0", utc(2026, 6, 10), utc(2026, 6, 13, 22)},
      {"the night of the spring change", "0 0 * * 0", utc(2026, 3, 28, 12), utc(2026, 3, 28, 23)},
      {"the Sunday after it", "0 0 * * 0", utc(2026, 3, 28, 23), utc(2026, 4, 4, 22)},
      {"the night of the autumn change", "0 0 * * 0", utc(2026, 10, 24, 12), utc(2026, 10, 24, 22)},
      {"the Sunday after that", "0 0 * * 0", utc(2026, 10, 24, 22), utc(2026, 10, 31, 23)},
      {"weekdays from Friday", "0 8 * * 1-5", utc(2026, 12, 18, 7), utc(2026, 12, 21, 7)},
      {"skipped time fires after the gap", "30 2 * * *", utc(2026, 3, 28, 23), utc(2026, 3, 29, 1)},
      {"then daily again", "30 2 * * *", utc(2026, 3, 29, 1), utc(2026, 3, 30, 0, 30)},
      {"a gap's many matches fire once", "*/20 2 * * *", utc(2026, 3, 29, 1), utc(2026, 3, 30, 0)},
      {"repeated time, first pass", "30 2 * * *", utc(2026, 10, 24, 23), utc(2026, 10, 25, 0, 30)},
      {"repeated time, not again", "30 2 * * *", utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)},
      {"from inside the second pass", "45 2 * * *", utc(2026, 10, 25, 1, 10), utc(2026, 10, 26, 1, 45)},
      {"hourly skips the repeated hour", "0 * * * *", utc(2026, 10, 25, 0), utc(2026, 10, 25, 2)},
      {"a month's last day", "0 9 31 * *", utc(2026, 4, 1), utc(2026, 5, 31, 7)},
  };
  // Points into the library's time zone database, so nothing here frees it. An unknown zone name
  // would throw.
  const auto* oslo = date::locate_zone("Europe/Oslo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CronTrigger trigger(c.expr, oslo);
    EXPECT_EQ(trigger.zone_name(), "Europe/Oslo");
    auto next = trigger.next_after(c.after);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, c.expected);
  }
  // The search through local time has to end as well when no date matches.
  EXPECT_FALSE(CronTrigger("0 0 30 2 *", oslo).next_after(utc(2026, 1, 1)).has_value());
  EXPECT_EQ(CronTrigger("0 0 * * 0").zone_name(), "UTC");
}

TEST(CronTrigger, RejectsMalformedExpressions) {
  // Covers a wrong number of fields, values outside a field's range, zero or non-numeric steps,
  // reversed or open ranges, empty list items and unknown names. Days and months start at 1, so a
  // day of 0 is refused, and weekdays stop at 7, so 8 is too.
  const char* bad[] = {
      "",           "* * * *",     "* * * * * *", "60 * * * *",   "* 24 * * *", "* * 0 * *",    "* * 32 * *",
      "* * * 13 *", "* * * * 8",   "*/0 * * * *", "5-1 * * * *",  "a * * * *",  "1,,2 * * * *", "* * * foo *",
      "-1 * * * *", "*/x * * * *", "1- * * * *",  "99999 * * * *"};
  for (const char* expr : bad) {
    SCOPED_TRACE(expr);
    EXPECT_THROW(CronTrigger{expr}, CronError);
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed Tuesday at 10:00 UTC, so that cron jobs have known next runs; the next Sunday
    // midnight is 20 December.
    manual = std::make_shared<clk::ManualClock>(utc(2026, 12, 15, 10));
    clk::set_clock(manual);
  }
  void TearDown() override {
    // The scheduler's threads wait on the manual clock, so they have to be gone before the real
    // clock returns.
    sched.reset();
    clk::reset_clock();
  }

  // Builds the scheduler without starting it, so tests can add jobs first. The reference is good
  // until TearDown or another call, which would destroy the scheduler it refers to.
  Scheduler& make(int workers = 2) {
    sched = std::make_unique<Scheduler>("TestSched", workers);
    return *sched;
  }

  std::shared_ptr<clk::ManualClock> manual;
  std::unique_ptr<Scheduler> sched;
};

TEST_F(SchedulerTest, IntervalJobRunsOneIntervalAfterAddingThenEveryInterval) {
  auto& s = make();
  std::atomic<int> hourly{0};
  std::atomic<int> probe{0};
  ASSERT_TRUE(s.add_job(
      "hourly", [&] { ++hourly; }, vornix::interval_trigger(1)));
  ASSERT_TRUE(s.add_job(
      "probe", [&] { ++probe; }, vornix::interval_trigger(0, 59)));
  s.start();
  const auto start = clk::wall_now();

  // The probe fires in the same pass that would have fired the hourly job.
  manual->advance(59min);
  ASSERT_TRUE(eventually([&] { return probe == 1; }));
  // Only means something because the probe has run: it proves that the dispatcher has already
  // dealt with this clock position.
  EXPECT_EQ(hourly, 0);
  EXPECT_EQ(s.get_job("hourly")->next_run, start + 1h);

  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return hourly == 1; }));
  // Read as soon as the counter moves, so the next run has to be set before the job's body is
  // called.
  EXPECT_EQ(s.get_job("hourly")->next_run, start + 2h);
  manual->advance(1h);
  ASSERT_TRUE(eventually([&] { return hourly == 2; }));
}

TEST_F(SchedulerTest, NothingRunsBeforeStart) {
  auto& s = make();
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "job", [&] { ++runs; }, IntervalTrigger{10s}));
  manual->advance(1h);
  EXPECT_EQ(runs, 0);  // no thread exists yet that could run it
  EXPECT_FALSE(s.running());
  s.start();
  EXPECT_TRUE(s.running());
  // The hour before the start held hundreds of due times for a 10-second job, yet they come to a
  // single run.
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_THROW(s.start(), std::logic_error);
}

TEST_F(SchedulerTest, MissedRunsCollapseIntoOneLateRun) {
  // One worker, as `settle` below needs its marker to queue behind whatever was due.
  auto& s = make(1);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "daily", [&] { ++runs; }, vornix::interval_trigger(24)));
  const auto start = clk::wall_now();
  s.start();
  manual->advance(hours(24 * 3 + 5));
  ASSERT_TRUE(eventually([&] { return runs == 1 && !s.get_job("daily")->running; }));
  // The next run stays on the job's own grid, after now.
  EXPECT_EQ(s.get_job("daily")->next_run, start + hours(24 * 4));
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, JobStillRunningIsNotStartedAgain) {
  // Spare workers, so that a missing second start cannot be put down to a lack of threads.
  auto& s = make(4);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  ASSERT_TRUE(s.add_job(
      "slow",
      [&] {
        ++started;
        std::unique_lock lock(m);
        // The time limit lets the job end by itself if an assertion fails before `release` is set;
        // otherwise the teardown would wait for it for good.
        cv.wait_for(lock, 5s, [&] { return release; });
      },
      IntervalTrigger{10s}));
  s.start();
  manual->advance(10s);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // Three more runs fall due while the first is still going; the dispatcher
  // has handled them once the next run lies ahead of the clock.
  manual->advance(30s);
  // The first run began at 10s; those at 20, 30 and 40s are passed over, which leaves the next run
  // at 50s.
  ASSERT_TRUE(eventually([&] { return *s.get_job("slow")->next_run > clk::wall_now(); }));
  EXPECT_TRUE(s.get_job("slow")->running);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !s.get_job("slow")->running; }));
  // Runs that fell due meanwhile are dropped, not made up for once the job ends.
  EXPECT_EQ(started, 1);
  // Reaches 50s, the next point on the grid, and shows that the job was not left marked as
  // running.
  manual->advance(10s);
  ASSERT_TRUE(eventually([&] { return started == 2; }));
}

TEST_F(SchedulerTest, FailingJobIsKeptAndRunsAgain) {
  auto& s = make();
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "boom",
      [&] {
        ++runs;
        throw std::runtime_error("disk full");
      },
      IntervalTrigger{1min}));
  ASSERT_TRUE(s.add_job(
      "odd",
      [&] {
        ++runs;
        // Not derived from std::exception, so the worker needs a catch-all; an exception that left
        // the thread would end the process.
        throw 42;
      },
      IntervalTrigger{1min}));
  s.start();
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  // Without this wait the next minute could arrive while a job still counts as running, and its
  // second run would be passed over.
  ASSERT_TRUE(eventually([&] { return !s.get_job("boom")->running && !s.get_job("odd")->running; }));
  EXPECT_EQ(s.job_count(), 2u);
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return runs == 4; }));
}

TEST_F(SchedulerTest, ShutdownWithoutWaitingFromInsideAJob) {
  auto& s = make();
  std::atomic<bool> returned{false};
  std::atomic<int> other{0};
  ASSERT_TRUE(s.add_job(
      "stopper",
      [&] {
        // Called on a worker thread: with true it would wait for the very job that is making the
        // call.
        s.shutdown(false);
        returned = true;
      },
      IntervalTrigger{1min}));
  ASSERT_TRUE(s.add_job(
      "other", [&] { ++other; }, IntervalTrigger{2min}));
  s.start();
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_FALSE(s.running());
  // The dispatcher leaves its wait for good; nothing it could still hand out
  // is run.
  ASSERT_TRUE(eventually([&] { return manual->waiters() == 0; }));
  // No thread waits on the clock any more, so moving it far past the other job's two minutes can
  // wake nobody.
  manual->advance(10min);
  EXPECT_EQ(other, 0);
  s.shutdown(true);  // a second call is harmless
}

TEST_F(SchedulerTest, ShutdownWaitsForRunningJobsOnlyWhenAsked) {
  auto& s = make();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> begun{false};
  ASSERT_TRUE(s.add_job(
      "work",
      [&] {
        begun = true;
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return release; });
        finished = true;
      },
      IntervalTrigger{1s}));
  s.start();
  manual->advance(1s);
  ASSERT_TRUE(eventually([&] { return begun.load(); }));
  // The job is let go only once the shutdown is under way.
  std::thread releaser([&] {
    // running() has to turn false before shutdown starts waiting for the job. If it changed only
    // afterwards, the job would be held until its own time limit.
    eventually([&] { return !s.running(); });
    {
      std::lock_guard g(m);
      release = true;
    }
    cv.notify_all();
  });
  s.shutdown(true);
  // Checked before the join: the job must have finished by the time shutdown(true) returned.
  EXPECT_TRUE(finished);
  // The thread uses the mutex and flags above by reference, so it must end before they go out of
  // scope.
  releaser.join();
}

TEST_F(SchedulerTest, DateJobRunsOnceAtItsTimeAndIsGone) {
  // A single worker, because `settle` is used further down.
  auto& s = make(1);
  std::atomic<int> later{0};
  std::atomic<int> past{0};
  const auto at = clk::wall_now() + 5min;
  ASSERT_TRUE(s.add_job(
      "later", [&] { ++later; }, DateTrigger{at}));
  ASSERT_TRUE(s.add_job(
      "past", [&] { ++past; }, DateTrigger{clk::wall_now() - 1h}));
  EXPECT_EQ(s.get_job("later")->next_run, at);
  s.start();
  // A date already in the past is accepted and runs as soon as the scheduler starts.
  ASSERT_TRUE(eventually([&] { return past == 1; }));
  ASSERT_TRUE(eventually([&] { return !s.get_job("past"); }));
  EXPECT_EQ(later, 0);
  manual->advance(5min);
  ASSERT_TRUE(eventually([&] { return later == 1 && !s.get_job("later"); }));
  manual->advance(1h);
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(later, 1);
  // The sync job itself is dropped just after its body returns.
  EXPECT_TRUE(eventually([&] { return s.job_count() == 0u; })) << s.job_count();
}

TEST_F(SchedulerTest, OneShotDueDuringItsOwnRunWaitsForIt) {
  auto& s = make(2);  // one worker held by the first run, one free
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  ASSERT_TRUE(s.add_job(
      "timer",
      [&] {
        // Only the first run blocks; the second counts itself and leaves.
        if (++started > 1) return;
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return release; });
      },
      DateTrigger{clk::wall_now()}));
  s.start();
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // Re-armed while its first run is going: the second run comes after it.
  ASSERT_TRUE(s.reschedule_job("timer", DateTrigger{clk::wall_now()}));
  // The marker gets through on the free worker, so the second run is being held back although a
  // thread was there to take it.
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(started, 1);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // The first run's end must not drop the job while a second run is pending; it disappears only
  // after that one.
  ASSERT_TRUE(eventually([&] { return started == 2 && !s.get_job("timer"); }));
}

TEST_F(SchedulerTest, RescheduleRemoveAndListJobs) {
  auto& s = make(1);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "a", [&] { ++runs; }, vornix::interval_trigger(6)));
  ASSERT_TRUE(s.add_job(
      "b", [&] { ++runs; }, vornix::interval_trigger(0, 30)));
  ASSERT_TRUE(s.add_job(
      "c", [] {}, CronTrigger("0 0 * * 0")));
  const auto t0 = clk::wall_now();

  // Listed by next run rather than by order of adding: b in 30 minutes, a in 6 hours, c on Sunday.
  auto jobs = s.get_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, "b");
  EXPECT_EQ(jobs[0].interval, 30min);
  EXPECT_EQ(jobs[0].trigger, "interval[0:30:00]");
  EXPECT_EQ(jobs[1].id, "a");
  EXPECT_EQ(jobs[1].next_run, t0 + 6h);
  EXPECT_EQ(jobs[2].id, "c");
  EXPECT_EQ(jobs[2].trigger, "cron[0 0 * * 0]");
  EXPECT_FALSE(jobs[2].interval.has_value());
  EXPECT_EQ(jobs[2].next_run, utc(2026, 12, 20));

  manual->advance(1h);
  ASSERT_TRUE(s.reschedule_job("a", vornix::interval_trigger(2)));
  // One hour has passed, so a 2h interval gives t0 + 3h.
  EXPECT_EQ(s.get_job("a")->next_run, t0 + 3h);  // counts from the re-timing
  EXPECT_EQ(s.get_job("a")->interval, 2h);

  EXPECT_FALSE(s.reschedule_job("a", IntervalTrigger{0s}));  // refused, job kept as it was
  EXPECT_EQ(s.get_job("a")->interval, 2h);
  EXPECT_FALSE(s.reschedule_job("missing", IntervalTrigger{1s}));
  EXPECT_FALSE(s.add_job(
      "zero", [] {}, IntervalTrigger{0s}));
  // A trigger with no next time at all is refused when the job is added, like a zero interval.
  EXPECT_FALSE(s.add_job(
      "never", [] {}, CronTrigger("0 0 30 2 *")));
  EXPECT_FALSE(s.get_job("zero").has_value());

  EXPECT_TRUE(s.remove_job("b"));
  EXPECT_FALSE(s.remove_job("b"));
  s.start();
  // Brings the clock to t0 + 3h, where "a" is due; "b" would have been due at 30 minutes had it
  // stayed.
  manual->advance(2h);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(runs, 1);  // only "a"; "b" is gone
}

TEST_F(SchedulerTest, CronJobFiresAtItsMinute) {
  auto& s = make(1);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "weekly", [&] { ++runs; }, CronTrigger("0 0 * * 0")));
  s.start();
  // Jumps the wall clock by days to one minute before the firing, so the dispatcher has to wake
  // and look at the new time.
  manual->set_wall(utc(2026, 12, 19, 23, 59));
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(runs, 0);
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  // Polled, not read once, so the test does not depend on when the next run is stored relative to
  // the job's body.
  ASSERT_TRUE(eventually([&] { return s.get_job("weekly")->next_run == utc(2026, 12, 27); }));
}

TEST_F(SchedulerTest, ZonedCronJobFiresAtTheEndOfTheSpringGap) {
  // Set before the job is added, because its first next run is worked out from the clock at that
  // moment.
  manual->set_wall(utc(2026, 3, 28, 12));
  auto& s = make(1);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add_job(
      "nightly", [&] { ++runs; }, CronTrigger("30 2 * * *", date::locate_zone("Europe/Oslo"))));
  EXPECT_EQ(s.get_job("nightly")->trigger, "cron[30 2 * * *, Europe/Oslo]");
  // 02:30 is skipped that night, so the run moves to 03:00 summer time, which is 01:00 UTC.
  EXPECT_EQ(s.get_job("nightly")->next_run, utc(2026, 3, 29, 1));
  s.start();
  manual->set_wall(utc(2026, 3, 29, 0, 59));
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(runs, 0);
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  ASSERT_TRUE(eventually([&] { return s.get_job("nightly")->next_run == utc(2026, 3, 30, 0, 30); }));
}

TEST_F(SchedulerTest, WallClockSetBackStallsNoIntervalJobAndDelaysWallTimedJobs) {
  auto& s = make(1);
  std::atomic<int> hourly{0};
  std::atomic<int> dated{0};
  const auto t0 = clk::wall_now();
  ASSERT_TRUE(s.add_job(
      "hourly", [&] { ++hourly; }, vornix::interval_trigger(1)));
  ASSERT_TRUE(s.add_job(
      "dated", [&] { ++dated; }, DateTrigger{t0 + 30min}));
  s.start();

  // The wall clock is set back a day, then an hour passes.
  manual->set_wall(t0 - 24h);
  manual->advance_steady(1h);
  ASSERT_TRUE(eventually([&] { return hourly == 1; }));
  // Shown in the changed wall time, so it lies about a day before t0 and not at t0 + 2h.
  EXPECT_EQ(s.get_job("hourly")->next_run, clk::wall_now() + 1h);
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(dated, 0);  // its wall time has not come again

  manual->advance(1h);
  ASSERT_TRUE(eventually([&] { return hourly == 2; }));
  // Reaching the wall time is enough for a date job; no monotonic time has to pass.
  manual->set_wall(t0 + 30min);
  ASSERT_TRUE(eventually([&] { return dated == 1; }));
}

// "In five minutes" means five minutes of monotonic time, whatever the wall
// clock does meanwhile (NTP stepping it after boot, a user setting it).
TEST_F(SchedulerTest, DelayJobRunsOnceItsMonotonicDelayHasPassed) {
  auto& s = make(1);
  std::atomic<int> stepped_forward{0};
  std::atomic<int> stepped_back{0};
  ASSERT_TRUE(s.add_job(
      "forward", [&] { ++stepped_forward; }, vornix::DelayTrigger{5min}));
  ASSERT_TRUE(s.add_job(
      "back", [&] { ++stepped_back; }, vornix::DelayTrigger{5min}));
  EXPECT_EQ(s.get_job("forward")->trigger, "delay[0:05:00]");
  EXPECT_EQ(s.get_job("forward")->next_run, clk::wall_now() + 5min);
  s.start();

  const auto t0 = clk::wall_now();
  manual->set_wall(t0 + 6min);  // the wall clock jumps past the due time
  ASSERT_TRUE(settle(s));
  // The 5 minutes have passed on the wall clock only, so neither job may run yet.
  EXPECT_EQ(stepped_forward, 0);
  manual->set_wall(t0 - 1h);  // and back an hour
  manual->advance(4min);
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(stepped_forward + stepped_back, 0);
  // Re-timing counts from now.
  ASSERT_TRUE(s.reschedule_job("back", vornix::DelayTrigger{2min}));
  // Monotonic time is now 5 minutes: "forward" is due, while "back", re-timed at 4 minutes for
  // another 2, has to wait until 6.
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return stepped_forward == 1 && !s.get_job("forward"); }));
  ASSERT_TRUE(settle(s));
  EXPECT_EQ(stepped_back, 0);
  manual->advance(1min);
  ASSERT_TRUE(eventually([&] { return stepped_back == 1 && !s.get_job("back"); }));
  // A delay of nothing (or less) is due at once.
  ASSERT_TRUE(s.add_job(
      "now", [&] { ++stepped_back; }, vornix::DelayTrigger{-1s}));
  // Counts on the same counter as the "back" job, which left it at 1.
  ASSERT_TRUE(eventually([&] { return stepped_back == 2; }));
}

}  // namespace
