/*
 * Drives the newsletter scheduler with a manual clock and checks which jobs exist, when they fire
 * and what they queue. A test writes rows into the newsletters table, starts the scheduler or
 * calls schedule_newsletters to bring the jobs in line with them, and moves the clock to a job's
 * next run. The scheduler's own thread then puts a run record on the global NOTIFY_QUEUE, where
 * the test picks it up. Since that queue is shared by all tests here, the fixture empties it
 * before and after each one, and stops the scheduler before the last emptying.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/data_test_bed.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_handler_schedule.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
namespace nh = newsletter_handler;

clock::WallTime at(std::int64_t seconds) { return clock::WallTime(std::chrono::seconds(seconds)); }

std::int64_t seconds_of(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Empties the queue without waiting. A queued item may itself be an empty optional; it is kept as
// "<stop>", so it still counts when a test expects an empty queue.
std::vector<Json> drain_queue() {
  std::vector<Json> items;
  for (std::optional<Json> item; NOTIFY_QUEUE.try_get(item);) items.push_back(item ? *item : Json("<stop>"));
  return items;
}

// Waits in real time, bounded, for one item on the queue.
// The scheduler's thread queues the run soon after the clock moved; a busy
// machine may keep it from running for seconds.
std::optional<Json> next_queued() {
  // The deadline uses the steady clock because the manual wall clock stands still while this loop
  // waits.
  const auto end = std::chrono::steady_clock::now() + 30s;
  do {
    std::optional<Json> item;
    // An empty item taken from the queue looks the same to the caller as running out of time;
    // local_runs reports both as a failure.
    if (NOTIFY_QUEUE.try_get(item)) return item;
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// The id is a number here, as the scheduler queues it, and must match the first newsletter of a
// fresh table.
const Json kOnCron1{{"newsletter", true}, {"newsletter_id", 1}, {"notify_action", "on_cron"}};

// Runs in the Oslo time zone, which has summer time, so local cron times can differ from a fixed
// offset. Changing a row has no effect on the jobs until the scheduler is started or
// schedule_newsletters is called.
class NewsletterSchedule : public test::DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    use_time_zone("Europe/Oslo");
    drain_queue();
  }
  void TearDown() override {
    // The scheduler stops first: its thread could otherwise queue another run after the queue was
    // emptied, or still be working while the base class clears up.
    nh::stop_newsletter_scheduler();
    drain_queue();
    DataTestBed::TearDown();
  }

  // Returns the new row's id, from which newsletter_job_id derives the job's name. Call it before
  // starting the scheduler if the job should exist from the start.
  std::int64_t add_newsletter(const std::string& cron, int active, const std::string& label = "Recently Added") {
    MonitorDatabase db(db_path);
    db.action(
        "INSERT INTO newsletters (agent_id, agent_name, agent_label, id_name, cron, active) VALUES (0, "
        "'recently_added', ?, '', ?, ?)",
        Json::array({label, cron, active}));
    return db.last_insert_id();
  }
  void set_newsletter(std::int64_t id, const std::string& cron, int active) {
    MonitorDatabase(db_path).action("UPDATE newsletters SET cron = ?, active = ? WHERE id = ?",
                                    Json::array({cron, active, id}));
  }
  // Needs a started scheduler, since newsletter_sched() is null without one. An empty answer means
  // the newsletter has no job.
  std::optional<JobInfo> job(std::int64_t id) { return nh::newsletter_sched()->get_job(nh::newsletter_job_id(id)); }

  // Moves the clock to each of the job's next `count` runs and answers them
  // in local time, checking that each one queued exactly the run record.
  std::vector<std::string> local_runs(std::int64_t id, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const auto info = job(id);
      if (!info || !info->next_run) {
        ADD_FAILURE() << "no next run after " << out.size() << " runs";
        break;
      }
      // Moves by the exact distance to the run, so the job becomes due with no time to spare. The
      // item is awaited before the loop asks for the next run, because another thread handles this
      // one. On a failure the runs so far are returned, which shows how far the job got.
      manual_clock->advance(*info->next_run - clock::wall_now());
      const auto item = next_queued();
      if (!item) {
        ADD_FAILURE() << "nothing queued at " << seconds_of(*info->next_run);
        break;
      }
      EXPECT_EQ(*item, (Json{{"newsletter", true}, {"newsletter_id", id}, {"notify_action", "on_cron"}}));
      out.push_back(helpers::timestamp_to_YMDHMS(seconds_of(*info->next_run), true));
    }
    return out;
  }
};

// The clock starts at `start`, and `local_runs` lists the next runs in order; its length also
// decides how many runs are tried.
struct CronCase {
  const char* cron;
  std::int64_t start;  // epoch seconds
  std::vector<std::string> local_runs;
};

TEST_F(NewsletterSchedule, CronFieldsAreReadInLocalTime) {
  // kNow is Tuesday 2023-11-14 23:13:20 in Oslo; summer time began on
  // 2024-03-31 at 02:00 and ended on 2024-10-27 at 03:00.
  const std::int64_t march_2024 = 1'711'000'000;    // Thursday 2024-03-21
  const std::int64_t october_2024 = 1'729'500'000;  // Monday 2024-10-21
  // Sunday is 0 or 7, so 5-7 means Friday to Sunday. On 2024-03-31 there is no 02:30, and the run
  // comes at 03:00; on 2024-10-27 the hour occurs twice, yet it runs once. Day 31 skips February.
  // In the last case quotes are removed and words after the fifth field are ignored.
  const CronCase cases[] = {
      {"0 0 * * 0", kNow, {"2023-11-19 00:00:00", "2023-11-26 00:00:00"}},
      {"0 0 * * 7", kNow, {"2023-11-19 00:00:00", "2023-11-26 00:00:00"}},
      {"0 0 * * 0", march_2024, {"2024-03-24 00:00:00", "2024-03-31 00:00:00", "2024-04-07 00:00:00"}},
      {"0 0 * * 0", october_2024, {"2024-10-27 00:00:00", "2024-11-03 00:00:00"}},
      {"30 2 * * 0", march_2024, {"2024-03-24 02:30:00", "2024-03-31 03:00:00", "2024-04-07 02:30:00"}},
      {"30 2 * * 0", october_2024, {"2024-10-27 02:30:00", "2024-11-03 02:30:00"}},
      {"0 8 * * 1-5",
       kNow,
       {"2023-11-15 08:00:00", "2023-11-16 08:00:00", "2023-11-17 08:00:00", "2023-11-20 08:00:00",
        "2023-11-21 08:00:00"}},
      {"0 8 * * 1,3", kNow, {"2023-11-15 08:00:00", "2023-11-20 08:00:00", "2023-11-22 08:00:00"}},
      {"0 8 * * mon", kNow, {"2023-11-20 08:00:00", "2023-11-27 08:00:00"}},
      {"0 8 * * 5-7", kNow, {"2023-11-17 08:00:00", "2023-11-18 08:00:00", "2023-11-19 08:00:00"}},
      {"0 9 31 * *", kNow, {"2023-12-31 09:00:00", "2024-01-31 09:00:00", "2024-03-31 09:00:00"}},
      {"'0' \"9\" 1 * * and more words", kNow, {"2023-12-01 09:00:00", "2024-01-01 09:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    manual_clock->set_wall(at(c.start));
    // Leaves the case's own newsletter as the single row, so no job of an earlier case can queue a
    // run.
    MonitorDatabase(db_path).action("DELETE FROM newsletters");
    const auto id = add_newsletter(c.cron, 1);
    nh::start_newsletter_scheduler();
    EXPECT_EQ(local_runs(id, static_cast<int>(c.local_runs.size())), c.local_runs);
    // Each run queued one record, already taken by local_runs; a leftover would mean that a job
    // fired twice.
    EXPECT_TRUE(drain_queue().empty());
    // Must come before the next set_wall, which may jump months ahead or back and would otherwise
    // move the clock under a live job.
    nh::stop_newsletter_scheduler();
  }
}

// Follows two newsletters through the changes a job can see: created, re-timed, removed as
// inactive and removed with its row. In a fresh table they get the ids 1 and 2, which the log
// texts rely on.
TEST_F(NewsletterSchedule, ActiveNewslettersHaveAJobAndSavesRetimeOrRemoveIt) {
  const auto weekly = add_newsletter("0 0 * * 0", 1);
  const auto idle = add_newsletter("0 0 * * 0", 0, "Other");
  nh::start_newsletter_scheduler();
  ASSERT_TRUE(job(weekly));
  // The trigger text names the time zone too, so it also shows that the job runs in local time.
  EXPECT_EQ(job(weekly)->trigger, "cron[0 0 * * 0, Europe/Oslo]");
  EXPECT_FALSE(job(idle));
  EXPECT_EQ(nh::newsletter_sched()->job_count(), 1u);
  EXPECT_TRUE(logged("INFO", "Kestrune NewsletterHandler :: Scheduled newsletter: Recently Added (newsletter_id 1)"));
  EXPECT_EQ(log_text().find("Scheduled newsletter: Other"), std::string::npos);

  // A new cron text re-times the same job.
  set_newsletter(weekly, "0 8 * * 1-5", 1);
  nh::schedule_newsletters(weekly);
  EXPECT_EQ(job(weekly)->trigger, "cron[0 8 * * 1-5, Europe/Oslo]");
  // The clock stands at 23:13:20 on Tuesday; 31,600 seconds later it is 08:00 on Wednesday, the
  // first weekday run.
  EXPECT_EQ(job(weekly)->next_run, at(1'700'031'600));  // Wednesday 08:00 in Oslo
  EXPECT_TRUE(
      logged("INFO", "Kestrune NewsletterHandler :: Re-scheduled newsletter: Recently Added (newsletter_id 1)"));

  // Saved as active "0" it loses its job; the other, made active, gets one.
  set_newsletter(weekly, "0 8 * * 1-5", 0);
  set_newsletter(idle, "0 0 * * 0", 1);
  // Called without an id it goes through all newsletters, so one call both removes a job and adds
  // one.
  nh::schedule_newsletters();
  EXPECT_FALSE(job(weekly));
  EXPECT_TRUE(job(idle));
  EXPECT_TRUE(
      logged("INFO", "Kestrune NewsletterHandler :: Removed scheduled newsletter: Recently Added (newsletter_id 1)"));

  // A deleted newsletter's job goes with it.
  MonitorDatabase(db_path).action("DELETE FROM newsletters WHERE id = ?", Json::array({idle}));
  nh::schedule_newsletters(idle);
  EXPECT_FALSE(job(idle));
  EXPECT_EQ(nh::newsletter_sched()->job_count(), 0u);
  // The row and its label are gone by now, so the message falls back to the job's own name.
  EXPECT_TRUE(logged("INFO", "Kestrune NewsletterHandler :: Removed scheduled newsletter: newsletter-2"));
}

// `reason` is the end of the logged error, which is the same whether a job is being created or
// re-timed.
struct BadCron {
  const char* cron;
  const char* reason;
};

TEST_F(NewsletterSchedule, UnreadableCronTextLeavesNoJobOrTheOldOne) {
  // The texts fail at different stages: splitting into words, counting fields, reading a value,
  // and looking for a next run. "0 0 30 2 *" is well formed, but February has no 30th. "sunday" is
  // refused although "mon" is accepted elsewhere, as day names are the short ones.
  const BadCron cases[] = {
      {"", "Invalid cron expression '': expected 5 fields, found 0"},
      {"0 0 * *", "Invalid cron expression '0 0 * *': expected 5 fields, found 4"},
      {"0 0 * * 8", "Invalid cron day of week field '8': value 8 is outside 0-7"},
      {"0 25 * * *", "Invalid cron hour field '25': value 25 is outside 0-23"},
      {"0 0 * * sunday", "Invalid cron day of week field 'sunday': 'sunday' is not a number or name"},
      {"'0 0 * * 0", "No closing quotation"},
      {"0 0 30 2 *", "Cron expression '0 0 30 2 *' never fires"},
  };
  const auto id = add_newsletter("0 0 * * 0", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    // Stopping first drops the job of the previous case, so this start has to create one from the
    // bad text and cannot.
    nh::stop_newsletter_scheduler();
    set_newsletter(id, c.cron, 1);
    nh::start_newsletter_scheduler();
    EXPECT_FALSE(job(id));
    EXPECT_TRUE(
        logged("ERROR", std::string("Kestrune NewsletterHandler :: Failed to schedule newsletter: ") + c.reason));

    // With a job in place, the bad text keeps the job as it was.
    set_newsletter(id, "0 0 * * 0", 1);
    nh::schedule_newsletters(id);
    ASSERT_TRUE(job(id));
    // Remembered so that the check below proves the time was left alone as well as the trigger.
    // The two log texts differ in "schedule" and "re-schedule", so the earlier line cannot satisfy
    // the later check.
    const auto before = job(id)->next_run;
    set_newsletter(id, c.cron, 1);
    nh::schedule_newsletters(id);
    ASSERT_TRUE(job(id));
    EXPECT_EQ(job(id)->trigger, "cron[0 0 * * 0, Europe/Oslo]");
    EXPECT_EQ(job(id)->next_run, before);
    EXPECT_TRUE(
        logged("ERROR", std::string("Kestrune NewsletterHandler :: Failed to re-schedule newsletter: ") + c.reason));
  }
}

// Without an action nothing is queued. With one, extra values are added to the record but cannot
// replace its three fixed fields.
TEST_F(NewsletterSchedule, RunRecordsCarryTheirValuesAndNeedAnAction) {
  nh::add_newsletter_each(1, "");
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_TRUE(logged("DEBUG", "Kestrune NewsletterHandler :: Notify called but no action received."));

  nh::add_newsletter_each(1, "on_cron");
  // The arguments win over the extra values: id 3 stays over 9 and "test" over "other", while the
  // subject is carried along.
  nh::add_newsletter_each(
      3, "test", Json{{"subject", "Hello"}, {"newsletter_id", 9}, {"notify_action", "other"}, {"newsletter", false}});
  const auto items = drain_queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], kOnCron1);
  EXPECT_EQ(items[1],
            (Json{{"newsletter", true}, {"newsletter_id", 3}, {"notify_action", "test"}, {"subject", "Hello"}}));
}

TEST_F(NewsletterSchedule, WithoutASchedulerNothingIsScheduled) {
  add_newsletter("0 0 * * 0", 1);
  EXPECT_EQ(nh::newsletter_sched(), nullptr);
  // With no scheduler there is nothing to change, so a valid request to add a job is answered with
  // unchanged and does not fail.
  EXPECT_EQ(nh::schedule_newsletter_job(
                nh::newsletter_job_id(1), "x", [] {}, false, "0 0 * * 0"),
            nh::ScheduleOutcome::unchanged);
  nh::start_newsletter_scheduler();
  // Starting the scheduler created the job for row 1, so the first removal finds it and the second
  // does not. A removal needs neither a function nor a cron text.
  EXPECT_EQ(nh::schedule_newsletter_job(nh::newsletter_job_id(1), "x", {}, true, ""), nh::ScheduleOutcome::removed);
  EXPECT_EQ(nh::schedule_newsletter_job(nh::newsletter_job_id(1), "x", {}, true, ""), nh::ScheduleOutcome::unchanged);
}

}  // namespace
}  // namespace vornix
