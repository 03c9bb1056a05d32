// The logic parser, its evaluation, single conditions over a parameter map,
// and the whole check of a stored notifier.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/data_test_bed.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notification_handler_conditions.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

namespace nh = notification_handler;

// Rows with groups compare the compact JSON dump, so nesting and order must match exactly. The
// word and binds tighter than or: {1} or {2} and {3} gives [1,"or",[2,"and",3]]. A chain of and
// nests to the left, which is why {1} and {2} and {3} ends as a single group inside the outer
// list.
TEST(ConditionLogic, ParsesAndRefuses) {
  struct Case {
    const char* logic;
    int num_cond;
    const char* groups;  // the JSON of the groups; empty when refused
    const char* error;
  };
  // The refused rows separate three errors: tokens in an order that makes no expression, a number
  // outside 1 to num_cond, and brackets that do not pair up. The twenty-digit number checks that a
  // value too large for an integer is reported as a bad condition number too.
  const Case cases[] = {
      {"{1} or {2} and {3}", 3, R"([1,"or",[2,"and",3]])", ""},
      {"{1} and {2} or {3}", 3, R"([[1,"and",2],"or",3])", ""},
      {"{1} and ({2} or {3})", 3, R"([[1,"and",[2,"or",3]]])", ""},
      {"{1} and {2} and {3}", 3, R"([[[1,"and",2],"and",3]])", ""},
      {"({1} or {2}) and {3}", 3, R"([[[1,"or",2],"and",3]])", ""},
      {"{1} AND ({2} OR {3}) and {4}", 4, R"([[[1,"and",[2,"or",3]],"and",4]])", ""},
      // Tokens are found inside words too, and blanks may be missing.
      {"{1}or{2}", 2, R"([1,"or",2])", ""},
      {"\t{2}\n", 2, "[2]", ""},
      {"{1} and", 2, "", "invalid condition logic"},
      {"or {1}", 2, "", "invalid condition logic"},
      {"{1} {2}", 2, "", "invalid condition logic"},
      {"{1}x", 2, "", "invalid condition logic"},
      {"1", 2, "", "invalid condition logic"},
      {"()", 2, "", "invalid condition logic"},
      {"{3}", 2, "", "invalid condition number in condition logic"},
      {"{0}", 2, "", "invalid condition number in condition logic"},
      {"{99999999999999999999}", 2, "", "invalid condition number in condition logic"},
      {"{1}", 0, "", "invalid condition number in condition logic"},
      {"({1}", 2, "", "closing bracket is missing"},
      {"{1})", 2, "", "opening bracket is missing"},
      {"{1} or {2})", 2, "", "opening bracket is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logic);
    // An empty groups text marks a row that must be refused, so such a row skips this branch and
    // goes on to the error check.
    if (*c.groups) {
      EXPECT_EQ(nh::parse_condition_logic_string(c.logic, c.num_cond).dump(), c.groups);
      continue;
    }
    try {
      nh::parse_condition_logic_string(c.logic, c.num_cond);
      // Reached only when the parser returns normally. An exception of another type is not caught
      // below and fails the test through the framework.
      ADD_FAILURE() << "parsed";
    } catch (const nh::ConditionLogicError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Operands that are neither true nor false count as false when tested, but the result is the
// operand that decided, not a plain bool. With {2} true and {4} undecided, {2} and {4} returns
// {4}, so no value; {4} or {2} moves on to {2} and returns true.
TEST(ConditionLogic, EvaluatesLeftToRightWithNothingAsFalse) {
  // Conditions are numbered from 1, so slot 0 is a filler. Here {1} is false, {2} true, {3} false
  // and {4} undecided.
  const std::vector<std::optional<bool>> results{std::nullopt, false, true, false, std::nullopt};
  struct Case {
    const char* logic;
    std::optional<bool> want;
  };
  // The first row traces as {2} and {3}, true and false, giving false, then {1} or that result,
  // false again. The bracketed form first makes {1} or {2} true and then fails on {3}.
  const Case cases[] = {
      {"{1} or {2} and {3}", false}, {"({1} or {2}) and {3}", false},
      {"{1} or {2}", true},          {"{2} and {4}", std::nullopt},  // the undecided operand decides
      {"{4} or {2}", true},          {"{4} and {2}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logic);
    EXPECT_EQ(nh::eval_logic_groups_to_bool(nh::parse_condition_logic_string(c.logic, 4), results), c.want);
  }
  // Five results have the indexes 0 to 4, so a group naming condition 5 is one past the end. The
  // groups are built by hand here because the parser would refuse such a number before evaluation.
  EXPECT_THROW(nh::eval_logic_groups_to_bool(Json::array({5}), results), std::out_of_range);
  EXPECT_THROW(nh::eval_logic_groups_to_bool(Json::array(), results), std::invalid_argument);
}

class CustomConditionsCheck : public DataTestBed {
 protected:
  // The check's trail is at debug level.
  void SetUp() override {
    DataTestBed::SetUp();
    // Set after the base set-up and cleared before the base tear-down, so the flag is on just
    // while the test bed stands.
    VERBOSE = true;
  }
  void TearDown() override {
    VERBOSE = false;
    DataTestBed::TearDown();
  }
  // Creates the notifier through the regular call, then writes the conditions and the logic
  // straight into its row. That lets a test store logic that does not parse. The conditions go in
  // as JSON text, and the id comes back as text because the check takes it in that form.
  std::string add_notifier(const Json& conditions, const std::string& logic) {
    const auto id = notifiers::add_notifier_config(std::to_string(agent_ids::BROWSER));
    EXPECT_TRUE(id);
    MonitorDatabase db(db_path);
    db.action("UPDATE notifiers SET custom_conditions = ?, custom_conditions_logic = ? WHERE id = ?",
              Json::array({conditions.dump(), logic, *id}));
    return std::to_string(*id);
  }
  // Builds one condition in its stored shape. The value is a list even when a test compares
  // against one entry, since the operators work through several candidates.
  static Json condition(const char* parameter, const char* op, Json values, const char* type) {
    return Json{{"parameter", parameter}, {"operator", op}, {"value", std::move(values)}, {"type", type}};
  }
};

// Evaluates one condition at a time, without a database row or any logic. Text is trimmed and
// lower-cased on both sides, so the parameter "  BOB " equals the value "Bob".
TEST_F(CustomConditionsCheck, SingleConditionsOverTheirType) {
  // The mode for missing parameters makes an absent name read as empty text. The row that asks for
  // edition_title, which is not in this map, depends on it.
  const auto params = NotifyParameters::from_json(Json{{"user", "  BOB "},
                                                       {"title", ""},
                                                       {"streams", 3},
                                                       {"season_num", "1-3"},
                                                       {"rating", "7.5"},
                                                       {"library_name", "Movies"},
                                                       {"datestamp", "x"}},
                                                  NotifyParameters::Missing::empty_text);
  // Holds a date object instead of a string. With a zero offset and this format it reads as
  // 2023-11-14, and that text is what the condition is compared with.
  const auto dated = NotifyParameters({{"datestamp", CustomArrow(CustomArrow::Instant(std::chrono::seconds(kNow)),
                                                                 std::chrono::minutes(0), "YYYY-MM-DD")}},
                                      NotifyParameters::Missing::empty_text);
  struct Case {
    const char* name;
    Json condition;
    std::optional<bool> want;
    // Null selects the common parameter map; the date row points to its own.
    const NotifyParameters* over = nullptr;
  };
  // A positive operator needs one matching value: 3 is greater than 2, so {2, 5} holds, while {3,
  // 5} does not because the comparison is strict. A negative operator fails on one match: Movies
  // ends with ies, so adding x to the list does not help. Operators that do not fit the type give
  // no value instead of false.
  const Case cases[] = {
      {"str trimmed and lower-cased", condition("user", "is", {"Bob", "alice"}, "str"), true},
      {"str is not", condition("user", "is not", {"bob"}, "str"), false},
      {"~ is the empty text", condition("title", "is", {"~"}, "str"), true},
      {"~ for a missing parameter", condition("edition_title", "is", {"~"}, "str"), true},
      {"~ is not", condition("user", "is not", {"~"}, "str"), true},
      {"contains", condition("library_name", "contains", {"xyz", "OVI"}, "str"), true},
      {"does not contain", condition("library_name", "does not contain", {"ovi"}, "str"), false},
      {"begins with", condition("library_name", "begins with", {"mo"}, "str"), true},
      {"does not begin with", condition("library_name", "does not begin with", {"x"}, "str"), true},
      {"ends with", condition("library_name", "ends with", {"ies"}, "str"), true},
      {"does not end with", condition("library_name", "does not end with", {"ies", "x"}, "str"), false},
      {"greater than some value", condition("streams", "is greater than", {2, 5}, "int"), true},
      {"greater than none", condition("streams", "is greater than", {3, 5}, "int"), false},
      {"less than some value", condition("streams", "is less than", {2, 5}, "int"), true},
      {"less than none", condition("streams", "is less than", {1, 3}, "int"), false},
      {"int values as text", condition("streams", "is", {"3"}, "int"), true},
      {"a grouped number casts to 0", condition("season_num", "is", {0}, "int"), true},
      {"float", condition("rating", "is greater than", {7.4}, "float"), true},
      {"float is not", condition("rating", "is not", {"7.5"}, "float"), false},
      {"a date compares its text", condition("datestamp", "is", {"2023-11-14"}, "str"), true, &dated},
      {"unknown operator", condition("user", "sounds like", {"bob"}, "str"), std::nullopt},
      {"text operator on a number", condition("streams", "contains", {3}, "int"), std::nullopt},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is raised before use, so the condition numbers start at 1 like those in the
    // logic text.
    EXPECT_EQ(nh::evaluate_condition(++number, c.condition, c.over ? *c.over : params), c.want);
  }
  // The warning comes from the unknown operator row above, and its None is the logged form of a
  // result without a value.
  EXPECT_TRUE(logged("WARNING", "Invalid condition operator 'sounds like' > None."));
  // An unknown type throws, unlike an unknown operator. The caller that checks a whole notifier
  // has to turn this into a failed check, which the next test covers.
  EXPECT_THROW(nh::evaluate_condition(1, condition("user", "is", {"bob"}, "bool"), params), std::invalid_argument);
}

// Runs the complete path: load the stored notifier by id, evaluate its conditions, then combine
// them by its logic, or by and when the logic is empty. Problems along the way end in false and a
// log line, not in an exception.
TEST_F(CustomConditionsCheck, NotifierChecks) {
  const auto params = NotifyParameters::from_json(Json{{"user", "Bob"}, {"streams", 3}, {"media_type", "movie"}},
                                                  NotifyParameters::Missing::empty_text);
  const Json is_bob = condition("user", "is", {"bob"}, "str");
  const Json is_alice = condition("user", "is", {"alice"}, "str");
  // The first default condition stands for one the user has not filled in. It counts as true, both
  // without logic and when the logic refers to it.
  const Json blank = notifiers::DEFAULT_CUSTOM_CONDITIONS()[0];
  struct Case {
    const char* name;
    Json conditions;
    std::string logic;
    bool want;
    std::string line;  // a line the check logs; empty when none is checked
  };
  // Two conditions without logic are logged as [blank]: {1} and {2}. With logic, a condition it
  // does not mention has no say: {1} alone holds although the second condition, alice, is false.
  const Case cases[] = {
      {"only blank conditions hold", Json::array({blank, blank}), "", true, ""},
      {"no logic: all must hold", Json::array({is_bob, is_alice}), "", false,
       "Condition logic [blank]: {1} and {2} > False"},
      {"no logic, all hold", Json::array({is_bob, blank}), "", true, "Custom conditions evaluated to 'True'."},
      {"logic or", Json::array({is_alice, is_bob}), "{1} or {2}", true, "Condition logic: {1} or {2} > True"},
      {"unreferenced condition does not count", Json::array({is_bob, is_alice}), "{1}", true, ""},
      {"blank condition in logic holds", Json::array({blank, is_alice}), "{1} or {2}", true, ""},
      {"unknown operator fails only its condition",
       Json::array({condition("user", "sounds like", {"bob"}, "str"), is_bob}), "{1} or {2}", true, ""},
      {"unknown operator counts as false", Json::array({condition("user", "sounds like", {"bob"}, "str")}), "", false,
       ""},
      {"logic that does not parse", Json::array({is_bob}), "{1} and", false,
       "Unable to parse custom condition logic '{1} and': invalid condition logic."},
      {"logic past the conditions", Json::array({is_bob, is_bob}), "{3}", false,
       "Unable to parse custom condition logic '{3}': invalid condition number in condition logic."},
      {"a type that cannot be cast", Json::array({condition("user", "is", {"bob"}, "bool")}), "", false,
       "Unable to cast condition 'user', values '[\"bob\"]', to type 'bool'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_notifier(c.conditions, c.logic);
    EXPECT_EQ(nh::notify_custom_conditions(id, params), c.want);
    if (!c.line.empty()) {
      EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
    }
  }

  // A bad notifier fails only itself.
  const std::string good = add_notifier(Json::array({is_bob}), "");
  // The bracket is never closed, so parsing fails although the condition itself would hold. The
  // check of the good notifier afterwards shows that the failure leaves nothing behind.
  const std::string bad = add_notifier(Json::array({is_bob}), "({1}");
  EXPECT_FALSE(nh::notify_custom_conditions(bad, params));
  EXPECT_TRUE(nh::notify_custom_conditions(good, params));

  // Deleted, never stored, or with settings that cannot be decoded.
  const std::string gone = add_notifier(Json::array({is_bob}), "");
  ASSERT_TRUE(notifiers::delete_notifier(gone));
  EXPECT_FALSE(nh::notify_custom_conditions(gone, params));
  // An id that is not a number must give false, just like the id of a deleted row.
  EXPECT_FALSE(nh::notify_custom_conditions("abc", params));
  const std::string broken = add_notifier(Json::array({is_bob}), "");
  // Breaks the settings column alone. The stored condition is still true for these parameters, so
  // the false result can only come from the settings.
  MonitorDatabase(db_path).action("UPDATE notifiers SET notifier_config = '{oops' WHERE id = ?",
                                  Json::array({std::stoll(broken)}));
  EXPECT_FALSE(nh::notify_custom_conditions(broken, params));
  EXPECT_TRUE(nh::notify_custom_conditions(good, params));
}

}  // namespace
}  // namespace vornix::test
