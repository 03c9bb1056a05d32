// The logs page's own parser of the logger's line layout and its table:
// continuation lines folded under their entry, the level filter, the
// search, both sort directions and the paging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/web/routes/logs.h"

namespace vornix::test {
namespace {

namespace lv = web::log_viewer;

// Six entries; the error carries a stack trace of three lines, two of them
// indented; two entries share one time.
constexpr const char* kLog =
    "2024-05-01 10:00:00 - INFO    :: MainThread : Kestrune starting\n"
    "2024-05-01 10:00:01 - DEBUG   :: MainThread : Reading <config>\n"
    "2024-05-01 10:00:02 - WARNING :: Activity : Stream lost - retrying : soon\n"
    "2024-05-01 10:00:03 - ERROR   :: Worker-1 : Uncaught exception: boom\n"
    "Traceback:\n"
    "  at frame <one>\n"
    "    at frame two\r\n"
    "2024-05-01 10:00:03 - INFO    :: Worker-2 : Same second as the error\n"
    "2024-05-01 10:00:04 - INFO    :: MainThread : warning words inside an info line\n";

std::vector<std::string> times(const Json& table) {
  std::vector<std::string> out;
  for (const auto& row : table["data"]) out.push_back(row[0].get<std::string>() + "|" + row[1].get<std::string>());
  return out;
}

TEST(LogViewerTest, StackTraceFoldsUnderItsEntryIndentedAndSanitised) {
  const lv::Entries entries = lv::parse(kLog);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[3].time, "2024-05-01 10:00:03");
  EXPECT_EQ(entries[3].level, "ERROR");
  EXPECT_EQ(entries[3].message,
            "Uncaught exception: boom<br>Traceback:<br>&nbsp;&nbsp;&nbsp;&nbsp;at frame &lt;one&gt;"
            "<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;at frame two");
  // The message is what follows the thread's " : ", later separators kept.
  EXPECT_EQ(entries[2].message, "Stream lost - retrying : soon");
  EXPECT_EQ(entries[1].message, "Reading &lt;config&gt;");
}

TEST(LogViewerTest, LinesBeforeTheFirstEntryAreKeptAsTheirOwnEntry) {
  const lv::Entries entries = lv::parse("  half a trace\n2024-05-01 10:00:00 - INFO    :: T : first\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time, "");
  EXPECT_EQ(entries[0].level, "");
  EXPECT_EQ(entries[0].message, "&nbsp;&nbsp;&nbsp;&nbsp;half a trace");
  // A line that only looks like a layout (no time in front) continues.
  const lv::Entries loose = lv::parse("2024-05-01 10:00:00 - INFO    :: T : first\nnot a time - INFO :: T : x\n");
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].message, "first<br>not a time - INFO :: T : x");
  EXPECT_TRUE(lv::parse("").empty());
}

TEST(LogViewerTest, FilterSearchSortAndPaging) {
  const lv::Entries entries = lv::parse(kLog);
  struct Case {
    const char* name;
    lv::Query query;
    std::vector<std::string> rows;
    std::size_t filtered;
  };
  const std::string t0 = "2024-05-01 10:00:00", t1 = "2024-05-01 10:00:01", t2 = "2024-05-01 10:00:02",
                    t3 = "2024-05-01 10:00:03", t4 = "2024-05-01 10:00:04";
  const std::vector<Case> cases = {
      {"time ascending keeps file order",
       {},
       {t0 + "|INFO", t1 + "|DEBUG", t2 + "|WARNING", t3 + "|ERROR", t3 + "|INFO", t4 + "|INFO"},
       6},
      {"desc: newest first, equal times reversed",
       {"", "", "", "desc"},
       {t4 + "|INFO", t3 + "|INFO", t3 + "|ERROR", t2 + "|WARNING", t1 + "|DEBUG", t0 + "|INFO"},
       6},
      {"WARNING keeps warnings and errors", {"WARNING"}, {t2 + "|WARNING", t3 + "|ERROR"}, 2},
      {"ERROR keeps errors", {"ERROR"}, {t3 + "|ERROR"}, 1},
      {"an unknown level keeps all",
       {"NOTICE"},
       {t0 + "|INFO", t1 + "|DEBUG", t2 + "|WARNING", t3 + "|ERROR", t3 + "|INFO", t4 + "|INFO"},
       6},
      {"level names are exact",
       {"warning"},
       {t0 + "|INFO", t1 + "|DEBUG", t2 + "|WARNING", t3 + "|ERROR", t3 + "|INFO", t4 + "|INFO"},
       6},
      // "warning" is both the level and a word of the message of one entry
      // each, and found in either without regard to case: each entry once.
      {"search in level or message, once", {"", "WaRnInG"}, {t2 + "|WARNING", t4 + "|INFO"}, 2},
      {"search reaches the folded trace", {"", "frame two"}, {t3 + "|ERROR"}, 1},
      {"search on the time", {"", "10:00:01"}, {t1 + "|DEBUG"}, 1},
      {"search and level together", {"INFO", "same second"}, {t3 + "|INFO"}, 1},
      {"by level ascending, stable",
       {"", "", "2", "asc"},
       {t1 + "|DEBUG", t3 + "|ERROR", t0 + "|INFO", t3 + "|INFO", t4 + "|INFO", t2 + "|WARNING"},
       6},
      {"by message descending", {"ERROR", "", "1", "desc"}, {t3 + "|ERROR"}, 1},
      {"length -1 gives every entry from start",
       {"", "", "", "", 2, -1},
       {t2 + "|WARNING", t3 + "|ERROR", t3 + "|INFO", t4 + "|INFO"},
       6},
      {"a page", {"", "", "", "desc", 1, 2}, {t3 + "|INFO", t3 + "|ERROR"}, 6},
      {"a page past the end", {"", "", "", "", 5, 10}, {t4 + "|INFO"}, 6},
      {"start beyond every entry", {"", "", "", "", 50, 10}, {}, 6},
      {"length 0", {"", "", "", "", 0, 0}, {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json table = lv::table(entries, c.query);
    EXPECT_EQ(times(table), c.rows);
    EXPECT_EQ(table["recordsFiltered"], c.filtered);
    EXPECT_EQ(table["recordsTotal"], 6);
    EXPECT_FALSE(table.contains("draw"));
  }
  // Sorting by message orders the message texts.
  const Json by_message = lv::table(entries, {"INFO", "", "1", "asc"});
  std::vector<std::string> messages;
  for (const auto& row : by_message["data"]) messages.push_back(row[2]);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages.front(), "Kestrune starting");
  EXPECT_EQ(messages[2], "Stream lost - retrying : soon");
  EXPECT_EQ(messages.back(), "warning words inside an info line");
}

}  // namespace
}  // namespace vornix::test
