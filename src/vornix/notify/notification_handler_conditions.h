// The custom conditions of one notifier: numbered tests on notification
// parameters, combined by an optional logic text ("{1} and ({2} or {3})").
// After an event's parameters are built, a send is queued for a notifier only
// when notify_custom_conditions holds for it.
//
// Thread safety: every function may be called from any thread; the check
// reads the notifier through its own database gateway.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/notify_params.h"

namespace vornix::notification_handler {

// A logic text that cannot be parsed; what() is one of "opening bracket is
// missing", "closing bracket is missing", "invalid condition number in
// condition logic", "invalid condition logic".
class ConditionLogicError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The logic groups of `text`: a Json list alternating operand (a condition
// number, or a nested list) and operator ("and" or "or"); every run of
// operands joined by "and" is a group of its own, so "and" binds tighter.
// Condition numbers must lie in 1..num_cond. Throws ConditionLogicError.
Json parse_condition_logic_string(std::string_view text, int num_cond = 0);

// The value of `groups` over the conditions' results (index 0 unused):
// left to right, "and" and "or" as truth tests where nothing counts as
// false; the value of the operand that decided, so nothing may come back.
// Throws std::out_of_range for a number without a result and
// std::invalid_argument for a malformed group.
std::optional<bool> eval_logic_groups_to_bool(const Json& groups, const std::vector<std::optional<bool>>& results);

// The truth of one condition ({parameter, operator, value, type}) over the
// parameter's value, each side brought to the condition's type. Nothing for
// an operator its type has no test for (logged as a warning). Throws
// std::invalid_argument for a type other than "str", "int" and "float".
std::optional<bool> evaluate_condition(int number, const Json& condition, const NotifyParameters& parameters);

// True when the notifier's custom conditions hold for `parameters`; false
// when they do not, when the logic does not parse or evaluate, when a
// condition has an unknown type, and when the notifier cannot be read.
bool notify_custom_conditions(std::string_view notifier_id, const NotifyParameters& parameters);
// The same over a record already read: `id`, `custom_conditions` and
// `custom_conditions_logic` as get_notifier_config gives them.
bool custom_conditions_pass(const Json& notifier, const NotifyParameters& parameters);

}  // namespace vornix::notification_handler
