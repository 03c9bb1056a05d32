/*
 * Checks how the text of custom conditions becomes a normalised list or is refused with a log
 * line. A table pairs each input with the expected list or the exact error, and one loop sends
 * every row through the validator and reads the result or the bed's log. A second test pins the
 * operators allowed for each value type, the rule behind the operator refusals in the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/data_test_bed.h"
#include "vornix/notify/notifiers.h"

namespace vornix {
namespace {

// The log needs the bed; the conditions themselves touch no database.
class CustomConditions : public test::DataTestBed {};

// The want field picks the branch of the loop: null means the text must be refused and line must
// be in the log, and any other value means line is not looked at.
struct Case {
  const char* name;
  std::string text;
  Json want;         // the validated list; null when refused
  std::string line;  // the error line when refused
};

TEST_F(CustomConditions, ValidateTable) {
  // Empty text is not an error and gives the default conditions, while the text "[]" further down
  // gives an empty list.
  const Json blank = notifiers::DEFAULT_CUSTOM_CONDITIONS();
  // Builds an expected list of one condition. A braced argument such as {0} turns into the array
  // [0], the form a single value takes after validation. The type belongs to the parameter, not to
  // the value: "2000" for year stays text inside the list although the type is int.
  auto one = [](Json parameter, Json op, Json value, Json type) {
    return Json::array({Json{{"parameter", parameter}, {"operator", op}, {"value", value}, {"type", type}}});
  };
  const std::string prefix = "Kestrune Notifiers :: ";
  // Two kinds of error text appear in the refused rows. When the whole text is at fault, the line
  // repeats it as received, spaces included; when one condition is at fault, the line holds that
  // condition dumped in compact form with its received spelling, so 'nope' in the message stands
  // beside "Nope" in the dump. For a list value the message names the offending element, so ["a",
  // {}] is blamed on '{}'.
  const Case cases[] = {
      {"no text", "", blank, ""},
      {"year lower-cased and typed", R"([{"parameter": "Year", "operator": "Is Greater Than", "value": "2000"}])",
       one("year", "is greater than", {"2000"}, "int"), ""},
      {"text operators", R"([{"parameter": "title", "operator": "does not begin with", "value": ["a", "b"]}])",
       one("title", "does not begin with", {"a", "b"}, "str"), ""},
      {"float operator", R"([{"parameter": "stream_aspect_ratio", "operator": "is less than", "value": 1.5}])",
       one("stream_aspect_ratio", "is less than", {1.5}, "float"), ""},
      {"zero is a value", R"([{"parameter": "year", "operator": "is", "value": 0}])", one("year", "is", {0}, "int"),
       ""},
      {"a list of zero kept", R"([{"parameter": "year", "operator": "is", "value": [0]}])",
       one("year", "is", {0}, "int"), ""},
      {"a text wrapped", R"([{"parameter": "title", "operator": "is", "value": "a"}])",
       one("title", "is", {"a"}, "str"), ""},
      {"no value", R"([{"parameter": "title", "operator": "is"}])", one("title", "is", Json::array(), "str"), ""},
      {"null value", R"([{"parameter": "title", "operator": "is", "value": null}])",
       one("title", "is", Json::array(), "str"), ""},
      {"empty text value", R"([{"parameter": "title", "operator": "is", "value": ""}])",
       one("title", "is", Json::array(), "str"), ""},
      {"empty list value", R"([{"parameter": "title", "operator": "is", "value": []}])",
       one("title", "is", Json::array(), "str"), ""},
      {"no parameter: the operator is dropped", R"([{"operator": "contains", "value": 3}])", one("", "", {3}, nullptr),
       ""},
      {"empty operator kept empty", R"([{"parameter": "title", "operator": ""}])",
       one("title", "", Json::array(), "str"), ""},
      {"order kept", R"([{"parameter": "user"}, {"parameter": "year"}])",
       Json::array({one("user", "", Json::array(), "str")[0], one("year", "", Json::array(), "int")[0]}), ""},
      {"empty list", "[]", Json::array(), ""},
      {"not JSON", "[{", nullptr, prefix + "Unable to parse custom conditions json: [{"},
      {"not a list", R"({"parameter": "year"})", nullptr,
       prefix + R"(Invalid custom conditions: {"parameter": "year"}. Conditions must be a list.)"},
      {"null text", "null", nullptr, prefix + "Invalid custom conditions: null. Conditions must be a list."},
      {"element not a map", R"([["year"]])", nullptr,
       prefix + R"(Invalid custom condition: ["year"]. Condition must be a dict.)"},
      {"unknown parameter", R"([{"parameter": "Nope"}])", nullptr,
       prefix + R"(Invalid parameter 'nope' in custom condition: {"parameter":"Nope"})"},
      {"contains refused for int", R"([{"parameter": "year", "operator": "contains"}])", nullptr,
       prefix + R"(Invalid operator 'contains' for parameter 'year' in custom condition: )"
                R"({"parameter":"year","operator":"contains"})"},
      {"greater refused for text", R"([{"parameter": "title", "operator": "is greater than"}])", nullptr,
       prefix + R"(Invalid operator 'is greater than' for parameter 'title' in custom condition: )"
                R"({"parameter":"title","operator":"is greater than"})"},
      {"a map value", R"([{"parameter": "title", "value": {"a": 1}}])", nullptr,
       prefix + R"(Invalid value '{"a":1}' for parameter 'title' in custom condition: )"
                R"({"parameter":"title","value":{"a":1}})"},
      {"an empty map value", R"([{"parameter": "title", "value": {}}])", nullptr,
       prefix + R"(Invalid value '{}' for parameter 'title' in custom condition: {"parameter":"title","value":{}})"},
      {"a map in the list", R"([{"parameter": "title", "value": ["a", {}]}])", nullptr,
       prefix + R"(Invalid value '{}' for parameter 'title' in custom condition: )"
                R"({"parameter":"title","value":["a",{}]})"},
      {"a boolean value", R"([{"parameter": "title", "value": true}])", nullptr,
       prefix + R"(Invalid value 'true' for parameter 'title' in custom condition: )"
                R"({"parameter":"title","value":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = notifiers::validate_conditions(c.text);
    if (c.want.is_null()) {
      EXPECT_FALSE(got) << got.value_or(Json()).dump();
      EXPECT_TRUE(logged("ERROR", c.line)) << log_text();
    } else {
      // This has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(CustomConditions, OperatorsPerType) {
  const Json ops = notifiers::CUSTOM_CONDITION_TYPE_OPERATORS();
  // Only the number of text operators is fixed here, whereas the four numeric ones are compared by
  // name and order. The table above shows both sides of the split: contains is refused for year,
  // and is greater than is refused for title.
  EXPECT_EQ(ops["str"].size(), 8u);
  EXPECT_EQ(ops["int"], Json::array({"is", "is not", "is greater than", "is less than"}));
  EXPECT_EQ(ops["float"], ops["int"]);
}

}  // namespace
}  // namespace vornix
