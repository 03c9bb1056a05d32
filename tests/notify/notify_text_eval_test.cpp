/*
 * Runs backticked expressions from notification texts through the evaluator and pins their values,
 * refusals and limits. The table rows go through str_format, so each is judged by the text that
 * comes out and by the error log; a few direct str_eval calls then check typed results and error
 * kinds. Evaluation hangs on a setting that the fixture's tests switch before they format
 * anything. The StrEval tests use no fixture and so run without a configuration.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "notify_text_test.h"
#include "vornix/notify/notify_text.h"

namespace vornix::test {
namespace {

using notify_text::EvalError;
using notify_text::str_format;

// With value, the result replaces the field and no evaluation error is logged. With raw, the field
// comes back with its backticks but without its braces, and one error gives the reason. With
// fails, str_format throws and there is no text at all.
enum class Outcome { value, raw, fails };

// A fails row leaves expected empty, since Evaluates reads it only for the other two outcomes.
struct Case {
  const char* expression;  // between the backticks
  Outcome outcome;
  const char* expected = "";  // the value, or the reason logged for a raw field
};

// Integer division floors: -7 // 2 is -4, and divmod(-7, 2) is (-4, 1) because -4 * 2 + 1 = -7.
// Texts count characters, not bytes, so len(title) is 6 although é takes two bytes in UTF-8. An
// empty tagline stops "and" before 1/0, which would otherwise throw. 2 ** 62 fits a signed 64-bit
// integer and 2 ** 63 does not. Nested lists count at both levels: 100 lists of 1000 hold 100000
// zeros, which alone would fit, but the 100 lists come on top.
const Case kCases[] = {
    // parameter names and the seven functions
    {"title", Outcome::value, "Amélie"},
    {"len(title)", Outcome::value, "6"},
    {"bool(tagline)", Outcome::value, "False"},
    {"bool()", Outcome::value, "False"},
    {"divmod(7, 2)", Outcome::value, "(3, 1)"},
    {"divmod(-7, 2)", Outcome::value, "(-4, 1)"},
    {"float('2.5') * 2", Outcome::value, "5.0"},
    {"float('x')", Outcome::value, "0.0"},
    {"int('42') + 1", Outcome::value, "43"},
    {"int(rating)", Outcome::value, "8"},
    {"round(rating, 1)", Outcome::value, "8.2"},
    {"round(2.5)", Outcome::value, "2"},
    {"str(year) + '!'", Outcome::value, "2001!"},
    {"len(labels)", Outcome::value, "2"},
    {"len(year)", Outcome::value, "0"},
    // names out of scope, also after a dot
    {"open('x')", Outcome::raw, "Use of open not allowed"},
    {"__import__('os').system('x')", Outcome::raw, "Use of __import__ not allowed"},
    {"title.upper()", Outcome::raw, "Use of upper not allowed"},
    {"year.__class__", Outcome::raw, "Use of __class__ not allowed"},
    {"nosuch + 1", Outcome::raw, "Use of nosuch not allowed"},
    {"title.len", Outcome::raw, "attribute 'len' is not supported in notification text"},
    // operators and forms
    {"1 + 2 * 3", Outcome::value, "7"},
    {"(1 + 2) * 3", Outcome::value, "9"},
    {"2 ** 10", Outcome::value, "1024"},
    {"-2 ** 2", Outcome::value, "-4"},
    {"2 ** -1", Outcome::value, "0.5"},
    {"2 ** 3 ** 2", Outcome::value, "512"},
    {"7 / 2", Outcome::value, "3.5"},
    {"7 // 2", Outcome::value, "3"},
    {"-7 // 2", Outcome::value, "-4"},
    {"-7 % 3", Outcome::value, "2"},
    {"7.5 // 2", Outcome::value, "3.0"},
    {"year > 2000 and rating >= 8", Outcome::value, "True"},
    {"0 or 'x'", Outcome::value, "x"},
    {"tagline and 1/0", Outcome::value, ""},
    {"not live", Outcome::value, "True"},
    {"'yes' if year > 2000 else 'no'", Outcome::value, "yes"},
    {"'Drama' in genres", Outcome::value, "True"},
    {"'War' not in genres", Outcome::value, "True"},
    {"2 in [1, 2, 3]", Outcome::value, "True"},
    {"1 < 2 < 3", Outcome::value, "True"},
    {"3 > 2 > 2", Outcome::value, "False"},
    {"1 == 1.0 != 2", Outcome::value, "True"},
    {"title[0] + title[-1]", Outcome::value, "Ae"},
    {"title[1:3]", Outcome::value, "mé"},
    {"title[::-1]", Outcome::value, "eilémA"},
    {"[1, 2, 3][1:]", Outcome::value, "[2, 3]"},
    {"(1,)", Outcome::value, "(1,)"},
    {"['a', \"b\\n\"]", Outcome::value, "['a', 'b\\n']"},
    {"'ab' + 'cd'", Outcome::value, "abcd"},
    {"'ab' * 3", Outcome::value, "ababab"},
    {"3 * [0]", Outcome::value, "[0, 0, 0]"},
    {"'é'", Outcome::value, "é"},
    {"True + True", Outcome::value, "2"},
    {"None", Outcome::value, "None"},
    // syntax, value and type errors leave the raw field
    {"1 +", Outcome::raw, "invalid syntax"},
    {"lambda: 1", Outcome::raw, "invalid syntax"},
    {"x = 1", Outcome::raw, "invalid character '='"},
    {"'open", Outcome::raw, "unterminated string literal"},
    {"'a' + 1", Outcome::raw, "unsupported operand type(s) for +: 'str' and 'int'"},
    {"'a' < 1", Outcome::raw, "'<' not supported between instances of 'str' and 'int'"},
    {"year()", Outcome::raw, "'int' object is not callable"},
    {"len()", Outcome::raw, "len() takes 1 arguments (0 given)"},
    {"[1][::0]", Outcome::raw, "slice step cannot be zero"},
    {"99999999999999999999", Outcome::raw, "integer literal too large"},
    // lookup failures and division by zero fail the whole text
    {"1 / 0", Outcome::fails},
    {"1 // 0", Outcome::fails},
    {"5 % 0", Outcome::fails},
    {"divmod(1, 0)", Outcome::fails},
    {"0 ** -1", Outcome::fails},
    {"title[99]", Outcome::fails},
    {"labels[2]", Outcome::fails},
    // caps, one below and one above each bound
    {"len('a' * 1048576)", Outcome::value, "1048576"},
    {"len('a' * 1048577)", Outcome::raw, "text result too long"},
    {"len('ab' * 524288 + 'c')", Outcome::raw, "text result too long"},
    {"len([0] * 100000)", Outcome::value, "100000"},
    {"len([0] * 100001)", Outcome::raw, "list result too long"},
    {"len([[0] * 1000] * 99)", Outcome::value, "99"},
    {"len([[0] * 1000] * 100)", Outcome::raw, "list result too long"},
    {"3 ** 39", Outcome::value, "4052555153018976267"},
    {"3 ** 40", Outcome::raw, "integer result too large"},
    {"2 ** 62", Outcome::value, "4611686018427387904"},
    {"2 ** 63", Outcome::raw, "integer result too large"},
    {"9 ** 9 ** 9", Outcome::raw, "integer result too large"},
    {"2.0 ** 62", Outcome::value, "4.611686018427388e+18"},
    {"2.0 ** 63", Outcome::raw, "exponent result too large"},
    {"2 ** 62 * 2", Outcome::raw, "integer result too large"},
};

// TEST_P needs both bases: the first brings the configuration and the captured log, the second
// hands over the table row.
class ExpressionTable : public NotifyTextTest, public ::testing::WithParamInterface<Case> {};

// SetUp runs anew for each row, so the counted log errors belong to one expression alone.
TEST_P(ExpressionTable, Evaluates) {
  // Must come before str_format: with the setting off, the field would come back with its braces
  // and neither a value nor an error would appear.
  set_eval(true);
  const Case& c = GetParam();
  // Kept apart from text because a raw outcome returns exactly this part: {`1 +`} comes out as `1
  // +`.
  std::string field = std::string("`") + c.expression + "`";
  std::string text = "{" + field + "}";
  auto params = media_parameters();
  switch (c.outcome) {
    case Outcome::value:
      EXPECT_EQ(str_format(text, params), c.expected) << c.expression;
      EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Failed to evaluate"), 0) << log->text();
      break;
    case Outcome::raw:
      EXPECT_EQ(str_format(text, params), field);
      // The message is rebuilt with field, reason and final dot, so a row fails when the
      // expression is refused for another reason than the one it lists.
      EXPECT_EQ(errors("Kestrune NotificationHandler :: Failed to evaluate notification text " + field + ": " +
                       c.expected + "."),
                1)
          << log->text();
      break;
    case Outcome::fails:
      // The error takes down the whole text and not just the field, so there is no partial result
      // to compare.
      EXPECT_THROW(str_format(text, params), notify_text::FormatError) << c.expression;
      break;
  }
}

// No name generator is given, so gtest numbers the rows; a row inserted in the middle shifts the
// test names after it. The streamed expression tells which row failed.
INSTANTIATE_TEST_SUITE_P(Cases, ExpressionTable, ::testing::ValuesIn(kCases));

// Inside backticks the colon, the exclamation mark and the angle brackets belong to the
// expression; outside they keep their meaning as spec, conversion and prefix or suffix marks.
TEST_F(NotifyTextTest, ExpressionsKeepTheirColonsAndMarks) {
  set_eval(true);
  auto params = media_parameters();
  EXPECT_EQ(str_format("{`title[0:2]`}|{`'!' if year != 0 else ':'`}|{`1 < 2 > 0`}", params), "Am|!|True");
  // The marks around the backticks still work: "(" is the prefix, 6 the value and ")" the suffix.
  EXPECT_EQ(str_format("{(<`len(title)`>)}", params), "(6)");
  EXPECT_EQ(str_format("{`year`:^8}", params), "  2001  ");
}

// Media parameters read a missing name as an empty text while server parameters keep the field, so
// both are tried: a backticked field has to come back whole either way. If 1/0 were evaluated,
// str_format would throw.
TEST_F(NotifyTextTest, NothingIsEvaluatedWhileTheSettingIsOff) {
  set_eval(false);
  auto media = media_parameters();
  EXPECT_EQ(str_format("{`len(title)`} {`1/0`} {`open('x')`}", media), "{`len(title)`} {`1/0`} {`open('x')`}");
  EXPECT_EQ(str_format("{`len(title)`}", server_parameters()), "{`len(title)`}");
  EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Failed to evaluate"), 0);
}

// The variant is read with std::get, which throws if the result is held as the other type, so a
// number that came back as a date would fail too. The calls also show that the enclosing backticks
// are optional.
TEST(StrEval, GivesTypedValues) {
  auto params = media_parameters();
  EXPECT_EQ(std::get<Json>(notify_text::str_eval("`year + 1`", params)), Json(2002));
  EXPECT_EQ(std::get<Json>(notify_text::str_eval("[1, 'a', None]", params)), Json::array({1, "a", nullptr}));
  EXPECT_TRUE(std::holds_alternative<CustomArrow>(notify_text::str_eval("datestamp", params)));
  try {
    notify_text::str_eval("nosuch", params);
    // Without this line the test would pass silently if the unknown name were accepted.
    ADD_FAILURE() << "evaluated";
  } catch (const EvalError& e) {
    EXPECT_EQ(e.kind(), EvalError::Kind::name);
  }
}

// A parameter that shares its name with a function hides it: len is 7 here, so len + 1 gives 8.
TEST(StrEval, ParameterWinsOverFunction) {
  auto params = NotifyParameters::Builder().set("len", Json(7)).build();
  EXPECT_EQ(std::get<Json>(notify_text::str_eval("len + 1", params)), Json(8));
}

// Input that nests too deeply has to end in an EvalError of kind syntax before recursion can
// exhaust the stack. Parentheses, unary minus, list brackets and a long sum are tried, as each can
// make a parser or its tree grow deep in its own way.
TEST(StrEval, DeepNestingIsASyntaxErrorNotACrash) {
  auto params = media_parameters();
  for (const std::string& deep : {std::string(5000, '(') + "1" + std::string(5000, ')'), std::string(5000, '-') + "1",
                                  std::string(3000, '[') + std::string(3000, ']'), [] {
                                    std::string s = "1";
                                    // The sum has no brackets, yet if each plus wraps the sum
                                    // before it, the tree is 20000 levels deep.
                                    for (int i = 0; i < 20000; ++i) s += "+1";
                                    return s;
                                  }()}) {
    try {
      notify_text::str_eval(deep, params);
      ADD_FAILURE() << "evaluated";
    } catch (const EvalError& e) {
      EXPECT_EQ(e.kind(), EvalError::Kind::syntax);
    }
  }
}

}  // namespace
}  // namespace vornix::test
