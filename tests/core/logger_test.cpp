/*
 * Runs the logger against real files in a temporary folder and compares the text it leaves there,
 * down to time stamp, level and thread name. The fixture swaps the process-wide config, state
 * flags and clock for its own before a test and puts them back afterwards. A test typically calls
 * initLogger with a folder, logs through the free functions, then reads the file back, with
 * main_log() giving the written text and now_text() the expected stamp. Words registered for
 * masking outlast a later initLogger call, so a test must not log a word registered earlier and
 * expect to read it back.
 */
#include "vornix/core/logger.h"
#include "vornix/core/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/core/logger_mask.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"

namespace fs = std::filesystem;
namespace lg = vornix::logger;
namespace clk = vornix::clock;
using vornix::test::read_file;
using vornix::test::write_file;

namespace {

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The logger reads global state, so these tests cannot share a process with code that changes
// CONFIG, DEV, INITIALIZED or the clock at the same time.
class LoggerTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    // saved_config_ is still null here, so the swap parks the previous config and leaves CONFIG
    // null until the next statement fills it.
    saved_config_.swap(vornix::CONFIG);
    vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
    set("LOG_BLACKLIST", 1);
    set("LOG_BLACKLIST_USERNAMES", 1);
    // Both flags decide what gets masked: with DEV set nothing is, and before INITIALIZED user
    // names are not. The values set below are the ones under which masking is fully on.
    saved_dev_ = vornix::DEV.load();
    saved_initialized_ = vornix::INITIALIZED.load();
    vornix::DEV = false;
    vornix::INITIALIZED = true;
    // Tests call now_text() after the line has been logged and still expect the same stamp, which
    // needs a clock that does not move by itself.
    clock_ = std::make_shared<clk::ManualClock>();
    clk::set_clock(clock_);
    // The expected lines carry the name MainThread, so the thread that runs the test has to be
    // marked before anything is logged.
    vornix::threads::mark_main_thread();
    logs = folder("logs");
  }

  void TearDown() override {
    // The logger is set up anew while the manual clock and the test's config are still installed;
    // the steps below take both away.
    lg::initLogger(true, "", false);
    clk::reset_clock();
    // After this swap saved_config_ holds the test's config, which the reset then destroys, while
    // CONFIG already points to the previous one again.
    vornix::CONFIG.swap(saved_config_);
    saved_config_.reset();
    vornix::DEV = saved_dev_;
    vornix::INITIALIZED = saved_initialized_;
  }

  // Writes to whatever CONFIG points to at that moment, so it must not be called while a test has
  // parked the config.
  static void set(const char* key, int value) { vornix::CONFIG->set_setting(key, vornix::Json(value)); }

  // Creates the folder before handing out its path, because initLogger fails on a folder that does
  // not exist.
  std::string folder(const std::string& name) {
    fs::create_directories(tmp.path() / name);
    return tmp.file(name);
  }
  // Reads the file again on each call, so lines logged since the last call are included.
  std::string main_log() const { return read_file(logs + "/" + lg::FILENAME); }

  // The local time of the test clock as the log writes it.
  std::string now_text() const {
    // The cast drops fractions of a second, as the stamp in the log goes no finer than seconds.
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch());
    return vornix::helpers::timestamp_to_YMDHMS(t.count(), true);
  }

  std::string logs;
  // Shared with the clock module, so that a test can still advance the time after the clock has
  // been installed.
  std::shared_ptr<clk::ManualClock> clock_;

 private:
  // Holds the previous config while a test runs, and briefly the test's own one during TearDown.
  std::unique_ptr<vornix::Config> saved_config_;
  bool saved_dev_ = false;
  bool saved_initialized_ = false;
};

TEST_F(LoggerTest, FileLineHasTimeLevelThreadAndMessage) {
  // Verbose is on, since the first row is a debug line and would otherwise be missing from the
  // file.
  ASSERT_TRUE(lg::initLogger(false, logs, true));
  struct Row {
    std::function<void()> log;
    // Padded to seven characters, the width of WARNING, which keeps the " :: " of all levels in
    // one column.
    std::string level;
  };
  // warn and warning are two spellings of one level, so both rows expect the same text.
  const std::vector<Row> rows = {
      {[] { lg::debug("Kestrune Test :: number {}", 1); }, "DEBUG  "},
      {[] { lg::info("Kestrune Test :: number {}", 2); }, "INFO   "},
      {[] { lg::warn("Kestrune Test :: number {}", 3); }, "WARNING"},
      {[] { lg::warning("Kestrune Test :: number {}", 4); }, "WARNING"},
      {[] { lg::error("Kestrune Test :: number {}", 5); }, "ERROR  "},
  };
  std::string expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The line is logged before its stamp is computed and the clock advanced, so both use the same
    // time. Row 0 logs number 1, hence the i + 1 in the expected text.
    rows[i].log();
    expected +=
        now_text() + " - " + rows[i].level + " :: MainThread : Kestrune Test :: number " + std::to_string(i + 1) + "\n";
    // A step of 61 seconds changes the seconds and the minutes, so a stamp reused from the
    // previous line would show up.
    clock_->advance(std::chrono::seconds(61));
  }
  EXPECT_EQ(main_log(), expected);
}

// A line logged as a thread ends, from a thread_local destructor that runs
// after the thread first logged (as the main thread's static destructors run
// after its thread_locals at exit), still carries the thread's name and is
// masked.
TEST_F(LoggerTest, LineLoggedAsTheThreadEndsCarriesItsNameAndIsMasked) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  lg::add_mask_words({"Last-Secret-81"});
  // Logs from its destructor, which for a thread_local object runs while the thread is ending.
  struct LastWords {
    ~LastWords() { lg::info("Kestrune Test :: last words Last-Secret-81"); }
  };
  // The first pass uses a plain std::thread, whose name is made on demand, the second a thread
  // started with a given name; both must still have that name at the very end.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    std::string name;
    auto body = [&name] {
      // Constructed before the first log call. Thread-locals are destroyed in reverse order of
      // construction, so those that the log call creates are already gone when this destructor
      // logs.
      thread_local LastWords last_words;
      (void)&last_words;
      lg::info("Kestrune Test :: first words");  // the thread's name is made here
      // Copied into a string owned by the test, because the thread's own storage ends with the
      // thread.
      name = std::string(vornix::threads::current_name());
    };
    std::thread t = named ? vornix::threads::start("Departing", body) : std::thread(body);
    // join() returns after the thread's thread_local destructors have run, so the last words are
    // in the file by now and name can be read without a lock.
    t.join();
    const std::string log = main_log();
    EXPECT_NE(log.find(" :: " + name + " : Kestrune Test :: first words\n"), std::string::npos) << log;
    // The secret has to be replaced by the mask even this late; finding the line with its plain
    // text would not match.
    EXPECT_NE(log.find(" :: " + name + " : Kestrune Test :: last words " + std::string(vornix::logger_mask::WORD_MASK) +
                       "\n"),
              std::string::npos)
        << log;
  }
}

// The zone of the time-zone database, not the C library's idea of local time.
TEST_F(LoggerTest, LineTimeIsLocalTimeOfTheProgramsZone) {
  // The zone is process-wide, so its name is kept and set again right after the line is logged.
  // The expected text is a literal and does not depend on the zone in force when it is compared.
  const std::string saved = vornix::helpers::time_zone_name();
  ASSERT_TRUE(vornix::helpers::set_time_zone("Pacific/Chatham"));
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // The clock is not advanced in this test, so the stamp is the manual clock's starting time.
  lg::info("Kestrune Test :: zoned");
  vornix::helpers::set_time_zone(saved);
  // 1 700 000 000 s is 2023-11-14 22:13:20 UTC; Chatham is 13:45 ahead then.
  EXPECT_EQ(main_log(), "2023-11-15 11:58:20 - INFO    :: MainThread : Kestrune Test :: zoned\n");
}

// Without arguments the message is not treated as a format string: a brace field with no matching
// argument must neither fail nor disappear, and a percent sign has no meaning.
TEST_F(LoggerTest, MessageWithoutArgumentsIsWrittenAsItStands) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  lg::info("Kestrune Test :: 100% done {not a field} %s");
  lg::info("Kestrune Test :: first\nsecond line");
  // A caller's line break is written escaped: the message stays one line.
  EXPECT_EQ(main_log(), now_text() + " - INFO    :: MainThread : Kestrune Test :: 100% done {not a field} %s\n" +
                            now_text() + " - INFO    :: MainThread : Kestrune Test :: first\\nsecond line\n");
}

// Whatever a caller logs (a request path, a command, a media server's
// answer) cannot end its line and start one that reads as the program's own.
TEST_F(LoggerTest, ControlCharactersOfAMessageAreEscaped) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // Has the shape of a genuine line, so if a line break got through it would read as a separate
  // entry.
  const std::string forged = "2099-01-01 00:00:00 - ERROR   :: MainThread : forged";
  // Kept as an array because it contains a nul: building a string from a plain pointer would stop
  // there. sizeof less one takes in the nul and leaves out just the terminator.
  static constexpr char kControls[] = "nul \0, bell \a, tab \t, esc \x1b[31m, del \x7f.";
  struct Case {
    // What the caller passes, next to what must stand in the file. Line break, carriage return and
    // tab get their short escapes, the other control characters a two-digit hex one, and bytes of
    // UTF-8 letters pass unchanged.
    std::string sent;
    std::string written;
  } cases[] = {
      {"path /x\r\n" + forged, "path /x\\r\\n" + forged},
      {"cmd x\n" + forged, "cmd x\\n" + forged},
      {"bare cr\r" + forged, "bare cr\\r" + forged},
      {std::string(kControls, sizeof kControls - 1), "nul \\x00, bell \\x07, tab \\t, esc \\x1b[31m, del \\x7f."},
      {"utf-8 stays: \xc3\xa9t\xc3\xa9", "utf-8 stays: \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) lg::error("Kestrune Test :: {}", c.sent);
  // Covers the other route into a line: the text arrives as the whole message rather than as an
  // argument, and in the API log instead of the main one.
  lg::api_error(std::string("Kestrune Test :: ") + cases[0].sent);
  try {
    throw std::runtime_error("what\n" + forged);
  } catch (...) {
    lg::exception("Kestrune Test :: caught");
  }
  std::string expected;
  for (const auto& c : cases)
    expected += now_text() + " - ERROR   :: MainThread : Kestrune Test :: " + c.written + "\n";
  const std::string text = main_log();
  // Just the beginning is compared, because the exception logged last adds a stack trace whose
  // text cannot be predicted.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_file(logs + "/" + lg::FILENAME_API),
            now_text() + " - ERROR   :: MainThread : Kestrune Test :: " + cases[0].written + "\n");
  // The trace keeps its own lines; the exception's text is escaped.
  EXPECT_EQ(count_of(text, "Kestrune Test :: caught\nstd::runtime_error: what\\n" + forged + "\nStack trace:\n"), 1u)
      << text;
  // The forged text may appear within a line, but not at the start of one.
  EXPECT_EQ(count_of(text, "\n2099-"), 0u) << text;
}

// A registered secret is found however a line writes it: percent-encoded
// (a query inside a query), with JSON escapes, and the values of secret
// parameters and members are masked where they stand.
TEST_F(LoggerTest, SecretsArePercentEncodedOrInJsonAreMaskedToo) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // The slash and the colon matter: they are written differently when percent-encoded or
  // JSON-escaped, so a plain search for the secret would miss those forms.
  const std::string secret = "Sekr3t/Key:42";
  lg::add_mask_words({secret});
  // The first line hides the registered secret under a harmless parameter, so it must be
  // recognised by decoding. In the fourth it is encoded twice: %252F becomes %2F and then a slash.
  // The values starting with "unregistered" and the quoted one were not added as mask words, so
  // the name of their parameter or member must give them away. The escaped quotes check that a
  // JSON value is masked to its real end.
  const std::string lines[] = {
      "url /search?q=%53%65%6B%72%33%74%2F%4B%65%79%3A%34%32&cmd=status",
      "url /search?q=%53ekr3t%2fKey%3a42&cmd=status",
      "url /api/v2?apikey=%53ekr3t%2fKey%3a42&cmd=status",
      "callback http://x/cb?next=%2Fapi%3Fother%3D1%26token%3DSekr3t%252FKey%253A42",
      R"(body {"device": "d1", "note": "Sekr3t\/Key\u003a42"})",
      R"(body {"server_token":"unregistered-Tok-99","push_token": "also \"quoted\" one","n": 5})",
      "form user=bob&password=unregistered-Pass-77&remember_me=1",
      "nested /cb?u=https%3A%2F%2Fh%2Fp%3Fapi_key%3Dunregistered-Key-55%26x%3D1",
  };
  for (const auto& line : lines) lg::info("Kestrune Test :: {}", line);
  const std::string text = main_log();
  // Parts of the secret are searched for as well, since masking half of it or leaving its encoded
  // form would still reveal it.
  for (const std::string& leaked :
       {secret, std::string("%53%65%6B%72"), std::string("Sekr3t"), std::string("unregistered-Tok-99"),
        std::string("quoted"), std::string("unregistered-Pass-77"), std::string("unregistered-Key-55")})
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << "\n" << text;
  // What is no secret stays readable.
  for (const char* kept : {"&cmd=status", "\"device\": \"d1\"", "\"n\": 5", "user=bob", "&remember_me=1", "%26x%3D1"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
}

// Pins the minimum length: "abcde" with five characters is ignored, "abcdef" with six is masked.
TEST_F(LoggerTest, MaskWordsTooShortToBeSecretsAreNotAdded) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // "a" once masked every letter a of both logs.
  lg::add_mask_words({"a", "abcde", " ab  "});
  lg::add_mask_words({"abcdef"});
  // The letters in banana show that "a" was not registered. The mask is sixteen stars for a
  // six-letter word, so it does not give away the length.
  lg::info("Kestrune Test :: a abcde banana abcdef");
  EXPECT_EQ(count_of(main_log(), "Kestrune Test :: a abcde banana ****************\n"), 1u) << main_log();
}

TEST_F(LoggerTest, DebugLinesNeedVerbose) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // enabled() has to agree with what is written, so it is checked on both sides of the switch.
  EXPECT_FALSE(lg::enabled(lg::Channel::main, lg::Level::debug));
  lg::debug("Kestrune Test :: quiet {}", 1);
  lg::api_debug("Kestrune Test :: quiet {}", 2);
  lg::info("Kestrune Test :: shown");
  // Opening the same folder again appends: the line logged before must still be there below.
  ASSERT_TRUE(lg::initLogger(false, logs, true));
  EXPECT_TRUE(lg::enabled(lg::Channel::main, lg::Level::debug));
  lg::debug("Kestrune Test :: loud {}", 1);
  lg::api_debug("Kestrune Test :: loud {}", 2);

  const std::string main = main_log();
  const std::string api = read_file(logs + "/" + lg::FILENAME_API);
  // Both files are searched together, because the debug lines of the API channel obey the same
  // switch as the main ones.
  EXPECT_EQ(count_of(main + api, "quiet"), 0u);
  EXPECT_EQ(count_of(main, "shown"), 1u);
  EXPECT_EQ(count_of(main, "DEBUG   :: MainThread : Kestrune Test :: loud 1"), 1u);
  EXPECT_EQ(count_of(api, "DEBUG   :: MainThread : Kestrune Test :: loud 2"), 1u);
}

TEST_F(LoggerTest, ChannelsHaveTheirOwnFilesAndOnlyMainReachesTheConsole) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The result is kept and asserted after the captures have ended; a failed assertion here would
  // leave the test with the output still captured.
  const bool opened = lg::initLogger(true, logs, false);
  lg::info("Kestrune Test :: to-out");
  lg::error("Kestrune Test :: to-err");
  lg::api_info("Kestrune Test :: api-line");
  lg::api_error("Kestrune Test :: api-error");
  lg::websocket_warning("Kestrune Test :: ws-line");
  // write() takes the channel and level explicitly and adds no prefix. The web server's lines
  // share the main file and the console.
  lg::write(lg::Channel::web_server, lg::Level::warning, "web-server-line");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened);

  // On the console the level is not padded, unlike in the files. Info goes to standard output,
  // warnings and errors to standard error.
  EXPECT_EQ(out, now_text() + " - INFO :: MainThread : Kestrune Test :: to-out\n");
  EXPECT_EQ(err, now_text() + " - ERROR :: MainThread : Kestrune Test :: to-err\n" + now_text() +
                     " - WARNING :: MainThread : web-server-line\n");

  const std::string main = main_log();
  const std::string api = read_file(logs + "/" + lg::FILENAME_API);
  const std::string ws = read_file(logs + "/" + lg::FILENAME_PLEX_WEBSOCKET);
  // The three strings are distinct, so a sum of three together with the console checks shows that
  // the main file received the lines meant for it.
  EXPECT_EQ(count_of(main, "to-out") + count_of(main, "to-err") + count_of(main, "web-server-line"), 3u);
  EXPECT_EQ(count_of(main, "api-") + count_of(main, "ws-line"), 0u);
  EXPECT_EQ(api, now_text() + " - INFO    :: MainThread : Kestrune Test :: api-line\n" + now_text() +
                     " - ERROR   :: MainThread : Kestrune Test :: api-error\n");
  EXPECT_EQ(ws, now_text() + " - WARNING :: MainThread : Kestrune Test :: ws-line\n");
}

TEST_F(LoggerTest, RotatesBeforeALineThatReachesTheSizeLimit) {
  // The length of one line, measured in a scratch folder.
  const std::string probe = folder("probe");
  const std::string message = "Kestrune Test :: a line of the rotation test";
  ASSERT_TRUE(lg::initLogger(false, probe, false));
  lg::info(message);
  // Stamp, level and thread name have a fixed width here, so later lines with the same message
  // have this size too, line break included.
  const std::size_t line = read_file(probe + "/" + lg::FILENAME).size();
  ASSERT_GT(line, message.size());

  struct Row {
    std::size_t existing;
    bool rotates;
  };
  // The two sizes lie one byte apart around the limit. With a line of 100 bytes, a file of
  // MAX_SIZE - 101 grows to MAX_SIZE - 1 and stays; one of MAX_SIZE - 100 would reach MAX_SIZE, so
  // it is moved away before the line is written.
  for (const Row row : {Row{lg::MAX_SIZE - 1 - line, false}, Row{lg::MAX_SIZE - line, true}}) {
    SCOPED_TRACE(row.existing);
    const std::string dir = folder("rot" + std::to_string(row.existing));
    const std::string base = dir + "/" + lg::FILENAME;
    // The file is filled before initLogger opens it, so the logger has to take the existing size
    // into account.
    write_file(base, std::string(row.existing, 'x'));
    // Each old copy contains its own number, which shows afterwards where it has been moved.
    for (int i = 1; i <= lg::MAX_FILES; ++i) write_file(base + "." + std::to_string(i), "copy" + std::to_string(i));
    ASSERT_TRUE(lg::initLogger(false, dir, false));
    lg::info(message);

    if (!row.rotates) {
      EXPECT_EQ(fs::file_size(base), lg::MAX_SIZE - 1);
      EXPECT_EQ(read_file(base + ".1"), "copy1");
      continue;
    }
    // The new file holds just the one line, and the full one has become copy .1 without losing or
    // gaining a byte.
    EXPECT_EQ(fs::file_size(base), line);
    EXPECT_EQ(fs::file_size(base + ".1"), row.existing);
    // The copies move up by one: copy1 is now in .2, and what was in the last place is dropped.
    for (int i = 2; i <= lg::MAX_FILES; ++i)
      EXPECT_EQ(read_file(base + "." + std::to_string(i)), "copy" + std::to_string(i - 1));
    // The 6 is written out, so it holds while MAX_FILES is below six; with more copies the set-up
    // above would create this file itself.
    EXPECT_FALSE(fs::exists(base + ".6"));
  }
}

TEST_F(LoggerTest, ReinitialisingNeitherLosesNorDoublesLines) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // Every set-up below starts only once the writer has written since the one
  // before, and the writer keeps writing until the last: each set-up overlaps
  // the writing for sure.
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread writer = vornix::threads::start("Writer", [&] {
    for (int i = 0; !done; ++i) {
      lg::info("Kestrune Test :: seq {}.", i);
      // Set after the call returns, so it equals the number of lines handed to the logger, 0 to i.
      written = i + 1;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const int seen = written;
    // The wait is bounded, so a writer stuck in the logger makes the test fail instead of hang.
    for (int spin = 0; written == seen && spin < 5'000'000; ++spin) std::this_thread::yield();
    ASSERT_GT(written.load(), seen) << "the writer stalled";
    // Verbose alternates to make the set-ups differ; info lines pass either way, so none may be
    // missing.
    ASSERT_TRUE(lg::initLogger(false, logs, i % 2 == 0));
  }
  done = true;
  writer.join();

  // One pass over the log: the writer's lines must be exactly 0, 1, 2, ...
  // up to the last one written, each once, in order.
  const std::string text = main_log();
  const std::string marker = ":: Writer : Kestrune Test :: seq ";
  int expected = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    // The full stop closes the number, so 1 cannot be mistaken for the start of 12, and a line cut
    // short is noticed.
    const std::size_t end = text.find(".\n", begin);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(text.substr(begin, end - begin), std::to_string(expected)) << "lost, doubled or out of order";
    ++expected;
  }
  // Read after the join, so the count is final; this also catches lines missing at the end, which
  // the loop cannot see.
  EXPECT_EQ(expected, written.load());
}

TEST_F(LoggerTest, MaskingFollowsItsSwitches) {
  // One combination of switches and the masking it must produce. Secrets and user names are
  // tracked apart because they have separate switches.
  struct Row {
    const char* name;
    int blacklist;
    int usernames;
    bool dev;
    bool initialized;
    bool config;
    bool secrets_masked;
    bool names_masked;
  };
  // DEV or a missing config turns off both kinds. Before initialisation just the names stay
  // readable, while secrets are already masked.
  const Row rows[] = {
      {"all-on", 1, 1, false, true, true, true, true},
      {"blacklist-off", 0, 1, false, true, true, false, true},
      {"usernames-off", 1, 0, false, true, true, true, false},
      {"dev", 1, 1, true, true, true, false, false},
      {"before-initialized", 1, 1, false, false, true, true, false},
      {"no-config", 1, 1, false, true, false, false, false},
  };
  // Registered once for all rows: the words survive the repeated initLogger calls below.
  lg::add_mask_words({"Sekr3tWord"});
  lg::filter_usernames({"Rowenamaria"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set("LOG_BLACKLIST", row.blacklist);
    set("LOG_BLACKLIST_USERNAMES", row.usernames);
    vornix::DEV = row.dev;
    vornix::INITIALIZED = row.initialized;
    std::unique_ptr<vornix::Config> parked;
    // Comes after the settings are written, because set() needs a config. The second swap, after
    // the line is logged, brings it back for the next row.
    if (!row.config) parked.swap(vornix::CONFIG);
    const std::string dir = folder(row.name);
    ASSERT_TRUE(lg::initLogger(false, dir, false));
    // One sample of each kind: a registered word, a public address, a mail address, a user name in
    // another case than registered, and a token recognised by its parameter.
    lg::info("Kestrune Test :: {} {} {} {} {}", "Sekr3tWord", "8.8.8.8", "someone@example.com", "ROWENAMARIA",
             "/x?X-Plex-Token=Tok3nValue");
    if (!row.config) parked.swap(vornix::CONFIG);

    const std::string text = read_file(dir + "/" + lg::FILENAME);
    // The address, the mail address and the token follow the switch for secrets. Of the mail
    // address the first two letters and the last one before the @ remain.
    const std::string secrets = row.secrets_masked ? "**************** ***.***.***.*** so********e@******** "
                                                   : "Sekr3tWord 8.8.8.8 someone@example.com ";
    // The visible letters come from the registered spelling, not from the logged one: ROWENAMARIA
    // is shown with a lower-case o and a.
    const std::string name = row.names_masked ? "Ro********a" : "ROWENAMARIA";
    const std::string token = row.secrets_masked ? "****************" : "Tok3nValue";
    EXPECT_EQ(count_of(text, ": Kestrune Test :: " + secrets + name + " /x?X-Plex-Token=" + token + "\n"), 1u) << text;
  }
}

// There is no initLogger between the two lines, so the setting has to be looked up for the line
// itself rather than remembered from the set-up.
TEST_F(LoggerTest, SwitchingMaskingOffTakesEffectAtOnce) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  lg::add_mask_words({"Sw1tchWord"});
  lg::info("Kestrune Test :: one Sw1tchWord");
  set("LOG_BLACKLIST", 0);
  lg::info("Kestrune Test :: two Sw1tchWord");
  const std::string text = main_log();
  EXPECT_EQ(count_of(text, "one ****************\n"), 1u);
  EXPECT_EQ(count_of(text, "two Sw1tchWord\n"), 1u);
}

TEST_F(LoggerTest, LineThatCannotBeMaskedIsWithheldNeverWrittenAsItIs) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  lg::add_mask_words({"Fa1lWord"});
  // Stands in for a failure inside masking, which could not be provoked reliably otherwise.
  lg::set_mask_override([](std::string) -> std::string { throw std::runtime_error("no memory left"); });
  lg::info("Kestrune Test :: one Fa1lWord 8.8.8.8");
  try {
    throw std::runtime_error("Fa1lWord in the exception");
  } catch (const std::exception&) {
    // The exception's own text contains the word too, so message and appended text must be
    // withheld together.
    lg::exception("Kestrune Test :: two Fa1lWord");
  }
  // Without this the third line would be withheld as well; it shows that logging recovers once
  // masking works.
  lg::set_mask_override(nullptr);
  lg::info("Kestrune Test :: three Fa1lWord");

  const std::string text = main_log();
  EXPECT_EQ(text.find("Fa1lWord"), std::string::npos) << text;
  EXPECT_EQ(text.find("8.8.8.8"), std::string::npos) << text;
  // One replacement for each of the two failed lines: the entry still appears, with its stamp and
  // thread, so a reader can tell that something was logged.
  EXPECT_EQ(count_of(text, std::string(" : ") + std::string(lg::WITHHELD_LINE) + "\n"), 2u) << text;
  EXPECT_EQ(count_of(text, "three ****************\n"), 1u) << text;
}

TEST_F(LoggerTest, SecretSettingsBecomeMaskWords) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // An array is not a set of named settings, so it is ignored and its text stays readable.
  lg::blacklist_config(vornix::Json::array({"NotAMap123"}));
  // The key decides whether a value is secret, in capitals or not, and the value must be a long
  // enough string: "abcd5" is too short, "six6ch" just reaches six characters. Surrounding blanks
  // are removed before the word is registered.
  lg::blacklist_config(vornix::Json{{"NEWSLETTER_PASSWORD", "Newsl3tterPw"},
                                    {"SHORT_TOKEN", "abcd5"},
                                    {"HTTPS_KEY", "/data/server.key"},
                                    {"token", "  Spaced0ut  "},
                                    {"ANY_ID", 123456789},
                                    {"PLAIN_NAME", "Plaintext1"},
                                    {"SIX_SECRET", "six6ch"}});
  struct Row {
    std::string value;
    bool masked;
  };
  const std::vector<Row> rows = {{"Newsl3tterPw", true}, {"abcd5", false},     {"/data/server.key", false},
                                 {"Spaced0ut", true},    {"123456789", false}, {"Plaintext1", false},
                                 {"six6ch", true},       {"NotAMap123", false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The index makes the searched text unique, so a row cannot be satisfied by the line of
    // another.
    lg::info("Kestrune Test :: value {} <{}>", i, rows[i].value);
    const std::string shown = rows[i].masked ? std::string(16, '*') : rows[i].value;
    EXPECT_EQ(count_of(main_log(), "Kestrune Test :: value " + std::to_string(i) + " <" + shown + ">\n"), 1u)
        << rows[i].value;
  }
}

TEST_F(LoggerTest, UserNamesComeFromTheProvider) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  // The second name is too short to be masked and has to appear as it is.
  lg::set_usernames_provider([] { return std::vector<std::string>{"Providedname1", "abc"}; });
  lg::filter_usernames();
  // A failing provider must not let the exception out of filter_usernames: it is logged, and the
  // names loaded earlier stay in force.
  lg::set_usernames_provider([]() -> std::vector<std::string> { throw std::runtime_error("no users table"); });
  lg::filter_usernames();
  lg::set_usernames_provider(nullptr);
  // With no provider set the call neither fails nor logs a second error, and it does not clear the
  // names.
  lg::filter_usernames();
  lg::info("Kestrune Test :: providedname1 and abc");

  const std::string text = main_log();
  EXPECT_EQ(count_of(text, "Unable to load the user names to mask: no users table\n"), 1u);
  EXPECT_EQ(count_of(text, ": Kestrune Test :: Pr********1 and abc\n"), 1u);
}

TEST_F(LoggerTest, ThreadThatThrowsIsLoggedOnceWithATrace) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  ASSERT_TRUE(lg::initLogger(false, logs, false));  // hooks installed twice
  // The exception is caught and logged within the started thread, so join() returns normally and
  // the test goes on.
  vornix::threads::start("Thrower", [] { throw std::runtime_error("boom-7"); }).join();
  // A thrown int has no what(), so the log can name just its type.
  vornix::threads::start("OddThrower", [] { throw 42; }).join();

  const std::string text = main_log();
  EXPECT_EQ(count_of(text, "Uncaught exception: "), 2u) << text;
  EXPECT_EQ(
      count_of(text, " - ERROR   :: Thrower : Uncaught exception: std::runtime_error: boom-7\nStack trace:\n  #0 "), 1u)
      << text;
  EXPECT_EQ(count_of(text, " - ERROR   :: OddThrower : Uncaught exception: int\nStack trace:\n  #0 "), 1u) << text;
}

TEST_F(LoggerTest, ExceptionAppendsTheExceptionBeingHandled) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  try {
    throw std::out_of_range("idx-9");
  } catch (...) {
    // Has to be called inside the handler, where the current exception can still be found; its
    // type and text follow the formatted message on a line of their own.
    lg::exception("Kestrune Test :: failed {}", "here");
  }
  EXPECT_EQ(count_of(main_log(),
                     " - ERROR   :: MainThread : Kestrune Test :: failed here\nstd::out_of_range: "
                     "idx-9\nStack trace:\n  #0 "),
            1u)
      << main_log();
}

TEST_F(LoggerTest, ExceptionEscapingAPlainThreadIsLoggedBeforeTheProcessEnds) {
  // The fast style forks at the statement, so the child writes into this test's folder. The
  // threadsafe style would run the test again in a new process, set-up included, where logs could
  // be another folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A plain std::thread has nothing to catch the exception, so the process is terminated. The
  // pattern is matched against what the child printed to standard error.
  EXPECT_DEATH(
      {
        lg::initLogger(false, logs, false);
        std::thread([] { throw std::logic_error("fatal-xyz"); }).join();
      },
      "fatal-xyz");
  // The child's memory is gone, but its file remains, which proves that the line was written
  // before the process ended.
  const std::string text = main_log();
  EXPECT_EQ(count_of(text, "Uncaught exception: std::logic_error: fatal-xyz\nStack trace:\n  #0 "), 1u) << text;
}

TEST_F(LoggerTest, NothingIsWrittenAfterShutdown) {
  ASSERT_TRUE(lg::initLogger(false, logs, false));
  lg::info("Kestrune Test :: before");
  lg::shutdown();
  // Even the most severe level used here is refused, so callers that ask first skip building the
  // message.
  EXPECT_FALSE(lg::enabled(lg::Channel::main, lg::Level::error));
  lg::error("Kestrune Test :: after");
  const std::string text = main_log();
  EXPECT_EQ(count_of(text, "before"), 1u);
  EXPECT_EQ(count_of(text, "after"), 0u);
}

TEST_F(LoggerTest, UnusableFolderLeavesTheConsole) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The missing folder is not created. Opening fails for each of the three log files, hence three
  // messages, yet the console part of the set-up still takes effect.
  const bool opened = lg::initLogger(true, tmp.file("missing/deeper"), false);
  lg::info("Kestrune Test :: still here");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
  EXPECT_EQ(count_of(err, "Kestrune Logger :: Unable to open log file "), 3u) << err;
  EXPECT_EQ(count_of(out, "INFO :: MainThread : Kestrune Test :: still here\n"), 1u);
}

}  // namespace
