/*
 * Checks the settings format mainly by round trip: a tree is dumped to text, parsed again and must
 * come back equal, for chosen texts, list shapes and random values. Hand-written and malformed
 * files test the parser alone, including what it reports. Values come back as strings or lists of
 * strings, so the text itself must tell a one-item list from plain text. Random files may be
 * refused, but only with ParseError.
 */
#include "vornix/core/ini.h"
#include "vornix/core/helpers.h"

#include <gtest/gtest.h>

#include <random>

using vornix::Json;
namespace ini = vornix::ini;

TEST(IniTest, EveryTextRoundTrips) {
  const std::string texts[] = {
      "",
      "plain",
      "a, b",
      "a,b",
      "x # not a comment",
      "#",
      "\"double\"",
      "'single'",
      "it's \"mixed\" quotes",
      "\"",
      "'",
      "  leading",
      "trailing  ",
      "\ttab",
      "line one\nline two",
      "crlf\r\nend",
      "C:\\Users\\me\\new folder",
      "back\\slash at end\\",
      "\\x41 literal escape text",
      "grüße 日本 🎬",
      "key = value",
      "[Section]",
      "[[nested]]",
      ",",
      "ctrl\x01\x7f",
      std::string("bad utf8 \xff\xfe ok"),
  };
  for (const auto& text : texts) {
    // Each text is tried as a plain value, as the first of two items and as the only item, because
    // commas and quotes matter differently in each place.
    Json tree = {{"General", {{"k", text}, {"list", Json::array({text, "x"})}, {"one", Json::array({text})}}}};
    std::string file = ini::dump(tree);
    // The file must be valid UTF-8 even when the value is not, so bad bytes have to be written as
    // escapes. The literal \x41 text above must then not be mistaken for such an escape.
    EXPECT_TRUE(vornix::helpers::valid_utf8(file)) << text;
    EXPECT_EQ(file.find("\n\n"), std::string::npos) << "value broke a line: " << text;
    ini::Document doc;
    ASSERT_NO_THROW(doc = ini::parse(file)) << file;
    EXPECT_EQ(doc.tree, tree) << file;
  }
}

TEST(IniTest, ListShapesAndNestedSections) {
  // after_nested stands behind the nested section in the tree. Written in that order, it would be
  // read back as a member of [[get_file_sizes_hold]].
  Json tree = {{"General",
                {{"empty", Json::array()},
                 {"one", Json::array({"a"})},
                 {"many", Json::array({"a", "b c", ""})},
                 {"get_file_sizes_hold", {{"section_ids", Json::array({"1", "2"})}, {"rating_keys", Json::array()}}},
                 {"after_nested", "v"}}},
               {"Unknown", {{"x", "1"}}}};
  std::string file = ini::dump(tree);
  // A lone comma marks an empty list and a trailing comma a one-item list. Without them "empty ="
  // would read as an empty string and "one = a" as the text "a".
  EXPECT_NE(file.find("empty = ,\n"), std::string::npos) << file;
  EXPECT_NE(file.find("one = a,\n"), std::string::npos) << file;
  EXPECT_NE(file.find("[[get_file_sizes_hold]]"), std::string::npos) << file;
  Json back = ini::parse(file).tree;
  // Plain entries come first in a section; nested sections follow them.
  EXPECT_EQ(back["General"]["after_nested"], "v");
  EXPECT_EQ(back["General"]["get_file_sizes_hold"], tree["General"]["get_file_sizes_hold"]);
  EXPECT_EQ(back["General"]["many"], tree["General"]["many"]);
  EXPECT_EQ(back["Unknown"], tree["Unknown"]);
}

TEST(IniTest, ReadsHandWrittenDialect) {
  // The input mixes a byte order mark, both kinds of line ending, indentation and trailing
  // comments, all of which the parser has to accept.
  auto doc = ini::parse(
      "\xef\xbb\xbf# comment line\r\n"
      "[General]\r\n"
      "  plain = some text   # trailing comment\n"
      "list = a, b,c ,\n"
      "quoted = \"a, b\"  # comment\n"
      "single = 'C:\\new'\n"
      "empty =\n"
      "eq = a=b\n"
      "[Other]\n"
      "x = 1\n");
  const Json& g = doc.tree["General"];
  EXPECT_EQ(g["plain"], "some text");
  // Blanks around items are dropped, and the last comma ends the list without adding an empty
  // fourth item.
  EXPECT_EQ(g["list"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(g["quoted"], "a, b");
  // Single quotes keep the backslash as it is, so \n in the path does not become a line break.
  EXPECT_EQ(g["single"], "C:\\new");
  EXPECT_EQ(g["empty"], "");
  EXPECT_EQ(g["eq"], "a=b");
  // raw_lists keeps the unsplit text of a value that was read as a list. The quoted value has a
  // comma too but is plain text, so it gets no entry.
  EXPECT_EQ(doc.raw_lists["General"]["list"], "a, b,c ,");
  EXPECT_FALSE(doc.raw_lists["General"].contains("quoted"));
  EXPECT_EQ(doc.tree["Other"]["x"], "1");
  // Section order is file order.
  EXPECT_EQ(doc.tree.begin().key(), "General");
}

TEST(IniTest, RejectsMalformedTextWithLine) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"[General]\nno equals sign\n", "line 2"},
      {"key = value\n", "outside any section"},
      {"[General\n", "line 1"},
      {"[General]]\n", "malformed"},
      {"[]\n", "malformed"},
      {"[General]\nk = \"unterminated\n", "unterminated"},
      {"[General]\nk = \"a\" b\n", "after a quoted value"},
      {"[General]\n = v\n", "without a key"},
      {"[General]\nk = 1\nk = 2\n", "duplicate key"},
      {"[General]\n[General]\n", "duplicate section"},
      {"[[nested]]\n", "outside any section"},
      {"[A]\n[[[deep]]]\n", "more than two levels"},
      {"[General]\nk = \xc3\x28\n", "UTF-8"},
      {"[General]\nk = \xed\xa0\x80\n", "UTF-8"},  // a surrogate
      {"[General]\nk = \xc0\xaf\n", "UTF-8"},      // overlong
  };
  // Each message must name its cause or its line, counted from 1. An exception of another type is
  // not caught here and fails the test.
  for (const auto& c : cases) {
    try {
      ini::parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ini::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

namespace {
// Random text over the characters that matter to the dialect, plus a few
// non-ASCII and invalid bytes.
std::string random_text(std::mt19937& rng, std::size_t max_len) {
  // Some pieces only gain a meaning beside others: \x4 followed by 0 looks like a complete escape,
  // and alone it looks like a broken one.
  static const std::string pieces[] = {"a", "Z",  "0",  " ", "\t",  ",",    "#", "\"", "'",    "\\",   "=", "[",
                                       "]", "\n", "\r", "x", "\\n", "\\x4", "é", "日", "\xff", "\x01", "  "};
  std::string out;
  // The length counts pieces, not bytes, and runs from 0 to max_len inclusive.
  std::size_t len = rng() % (max_len + 1);
  for (std::size_t i = 0; i < len; ++i) out += pieces[rng() % std::size(pieces)];
  return out;
}
}  // namespace

TEST(IniTest, RandomValuesRoundTrip) {
  // The fixed seed repeats the same values on every run, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    Json list = Json::array();
    for (std::size_t i = rng() % 4; i > 0; --i) list.push_back(random_text(rng, 6));
    Json tree = {{"S", {{"text", random_text(rng, 12)}, {"list", list}, {"nested", {{"k", random_text(rng, 8)}}}}}};
    std::string file = ini::dump(tree);
    ASSERT_TRUE(vornix::helpers::valid_utf8(file));
    Json back;
    ASSERT_NO_THROW(back = ini::parse(file).tree) << file;
    ASSERT_TRUE(back == tree) << "round " << round << ":\n" << file;
  }
}

TEST(IniTest, RandomFilesParseOrFailCleanly) {
  std::mt19937 rng(7);
  int parsed = 0;
  for (int round = 0; round < 2000; ++round) {
    // The header comes first because an entry outside any section is refused, which would leave
    // few random files to parse.
    std::string file = "[S]\n" + random_text(rng, 40);
    try {
      Json tree = ini::parse(file).tree;
      ++parsed;
      // Whatever was read is written back so that it reads the same again.
      ASSERT_TRUE(ini::parse(ini::dump(tree)).tree == tree) << file;
    } catch (const ini::ParseError&) {
    }
  }
  // Guards against a parser that refuses everything, which would otherwise pass the loop.
  EXPECT_GT(parsed, 0);
}
