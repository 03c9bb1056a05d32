// Runs the built Kestrune as a child process in a temporary data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/common.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vornix::test::ChildProcess;
using vornix::test::count_text;
using vornix::test::read_file;
using vornix::test::wait_for_text;
using vornix::test::write_file;

namespace {

// Starts the built program against a temporary data folder and judges it from outside: exit
// status, output, and the files it leaves. StartupTest supplies the shared paths and run(), which
// builds the arguments and environment; a typical test prepares files, starts a child, waits for
// the ready line or the exit, then stops it by signal or control word. Files are compared after
// the child has ended where its last writes matter. Output of successive starts in one test
// gathers in the same file, so a later start is awaited by counting ready lines.
constexpr auto kStartLimit = 90s;  // a fresh start under the sanitizers on a busy machine
constexpr const char* kReady = "Kestrune is ready!";

class StartupTest : public vornix::test::TempDirTest {
 protected:
  // The web server listens on loopback only, on a free port unless
  // `free_port` is off (the test then leaves the port to the configuration).
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, bool with_datadir = true, bool free_port = true,
                                    std::map<std::string, std::string> env = {}) {
    // Both inserts go to the front, value first, so {"--nolaunch"} becomes --datadir, the folder,
    // --nolaunch. The restart test compares against this order.
    if (with_datadir) {
      args.insert(args.begin(), data);
      args.insert(args.begin(), "--datadir");
    }
    // emplace keeps an entry the caller already passed, so a test can supply its own value for
    // either variable.
    env.emplace("KESTRUNE_TEST_SIGNAL_FILE", signal);
    if (!free_port) env.emplace("KESTRUNE_HTTP_PORT", ChildProcess::kUnset);
    return std::make_unique<ChildProcess>(KESTRUNE_BIN, args, out, err, env);
  }

  // The environment of a start in which a bind to `port` fails as if another
  // program held it, though nothing is bound there (tests/support/taken_port).
  static std::map<std::string, std::string> port_taken(int port) {
    // The sanitizer option is appended to whatever the machine already set, since the child's
    // variable replaces the inherited one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", TAKEN_PORT_LIB},
            {"KESTRUNE_TEST_TAKEN_PORTS", std::to_string(port)},
            // The preloaded library comes before the sanitizer's runtime.
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }

  // A start that ended at its web server: the port it tried and why it failed.
  void expect_web_server_refused(ChildProcess& child, int port, const std::string& reason) {
    // The exit is awaited before any output is read, so the texts searched below are complete.
    const auto status = child.wait_exit(kStartLimit);
    // A child that found another port keeps running and shows up here as an empty status. In a
    // helper a failed ASSERT returns from the helper alone, and the calling test continues.
    ASSERT_TRUE(status.has_value()) << "still running: it listened somewhere else\n" << logs();
    EXPECT_EQ(*status, 1) << logs();
    // The slash after the number closes the match: port 80 is not satisfied by a line naming 8080.
    EXPECT_NE(logs().find("Starting Kestrune web server on http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << logs();
    EXPECT_NE(logs().find("Kestrune WebStart :: Failed to start Kestrune: " + reason), std::string::npos) << logs();
    EXPECT_EQ(out_text().find(kReady), std::string::npos);
  }

  // Puts a control word where the wait loop looks for it (whole, by rename).
  void send_word(const std::string& word) {
    // The word is written under a second name in the same folder and then renamed, so the loop
    // sees either no file or the complete word, not a half-written one.
    write_file(signal + ".tmp", word);
    fs::rename(signal + ".tmp", signal);
  }

  std::string out_text() const { return read_file(out); }
  std::string err_text() const { return read_file(err); }
  // Both streams: where a line goes depends on its level.
  std::string logs() const { return out_text() + err_text(); }
  std::string data_file(const std::string& name) const { return (fs::path(data) / name).string(); }

  // Stored tables of a database (not the kept history totals and month chart), opened
  // read-only; -1 when it cannot be read.
  static int table_count(const std::string& path) {
    // All three start as "nothing obtained": whichever step of the chain below fails, n stays -1
    // and the clean-up works on null or on what was opened.
    sqlite3* db = nullptr;
    int n = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "AND name NOT IN ('history_totals', 'chart_months', 'chart_month_plays', 'chart_changes') "
                           "AND name NOT LIKE 'kept_history_%'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    // Finalizing a null statement does nothing. The statement has to go before the close, because
    // sqlite3_close refuses a connection with live statements; the handle is closed even after a
    // failed open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // These initialisers use tmp from the base class, which is built first. They are paths and
  // nothing more: a test that places files before the first start creates the folder itself.
  const std::string data = tmp.file("data");
  const std::string out = tmp.file("stdout.txt");
  const std::string err = tmp.file("stderr.txt");
  const std::string signal = tmp.file("signal");
};

pid_t ended_process_id() {
  // Gives an id that was real but belongs to no running process. The child leaves through _exit,
  // so it runs none of the test program's exit handlers and flushes no copied buffers. The wait
  // reaps it; an unreaped zombie would still answer a kill(pid, 0) probe.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The parameter is the signal number to send.
class StopSignalTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, FreshStartPreparesTheDataFolderAndStopsCleanly) {
  const int signum = GetParam();
  auto child = run({"--nolaunch"});
  // The ready line comes after the preparation, so the folder, configuration and database can be
  // inspected without further polling.
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();

  for (const char* folder : {"logs", "backups", "cache", "exports", "newsletters"})
    EXPECT_TRUE(fs::is_directory(data_file(folder))) << folder;
  EXPECT_EQ(read_file(data_file("release.lock")), std::string(vornix::common::RELEASE));
  EXPECT_FALSE(fs::exists(data_file(".TEST")));

  // Identity secrets: 32 lower-case hex digits each, all different, in a
  // configuration file only the owner can read.
  const auto config = read_file(data_file("config.ini"));
  // A set drops duplicates, so a size of 3 at the end proves that no two secrets are equal.
  std::set<std::string> secrets;
  for (const char* key : {"pms_uuid", "api_key", "jwt_secret"}) {
    // The match keeps iterators into config, which therefore has to stay a named string while m is
    // used.
    std::smatch m;
    // The leading newline ties the key to the start of a line, so a longer key ending in the same
    // letters does not match.
    ASSERT_TRUE(std::regex_search(config, m, std::regex(std::string("\\n") + key + " = ([^\\n]*)\\n"))) << key;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("[0-9a-f]{32}"))) << key << " = " << m[1];
    secrets.insert(m[1].str());
  }
  EXPECT_EQ(secrets.size(), 3u);
  // The comparison is for equality: owner read and write must be set, and every other permission
  // bit clear.
  EXPECT_EQ(fs::status(data_file("config.ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(wait_for_text(data_file("logs/kestrune.log"), kReady, 5s)) << "the log file";

  // The database check made every table before the program was ready.
  EXPECT_EQ(fs::status(data_file("kestrune.db")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The number covers the program's own tables, after table_count leaves out SQLite's internal
  // ones and the kept totals. A change of schema that adds or drops a counted table changes this
  // number, and the 23 in the test of the old database name with it.
  EXPECT_EQ(table_count(data_file("kestrune.db")), 22);

  child->send(signum);
  // The limit is part of the test: a stop that works but takes longer fails.
  const auto status = child->wait_exit(2s);
  ASSERT_TRUE(status.has_value()) << "still running two seconds after the signal";
  EXPECT_EQ(*status, 0);
  // The message carries the number, so SIGTERM is expected as "Signal 15" and SIGINT as "Signal
  // 2".
  EXPECT_NE(out_text().find("Signal " + std::to_string(signum) + " caught, saving and exiting..."), std::string::npos)
      << out_text();
  EXPECT_NE(out_text().find("Kestrune is shutting down..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(StartupTest, SignalDuringStartUpIsActedOnOnceTheWatcherRuns) {
  // The handler only records; the watcher thread acts on it, also when the
  // signal came before the wait loop.
  auto child = run({"--nolaunch"});
  // Waits for an early line instead of kReady, so the signal can arrive while the start is still
  // under way.
  ASSERT_TRUE(wait_for_text(out, "Starting Kestrune", kStartLimit)) << out_text();
  child->send(SIGTERM);
  const auto status = child->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(out_text().find("Signal 15 caught, saving and exiting..."), std::string::npos);
}

TEST_F(StartupTest, ReleaseChangeIsNoticedButFirstStartIsNot) {
  // The folder does not exist yet, so this start has no earlier release to compare with and
  // creates release.lock itself.
  auto first = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  first->send(SIGTERM);
  ASSERT_EQ(first->wait_exit(5s), 0);
  EXPECT_EQ(read_file(data_file("release.lock")), std::string(vornix::common::RELEASE));

  // Makes the folder look as if another release had used it last. The second start must put the
  // current release back.
  write_file(data_file("release.lock"), "v0.0.1");
  auto second = run({"--nolaunch"});
  // The first start's ready line is still in the output, so the second is known by a count of 2.
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit, 2)) << out_text() << err_text();
  second->send(SIGTERM);
  ASSERT_EQ(second->wait_exit(5s), 0);
  EXPECT_EQ(read_file(data_file("release.lock")), std::string(vornix::common::RELEASE));
}

TEST_F(StartupTest, OldDatabaseNameIsMovedUnlessTheNewOneExists) {
  fs::create_directories(data);
  // A database of the old name with a table of its own: once moved, the
  // check brings it up to date and keeps that table.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(data_file("vornix.db").c_str(), &db), SQLITE_OK);
    // The extra table marks this database: it can be in kestrune.db later only if the old file was
    // carried over, not if a new one was made.
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE kept_from_before (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto child = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  child->send(SIGTERM);
  ASSERT_EQ(child->wait_exit(5s), 0);
  EXPECT_FALSE(fs::exists(data_file("vornix.db")));
  // The 22 tables of a fresh start plus kept_from_before.
  EXPECT_EQ(table_count(data_file("kestrune.db")), 23);

  // Now both names exist. The text is no database, and finding it unchanged afterwards shows that
  // the old file was neither moved over the new one nor opened and rewritten.
  write_file(data_file("vornix.db"), "other");
  auto again = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit, 2));
  again->send(SIGTERM);
  ASSERT_EQ(again->wait_exit(5s), 0);
  EXPECT_EQ(read_file(data_file("vornix.db")), "other");
}

// A backup cut off by the end of the process left its snapshot and its
// temporary archive; the next start removes them, and only them.
TEST_F(StartupTest, LeftoversOfAnInterruptedBackupAreRemovedAtTheNextStart) {
  // The id embedded in a name decides its fate, so both lists use the same name patterns and
  // differ in whose id they carry.
  const std::string dead = std::to_string(ended_process_id());
  const std::string live = std::to_string(::getpid());  // this test: still running
  const fs::path backups = fs::path(data) / "backups";
  fs::create_directories(backups);
  // Covers the snapshot with its journal, and the hidden temporary archives of both the database
  // and the configuration.
  const std::vector<std::string> leftovers = {
      "kestrune.snapshot." + dead + ".1702592000000000.0.db",
      "kestrune.snapshot." + dead + ".1702592000000000.0.db-journal",
      ".kestrune.backup-20231214220000.sched.db.zip.tmp-" + dead + "-AbC123",
      ".config.backup-20231214220000.sched.ini.zip.tmp-" + dead + "-xYz789",
  };
  // Finished archives, files of a process that still runs, and a file of no backup at all. The
  // live id stands for a second program in the middle of its backup, whose files must not be
  // pulled away.
  const std::vector<std::string> kept = {
      "kestrune.backup-20231214220000.sched.db.zip",
      "config.backup-20231214220000.ini.zip",
      "kestrune.snapshot." + live + ".1702592000000000.0.db",
      ".kestrune.backup-20231214220000.db.zip.tmp-" + live + "-AbC123",
      "notes.txt",
  };
  for (const auto& name : leftovers) write_file((backups / name).string(), "x");
  for (const auto& name : kept) write_file((backups / name).string(), "x");

  auto child = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  child->send(SIGTERM);
  ASSERT_EQ(child->wait_exit(5s), 0);
  for (const auto& name : leftovers) {
    EXPECT_FALSE(fs::exists(backups / name)) << name;
    // Each removal must also be reported with its full path, so a silent deletion fails.
    EXPECT_NE(out_text().find("Removed " + (backups / name).string() + ", left by an interrupted backup."),
              std::string::npos)
        << name;
  }
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(backups / name)) << name;
}

// Started without --datadir the program writes into its own folder, a git
// checkout: nothing it writes there may show up for `git add`.
TEST_F(StartupTest, NothingTheProgramWritesIsOneGitAddAway) {
  // The shell's status is 0 only when git could be run; without it there is nothing to ask, and
  // the test is skipped.
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  fs::create_directories(data);
  // Uses the project's own ignore file, found two levels above the test data, so the test follows
  // changes to the real rules.
  fs::copy_file(fs::path(KESTRUNE_TEST_DATA).parent_path().parent_path() / ".gitignore", fs::path(data) / ".gitignore");
  ASSERT_EQ(std::system(("git init -q " + data).c_str()), 0);

  auto child = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  // Files of every kind the program makes there, as a long run leaves them.
  for (const char* name : {"server.crt", "server.key", "kestrune.pid", "backups/kestrune.backup-1.sched.db.zip",
                           "cache/image.png", "exports/export.csv", "newsletters/newsletter.html"})
    write_file(data_file(name), "x");
  // Kept outside the data folder, or the report would list itself as an untracked file.
  const std::string status_file = tmp.file("status.txt");
  // Asked while the program still runs, so files that exist only during a run are included.
  // Listing all untracked files names each one instead of folding a folder into a single line.
  ASSERT_EQ(std::system(("git -C " + data + " status --porcelain --untracked-files=all > " + status_file).c_str()), 0);
  child->send(SIGTERM);
  ASSERT_EQ(child->wait_exit(5s), 0);
  // The copied ignore file was never added to the repository, so it is the one entry expected.
  EXPECT_EQ(read_file(status_file), "?? .gitignore\n");
  // Without this the test could pass because nothing had been written; it shows that there were
  // files for the rules to hide.
  for (const char* written : {"config.ini", "kestrune.db", "release.lock", "logs/kestrune.log"})
    EXPECT_TRUE(fs::exists(data_file(written))) << written;
}

// One way a pid file can stand at the start, and what the program must do with it. The status
// chooses the branch of the test: 0 or more means the child must end with it, -1 means it must
// become ready.
struct PidCase {
  const char* name;
  // A fourth word, "MISSING_DIR", writes nothing and puts the pid file below a folder that does
  // not exist. Other text is written as it stands.
  std::string content;  // "" = no file; "LIVE" / "DEAD" = a running / ended process id
  bool daemon;
  int exit_status;      // -1: keeps running
  const char* message;  // expected in the output
};

// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of the bytes of the struct.
void PrintTo(const PidCase& c, std::ostream* os) { *os << c.name; }

class PidFileTest : public StartupTest, public ::testing::WithParamInterface<PidCase> {};

TEST_P(PidFileTest, PidFileCases) {
  const auto& c = GetParam();
  const std::string pidfile = c.content == "MISSING_DIR" ? tmp.file("no/such/dir/k.pid") : tmp.file("k.pid");
  std::string content = c.content;
  // The test's own id is certain to be running for the whole case.
  if (content == "LIVE") content = std::to_string(::getpid()) + "\n";
  if (content == "DEAD") content = std::to_string(ended_process_id()) + "\n";
  if (!content.empty() && content != "MISSING_DIR") write_file(pidfile, content);

  std::vector<std::string> args{"--nolaunch", "--pidfile", pidfile};
  if (c.daemon) args.push_back("--daemon");
  auto child = run(args);
  if (c.exit_status >= 0) {
    const auto status = child->wait_exit(kStartLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.exit_status);
    EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
    EXPECT_EQ(out_text().find(kReady), std::string::npos);
    // A file that belongs to a running process must survive the refused start, since that process
    // still relies on it.
    if (c.content == "LIVE") {
      EXPECT_EQ(read_file(pidfile), content);  // left alone
    }
  } else {
    ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
    // Searches both streams, as this branch expects a warning in one case and a plain notice in
    // another.
    EXPECT_NE(logs().find(c.message), std::string::npos) << logs();
    // Outside daemon mode nothing is written or removed.
    EXPECT_EQ(read_file(pidfile), content);
    child->send(SIGTERM);
    ASSERT_EQ(child->wait_exit(5s), 0);
    EXPECT_EQ(read_file(pidfile), content);
  }
}

// A live id refuses the start with or without --daemon. Unreadable content does too: "12abc" must
// not pass as 12. A dead id is merely reported outside daemon mode, and the start goes on.
INSTANTIATE_TEST_SUITE_P(Cases, PidFileTest,
                         ::testing::Values(PidCase{"live", "LIVE", false, 1, "already exists. Exiting."},
                                           PidCase{"live_daemon", "LIVE", true, 1, "already exists. Exiting."},
                                           PidCase{"garbage", "12abc\n", false, 1, "Unable to read PID file: "},
                                           PidCase{"empty", "\n", true, 1, "Unable to read PID file: "},
                                           PidCase{"unwritable", "MISSING_DIR", true, 1, "Unable to write PID file: "},
                                           PidCase{"stale", "DEAD", false, -1, "is not running. Ignoring PID file."},
                                           PidCase{"no_daemon", "", false, -1,
                                                   "Not running in daemon mode. PID file creation disabled."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, DaemonDetachesAndWritesItsRealPid) {
  const auto pidfile = tmp.file("k.pid");
  auto launcher = run({"--nolaunch", "--daemon", "--pidfile", pidfile});
  // The launcher has to return by itself while the daemon goes on; a program that stays in the
  // foreground runs into the limit.
  const auto status = launcher->wait_exit(kStartLimit);
  ASSERT_TRUE(status.has_value()) << "the launching process did not return";
  EXPECT_EQ(*status, 0);

  // The launcher's own id is the write test; the daemon replaces it.
  const std::string launcher_text = std::to_string(launcher->pid()) + "\n";
  std::string text;
  // Polls for up to 3000 x 10 ms, 30 seconds. An empty file and the launcher's id are both passing
  // states, so neither ends the loop.
  for (int i = 0; i < 3000; ++i) {
    text = read_file(pidfile);
    if (!text.empty() && text != launcher_text) break;
    std::this_thread::sleep_for(10ms);
  }
  // Digits and a newline for the entire text, which also makes the stoi below safe from text
  // without a number.
  ASSERT_TRUE(std::regex_match(text, std::regex("[0-9]+\n"))) << text;
  const pid_t daemon_pid = std::stoi(text);
  EXPECT_NE(daemon_pid, launcher->pid());
  // Signal 0 delivers nothing and reports only whether the process can be reached.
  ASSERT_EQ(::kill(daemon_pid, 0), 0) << "the daemon is not running";
  // Detached: a session of its own, not the launcher's child.
  EXPECT_NE(::getsid(daemon_pid), ::getsid(0));

  // Its umask is 077 whatever it inherited.
  const auto status_text = read_file("/proc/" + std::to_string(daemon_pid) + "/status");
  EXPECT_NE(status_text.find("Umask:\t0077"), std::string::npos) << status_text;

  ::kill(daemon_pid, SIGTERM);
  // The daemon is not a child of this test, so it cannot be waited for. Its end is seen by probing
  // until kill fails, for at most 500 x 10 ms, 5 seconds.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(daemon_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(pidfile)) << "the pid file is removed at shutdown";
}

TEST_F(StartupTest, DaemonStartedWithUmaskZeroCreatesNothingOthersCanReadOrWrite) {
  const auto pidfile = tmp.file("k.pid");
  // The shell sets the inherited mask and then becomes the launcher.
  std::vector<std::string> args{
      "-c",   "umask 000 && exec \"$0\" \"$@\"", KESTRUNE_BIN, "--datadir", data, "--nolaunch", "--daemon", "--pidfile",
      pidfile};
  // After -c and the script, the shell takes the next argument as $0 and the rest as "$@", so the
  // exec line runs the program with its options. exec keeps the process id, so waiting on the
  // shell is waiting on the launcher.
  ChildProcess launcher("/bin/sh", args, out, err, {{"KESTRUNE_TEST_SIGNAL_FILE", signal}});
  ASSERT_EQ(launcher.wait_exit(kStartLimit), 0) << err_text();
  const auto log = data_file("logs/kestrune.log");
  // The log file is watched here instead of the launcher's output. Once it has the ready line, the
  // pid file is read without polling.
  ASSERT_TRUE(wait_for_text(log, kReady, kStartLimit)) << read_file(log);
  const pid_t daemon_pid = std::stoi(read_file(pidfile));

  // The iterator yields what is inside the folder but not the folder itself, so that and the pid
  // file are listed by hand.
  std::vector<fs::path> made{pidfile, data};
  for (const auto& entry : fs::recursive_directory_iterator(data)) made.push_back(entry.path());
  // Guards against a pass on a nearly empty folder.
  EXPECT_GT(made.size(), 5u);  // the database, the configuration, the logs ...
  for (const auto& path : made) {
    const auto perms = fs::status(path).permissions();
    // The mask takes in read, write and execute for group and others; one bit left in it fails the
    // path.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << path;
  }

  // The daemon is stopped by control word here, not by signal. The loop below allows 1000 x 10 ms,
  // 10 seconds, since the word is picked up at the next look and not at once.
  send_word("shutdown");
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(daemon_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(StartupTest, FailedDaemonStartLeavesNoPidFileToBlockTheNext) {
  const auto pidfile = tmp.file("k.pid");
  // A plain file in the place of a parent folder makes creating the data folder fail for every
  // user, root included, which permission bits would not.
  write_file(tmp.file("plain"), "a file, not a folder");
  // Built directly because run() would put the usable data folder in front of the arguments.
  auto failed = std::make_unique<ChildProcess>(
      KESTRUNE_BIN,
      std::vector<std::string>{"--datadir", tmp.file("plain/data"), "--nolaunch", "--daemon", "--pidfile", pidfile},
      out, err);
  ASSERT_EQ(failed->wait_exit(kStartLimit), 1);
  EXPECT_NE(err_text().find("Could not create data directory"), std::string::npos) << err_text();
  // The launcher may already have written its id as the write test, so a failed start has to take
  // the file away again.
  EXPECT_FALSE(fs::exists(pidfile));

  // Same pid file, usable folder. The failed start printed no ready line, so the default count is
  // right here.
  auto next = run({"--nolaunch", "--pidfile", pidfile});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << logs();
  EXPECT_EQ(logs().find("Unable to read PID file"), std::string::npos);
  next->send(SIGTERM);
  EXPECT_EQ(next->wait_exit(5s), 0);
}

// port is what the command line gives, expected the port the start must go to, and warned whether
// the out-of-bounds line must appear.
struct PortCase {
  const char* name;
  std::string port;
  const char* expected;
  bool warned;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class ForcedPortTest : public StartupTest, public ::testing::WithParamInterface<PortCase> {};

// The port the start goes to is taken (without anything bound there): the
// start ends at the web server, having said which port it tried. No case
// needs its port free, and none takes 8181 from a Kestrune of the machine.
TEST_P(ForcedPortTest, ForcedPortIsBounded) {
  const auto& c = GetParam();
  const int expected = std::stoi(c.expected);
  // Just the expected port is made to fail. A start that chose any other would listen there and
  // keep running, which expect_web_server_refused reports.
  auto child = run({"--nolaunch", "--port", c.port}, true, true, port_taken(expected));
  expect_web_server_refused(*child, expected, "[Errno 98] Address already in use");
  EXPECT_NE(out_text().find(std::string("Using forced web server port: ") + c.expected), std::string::npos)
      << out_text();
  // Despite the "<" signs in the message, both ends are allowed: 21 and 65535 are used as given,
  // while 20 and 65536 give the warning and fall back to 8181.
  const auto warning = "HTTP_PORT out of bounds: 21 < " + c.port + " < 65535";
  // Compares the two truths, so an unwanted warning fails as well as a missing one.
  EXPECT_EQ(logs().find(warning) != std::string::npos, c.warned);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedPortTest,
                         ::testing::Values(PortCase{"privileged", "80", "80", false},
                                           PortCase{"lowest", "21", "21", false},
                                           PortCase{"highest", "65535", "65535", false},
                                           PortCase{"too_low", "20", "8181", true},
                                           PortCase{"too_high", "65536", "8181", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// setting is written to the configuration before the start; saved is both the port tried and the
// value that must be in the file afterwards.
struct SettingPortCase {
  const char* name;
  int setting;
  int saved;
  bool warned;
};

void PrintTo(const SettingPortCase& c, std::ostream* os) { *os << c.name; }

class SettingPortTest : public StartupTest, public ::testing::WithParamInterface<SettingPortCase> {};

TEST_P(SettingPortTest, PortSettingOutsideItsBoundsBecomesTheDefault) {
  const auto& c = GetParam();
  fs::create_directories(data);
  write_file(data_file("config.ini"), "[General]\nhttp_port = " + std::to_string(c.setting) + "\n");
  // The last switch is off, so the test environment names no port and http_port from the file
  // decides.
  auto child = run({"--nolaunch"}, true, false, port_taken(c.saved));
  expect_web_server_refused(*child, c.saved, "[Errno 98] Address already in use");
  const auto warning = "HTTP_PORT out of bounds: 21 < " + std::to_string(c.setting) + " < 65535";
  EXPECT_EQ(logs().find(warning) != std::string::npos, c.warned) << logs();
  // Saved with the secrets the start made, before the web server.
  EXPECT_NE(read_file(data_file("config.ini")).find("\nhttp_port = " + std::to_string(c.saved) + "\n"),
            std::string::npos)
      << read_file(data_file("config.ini"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingPortTest,
                         ::testing::Values(SettingPortCase{"too_low", 20, 8181, true},
                                           SettingPortCase{"lowest", 21, 21, false},
                                           SettingPortCase{"highest", 65535, 65535, false},
                                           SettingPortCase{"too_high", 65536, 8181, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, ForcedPortIsWhereTheWebServerListens) {
  // The port is free when asked for, but not reserved until the program binds it.
  const int port = vornix::test::free_loopback_port();
  auto child = run({"--nolaunch", "--port", std::to_string(port)});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << logs();
  EXPECT_NE(out_text().find("Using forced web server port: " + std::to_string(port)), std::string::npos);
  // A real connection shows that the port in the message is also the one in use; a negative result
  // means it was refused.
  const int fd = vornix::test::connect_loopback(port);
  EXPECT_GE(fd, 0) << "nothing listens on the forced port";
  if (fd >= 0) ::close(fd);
  child->send(SIGTERM);
  EXPECT_EQ(child->wait_exit(5s), 0);
}

// Another program listens on the port (here the test itself): the start ends
// with the reason, and does not go on without its web interface.
TEST_F(StartupTest, APortHeldByAnotherProgramEndsTheStart) {
  int port = 0;
  // The helper picks the port and returns it through the reference. The socket stays open until
  // the child's exit has been checked, so the bind fails for real, without the preloaded library.
  const int held = vornix::test::listen_loopback(port);
  auto child = run({"--nolaunch", "--port", std::to_string(port)});
  expect_web_server_refused(*child, port, "[Errno 98] Address already in use");
  ::close(held);
}

TEST_F(StartupTest, CorruptedConfigurationEndsTheStartAndIsKept) {
  fs::create_directories(data);
  // The second line is neither a section nor a key with a value, so the file cannot be read as
  // INI.
  const std::string broken = "[General]\nthis is not ini\n";
  write_file(data_file("config.ini"), broken);
  auto child = run({"--nolaunch"});
  const auto status = child->wait_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(err_text().find("Unable to initialize Kestrune due to a corrupted config file. Exiting...\n"),
            std::string::npos)
      << logs();
  // The broken file must be unchanged byte for byte, so its owner can still repair it; writing
  // defaults over it would lose the settings.
  EXPECT_EQ(read_file(data_file("config.ini")), broken);
}

TEST_F(StartupTest, DamagedDatabaseEndsTheStartAndIsLeftAlone) {
  fs::create_directories(data);
  // Filled with one letter, the file lacks the header that every non-empty SQLite database starts
  // with. At 8192 bytes it cannot be taken for a new, empty one.
  const std::string damaged(8192, 'x');
  write_file(data_file("kestrune.db"), damaged);
  auto child = run({"--nolaunch"});
  const auto status = child->wait_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(err_text().find("Can't connect to the database: "), std::string::npos) << logs();
  EXPECT_EQ(out_text().find(kReady), std::string::npos);
  EXPECT_EQ(read_file(data_file("kestrune.db")), damaged);
}

TEST_F(StartupTest, JwtSecretIsRenewedWhenAsked) {
  fs::create_directories(data);
  // The request flag is set beside a known secret, and a known API key is there to show that the
  // renewal touches nothing but the one secret.
  write_file(data_file("config.ini"),
             "[General]\napi_key = 0123456789abcdef0123456789abcdef\n[Advanced]\njwt_secret = "
             "ffffffffffffffffffffffffffffffff\njwt_update_secret = 1\n");
  auto child = run({"--nolaunch"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << logs();
  child->send(SIGTERM);
  ASSERT_EQ(child->wait_exit(5s), 0);
  const auto config = read_file(data_file("config.ini"));
  EXPECT_NE(config.find("api_key = 0123456789abcdef0123456789abcdef\n"), std::string::npos) << "kept";
  EXPECT_EQ(config.find("ffffffffffffffffffffffffffffffff"), std::string::npos) << "renewed";
  // The flag must be cleared along with the renewal, or each later start would replace the secret
  // again.
  EXPECT_NE(config.find("jwt_update_secret = 0\n"), std::string::npos);
  // The key was already present, so the step that creates one must not have run.
  EXPECT_EQ(logs().find("Generating API key..."), std::string::npos);
}

// word goes into the signal file; lines are the texts that must all appear in the output, in no
// checked order.
struct WordCase {
  const char* name;
  const char* word;
  std::vector<std::string> lines;
};

void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WaitLoopTest : public StartupTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(WaitLoopTest, EachWordIsActedOnWithinAboutASecond) {
  const auto& c = GetParam();
  // Under a service manager a restart only ends the process.
  auto child = run({"--nolaunch", "--nofork"});
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  send_word(c.word);
  // The loop looks for a word every second; the bound leaves room for a
  // loaded machine without letting a loop that never looks pass.
  const auto status = child->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << out_text();
  EXPECT_EQ(*status, 0);
  const auto text = logs();
  EXPECT_NE(text.find(std::string("Received signal: ") + c.word), std::string::npos) << text;
  for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n" << text;
  // A second ready line would mean that a new image had been started in spite of --nofork.
  EXPECT_EQ(count_text(out, kReady), 1);
}

// Shared by the four words that end in a restart. "shutdown" and an unknown word end the process
// directly, so their cases do not expect it.
const std::string kNoFork = "Running as service, not forking. Exiting...";

INSTANTIATE_TEST_SUITE_P(
    Words, WaitLoopTest,
    ::testing::Values(
        WordCase{"shutdown", "shutdown", {"Kestrune is shutting down..."}},
        WordCase{"restart", "restart", {"Kestrune is restarting...", kNoFork}},
        WordCase{"update", "update", {"Kestrune is updating...", "Kestrune is restarting...", kNoFork}},
        WordCase{
            "checkout", "checkout", {"Kestrune is switching the git branch...", "Kestrune is restarting...", kNoFork}},
        WordCase{"reset", "reset", {"Kestrune is resetting the git install...", "Kestrune is restarting...", kNoFork}},
        WordCase{"unknown", "reboot-now", {"Unknown signal. Shutting down...", "Kestrune is shutting down..."}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every descriptor the process holds that points at `target`.
int descriptors_on(pid_t pid, const std::string& target) {
  int n = 0;
  std::error_code ec;
  // With an error code the iterator does not throw: if the process is gone, the loop has no
  // entries and the result is 0.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between listing and reading. The link then reads as an empty
    // path, which does not equal the target.
    std::error_code lec;
    if (fs::read_symlink(fd.path(), lec).string() == target) ++n;
  }
  return n;
}

TEST_F(StartupTest, RestartReplacesTheImageOnceWithNolaunchAndNoInheritedDescriptors) {
  // A descriptor without close-on-exec stands for a log file or socket the
  // old image held open.
  const auto held = tmp.file("held-open");
  write_file(held, "x");
  // Opened before the child starts, so that the child inherits it. Closing the test's copy
  // afterwards leaves the child's own open.
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Started without --nolaunch on purpose: the restart has to add it.
  auto child = run({});
  ::close(fd);
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit)) << out_text() << err_text();
  // Confirms the premise; without an inherited descriptor the 0 after the restart would prove
  // nothing.
  EXPECT_EQ(descriptors_on(child->pid(), held), 1);

  // The original arguments in their order, with --nolaunch added at the end. The searches below
  // include the newline, so a second --nolaunch would not match.
  const std::string command = std::string(KESTRUNE_BIN) + " --datadir " + data + " --nolaunch";
  send_word("restart");
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit, 2)) << out_text() << err_text();
  EXPECT_EQ(count_text(out, "Restarting Kestrune with " + command + "\n"), 1) << out_text();
  EXPECT_EQ(descriptors_on(child->pid(), held), 0) << "descriptor leaked into the new image";

  // The second restart does not add another "--nolaunch".
  send_word("restart");
  ASSERT_TRUE(wait_for_text(out, kReady, kStartLimit, 3)) << out_text() << err_text();
  // Two identical command lines, one for each restart.
  EXPECT_EQ(count_text(out, "Restarting Kestrune with " + command + "\n"), 2) << out_text();

  send_word("shutdown");
  const auto status = child->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);  // the same process all along: our child
}

}  // namespace
