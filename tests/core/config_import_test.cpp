/*
 * Runs configuration imports and backups on real files in a temporary folder. The fixture writes a
 * running configuration and loads it into the global CONFIG; a test then imports another file over
 * it or makes a backup, and checks memory, the saved file, the restart signal and the archives. An
 * import returns nullopt when it has gone through and false when it was refused, and a refusal
 * must leave everything as it was. CONFIG, the signal, the import holder, the importing flag, the
 * clock and the time zone are process-wide, so the fixture sets or restores them around the tests.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

using vornix::CONFIG;
using vornix::Config;
using vornix::Json;
using vornix::test::read_file;
using vornix::test::write_file;
namespace config = vornix::config;
namespace fs = std::filesystem;
namespace clk = vornix::clock;

namespace {

// The one member of a zip archive: name and bytes.
std::pair<std::string, std::string> only_member(const fs::path& zip) {
  // Headers are read to the end so that extra members are counted too. An archive that does not
  // open leaves the count at 0, which fails the check below. The check is an EXPECT because the
  // ASSERT macros cannot be used in a function that returns a value.
  std::pair<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  int members = 0;
  if (archive_read_open_filename(a, zip.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      ++members;
      out.first = archive_entry_pathname(entry);
      char buf[8192];
      // Signed, because archive_read_data returns 0 at the end of a member and a negative number
      // on an error; both end the loop.
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.second.append(buf, static_cast<std::size_t>(n));
    }
  }
  archive_read_free(a);
  EXPECT_EQ(members, 1) << zip;
  return out;
}

// The age is counted back from the application clock, not the system clock, so a test that
// replaces the clock has to do so before calling this.
void set_age(const fs::path& file, std::chrono::seconds age) {
  std::time_t when = clk::timestamp() - age.count();
  // The first entry is the access time and the second the modification time.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Paths are relative and include subfolders. They are sorted because directory iteration has no
// fixed order. The iterator throws if dir does not exist, so the folder must be there first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ConfigFileTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied before setenv runs, since the pointer from getenv may not survive a
    // change of the environment. UTC makes the local time stamps in archive names predictable.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    vornix::set_signal("");
    // Called without a path this leaves no import held, so the next call with a path can succeed.
    config::set_import_thread();
    config::set_is_importing(false);
    // Values such as port 8282 and interval 4 differ from the defaults 8181 and 6, so a test can
    // tell a kept value from a reset one. The Local section is unknown to the program and shows
    // what happens to foreign entries.
    write_file(running(),
               "[General]\nhttp_port = 8282\nbackup_days = 3\ngit_branch = nightly\ncheck_github_interval = 4\n"
               "[Local]\nmine = kept\n[PMS]\npms_token = running-token\npms_name = Running\n");
    CONFIG = std::make_unique<Config>(running());
    // Only the setting is made here, not the folder; make_backup creates that when it is needed.
    CONFIG->set_setting("BACKUP_DIR", backups().string());
  }
  void TearDown() override {
    // A clock, container flag or held import left behind would change the outcome of later tests
    // in the same process.
    CONFIG.reset();
    clk::reset_clock();
    vornix::DOCKER = false;
    config::set_import_thread();
    config::set_is_importing(false);
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string running() const { return tmp.file("config.ini"); }
  std::string imported() const { return tmp.file("import.ini"); }
  fs::path backups() const { return tmp.path() / "backups"; }

 private:
  std::optional<std::string> old_tz_;
};

}  // namespace

// A merge has three outcomes for a known key. A protected key keeps its running value: port 8282
// stays although the import says 9999. Another key takes the imported value, and one that the
// import lacks goes to its default, so the interval falls from 4 to 6. Unknown sections from both
// sides are kept.
TEST_F(ConfigFileTest, ImportTakesUnprotectedKeysAndRestarts) {
  write_file(imported(),
             "[General]\nhttp_port = 9999\ngit_branch = beta\ndate_format = DD.MM.YYYY\n"
             "[PMS]\npms_token = imported-token\npms_name = Imported\n"
             "[Advanced]\nconfig_version = 19\n[Theirs]\nextra = 1\n");
  EXPECT_EQ(config::import_kestrune_config(imported(), false), std::nullopt);

  EXPECT_EQ(CONFIG->get_int("HTTP_PORT"), 8282);
  EXPECT_EQ(CONFIG->get_str("PMS_TOKEN"), "running-token");
  EXPECT_EQ(CONFIG->get_str("BACKUP_DIR"), backups().string());
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Imported");
  EXPECT_EQ(CONFIG->get_str("GIT_BRANCH"), "beta");  // not in a container
  EXPECT_EQ(CONFIG->get_str("DATE_FORMAT"), "DD.MM.YYYY");
  EXPECT_EQ(CONFIG->get_int("CHECK_GITHUB_INTERVAL"), 6);  // absent from the import: its default
  // The version is taken from the import, so that the next load upgrades from the version those
  // settings were written for.
  EXPECT_EQ(CONFIG->get_int("CONFIG_VERSION"), 19);
  Json tree = CONFIG->tree();
  EXPECT_EQ(tree["Local"]["mine"], "kept");
  // A key without a definition has no type, so its value stays a text.
  EXPECT_EQ(tree["Theirs"]["extra"], "1");
  // The import only asks for a restart through the signal, and by then the importing flag is down
  // again.
  EXPECT_EQ(vornix::get_signal(), "restart");
  EXPECT_FALSE(config::is_importing());
  // Saved: a fresh load sees the merge.
  Config saved(running());
  EXPECT_EQ(saved.get_str("PMS_NAME"), "Imported");
  EXPECT_EQ(saved.get_str("PMS_TOKEN"), "running-token");
}

// In a container three more keys are protected. The branch keeps its running value "nightly"; the
// remote and the update flag were never set, so they stay at their defaults instead of taking
// "fork" and 1.
TEST_F(ConfigFileTest, ImportInAContainerKeepsTheBranch) {
  vornix::DOCKER = true;
  write_file(imported(), "[General]\ngit_branch = beta\ngit_remote = fork\nvornix_auto_update = 1\n");
  EXPECT_EQ(config::import_kestrune_config(imported(), false), std::nullopt);
  EXPECT_EQ(CONFIG->get_str("GIT_BRANCH"), "nightly");
  EXPECT_EQ(CONFIG->get_str("GIT_REMOTE"), "origin");
  EXPECT_EQ(CONFIG->get_int("VORNIX_AUTO_UPDATE"), 0);
}

TEST_F(ConfigFileTest, ImportWithoutKnownKeysResetsToDefaults) {
  write_file(imported(), "[Nothing]\nhere = 1\n");
  // Moved off its default first, so that the check below proves a reset and not just an untouched
  // value.
  CONFIG->set_setting("DATE_FORMAT", "custom");
  EXPECT_EQ(config::import_kestrune_config(imported(), false), std::nullopt);
  EXPECT_EQ(CONFIG->get_str("DATE_FORMAT"), "YYYY-MM-DD");
  EXPECT_EQ(CONFIG->get_int("CONFIG_VERSION"), 0);
  EXPECT_EQ(CONFIG->get_int("HTTP_PORT"), 8282);
  // At the restart the upgrade runs on the result.
  Config restarted(running());
  EXPECT_EQ(restarted.get_int("CONFIG_VERSION"), 22);
}

// Each case is an import that must stop before the merge: memory, file and signal stay the same,
// and the held import is released.
TEST_F(ConfigFileTest, RefusedImportsChangeNothing) {
  write_file(tmp.file("broken.ini"), "[General]\nnot ini at all\n");
  // The byte 0xff cannot occur in UTF-8, so this file fails as text before its syntax matters.
  write_file(tmp.file("binary.ini"), "[General]\nk = \xff\n");
  // Saved first so that the file matches memory. A stray save during a refused import could
  // otherwise not be told from this pending change.
  CONFIG->write();
  const std::string file_before = read_file(running());
  const Json tree_before = CONFIG->tree();
  // A missing file, a folder and invalid UTF-8 share this message; a syntax error is reported with
  // its line instead.
  const std::string unreadable =
      "Kestrune Config :: Failed to import Kestrune config: error reading imported config file";
  struct Case {
    std::string path;
    bool importing;
    std::string message;
  } cases[] = {
      {tmp.file("missing.ini"), false, unreadable},
      {tmp.str(), false, unreadable},
      {tmp.file("broken.ini"), false, "Kestrune Config :: Error reading configuration file: line 2"},
      {tmp.file("binary.ini"), false, unreadable},
      {running(), true,  // another import is merging
       "Kestrune Config :: Another Kestrune config is currently being imported. Please wait until it is complete "
       "before importing another config."},
  };
  fs::create_directories(tmp.path() / "logs");
  vornix::logger::initLogger(false, tmp.file("logs"), true);
  const std::string log_file = tmp.file("logs") + "/" + vornix::logger::FILENAME;
  for (const auto& c : cases) {
    // All cases write to one log, so the text before this point is cut off below and a case cannot
    // pass on an earlier message.
    const std::size_t log_start = read_file(log_file).size();
    // Held by hand so that the release after a refusal can be observed. The importing flag is
    // likewise set by hand to stand for a second import.
    config::set_import_thread(c.path, false);
    config::set_is_importing(c.importing);
    EXPECT_EQ(config::import_kestrune_config(c.path, false), std::optional<bool>(false)) << c.path;
    config::set_is_importing(false);
    EXPECT_FALSE(config::import_thread_held()) << c.path;
    EXPECT_EQ(CONFIG->tree(), tree_before) << c.path;
    EXPECT_EQ(read_file(running()), file_before) << c.path;
    EXPECT_EQ(vornix::get_signal(), "") << c.path;
    std::string log = read_file(log_file).substr(log_start);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The start message must not appear: the refusal comes before the import is announced.
    EXPECT_EQ(log.find("Importing Kestrune config"), std::string::npos) << log;
  }
  // Points the logger away from the temporary folder.
  vornix::logger::initLogger(true, "", false);
}

// The backup comes before the merge, so the archive still has the old name while memory has the
// new one. If the backup fails, the import is refused.
TEST_F(ConfigFileTest, ImportWithBackupArchivesFirstAndRefusesWhenItCannot) {
  write_file(imported(), "[PMS]\npms_name = Imported\n");
  EXPECT_EQ(config::import_kestrune_config(imported(), true), std::nullopt);
  auto archives = names_in(backups());
  ASSERT_EQ(archives.size(), 1u);
  // The archive holds the configuration from before the import.
  EXPECT_NE(only_member(backups() / archives[0]).second.find("pms_name = Running"), std::string::npos);
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Imported");

  // The first import left "restart" here; without clearing it the last check could not show that
  // the refused import sent no signal.
  vornix::set_signal("");
  // With no folder set, make_backup throws. The import must turn that into a plain refusal.
  CONFIG->set_setting("BACKUP_DIR", "");
  const Json before = CONFIG->tree();
  write_file(imported(), "[PMS]\npms_name = Never\n");
  config::set_import_thread(imported(), true);
  EXPECT_EQ(config::import_kestrune_config(imported(), true), std::optional<bool>(false));
  EXPECT_EQ(CONFIG->tree(), before);
  EXPECT_FALSE(config::import_thread_held());
  EXPECT_EQ(vornix::get_signal(), "");
}

// The holder has one place. A second path is refused while it is taken, a held import starts once,
// and finishing it frees the place whether it succeeded or failed.
TEST_F(ConfigFileTest, ImportThreadIsHeldOnceAndStartsOnce) {
  write_file(imported(), "[PMS]\npms_name = First\n");
  write_file(tmp.file("second.ini"), "[PMS]\npms_name = Second\n");
  EXPECT_TRUE(config::set_import_thread(imported(), false));
  EXPECT_FALSE(config::set_import_thread(tmp.file("second.ini"), false));  // refused: one is held
  ASSERT_TRUE(config::start_import_thread());
  EXPECT_FALSE(config::start_import_thread());
  // Waits at most 500 times 10 ms, about 5 seconds, so an import that never finishes fails the
  // test instead of hanging it.
  for (int i = 0; i < 500 && config::import_thread_held(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(config::import_thread_held());
  // "First" shows that the refused path did not replace the held one.
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "First");
  EXPECT_FALSE(config::start_import_thread());

  // After a failed import the holder is free for the next one.
  config::set_import_thread(tmp.file("missing.ini"), false);
  EXPECT_EQ(config::import_kestrune_config(tmp.file("missing.ini"), false), std::optional<bool>(false));
  config::set_import_thread(tmp.file("second.ini"), false);
  ASSERT_TRUE(config::import_thread_held());
  EXPECT_EQ(config::import_kestrune_config(tmp.file("second.ini"), false), std::nullopt);
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Second");
}

TEST_F(ConfigFileTest, BackupNamesAndContent) {
  // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, which gives the 20231114221320 in the names.
  // Both backups share that second and differ only by ".sched", so the second does not overwrite
  // the first.
  clk::set_clock(std::make_shared<clk::ManualClock>(clk::WallTime(std::chrono::seconds(1'700'000'000))));
  // Changed in memory only. Finding it in the file at the end shows that make_backup saves before
  // it archives.
  CONFIG->set_setting("PMS_NAME", "Backed up");
  fs::create_directories(tmp.path() / "logs");
  vornix::logger::initLogger(false, tmp.file("logs"), true);
  ASSERT_TRUE(config::make_backup());
  ASSERT_TRUE(config::make_backup(false, true));
  std::string log = read_file(tmp.file("logs") + "/" + vornix::logger::FILENAME);
  vornix::logger::initLogger(true, "", false);
  EXPECT_NE(log.find("Kestrune Config :: Successfully backed up " + running() +
                     " to config.backup-20231114221320.sched.ini.zip"),
            std::string::npos)
      << log;
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"config.backup-20231114221320.ini.zip",
                                                           "config.backup-20231114221320.sched.ini.zip"}));
  for (const auto& name : names_in(backups())) {
    auto [member, data] = only_member(backups() / name);
    // The member is stored under its bare name, without the folder it came from.
    EXPECT_EQ(member, "config.ini");
    EXPECT_EQ(data, read_file(running()));  // the file as just saved
    struct stat st {};
    ASSERT_EQ(::stat((backups() / name).c_str(), &st), 0);
    // The archive holds tokens and keys, so only the owner may read it. The mask drops the file
    // type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(read_file(running()).find("pms_name = Backed up"), std::string::npos);
}

// A save that fails (here a full disk: a file size limit below the new file,
// above the archive of the old one) must not pass an archive of the old file
// off as a backup of the settings now.
TEST_F(ConfigFileTest, BackupReportsASaveThatFailed) {
  ASSERT_TRUE(CONFIG->write());
  const auto saved = fs::file_size(running());
  // With a saved file of 5,000 bytes the name alone takes 40,000, while the limit set below is
  // 10,000. The new file cannot fit but an archive of the old one can, so just the save fails.
  CONFIG->set_setting("PMS_NAME", std::string(8 * saved, 'n'));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the code can handle.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit is left alone, so the soft one can be raised again without privileges.
  struct rlimit small = old_limit;
  small.rlim_cur = 2 * saved;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Starts as true so that the false checked later has to come from the call. Limit and handler
  // are restored before the checks, as the limit covers any file this process writes.
  bool made = true;
  EXPECT_NO_THROW(made = config::make_backup(true, true));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(made);
  // Existence is tested first because names_in throws on a missing folder.
  EXPECT_TRUE(!fs::exists(backups()) || names_in(backups()).empty()) << ::testing::PrintToString(names_in(backups()));
  EXPECT_EQ(fs::file_size(running()), saved) << "the file on disk changed";
  // With room again the same call saves and archives.
  EXPECT_TRUE(config::make_backup(true, true));
}

// Unlike a failed save, which returns false, a backup folder that is unset or cannot be created
// throws. In the second case its parent is a regular file.
TEST_F(ConfigFileTest, BackupWithoutFolderThrows) {
  CONFIG->set_setting("BACKUP_DIR", "");
  EXPECT_THROW(config::make_backup(), std::exception);
  write_file(tmp.file("blocker"), "a file where the folder should be");
  CONFIG->set_setting("BACKUP_DIR", tmp.file("blocker") + "/backups");
  EXPECT_THROW(config::make_backup(true, true), std::exception);
}

TEST_F(ConfigFileTest, ScheduledCleanupDeletesOldScheduledArchivesOnly) {
  // The clock runs a month ahead, so the archive written now looks a month old.
  auto ahead = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  clk::set_clock(std::make_shared<clk::ManualClock>(std::chrono::time_point_cast<std::chrono::seconds>(ahead)));
  using std::chrono::hours;
  // The limit is the 3 days from the fixture, or 72 hours. Archives of 96 and 73 hours go, also in
  // subfolders, and the one of 48 hours stays. The two aged 10 days stay because one is not a
  // scheduled archive and the other is not a configuration archive.
  struct File {
    const char* name;
    hours age;
  } files[] = {
      {"config.backup-1.sched.ini.zip", hours(4 * 24)},   {"sub/config.backup-2.sched.ini.zip", hours(4 * 24)},
      {"config.backup-3.sched.ini.zip", hours(2 * 24)},   {"config.backup-4.ini.zip", hours(10 * 24)},
      {"kestrune.backup-5.sched.db.zip", hours(10 * 24)}, {"sub/deeper/config.backup-6.sched.ini.zip", hours(73)},
  };
  for (const auto& f : files) {
    fs::create_directories((backups() / f.name).parent_path());
    write_file((backups() / f.name).string(), "old");
    // Set after the write, which would otherwise put the modification time back to now.
    set_age(backups() / f.name, f.age);
  }
  ASSERT_TRUE(config::make_backup(true, true));
  auto left = names_in(backups());
  std::vector<std::string> expected = {"config.backup-3.sched.ini.zip", "config.backup-4.ini.zip",
                                       "kestrune.backup-5.sched.db.zip"};
  ASSERT_EQ(left.size(), 4u) << ::testing::PrintToString(left);
  // The new archive looks 30 days old to the cleanup and must still survive. It sorts first
  // because its stamp begins with 2 and the next name has a 3 there.
  EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(config\.backup-\d{14}\.sched\.ini\.zip)"))) << left[0];
  left.erase(left.begin());
  EXPECT_EQ(left, expected);
}

TEST_F(ConfigFileTest, BackupDaysBelowOneKeepsTheNewArchive) {
  auto ahead = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  clk::set_clock(std::make_shared<clk::ManualClock>(std::chrono::time_point_cast<std::chrono::seconds>(ahead)));
  // Zero neither turns the cleanup off nor empties the folder. The scheduled archive of 30 hours
  // goes and the one of 12 hours stays, and so does the archive just made, although it looks a
  // month old.
  CONFIG->set_setting("BACKUP_DAYS", 0);
  fs::create_directories(backups());
  write_file((backups() / "config.backup-old.sched.ini.zip").string(), "old");
  set_age(backups() / "config.backup-old.sched.ini.zip", std::chrono::hours(30));
  write_file((backups() / "config.backup-new.sched.ini.zip").string(), "recent");
  set_age(backups() / "config.backup-new.sched.ini.zip", std::chrono::hours(12));
  ASSERT_TRUE(config::make_backup(true, true));
  auto left = names_in(backups());
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  // Digits sort before letters, so the stamped name comes first and "new" second.
  EXPECT_EQ(left[1], "config.backup-new.sched.ini.zip");
  EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(config\.backup-\d{14}\.sched\.ini\.zip)"))) << left[0];
}
