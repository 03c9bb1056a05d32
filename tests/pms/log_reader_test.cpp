/*
 * Tests the log reader on real files, from listing log names and cutting off a file's last lines
 * to turning those lines into JSON rows. The fixture points a setting at a temporary folder, and
 * the reader finds its files through that setting, so files must be written before the call under
 * test. The tail tests go below that level and hand the reader a wrapper that counts reads, which
 * shows the cost as well as the result. Refused names, failed opens and unset folders are told
 * apart by the returned value together with what reached the log.
 */
#include "vornix/pms/log_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pms_test.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using log_reader::ReadableFile;

// A file whose reads are counted.
class CountingFile : public ReadableFile {
 public:
  // Goes through the reader's own open function, so the counts are for real file access; a failed
  // open is reported with its error text.
  explicit CountingFile(const std::string& path) {
    std::string error;
    file_ = log_reader::open_file(path, error);
    EXPECT_TRUE(file_) << error;
  }
  std::uint64_t size() override { return file_->size(); }
  // Counts the bytes returned, not those asked for, so a block read twice is counted twice.
  std::string read_from(std::uint64_t offset) override {
    std::string bytes = file_->read_from(offset);
    bytes_read += bytes.size();
    ++reads;
    return bytes;
  }
  std::uint64_t bytes_read = 0;
  int reads = 0;

 private:
  std::unique_ptr<ReadableFile> file_;
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test starts with an existing folder and the setting pointing at it; tests of an unset or
// absent folder change the setting afterwards.
class LogReaderTest : public test::PmsTest {
 protected:
  void SetUp() override {
    PmsTest::SetUp();
    fs::create_directories(folder());
    CONFIG->set_setting("PMS_LOGS_FOLDER", folder());
  }
  std::string folder() const { return tmp.file("pms_logs"); }
  std::string in_folder(const std::string& name) const { return folder() + "/" + name; }
};

// Rotated logs (".1.log"), the statistics log, the upper-case extension and a directory named like
// a log are left out. A link counts by its target: "l.log" leads to a regular file and is listed,
// "dangling.log" leads nowhere and is not.
TEST_F(LogReaderTest, ListsCurrentLogsOnlyInFolderOrder) {
  for (const char* name : {"Plex Media Server.log", "Plex Media Server.1.log", "Plex Media Scanner.log",
                           "Plex Transcoder Statistics.log", "x.LOG", "notes.txt", "target.txt"})
    test::write_file(in_folder(name), "line\n");
  fs::create_directories(in_folder("sub.log"));
  fs::create_symlink(in_folder("target.txt"), in_folder("l.log"));
  fs::create_symlink(in_folder("missing.txt"), in_folder("dangling.log"));

  const std::set<std::string> expected = {"Plex Media Server", "Plex Media Scanner", "l"};
  std::vector<std::string> in_order;  // as the folder lists them: the reader must not sort
  for (const auto& entry : fs::directory_iterator(folder())) {
    std::string stem = entry.path().stem().string();
    if (expected.count(stem) && entry.path().extension() == ".log") in_order.push_back(stem);
  }
  EXPECT_EQ(log_reader::list_plex_logs(), in_order);
  // Keeps the comparison from passing on two lists that lack the same name.
  EXPECT_EQ(in_order.size(), 3u);
}

// An empty setting and a path that does not exist both give an empty list; an exception from
// walking the folder would fail the test.
TEST_F(LogReaderTest, NoFolderListsNothing) {
  CONFIG->set_setting("PMS_LOGS_FOLDER", "");
  EXPECT_TRUE(log_reader::list_plex_logs().empty());
  CONFIG->set_setting("PMS_LOGS_FOLDER", tmp.file("absent"));
  EXPECT_TRUE(log_reader::list_plex_logs().empty());
}

TEST_F(LogReaderTest, TailReadsBackwardsByBlocks) {
  struct Case {
    std::string content;
    std::int64_t lines;
    std::size_t block;
    std::vector<std::string> expected;
  };
  // In the first case the last 4 bytes are "ccc\n", one line of the two wanted, so the reader goes
  // back to 8 bytes, "\nbb\nccc\n". That splits into three lines, of which the last two are
  // returned.
  const std::vector<Case> cases = {
      {"a\nbb\nccc\n", 2, 4, {"bb\n", "ccc\n"}},
      {"a\nbb\nccc\n", 1, 4, {"ccc\n"}},
      {"a\nbb\nccc", 2, 4098, {"bb\n", "ccc"}},  // the last line needs no line end
      {"a\r\nbb\r\n", 5, 4098, {"a\r\n", "bb\r\n"}},
      {"a\nbb\nccc\n", 0, 4, {}},
      {"", 3, 4098, {}},
      // Exactly as many lines as asked for after a seek: the first may be cut.
      {"aaaa\nbbbbbb\n", 1, 4, {"bbb\n"}},
  };
  for (const Case& c : cases) {
    test::write_file(in_folder("t.log"), c.content);
    CountingFile file(in_folder("t.log"));
    EXPECT_EQ(log_reader::tail(file, c.lines, c.block), c.expected) << c.content << " lines " << c.lines;
  }
}

// Five lines of 20 bytes are fewer than the 20 lines wanted and smaller than one block. The reader
// must notice the start of the file and stop after one read.
TEST_F(LogReaderTest, ShortFileIsReadWholeAtOnce) {
  std::string content;
  for (char c : std::string("abcde")) content += std::string(19, c) + "\n";
  test::write_file(in_folder("short.log"), content);
  CountingFile file(in_folder("short.log"));
  const auto lines = log_reader::tail(file, 20);
  ASSERT_EQ(content.size(), 100u);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front(), std::string(19, 'a') + "\n");
  EXPECT_EQ(file.reads, 1);
  EXPECT_EQ(file.bytes_read, 100u);
}

TEST_F(LogReaderTest, LargeLogCostsOnlyItsLastBlocks) {
  const std::string path = in_folder("big.log");
  {
    std::ofstream out(path, std::ios::binary);
    out << "head\n";
  }
  // The added bytes read as zeros without a line end, so they merge with the first log line, which
  // lies outside the last 20.
  fs::resize_file(path, 50'000'000);  // sparse: fifty megabytes before the lines
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < 40; ++i) out << "2024-01-01 00:00:" << i << " [0x1] INFO - line " << i << "\n";
  }
  CountingFile file(path);
  const auto lines = log_reader::tail(file, 20);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "2024-01-01 00:00:20 [0x1] INFO - line 20\n");
  EXPECT_EQ(lines.back(), "2024-01-01 00:00:39 [0x1] INFO - line 39\n");
  // The 40 lines take 1,620 bytes, so one 4098-byte block holds them all. The bound leaves room
  // for one further step that rereads two blocks.
  EXPECT_LE(file.bytes_read, 3u * 4098u);
}

// With a cap of 7, a request for a billion lines yields m23 to m29. Zero and negative counts give
// an empty list, and a count below the cap is used as it is.
TEST_F(LogReaderTest, WindowIsHeldToTheLineCap) {
  std::string content;
  for (int i = 0; i < 30; ++i) content += "t [1] INFO - m" + std::to_string(i) + "\n";
  test::write_file(in_folder("Plex Media Server.log"), content);
  CONFIG->set_setting("PMS_LOGS_LINE_CAP", 7);

  auto huge = log_reader::get_log_tail(1'000'000'000);
  ASSERT_TRUE(huge);
  ASSERT_EQ(huge->size(), 7u);
  EXPECT_EQ((*huge)[6][2], "m29\n");
  EXPECT_EQ(log_reader::get_log_tail(-5), Json::array());
  EXPECT_EQ(log_reader::get_log_tail(0), Json::array());
  EXPECT_EQ(log_reader::get_log_tail(3)->size(), 3u);
}

TEST_F(LogReaderTest, ParsesTimeLevelAndMessage) {
  test::write_file(in_folder("Plex Media Server.log"),
                   "Jan 01, 2024 10:00:00.123 [0x7f01] DEBUG - Request: GET /x\r\n"
                   "   \n"
                   "Jan 01, 2024 10:00:01.000 [0x7f02] INFO - a - b\n"
                   "garbage without brackets\n"
                   "\n"
                   "Jan 01, 2024 10:00:02.000 [0x7f03] no level here\n"
                   "Jan 01, 2024 10:00:03.000 [0x7f04] WARN - bad \xff byte\n");
  mark();
  const auto lines = log_reader::get_log_tail(20, true, "");
  ASSERT_TRUE(lines);
  // Seven input lines give five rows: the two blank ones are dropped, while the one without
  // brackets and the one without a level each become this placeholder. The message starts after
  // the first " - ", so "a - b" stays whole, and the invalid byte 0xFF becomes U+FFFD.
  const Json placeholder = Json::array({"", "", "Unable to parse log line."});
  EXPECT_EQ(*lines, Json::array({
                        Json::array({"Jan 01, 2024 10:00:00.123", "DEBUG", "Request: GET /x\r\n"}),
                        Json::array({"Jan 01, 2024 10:00:01.000", "INFO", "a - b\n"}),
                        placeholder,
                        placeholder,
                        Json::array({"Jan 01, 2024 10:00:03.000", "WARN", "bad \xEF\xBF\xBD byte\n"}),
                    }));
  // Two lines failed to parse, yet the error is logged once per call, not once per line.
  EXPECT_EQ(count(log(), "Kestrune was unable to parse some lines of the Plex Media Server log."), 1u) << log();
  EXPECT_TRUE(logged("ERROR", "unable to parse some lines"));
}

// With parsing off, nothing is dropped or replaced by a placeholder, and a line of unknown form
// causes no warning.
TEST_F(LogReaderTest, RawLinesAreAsciiWithBlankLinesKept) {
  test::write_file(in_folder("Plex Media Scanner.log"), "Caf\xC3\xA9 [1] INFO - x\n\nnot a log line\n");
  mark();
  const auto lines = log_reader::get_log_tail(20, false, "Plex Media Scanner");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, Json::array({"Cafe [1] INFO - x\n", "\n", "not a log line\n"}));
  EXPECT_TRUE(quiet()) << log();
}

// A refused name gives nullopt, unlike the empty list for a file that cannot be opened. The target
// exists in all three cases, so the refusal comes from its place outside the folder, reached by a
// parent step, an absolute path or a link.
TEST_F(LogReaderTest, PathsOutOfTheFolderAnswerNothingSilently) {
  test::write_file(tmp.file("secret.log"), "t [1] INFO - secret\n");
  fs::create_symlink(tmp.file("secret.log"), in_folder("link.log"));
  test::write_file(in_folder("inside.log"), "t [1] INFO - inside\n");
  mark();
  const std::string absolute = tmp.file("secret");
  for (const std::string& name : {std::string("../secret"), absolute, std::string("link")})
    EXPECT_EQ(log_reader::get_log_tail(20, true, name), std::nullopt) << name;
  EXPECT_EQ(log(), "");

  // Steps that stay inside the folder are fine.
  fs::create_directories(in_folder("sub"));
  const auto inside = log_reader::get_log_tail(20, true, "sub/../inside");
  ASSERT_TRUE(inside);
  EXPECT_EQ((*inside)[0][2], "inside\n");
}

// A missing file and a directory named like a log both give an empty list plus an error with the
// system's reason.
TEST_F(LogReaderTest, UnsetFolderOrUnopenableFileAnswersAnEmptyList) {
  fs::create_directories(in_folder("folder.log"));
  mark();
  EXPECT_EQ(log_reader::get_log_tail(20, true, "absent"), Json::array());
  EXPECT_TRUE(logged("ERROR", "Unable to open Plex Log file. No such file or directory")) << log();
  EXPECT_EQ(log_reader::get_log_tail(20, true, "folder"), Json::array());
  EXPECT_TRUE(logged("ERROR", "Unable to open Plex Log file. Is a directory")) << log();

  test::write_file(in_folder("Plex Media Server.log"), "t [1] INFO - m\n");
  CONFIG->set_setting("PMS_LOGS_FOLDER", "");
  // Drops the two errors above from log(), so the empty log below speaks for the unset folder
  // alone, which is not reported even though the log file exists.
  mark();
  EXPECT_EQ(log_reader::get_log_tail(), Json::array());
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace vornix
