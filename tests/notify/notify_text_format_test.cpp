/*
 * Checks how notification templates turn into text: conversions, attribute and index lookups,
 * format specs, slices, prefixes and suffixes, and nesting. The table sends each template as the
 * body through build_notify_text and looks at the body and the log, because a template that fails
 * is replaced by the action's default text plus one logged error. The tests after it call the
 * formatter itself for positional arguments and for the pattern of unknown names, and end with
 * values that are not texts and with the traversal of nested JSON.
 */
#include <gtest/gtest.h>

#include "notify_text_test.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace vornix::test {
namespace {

using notify_text::build_notify_text;

// A marker that Formats compares by address and not by content, so rows must use this constant and
// not a literal with the same letters.
constexpr const char* kFallback = "fallback";
// The on_play default body over media_parameters().
constexpr const char* kPlayBody = "alice (Firefox) started playing Amélie.";

// 17 fields of 1 MiB each: past the bound of a formatted text.
const std::string kSeventeenWide = [] {
  std::string s;
  // Each field has the greatest width that is still accepted, as the row "widest fits" shows, so
  // only the sum of 17 MiB can break the bound.
  for (int i = 0; i < 17; ++i) s += "{user:*^1048576}";
  return s;
}();
// Has to stand after the string and before kCases: these are set up at run time from top to
// bottom, and a table built earlier would copy a null pointer.
const char* const kSeventeenWideFields = kSeventeenWide.c_str();

// The field expected has three forms: the exact body, kFallback for the default body, or null for
// the 1 MiB result, which is checked by size and position instead of being written out.
struct Case {
  const char* name;
  const char* text;
  const char* expected;  // or kFallback
  bool server = false;   // over server_parameters()
};

// A single > or < in a field is a suffix or prefix mark before it is an alignment, so {user:>8}
// gives alice followed by 8, while {user:*^9} centres five letters with two stars on each side.
// Zero padding counts the separators: {year:010,} is ten characters, 00,002,001. 8.25 is exact in
// binary, so .1f meets a true tie and rounds to the even 8.2. A spec that does not fit the value
// falls back to its plain text, but {genres:[]} fails the whole body; with an empty value even
// that passes.
const Case kCases[] = {
    {"braces", "{{literal}} }}{{", "{literal} }{"},
    // conversions
    {"conv s", "{year!s:^8}", "  2001  "},
    {"conv r", "{title!r} {full_name!r}", "'Amélie' \"jean-pierre o'neil\""},
    {"conv u", "{title!u}", "AMÉLIE"},
    {"conv l", "{title!l}", "amélie"},
    {"conv c", "{full_name!c}", "Jean-Pierre O'neil"},
    {"conv other", "{title!z}", "Amélie"},
    // attribute and index parts
    {"index text", "{title[0]}{title[2]}", "Aé"},
    {"index list", "{labels[1]}", "b"},
    {"index map", "{meta[k]}", "v"},
    {"attribute map", "{meta.k}", "v"},
    {"attribute date", "{datestamp.year}-{datestamp.month}", "2024-3"},
    {"index past end", "{title[99]}", kFallback},
    {"missing key", "{meta[nope]}", kFallback},
    {"bad attribute", "{year.real}", kFallback},
    {"text key on text", "{title[x]}", kFallback},
    // names that are not parameters
    {"unknown media", "[{nosuch}]", "[]"},
    {"unknown server", "[{nosuch}] {nosuch!u}", "[{nosuch}] {NOSUCH}", true},
    {"server value", "{update_version}", "1.2.3", true},
    // specs for texts
    {"single gt is a suffix mark", "{user:>8}", "alice8"},
    {"single lt is a prefix mark", "[{Name: <user}]", "[Name: alice]"},
    {"text center fill", "{user:*^9}", "**alice**"},
    {"text precision", "{user:.3}", "ali"},
    {"text multibyte fill", "{title:é^8}", "éAmélieé"},
    {"text right by default for numbers", "{year:6}|{user:7}", "  2001|alice  "},
    {"text zero", "{user:08}", "alice000"},
    // specs for numbers
    {"grouping", "{file_size_bytes:,} {file_size_bytes:_x}", "1,234,567 12_d687"},
    {"zero grouped", "{year:010,}", "00,002,001"},
    {"bases", "{year:#x} {year:X} {year:b} {year:#o}", "0x7d1 7D1 11111010001 0o3721"},
    {"sign aware", "{negative:=+8} {year:+} {year: } {negative:08}", "-     42 +2001  2001 -0000042"},
    {"fixed", "{rating:.1f} {year:.2f} {rating:08.3f}", "8.2 2001.00 0008.250"},
    {"exponent", "{rating:e} {rating:.2E}", "8.250000e+00 8.25E+00"},
    {"general", "{rating:.3g} {file_size_bytes:g} {rating:n} {year:n}", "8.25 1.23457e+06 8.25 2001"},
    {"percent", "{rating:.1%}", "825.0%"},
    {"shortest float", "{rating} {rating:6}", "8.25   8.25"},
    // a spec that does not fit gives the text form
    {"no fit text d", "{title:d}", "Amélie"},
    {"no fit int s", "{year:s}", "2001"},
    {"no fit float x", "{rating:x}", "8.25"},
    {"no fit text grouping", "{user:,}", "alice"},
    {"no fit int precision", "{year:.2}", "2001"},
    {"no fit sign on text", "{user:+}", "alice"},
    {"no fit garbage", "{year:>>>}", "2001"},
    {"no fit too wide", "{year:1048577}", "2001"},
    {"widest fits", "{user:*^1048576}", nullptr},
    {"wide fields past the text bound", kSeventeenWideFields, kFallback},
    {"no fit bool shows", "{live} {live:d}", "False 0"},
    // date values
    {"date pattern", "{datestamp:dddd, MMMM Do}", "Tuesday, March 5th"},
    {"date default", "{datestamp}", "2024-03-05"},
    {"date conversion", "{datestamp!u}", "2024-03-05"},
    // slices
    {"slice first", "{genres:[0]}", "Drama"},
    {"slice last", "{genres:[-1]}", "Romance"},
    {"slice head", "{actors:[:2]}", "A, B"},
    {"slice tail", "{actors:[1:]}", "B, C"},
    {"slice out of range", "[{actors:[5]}]", "[]"},
    {"slice other form", "{genres:[abc]}", "Drama, Comedy,Romance"},
    {"slice other form number", "{year:[x]}", "2001"},
    {"slice empty value", "[{tagline:[0]}]", "[]"},
    {"slice no number", "{genres:[]}", kFallback},
    {"slice no number empty value", "[{tagline:[]}]", "[]"},
    // prefix and suffix
    {"prefix empty value", "A{Tagline: <tagline>}B", "AB"},
    {"prefix and suffix", "{Summary: <summary>\\n}end", "Summary: Great.\nend"},
    {"around spec", "x{(<year:^6>)}y", "x( 2001 )y"},
    {"prefix with conversion", "{Hi <user!u>!}", "Hi ALICE!"},
    {"two lt is no prefix", "{a<b<c>}", "{a<b<c}", true},
    // nesting and malformed texts
    {"nested spec", "{year:{width}}", "  2001"},
    {"nested past depth", "{year:{width:{width}}}", kFallback},
    {"lone open", "a { b", kFallback},
    {"lone open at end", "a {", kFallback},
    {"lone close", "a } b", kFallback},
    {"positional", "{0}", kFallback},
    {"automatic", "{}", kFallback},
};

class FormatterTable : public NotifyTextTest, public ::testing::WithParamInterface<Case> {};

// The subject is a plain "s" without fields, so a logged parse error can only come from the body.
TEST_P(FormatterTable, Formats) {
  const Case& c = GetParam();
  auto params = c.server ? server_parameters() : media_parameters();
  // DISCORD is an agent whose texts strip_tag leaves alone, so angle brackets in the templates are
  // not taken for HTML tags.
  auto out = build_notify_text("s", c.text, "on_play", params, agent_ids::DISCORD);
  // Null has to be caught before the last branch, which would compare the body with a null C
  // string.
  if (c.expected == nullptr) {
    EXPECT_EQ(out.body.size(), 1048576u);
    // The width leaves 1048576 - 5 = 1048571 fill characters; the odd one goes to the right, so
    // 524285 stars precede the name.
    EXPECT_EQ(out.body.substr(524285, 5), "alice");
  } else if (c.expected == kFallback) {
    EXPECT_EQ(out.body, kPlayBody) << c.text;
    EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Unable to parse "), 1) << log->text();
  } else {
    EXPECT_EQ(out.body, c.expected) << c.text;
    // A spec that does not fit is not an error, so the "no fit" rows must leave the log without a
    // parse error as well.
    EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Unable to parse "), 0) << log->text();
  }
}

// Test names may hold only letters, digits and underscores and must be unique, so two row names
// that differ only in punctuation or spaces would collide.
INSTANTIATE_TEST_SUITE_P(Cases, FormatterTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Subject and body fall back separately: the faulty subject becomes the default one with the
// server name, while the body next to it is kept. A failed lookup is logged with the parameter's
// own path, title[99].
TEST_F(NotifyTextTest, IndexPastTheEndLogsTheMissingParameter) {
  auto out = build_notify_text("{title[99]}", "ok", "on_play", media_parameters(), agent_ids::DISCORD);
  EXPECT_EQ(out.subject, "Kestrune (My Server)");
  EXPECT_EQ(out.body, "ok");
  EXPECT_EQ(errors("Kestrune NotificationHandler :: Unable to parse parameter title[99] in notification subject. Using "
                   "fallback."),
            1);
}

// One field inside a spec is allowed, as {year:{width}} shows; the second level goes too deep. The
// returned texts are ignored because the table covers the fallback, and only the logged reason
// counts here.
TEST_F(NotifyTextTest, RecursionLimitIsTheReason) {
  build_notify_text("s", "{year:{width:{width}}}", "on_play", media_parameters(), agent_ids::DISCORD);
  EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Unable to parse custom notification body: Max string "
                          "recursion exceeded. Using fallback."),
            1)
      << log->text();
}

TEST_F(NotifyTextTest, MixedNumberingFails) {
  notify_text::CustomFormatter formatter;
  auto params = media_parameters();
  // Both orders are tried, and both give the same message, even when automatic numbering comes
  // first.
  for (const char* text : {"{0}{}", "{}{0}"}) {
    try {
      formatter.format(text, params, {Json("x"), Json("y")});
      ADD_FAILURE() << text << " formatted";
    } catch (const notify_text::FormatError& e) {
      EXPECT_STREQ(e.what(), "cannot switch from manual field specification to automatic field numbering");
    }
  }
  // Each numbering style works by itself; only the mix is refused.
  EXPECT_EQ(formatter.format("{}-{}", params, {Json("x"), Json("y")}), "x-y");
  EXPECT_EQ(formatter.format("{1}{0}", params, {Json("x"), Json("y")}), "yx");
}

// The constructor's pattern renders a name that the parameters lack, with {0} standing for the
// name. Server parameters are needed for this, since media parameters would give an empty text and
// the pattern would never show.
TEST_F(NotifyTextTest, DefaultPatternRendersUnknownNames) {
  auto params = server_parameters();
  EXPECT_EQ(notify_text::CustomFormatter("<{0}>").format("{nosuch} {action}", params), "<nosuch> intdown");
  EXPECT_EQ(notify_text::CustomFormatter().format("{nosuch}", params), "{nosuch}");
}

// Only a text is treated as a template. The array holds "{user}" and still comes back as it was,
// so str_format does not reach into containers.
TEST_F(NotifyTextTest, NonTextValuesComeBackUnchanged) {
  auto params = media_parameters();
  for (const Json& v : {Json(5), Json(1.5), Json(true), Json(nullptr), Json::array({"{user}"})})
    EXPECT_EQ(notify_text::str_format(v, params), v);
  EXPECT_EQ(notify_text::str_format(Json("{user}"), params), Json("alice"));
}

// The callback sees object keys as well as scalar values, so "k" becomes "k!" while its null
// stays. Comparing the dumped text instead of the JSON values also pins the order b, a, c.
TEST(TraverseMap, AppliesToKeysAndScalarsKeepingShapeAndOrder) {
  Json in = Json::parse(R"({"b": [1, "x", {"k": null}], "a": true, "c": {}})");
  auto out =
      notify_text::traverse_map(in, [](const Json& v) { return v.is_string() ? Json(v.get<std::string>() + "!") : v; });
  EXPECT_EQ(out.dump(), R"({"b!":[1,"x!",{"k!":null}],"a!":true,"c!":{}})");
}

}  // namespace
}  // namespace vornix::test
