/*
 * Checks which background jobs vornix::initialize_scheduler registers for given settings and
 * connection state, and that due jobs do their work. The code under test reads globals (CONFIG,
 * SCHED, WS_CONNECTED, the data paths, the service hooks and the clock), which the fixture sets up
 * and puts back around each test. A test calls initialize_scheduler, advances a manual clock and
 * then polls in real time, because jobs run on the scheduler's own threads. The table cases
 * compare the whole map of job ids to intervals, so a surplus job fails like a missing one.
 */
#include "vornix/core/scheduler_jobs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"

using namespace std::chrono_literals;
namespace clk = vornix::clock;
using vornix::CONFIG;
using vornix::Json;
using vornix::SCHED;

namespace {

using JobSet = std::map<std::string, std::chrono::seconds>;

class MainJobsTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    manual = std::make_shared<clk::ManualClock>();
    // Installed before the scheduler is built, so that next runs are worked out from manual time
    // from the start.
    clk::set_clock(manual);
    CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
    // The shipped defaults, spelled out so that each case states only what it changes.
    CONFIG->process_kwargs(Json{{"CHECK_GITHUB", 1},
                                {"CHECK_GITHUB_INTERVAL", 6},
                                {"BACKUP_INTERVAL", 6},
                                {"PMS_URL_MANUAL", 0},
                                {"MONITOR_PMS_UPDATES", 0},
                                {"PMS_UPDATE_CHECK_INTERVAL", 24},
                                {"REFRESH_USERS_INTERVAL", 12},
                                {"REFRESH_LIBRARIES_INTERVAL", 12},
                                {"WEBSOCKET_MONITOR_PING_PONG", 0},
                                {"PMS_IP", "127.0.0.1"},
                                {"PMS_TOKEN", "token"}});
    SCHED = std::make_unique<vornix::Scheduler>("MainScheduler");
    // Every job that fires works in the test's folder, never the working one.
    saved_data_dir = vornix::DATA_DIR;
    saved_db_file = vornix::DB_FILE;
    vornix::DATA_DIR = tmp.str();
    vornix::DB_FILE = tmp.file("kestrune.db");
  }
  void TearDown() override {
    // Goes first: a job may still be running, and it can read the configuration, paths, hooks and
    // clock that the lines below take away.
    SCHED.reset();
    vornix::DATA_DIR = saved_data_dir;
    vornix::DB_FILE = saved_db_file;
    CONFIG.reset();
    // SetUp does not touch this flag, so clearing it here is what lets the next test start
    // disconnected.
    vornix::WS_CONNECTED = false;
    vornix::services::hooks() = {};
    clk::reset_clock();
  }

  static JobSet jobs() {
    JobSet out;
    // A job without a fixed interval would show up as 0s, which matches no expected entry.
    for (const auto& job : SCHED->get_jobs()) out[job.id] = job.interval.value_or(0s);
    return out;
  }

  std::shared_ptr<clk::ManualClock> manual;
  std::string saved_data_dir;
  std::string saved_db_file;
};

// Files in `dir` named `prefix`...`suffix`.
int archive_count(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  int n = 0;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty range instead of an
  // exception. Callers poll before the first backup has created it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    // The strict comparison asks for at least one character between prefix and suffix, and keeps
    // the two from overlapping in a short name.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) ++n;
  }
  return n;
}

// The jobs that are expected with or without a server connection, at their default intervals.
const JobSet kAlways{{"Check GitHub for updates", 6h},
                     {"Optimize Kestrune database", 24h},
                     {"Backup Kestrune database", 6h},
                     {"Backup Kestrune config", 6h}};

// Works on its own copy of `base`. Changes overwrite or add entries, and removals come last, so an
// id named in both ends up removed.
JobSet with(JobSet base, const JobSet& changes, const std::vector<std::string>& removed = {}) {
  for (const auto& [k, v] : changes) base[k] = v;
  for (const auto& k : removed) base.erase(k);
  return base;
}

// Built during static initialisation, which follows the order of definition within a file, so this
// has to stay below kAlways.
const JobSet kConnected = with(kAlways, {{"Refresh Plex server URLs", 12h},
                                         {"Refresh users list", 12h},
                                         {"Refresh libraries list", 12h},
                                         {"Check Kestrune Plex token", 1h}});
const JobSet kDisconnected = with(kAlways, {{"Check for server response", 30s}});

// One row of the table: `settings` is laid over the fixture's defaults, and `expected` is the
// complete job set. `name` becomes part of the test's name, so it may hold only letters, digits
// and underscores.
struct JobCase {
  const char* name;
  Json settings;
  bool ws_connected;
  JobSet expected;
};

// GoogleTest finds this by argument lookup and prints the case by name instead of dumping its
// bytes.
void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class MainJobSetTest : public MainJobsTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(MainJobSetTest, JobSetFollowsSettingsAndConnection) {
  const auto& c = GetParam();
  // Has to come before initialize_scheduler, which picks the jobs from the settings as they are at
  // that moment.
  CONFIG->process_kwargs(c.settings);
  vornix::WS_CONNECTED = c.ws_connected;
  vornix::initialize_scheduler();
  EXPECT_EQ(jobs(), c.expected);
}

// Out-of-range values are handled differently per setting. Backup and refresh intervals accept 24
// but fall back to their defaults at 0 and 25 (6h for backups, 12h for refreshes). The GitHub
// interval drops its job at zero or below, yet takes 100. The server update interval falls back to
// 24h at zero and has no upper limit at 100. An open socket counts as connected only when both
// address and token are set; otherwise the reconnect job stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainJobSetTest,
    ::testing::Values(
        JobCase{"disconnected", Json::object(), false, kDisconnected},
        JobCase{"connected", Json::object(), true, kConnected},
        JobCase{"socket_open_without_token", Json{{"PMS_TOKEN", ""}}, true, kDisconnected},
        JobCase{"socket_open_without_address", Json{{"PMS_IP", ""}}, true, kDisconnected},
        JobCase{"backup_zero", Json{{"BACKUP_INTERVAL", 0}}, false, kDisconnected},
        JobCase{"backup_too_long", Json{{"BACKUP_INTERVAL", 25}}, false, kDisconnected},
        JobCase{"backup_daily", Json{{"BACKUP_INTERVAL", 24}}, false,
                with(kDisconnected, {{"Backup Kestrune database", 24h}, {"Backup Kestrune config", 24h}})},
        JobCase{"github_interval_zero", Json{{"CHECK_GITHUB_INTERVAL", 0}}, false,
                with(kDisconnected, {}, {"Check GitHub for updates"})},
        JobCase{"github_interval_negative", Json{{"CHECK_GITHUB_INTERVAL", -3}}, false,
                with(kDisconnected, {}, {"Check GitHub for updates"})},
        JobCase{"github_off", Json{{"CHECK_GITHUB", 0}}, true, with(kConnected, {}, {"Check GitHub for updates"})},
        JobCase{"github_long", Json{{"CHECK_GITHUB_INTERVAL", 100}}, false,
                with(kDisconnected, {{"Check GitHub for updates", 100h}})},
        JobCase{"manual_urls", Json{{"PMS_URL_MANUAL", 1}}, true, with(kConnected, {}, {"Refresh Plex server URLs"})},
        JobCase{"server_updates", Json{{"MONITOR_PMS_UPDATES", 1}}, true,
                with(kConnected, {{"Check for Plex updates", 24h}})},
        JobCase{"server_updates_zero", Json{{"MONITOR_PMS_UPDATES", 1}, {"PMS_UPDATE_CHECK_INTERVAL", 0}}, true,
                with(kConnected, {{"Check for Plex updates", 24h}})},
        JobCase{"server_updates_no_upper_bound", Json{{"MONITOR_PMS_UPDATES", 1}, {"PMS_UPDATE_CHECK_INTERVAL", 100}},
                true, with(kConnected, {{"Check for Plex updates", 100h}})},
        JobCase{"refresh_intervals", Json{{"REFRESH_USERS_INTERVAL", 3}, {"REFRESH_LIBRARIES_INTERVAL", 25}}, true,
                with(kConnected, {{"Refresh users list", 3h}, {"Refresh libraries list", 12h}})},
        JobCase{"refresh_zero", Json{{"REFRESH_USERS_INTERVAL", 0}, {"REFRESH_LIBRARIES_INTERVAL", 24}}, true,
                with(kConnected, {{"Refresh users list", 12h}, {"Refresh libraries list", 24h}})},
        JobCase{"ping", Json{{"WEBSOCKET_MONITOR_PING_PONG", 1}}, true, with(kConnected, {{"Websocket ping", 10s}})},
        JobCase{"ping_needs_connection", Json{{"WEBSOCKET_MONITOR_PING_PONG", 1}}, false, kDisconnected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainJobsTest, SchedulerStartsAtTheFirstRebuildOnly) {
  EXPECT_FALSE(SCHED->running());
  vornix::initialize_scheduler();
  EXPECT_TRUE(SCHED->running());
  // Scheduler::start throws when it is already running, so a rebuild has to leave a started
  // scheduler alone.
  vornix::initialize_scheduler();
  EXPECT_TRUE(SCHED->running());
}

TEST_F(MainJobsTest, NothingHappensBeforeTheSchedulerExists) {
  SCHED.reset();
  vornix::initialize_scheduler();  // must not crash
  SCHED = std::make_unique<vornix::Scheduler>("MainScheduler");
  // The call made without a scheduler must not have been remembered and applied to the new one.
  EXPECT_EQ(SCHED->job_count(), 0u);
}

TEST_F(MainJobsTest, ConnectAndDisconnectSwapJobsAndKeepTheTimingOfTheRest) {
  vornix::initialize_scheduler();
  ASSERT_EQ(jobs(), kDisconnected);
  std::map<std::string, clk::WallTime> before;
  for (const auto& j : SCHED->get_jobs()) before[j.id] = *j.next_run;

  // Short of any job's interval, so only a re-timing could move a next run.
  manual->advance(20s);
  // Had this rebuild re-timed the jobs, each next run would now lie 20 seconds later than noted.
  vornix::initialize_scheduler();  // nothing changed
  for (const auto& j : SCHED->get_jobs()) EXPECT_EQ(*j.next_run, before[j.id]) << j.id;

  // Moves well away from the start but stays short of 6 hours, the shortest interval in kAlways,
  // so those next runs must still equal the noted ones.
  manual->advance(20min);

  vornix::WS_CONNECTED = true;
  vornix::initialize_scheduler();
  EXPECT_EQ(jobs(), kConnected);
  for (const auto& [id, interval] : kAlways) EXPECT_EQ(SCHED->get_job(id)->next_run, before[id]) << id;
  // A job that is new to the scheduler counts from the rebuild that added it, not from the
  // scheduler's start.
  EXPECT_EQ(SCHED->get_job("Check Kestrune Plex token")->next_run, clk::wall_now() + 1h);

  vornix::WS_CONNECTED = false;
  vornix::initialize_scheduler();
  EXPECT_EQ(jobs(), kDisconnected);
  for (const auto& [id, interval] : kAlways) EXPECT_EQ(SCHED->get_job(id)->next_run, before[id]) << id;
}

TEST_F(MainJobsTest, ChangedIntervalReTimesTheJob) {
  vornix::initialize_scheduler();
  manual->advance(1h);
  CONFIG->set_setting("BACKUP_INTERVAL", 2);
  vornix::initialize_scheduler();
  // The new interval counts from the change: one hour in, a 2h interval gives start + 3h, not
  // start + 2h or the old start + 6h.
  EXPECT_EQ(SCHED->get_job("Backup Kestrune database")->next_run, clk::wall_now() + 2h);
  EXPECT_EQ(SCHED->get_job("Backup Kestrune config")->interval, 2h);
}

TEST_F(MainJobsTest, JobsCallTheirWork) {
  // Held by the hooks themselves: a job may still be running when the test
  // body returns, before the fixture stops the scheduler.
  const auto calls = std::make_shared<std::map<std::string, std::atomic<int>>>();
  // All keys go in before any job can run. After that the map's shape stays fixed, so job threads
  // and the test only look entries up and touch atomic counters, and no lock is needed.
  for (const char* k : {"optimize", "backup_db", "backup_config", "connect", "github"}) (*calls)[k] = 0;
  const auto count = [calls](const char* k) { return calls->at(k).load(); };
  auto& h = vornix::services::hooks();
  h.optimize_db = [calls] { ++calls->at("optimize"); };
  h.backup_database = [calls] { ++calls->at("backup_db"); };
  h.backup_config = [calls] { ++calls->at("backup_config"); };
  h.check_update = [calls] { ++calls->at("github"); };
  // Only ever flipped to false, so one logging call is enough to fail the check below, whichever
  // call it was.
  const auto quiet = std::make_shared<std::atomic<bool>>(true);
  h.connect_server = [calls, quiet](bool log, bool) {
    if (log) *quiet = false;
    ++calls->at("connect");
  };
  vornix::initialize_scheduler();
  // Exactly the reconnect interval, so no other job is due yet.
  manual->advance(30s);
  auto eventually = [](auto pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(eventually([&] { return count("connect") == 1; }));
  EXPECT_TRUE(*quiet) << "the reconnect job asks for a quiet connect";
  // The clock now stands at 6h 30s, past the first run of the six-hour jobs and far short of the
  // daily one.
  manual->advance(6h);
  ASSERT_TRUE(
      eventually([&] { return count("backup_db") == 1 && count("backup_config") == 1 && count("github") == 1; }));
  EXPECT_EQ(count("optimize"), 0);
  // Reaches 24h 30s, just past the daily job's first run.
  manual->advance(18h);
  ASSERT_TRUE(eventually([&] { return count("optimize") == 1; }));
}

TEST_F(MainJobsTest, ConfigBackupJobWritesAnArchive) {
  const auto backups = tmp.file("backups");
  CONFIG->set_setting("BACKUP_DIR", backups);
  vornix::initialize_scheduler();
  auto archives = [&] { return archive_count(backups, "config.backup-", ".sched.ini.zip"); };
  manual->advance(5h);
  // There is nothing to poll for when no file is expected, so a short real pause gives a job that
  // fired too early the time to write one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(archives(), 0);
  manual->advance(1h);
  for (int i = 0; i < 5000 && archives() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(archives(), 1);
}

// The two database jobs, unhooked, run the real maintenance: the daily
// optimisation vacuums a database with many free pages, the backup job zips
// a scheduled archive of it.
TEST_F(MainJobsTest, DatabaseJobsOptimizeAndBackUpTheDatabase) {
  const auto db_file = vornix::DB_FILE;
  const auto backups = tmp.file("backups");
  CONFIG->set_setting("BACKUP_DIR", backups);

  sqlite3* db = nullptr;
  // The test's own connection to the file that the jobs work on, used to fill it and to watch its
  // free pages from outside.
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  auto free_pages = [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA freelist_count", -1, &st, nullptr);
    // Gives -1 when no row comes back, for instance while the file is locked by the vacuum. As -1
    // is not 0, the polling loop below simply tries again.
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    // An unfinished read statement would hold its lock on the file and keep the vacuum from
    // running.
    sqlite3_finalize(st);
    return n;
  };
  exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body TEXT)");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO filler (body) SELECT printf('%0500d', i) FROM n");
  // Deleted rows leave their pages on SQLite's free list; the file does not shrink by itself. With
  // 4096-byte pages about eight 500-character rows fit on one, so dropping 1900 rows frees well
  // over 200 pages.
  exec("DELETE FROM filler WHERE id > 100");
  ASSERT_GT(free_pages(), 100);

  auto archives = [&] { return archive_count(backups, "kestrune.backup-", ".sched.db.zip"); };
  vornix::initialize_scheduler();
  manual->advance(6h);
  for (int i = 0; i < 10000 && archives() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(archives(), 1);
  EXPECT_GT(free_pages(), 100) << "nothing vacuums before the daily job";

  // Brings the clock to 24 hours, when the optimisation is due and the backup comes round again.
  manual->advance(18h);
  for (int i = 0; i < 10000 && free_pages() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(free_pages(), 0);

  // Waits for a job that may still be using the database, such as the backup that also fell due at
  // 24 hours, before the connection is closed.
  SCHED->shutdown(true);
  sqlite3_close(db);
}

}  // namespace
