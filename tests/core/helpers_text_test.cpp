/*
 * Checks the helpers that take in outside text and structured data: UTF-8 repair, escaping, file
 * names, splitting, log lines, XML and JSON. Each table pairs raw input with the exact result, and
 * the malformed rows matter most, since the helpers differ in whether they repair, drop, return an
 * empty value or throw. The XML tests go from parse_xml, which yields a document or nothing, to
 * the converters built for whole texts, including limits on nesting and entities. The last tests
 * cover chunking, grouping and HDR detection on plain values.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "vornix/core/helpers.h"

using vornix::Json;
namespace h = vornix::helpers;

namespace {

// One mark replaces each longest run that could still have begun a valid sequence. E2 82 is a
// proper start cut short, so the pair gives one mark. C0 can't start anything, and A0 may not
// follow ED, so in those rows each byte gets its own.
TEST(TextTest, Utf8IsCheckedAndRepairedByMaximalInvalidParts) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape runs on through every hex digit: "\x80b" in one
  // piece would take the "b" into the escape.
  const Case cases[] = {
      {"ascii", "plain", true, "plain"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
      {"overlong",
       "a\xC0\x80"
       "b",
       false, "a" + r + r + "b"},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"cut short",
       "\xE2\x82"
       "A",
       false, r + "A"},
      {"cut at the end", "x\xF0\x9F\x8E", false, "x" + r},
      {"stray continuation", "\x80", false, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h::valid_utf8(c.text), c.valid);
    EXPECT_EQ(h::decode_utf8(c.text), c.repaired);
    // Repaired text must itself pass the check, so a caller can decode once and rely on the
    // result.
    EXPECT_TRUE(h::valid_utf8(h::decode_utf8(c.text)));
  }
}

TEST(TextTest, AsciiCaseAndBlanks) {
  EXPECT_EQ(h::upper_ascii("Token_\xC3\xA9z"), "TOKEN_\xC3\xA9Z");  // other bytes untouched
  EXPECT_EQ(h::lower_ascii("X-Plex-TOKEN"), "x-plex-token");
  EXPECT_TRUE(h::iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(h::iequals_ascii("Content-Type", "Content-Typ"));
  EXPECT_EQ(h::trim_blanks(" \t\r\n\f\v"
                           "value \t\r\n"),
            "value");
  EXPECT_EQ(h::trim_blanks(" \t "), "");
}

TEST(TextTest, LatinToAscii) {
  struct Case {
    const char* in;
    bool replace;
    const char* want;
  } cases[] = {
      {"Caf\xc3\xa9", false, "Cafe"},
      {"\xc2\xab"
       "Amélie"
       "\xc2\xbb",
       false, "&lt;&lt;Amelie&gt;&gt;"},
      {"Stra\xc3\x9f"
       "e \xc3\x86on \xc3\xbe",
       false, "Strasse Aeon th"},
      {"\xc2\xa9 \xc2\xbd \xc2\xb0", false, "{C} {1/2} {degrees}"},
      {"a\xc2\xa0"
       "b",
       false, "ab"},  // no-break space is not in the table
      {"a\xc2\xa0"
       "b",
       true, "a?b"},
      {"\xe6\x97\xa5\xe6\x9c\xac", false, ""},  // outside Latin-1
      {"\xe6\x97\xa5\xe6\x9c\xac", true, "??"},
      {"\xc9\x99", false, "e"},  // schwa, one of the two extra entries
      {"ok\xff"
       "!",
       true, "ok?!"},  // an invalid byte is one unknown character
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::latinToAscii(c.in, c.replace), c.want) << c.in;
}

// The quote mode affects HTML alone; escape_xml escapes both kinds of quote in each row. The
// single quote also differs, "&#x27;" in HTML and "&apos;" in XML. The string with a NUL is built
// with an explicit length of 6, since a plain literal would end at the NUL.
TEST(TextTest, HtmlAndXmlEscaping) {
  using Q = h::HtmlQuotes;
  struct Case {
    std::string in;
    Q quotes;
    std::string html;
    std::string xml;
  };
  const std::string both = "a<b>&\"c\" 'd'";
  const Case cases[] = {
      {both, Q::none, "a&lt;b&gt;&amp;\"c\" 'd'", "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;"},
      {both, Q::double_only, "a&lt;b&gt;&amp;&quot;c&quot; 'd'", "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;"},
      {both, Q::all, "a&lt;b&gt;&amp;&quot;c&quot; &#x27;d&#x27;", "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;"},
      // An entity in the text is text: escaped once more, never passed through.
      {"&lt;&amp;", Q::all, "&amp;lt;&amp;amp;", "&amp;lt;&amp;amp;"},
      // Multi-byte UTF-8, control characters and NUL pass untouched.
      {std::string("\xC3\xA9\t\x01\0x", 6), Q::all, std::string("\xC3\xA9\t\x01\0x", 6),
       std::string("\xC3\xA9\t\x01\0x", 6)},
      {"", Q::all, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(h::escape_html(c.in, c.quotes), c.html);
    EXPECT_EQ(h::escape_xml(c.in), c.xml);
    // Starting from "<p>" shows that the helper appends and leaves what is already in the string
    // alone and unescaped.
    std::string out = "<p>";
    h::append_escaped_html(out, c.in, c.quotes);
    EXPECT_EQ(out, "<p>" + c.html);
  }
  EXPECT_EQ(h::escape_html("'"), "&#x27;");  // the default escapes every quote
}

// Text is decomposed first, so accented letters and ligatures keep their ASCII part; what is still
// not ASCII is dropped, and separators and control characters become "_". In "../../etc/passwd"
// the dots stay but the slashes go, leaving a single name.
TEST(TextTest, FileNamesAndIllegalCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } names[] = {
      {"Am\xc3\xa9lie (2001) [1080p].mkv", "Amelie (2001) [1080p].mkv"},
      {"a/b\\c:d*e?f", "a_b_c_d_e_f"},
      {"\xef\xac\x81le", "file"},                // the fi ligature decomposes under NFKD
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", ".txt"},  // nothing ASCII to keep
      {"tab\there", "tab_here"},
      {"../../etc/passwd", ".._.._etc_passwd"},
  };
  for (const auto& c : names) EXPECT_EQ(h::clean_filename(c.in), c.want) << c.in;
  EXPECT_EQ(h::clean_filename("a b/c", ""), "a bc");
  EXPECT_EQ(h::replace_illegal_chars("a?b\"c*d:e|f<g>h/i"), "a_b_c_d_e_f_g_h_i");
  // In "folder" mode the slash stays, because the text is a path, and ":" is still replaced. A
  // mode the helper doesn't know returns the text unchanged.
  EXPECT_EQ(h::replace_illegal_chars("a/b*c:d", "folder"), "a/b*c_d");
  EXPECT_EQ(h::replace_illegal_chars("a:b", "other"), "a:b");
  // Punctuation is removed, not replaced, so the blanks on both sides of "&" remain as two.
  EXPECT_EQ(h::cleanName("Caf\xc3\xa9 & Bar: The-Movie!"), "cafe  bar themovie");
}

// Both trim the pieces, but split_strip drops empty ones while split_string keeps them, so
// positions survive only in the second. A number is split as its text.
TEST(TextTest, Splitting) {
  using L = std::vector<std::string>;
  EXPECT_EQ(h::split_strip(" a, b ,,c "), (L{"a", "b", "c"}));
  EXPECT_EQ(h::split_strip(12345), (L{"12345"}));
  EXPECT_EQ(h::split_strip("a;b", ";"), (L{"a", "b"}));
  EXPECT_EQ(h::split_string(" a, b ,,c "), (L{"a", "b", "", "c"}));
  EXPECT_EQ(h::split_string("x"), (L{"x"}));
}

// Decoding is a single pass and a broken sequence is left as written. In "%%41" the first "%" has
// no hex digit after it and stays, then "%41" gives "A"; the output is not decoded again.
TEST(TextTest, UrlDecode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string want;
  } cases[] = {
      {"a%20b+c", true, "a b c"},
      {"a%20b+c", false, "a b+c"},
      {"%C3%a9", true, "\xC3\xA9"},           // either letter case
      {"%2Fx%3A", false, "/x:"},              // a sequence at the very end
      {"100%", true, "100%"},                 // too short
      {"%4", true, "%4"},                     // one digit before the end
      {"%zz%4g", true, "%zz%4g"},             // not hex
      {"%%41", true, "%A"},                   // the first "%" stays, the next decodes
      {"%00x", true, std::string("\0x", 2)},  // NUL decoded, not cut off
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::url_decode(c.in, c.plus_as_space), c.want) << c.in;
}

// Quoted and unquoted parts that touch join into one argument, and an empty pair of quotes still
// makes an argument. An array counts as already split, so its elements are just turned into text.
// Numbers and null give an empty list.
TEST(TextTest, SplitArgsLikeAPosixShell) {
  using L = std::vector<std::string>;
  struct Case {
    Json in;
    L want;
  } cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"  --flag   'single quoted'  ", {"--flag", "single quoted"}},
      {"x\\ y z", {"x y", "z"}},
      {"\"a\\\"b\" 'c\\d'", {"a\"b", "c\\d"}},
      {"\"a\\nb\"", {"a\\nb"}},  // inside double quotes only \" and \\ escape
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"a \"\" b", {"a", "", "b"}},
      {"#not a comment", {"#not", "a", "comment"}},
      {"", {}},
      {Json::array({"keep", 1}), {"keep", "1"}},
      {42, {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(h::split_args(c.in), c.want) << c.in.dump();
  // An open quote or a trailing backslash throws, so a caller doesn't run with a half-read
  // argument list.
  for (const char* bad : {"a \"b c", "a 'b", "trailing\\"}) EXPECT_THROW(h::split_args(bad), h::HelperError) << bad;
}

// The first separator of each kind splits the line, and later ones belong to the message, as " -
// ", " : " and " :: " do here. Padding after the level is trimmed. A line without the full layout,
// such as a traceback line, gives no result instead of a partly filled one.
TEST(TextTest, ExtractLogLine) {
  auto line = h::extract_logline("2024-01-02 03:04:05 - WARNING :: Thread-12 : Kestrune Database :: a - b : c :: d");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->timestamp, "2024-01-02 03:04:05");
  EXPECT_EQ(line->level, "WARNING");
  EXPECT_EQ(line->thread, "Thread-12");
  EXPECT_EQ(line->message, "Kestrune Database :: a - b : c :: d");
  auto padded = h::extract_logline("2024-01-02 03:04:05 - INFO    :: MainThread : Starting");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->level, "INFO");
  EXPECT_EQ(padded->thread, "MainThread");
  for (const char* bad : {"", "no layout here", "2024-01-02 03:04:05 - INFO", "2024-01-02 - INFO :: nothread",
                          "  Traceback (most recent call last):"})
    EXPECT_FALSE(h::extract_logline(bad)) << bad;
}

TEST(XmlTest, AttributesAndDocuments) {
  auto doc =
      h::parse_xml(R"(<MediaContainer size="2"><Video ratingKey="12" viewCount="0" title=""/></MediaContainer>)");
  ASSERT_TRUE(doc);
  // A pugixml node is only a handle into its document, so doc has to stay alive as long as video
  // is used.
  pugi::xml_node video = doc->child("MediaContainer").child("Video");
  EXPECT_EQ(h::get_xml_attr(video, "ratingKey"), "12");
  EXPECT_EQ(h::get_xml_attr(video, "viewCount"), "0");  // "0" is a value
  // An empty attribute counts as missing and gives the default.
  EXPECT_EQ(h::get_xml_attr(video, "title", "untitled"), "untitled");
  EXPECT_EQ(h::get_xml_attr(video, "missing"), "");
  // The test is for a non-empty value, not for its meaning, so viewCount="0" is true.
  EXPECT_TRUE(h::get_xml_attr_bool(video, "viewCount"));
  EXPECT_FALSE(h::get_xml_attr_bool(video, "title"));
  EXPECT_THROW(h::get_xml_attr(pugi::xml_node(), "x"), h::HelperError);

  // Text that is empty or malformed gives no document; a null node passed to get_xml_attr, by
  // contrast, throws.
  EXPECT_FALSE(h::parse_xml(""));
  EXPECT_FALSE(h::parse_xml("<a><b></a>"));
  EXPECT_FALSE(h::parse_xml("\xff\xfe not xml"));
}

// Expanded, "&bigger;" would be 8 times 10 letters, and more levels of this would multiply a small
// text into a huge one. The parser leaves such references as plain text.
TEST(XmlTest, DocumentTypeEntitiesAreNotExpanded) {
  const char* xml = R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY big "AAAAAAAAAA"><!ENTITY bigger "&big;&big;&big;&big;&big;&big;&big;&big;">]>
<r a="&bigger;">&bigger;</r>)";
  auto doc = h::parse_xml(xml);
  ASSERT_TRUE(doc);
  // The reference stays as it is written.
  EXPECT_EQ(h::get_xml_attr(doc->child("r"), "a"), "&bigger;");
  EXPECT_STREQ(doc->child("r").text().get(), "&bigger;");
  Json dict = h::convert_xml_to_dict(xml);
  EXPECT_EQ(dict.dump().find("AAAA"), std::string::npos);
}

// Attributes get an "@" prefix. Repeated children are gathered into an array in document order, an
// element holding just text becomes a string, and text beside attributes goes under "#text". Text
// that can't be parsed becomes null, or "null" as JSON.
TEST(XmlTest, ConvertXmlToDict) {
  Json got = h::convert_xml_to_dict(
      R"(<MediaContainer size="2"><Directory key="1"/><Directory key="2">two</Directory><Title>Hi</Title></MediaContainer>)");
  Json want = {{"MediaContainer",
                {{"@size", "2"},
                 {"Directory", Json::array({{{"@key", "1"}}, {{"@key", "2"}, {"#text", "two"}}})},
                 {"Title", "Hi"}}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(h::convert_xml_to_json("<a x=\"1\"/>"), R"({"a":{"@x":"1"}})");
  EXPECT_TRUE(h::convert_xml_to_dict("<broken").is_null());
  EXPECT_EQ(h::convert_xml_to_json(""), "null");
}

// 10,000 nested elements (70 KB) once overflowed the stack of the converter.
TEST(XmlTest, ConvertXmlToDictRefusesDocumentsDeeperThan256Levels) {
  const auto nested = [](int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<e>";
    xml += "x";
    for (int i = 0; i < levels; ++i) xml += "</e>";
    return xml;
  };
  Json deepest = h::convert_xml_to_dict(nested(256));
  ASSERT_TRUE(deepest.is_object());
  const Json* level = &deepest;
  // 255 steps down from the outermost object reach the one that holds the innermost "e", so the
  // check below reads level 256.
  for (int i = 0; i < 255; ++i) level = &(*level)["e"];
  EXPECT_EQ((*level)["e"], "x");
  // 257 is the first depth past the limit. The whole document is refused with null instead of
  // being cut off at the limit.
  for (int levels : {257, 10'000}) {
    SCOPED_TRACE(levels);
    EXPECT_TRUE(h::convert_xml_to_dict(nested(levels)).is_null());
    EXPECT_EQ(h::convert_xml_to_json(nested(levels)), "null");
  }
}

// Missing and empty input both mean "no parameters". Text that is present but broken throws,
// including invalid UTF-8 inside an otherwise proper string.
TEST(JsonKwargsTest, EmptyIsAnEmptyMapAndMalformedThrows) {
  EXPECT_EQ(h::process_json_kwargs(std::nullopt), Json::object());
  EXPECT_EQ(h::process_json_kwargs(""), Json::object());
  EXPECT_EQ(h::process_json_kwargs(R"({"draw":1,"start":0})")["draw"], 1);
  EXPECT_THROW(h::process_json_kwargs("{draw:"), h::HelperError);
  EXPECT_THROW(h::process_json_kwargs("\"\xff\""), h::HelperError);
}

// 2000 splits into 999 + 999 + 2, with the remainder last. A chunk size of 0 can make no progress
// and gives an empty list.
TEST(IterationTest, ChunkAndGroupByKeys) {
  std::vector<int> ids(2000);
  auto chunks = h::chunk(ids, 999);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 999u);
  EXPECT_EQ(chunks[1].size(), 999u);
  EXPECT_EQ(chunks[2].size(), 2u);
  EXPECT_TRUE(h::chunk(std::vector<int>{}, 5).empty());
  EXPECT_TRUE(h::chunk(ids, 0).empty());

  // The users alternate on purpose: grouping has to bring rows together that are not neighbours.
  // Groups come out sorted by key, so "a" is first although "b" leads the input. With one key the
  // group's name is the bare value; with two it is an array such as ["a", 2].
  Json rows = Json::array(
      {{{"user", "b"}, {"n", 1}}, {{"user", "a"}, {"n", 2}}, {{"user", "b"}, {"n", 3}}, {{"user", "a"}, {"n", 4}}});
  auto groups = h::group_by_keys(rows, {"user"});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "a");
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[0].second[0]["n"], 2);  // equal keys keep their order
  EXPECT_EQ(groups[0].second[1]["n"], 4);
  EXPECT_EQ(groups[1].first, "b");
  auto pairs = h::group_by_keys(rows, {"user", "n"});
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, Json::array({"a", 2}));
}

// Both conditions must hold: a bit depth of 10, as text or number, and a PQ (smpte2084) or HLG
// (arib-std-b67) transfer. Either one alone gives false.
TEST(MediaTest, IsHdr) {
  EXPECT_TRUE(h::is_hdr("10", "smpte2084"));
  EXPECT_TRUE(h::is_hdr(10, "arib-std-b67"));
  EXPECT_FALSE(h::is_hdr("8", "smpte2084"));
  EXPECT_FALSE(h::is_hdr("10", "bt709"));
  EXPECT_FALSE(h::is_hdr("", "SMPTE2084"));
}

}  // namespace
