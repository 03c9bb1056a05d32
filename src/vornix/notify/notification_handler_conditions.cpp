/*
 * Decides whether a notifier's custom conditions let an event through. The notifier's logic text
 * is cut into tokens and parsed into nested JSON arrays, each condition is tested against the
 * event's parameters, and the arrays are then evaluated over the results; with no logic text, the
 * conditions must all hold. A result has three states, true, false or unset for an unknown
 * operator, and unset counts as false in the final answer. Conditions are numbered from 1, so the
 * result list carries a placeholder at index 0. An unreadable notifier, malformed logic or an
 * unknown condition type answers false, which holds the notification back.
 */
#include "vornix/notify/notification_handler_conditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notify_text_internal.h"

namespace vornix::notification_handler {

namespace {

constexpr const char* kPrefix = "Kestrune NotificationHandler :: ";

// The pieces "(", ")", "and" and "or" wherever they stand (also inside other
// words), and the trimmed text between them; empty pieces dropped.
std::vector<std::string> tokenize(std::string_view lowered) {
  // Spaces around the pieces don't matter: "{1} and {2}" and "{1}and{2}" both give "{1}", "and",
  // "{2}". Two references with no operator between them stay one token, "{1} {2}", which
  // condition_reference then rejects.
  std::vector<std::string> tokens;
  std::string pending;
  // Ends the text gathered so far. It runs before each piece and once after the loop, so the text
  // behind the last piece isn't lost.
  auto flush = [&] {
    const std::string_view trimmed = helpers::trim_blanks(pending);
    if (!trimmed.empty()) tokens.emplace_back(trimmed);
    pending.clear();
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t length = 0;
    const std::string_view rest = lowered.substr(i);
    if (rest.front() == '(' || rest.front() == ')')
      length = 1;
    else if (rest.starts_with("and"))
      length = 3;
    else if (rest.starts_with("or"))
      length = 2;
    if (length == 0) {
      pending += lowered[i++];
      continue;
    }
    flush();
    tokens.emplace_back(rest.substr(0, length));
    i += length;
  }
  flush();
  return tokens;
}

// The condition number of a token that begins with "{digits}"; nothing when
// it does not begin so. Throws for text after the closing brace.
std::optional<std::int64_t> condition_reference(const std::string& token) {
  // The shortest reference is "{1}", three characters.
  if (token.size() < 3 || token[0] != '{') return std::nullopt;
  std::size_t end = 1;
  while (end < token.size() && token[end] >= '0' && token[end] <= '9') ++end;
  // "{}", "{x}" and an unclosed "{1" all end here with nothing, and the parser then refuses the
  // token as invalid logic.
  if (end == 1 || end >= token.size() || token[end] != '}') return std::nullopt;
  if (end + 1 != token.size()) throw ConditionLogicError("invalid condition logic");
  // The length cap below keeps stoll from overflowing; the maximum it returns instead fails the
  // parser's range check like any number that is too large.
  const std::string digits = token.substr(1, end - 1);
  // Longer than any condition list can be: out of range either way.
  if (digits.size() > 9) return std::numeric_limits<std::int64_t>::max();
  return std::stoll(digits);
}

bool truth(const std::optional<bool>& value) { return value.value_or(false); }

std::string truth_text(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "True" : "False";
}

// Log text of the results, starting at index 1 to leave out the placeholder: conditions true and
// unset print as [True, None].
std::string results_text(const std::vector<std::optional<bool>>& results) {
  std::string out = "[";
  for (std::size_t i = 1; i < results.size(); ++i) out += (i > 1 ? ", " : "") + truth_text(results[i]);
  return out + "]";
}

// A value as a condition compares it: trimmed and lower-cased text, "~"
// standing for the empty text.
std::string condition_text(const NotifyValue& value) {
  // Both the parameter's value and the configured values pass through here, so text comparisons
  // ignore case and outer blanks.
  const std::string text = notify_value_text(value);
  const std::string_view trimmed = helpers::trim_blanks(text);
  // Tested on the untrimmed text, so only a lone "~" counts. With the operator "is", it lets a
  // condition match a parameter whose text is empty.
  if (text == "~") return "";
  return notify_text::detail::to_lower(trimmed);
}

// A value of int or float type as a Json number.
Json condition_number(const std::string& type, const NotifyValue& value) {
  // A value that isn't JSON already is cast from its text form.
  const Json json = std::holds_alternative<Json>(value) ? std::get<Json>(value) : Json(notify_value_text(value));
  if (type == "int") return helpers::cast_to_int(json);
  return helpers::cast_to_float(json);
}

template <typename T, typename Pred>
bool any_of(const std::vector<T>& values, Pred pred) {
  return std::any_of(values.begin(), values.end(), pred);
}

// Positive operators need one matching value, while "is not" needs that none match. With value 5
// and values 3 and 9, "is greater than" holds through 3 and "is less than" holds through 9. An
// unknown operator gives nothing rather than false, so the caller can log it.
template <typename T>
std::optional<bool> compare(std::string_view op, const T& value, const std::vector<T>& values) {
  if (op == "is") return any_of(values, [&](const T& v) { return value == v; });
  if (op == "is not") return !any_of(values, [&](const T& v) { return value == v; });
  if (op == "is greater than") return any_of(values, [&](const T& v) { return value > v; });
  if (op == "is less than") return any_of(values, [&](const T& v) { return value < v; });
  return std::nullopt;
}

// Adds the substring operators and leaves the rest to compare, where greater and less follow
// string order: as text, "10" is less than "9".
std::optional<bool> compare_text(std::string_view op, const std::string& value,
                                 const std::vector<std::string>& values) {
  auto contains = [&](const std::string& v) { return value.find(v) != std::string::npos; };
  auto begins = [&](const std::string& v) { return value.starts_with(v); };
  auto ends = [&](const std::string& v) { return value.ends_with(v); };
  if (op == "contains") return any_of(values, contains);
  if (op == "does not contain") return !any_of(values, contains);
  if (op == "begins with") return any_of(values, begins);
  if (op == "does not begin with") return !any_of(values, begins);
  if (op == "ends with") return any_of(values, ends);
  if (op == "does not end with") return !any_of(values, ends);
  return compare(op, value, values);
}

std::string quoted_values(const Json& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "'" : " or '") + notify_value_text(v) + "'";
  return out;
}

bool is_empty_text(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A condition lacking its parameter, operator or value is unfinished input and later counts as
// true. A non-empty array counts as a value even if it holds only an empty string.
bool is_blank(const Json& condition) {
  const Json& values = json::field(condition, "value");
  const bool no_values = is_empty_text(values) || (values.is_array() && values.empty());
  return json::str(condition, "parameter").empty() || json::str(condition, "operator").empty() || no_values;
}

}  // namespace

Json parse_condition_logic_string(std::string_view text, int num_cond) {
  // One element of the parsed logic: a group with its items, an operator when `op` is set, or
  // otherwise a condition number.
  struct Node {
    bool group = false;
    std::int64_t number = 0;
    std::string op{};
    std::vector<Node> items{};
  };
  // Lower-casing first lets "AND" and "Or" work as operators.
  const std::vector<std::string> tokens = tokenize(notify_text::detail::to_lower(text));

  Node root{.group = true};
  // Only the innermost group grows, so pointers to the outer ones stay valid.
  std::vector<Node*> stack{&root};
  // The flags move in pairs: `cond_next` with `open_next` when an operand is due, `op_next` with
  // `close_next` after a complete operand. A token that doesn't fit the current pair falls through
  // to the throw at the end of the loop.
  bool cond_next = true, op_next = false, open_next = true, close_next = false;
  int and_groups = 0, brackets_in_and = 0;

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const bool last = i + 1 == tokens.size();
    if (token == "(" && open_next) {
      stack.back()->items.push_back(Node{.group = true});
      stack.push_back(&stack.back()->items.back());
      cond_next = open_next = true;
      op_next = close_next = false;
      if (and_groups > 0) ++brackets_in_and;
      continue;
    }
    if (token == ")" && close_next) {
      stack.pop_back();
      // Only a bracket without a partner can pop the root, as in "{1})".
      if (stack.empty()) throw ConditionLogicError("opening bracket is missing");
      op_next = close_next = true;
      cond_next = open_next = false;
      if (and_groups > 0 && brackets_in_and > 0 && and_groups == brackets_in_and) {
        stack.pop_back();
        if (stack.empty()) throw ConditionLogicError("opening bracket is missing");
        --and_groups;
        --brackets_in_and;
      }
      continue;
    }
    if (cond_next) {
      if (const auto number = condition_reference(token)) {
        // This range check is what makes the number usable as an index into the results later;
        // with two conditions, {0} and {3} are refused.
        if (*number <= 0 || *number > num_cond)
          throw ConditionLogicError("invalid condition number in condition logic");
        stack.back()->items.push_back(Node{.number = *number});
        op_next = close_next = true;
        cond_next = open_next = false;
        // A plain number completes the right side of a pending "and", so that group closes at once
        // and the next token belongs to the group around it.
        if (and_groups > brackets_in_and) {
          stack.pop_back();
          --and_groups;
        }
        continue;
      }
    }
    // `op_next` guarantees that the group already has a left operand to take over. A trailing
    // operator, as in "{1} and", fails on `last` and is thrown out.
    if (token == "and" && op_next && !last) {
      Node* current = stack.back();
      Node group{.group = true};
      // Makes "and" bind tighter than "or" by moving the operand just read into a new group that
      // takes its place. In "{1} or {2} and {3}", 2 is pulled out of the root, giving [1, "or",
      // [2, "and", 3]]. A chain nests to the left: "{1} and {2} and {3}" becomes [[[1, "and", 2],
      // "and", 3]].
      group.items.push_back(std::move(current->items.back()));
      group.items.push_back(Node{.op = "and"});
      current->items.back() = std::move(group);
      stack.push_back(&current->items.back());
      cond_next = open_next = true;
      op_next = close_next = false;
      ++and_groups;
      continue;
    }
    if (token == "or" && op_next && !last) {
      stack.back()->items.push_back(Node{.op = "or"});
      cond_next = open_next = true;
      op_next = close_next = false;
      continue;
    }
    throw ConditionLogicError("invalid condition logic");
  }
  // Only the root may remain; "({1} or {2}" would leave its bracket group open.
  if (stack.size() > 1) throw ConditionLogicError("closing bracket is missing");

  // Takes itself as an argument because a lambda can't call itself by name. Groups become arrays,
  // operators strings and conditions integers, the shape eval_logic_groups_to_bool expects.
  auto to_json = [](const auto& self, const Node& node) -> Json {
    if (!node.group) return node.op.empty() ? Json(node.number) : Json(node.op);
    Json out = Json::array();
    for (const auto& item : node.items) out.push_back(self(self, item));
    return out;
  };
  return to_json(to_json, root);
}

std::optional<bool> eval_logic_groups_to_bool(const Json& groups, const std::vector<std::optional<bool>>& results) {
  // Operands and operators alternate, starting and ending with an operand, so a well-formed group
  // has an odd size.
  if (!groups.is_array() || groups.empty() || groups.size() % 2 == 0)
    throw std::invalid_argument("malformed condition logic group");
  auto operand = [&](const Json& item) -> std::optional<bool> {
    if (item.is_array()) return eval_logic_groups_to_bool(item, results);
    if (!item.is_number_integer()) throw std::invalid_argument("malformed condition logic operand");
    // `at` throws for a number beyond the results instead of reading past them.
    return results.at(item.get<std::size_t>());
  };
  std::optional<bool> value = operand(groups[0]);
  // Runs strictly left to right; precedence is already in the nesting. Both sides are evaluated
  // even when the first decides, so a malformed later operand still throws. The chosen operand is
  // passed on unchanged, so false "or" unset ends as unset.
  for (std::size_t i = 1; i + 1 < groups.size(); i += 2) {
    const Json& op = groups[i];
    const std::optional<bool> next = operand(groups[i + 1]);
    if (op == "and")
      value = truth(value) ? next : value;
    else if (op == "or")
      value = truth(value) ? value : next;
    else
      throw std::invalid_argument("malformed condition logic operator");
  }
  return value;
}

std::optional<bool> evaluate_condition(int number, const Json& condition, const NotifyParameters& parameters) {
  const std::string parameter = json::str(condition, "parameter");
  const std::string op = json::str(condition, "operator");
  const std::string type = json::str(condition, "type");
  Json values = json::field(condition, "value");
  // A single value is treated as a list of one, so the comparisons handle just one form.
  if (!values.is_array()) values = Json::array({values});

  const NotifyValue* found = parameters.find(parameter);
  // A parameter the event doesn't have is compared as empty text, not reported as an error.
  const NotifyValue value = found ? *found : NotifyValue(Json(""));

  std::optional<bool> result;
  if (type == "str") {
    std::vector<std::string> wanted;
    for (const auto& v : values) wanted.push_back(condition_text(v));
    result = compare_text(op, condition_text(value), wanted);
  } else if (type == "int" || type == "float") {
    std::vector<Json> wanted;
    for (const auto& v : values) wanted.push_back(condition_number(type, NotifyValue(v)));
    const Json have = condition_number(type, value);
    if (type == "int") {
      std::vector<std::int64_t> numbers;
      for (const auto& v : wanted) numbers.push_back(v.get<std::int64_t>());
      result = compare(op, have.get<std::int64_t>(), numbers);
    } else {
      std::vector<double> numbers;
      for (const auto& v : wanted) numbers.push_back(v.get<double>());
      result = compare(op, have.get<double>(), numbers);
    }
  } else {
    logger::error("{}{{{}}} Unable to cast condition '{}', values '{}', to type '{}'.", kPrefix, number, parameter,
                  values.dump(), type);
    // Harsher than an unknown operator: the caller abandons the whole check on this exception,
    // whereas an unset result may still be outweighed by a true one through "or".
    throw std::invalid_argument("unknown condition type '" + type + "'");
  }
  if (!result)
    logger::warning("{}{{{}}} Invalid condition operator '{}' > {}.", kPrefix, number, op, truth_text(result));
  logger::debug("{}{{{}}} {} | {} | {} > '{}' > {}", kPrefix, number, parameter, op, quoted_values(values),
                notify_value_text(value), truth_text(result));
  return result;
}

bool notify_custom_conditions(std::string_view notifier_id, const NotifyParameters& parameters) {
  std::optional<Json> config;
  try {
    config = notifiers::get_notifier_config(notifier_id);
  } catch (const std::exception& e) {
    logger::warning("{}Unable to read notifier_id {} for custom conditions: {}.", kPrefix, notifier_id, e.what());
    // When the conditions can't be read, the answer is no, so a notification isn't sent
    // unfiltered.
    return false;
  }
  if (!config) {
    logger::warning("{}Unable to read notifier_id {} for custom conditions.", kPrefix, notifier_id);
    return false;
  }
  return custom_conditions_pass(*config, parameters);
}

bool custom_conditions_pass(const Json& notifier, const NotifyParameters& parameters) {
  const std::string notifier_id = json::str(notifier, "id");
  Json conditions = json::field(notifier, "custom_conditions");
  if (!conditions.is_array()) conditions = Json::array();
  const std::string logic(helpers::trim_blanks(json::str(notifier, "custom_conditions_logic")));

  // Looks at values alone. A condition with a value but no parameter still leads to the full
  // check, where it is then taken as blank.
  const bool any_values = std::any_of(conditions.begin(), conditions.end(), [](const Json& c) {
    const Json& values = json::field(c, "value");
    return values.is_array() ? !values.empty() : !is_empty_text(values);
  });
  // A notifier without logic and without a filled-in value has no filter, so everything passes.
  if (logic.empty() && !any_values) return true;
  logger::debug("{}Checking custom notification conditions for notifier_id {}.", kPrefix, notifier_id);

  Json groups;
  if (!logic.empty()) {
    try {
      // Parsed before any condition is evaluated, so broken logic is refused first. With an empty
      // condition list every reference is out of range, and the answer is false.
      groups = parse_condition_logic_string(logic, static_cast<int>(conditions.size()));
    } catch (const ConditionLogicError& e) {
      logger::error("{}Unable to parse custom condition logic '{}': {}.", kPrefix, logic, e.what());
      return false;
    }
  }

  // The leading entry is never referenced; it lets {1} read results[1] without shifting the index.
  std::vector<std::optional<bool>> results{std::nullopt};
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const Json& condition = conditions[i];
    if (is_blank(condition)) {
      logger::debug("{}{{{}}} Blank condition > True", kPrefix, number);
      // Blank conditions still take their slot, which keeps the numbers of the later ones in step
      // with the logic text. Being true, one makes "{1} or {2}" pass on its own.
      results.emplace_back(true);
      continue;
    }
    try {
      results.push_back(evaluate_condition(number, condition, parameters));
    } catch (const std::invalid_argument&) {
      return false;
    }
  }

  std::optional<bool> result;
  if (!logic.empty()) {
    try {
      result = eval_logic_groups_to_bool(groups, results);
    } catch (const std::exception& e) {
      logger::error("{}Unable to evaluate custom condition logic: {}.", kPrefix, e.what());
      return false;
    }
    logger::debug("{}Condition logic: {} > {}", kPrefix, logic, truth_text(result));
  } else {
    // Without logic text, the conditions are joined by "and"; for three of them the log shows "{1}
    // and {2} and {3}". One false or unset result is enough to fail.
    std::string implied;
    bool all = true;
    for (std::size_t i = 1; i < results.size(); ++i) {
      implied += (i > 1 ? " and {" : "{") + std::to_string(i) + "}";
      all = all && truth(results[i]);
    }
    result = all;
    logger::debug("{}Condition logic [blank]: {} > {}", kPrefix, implied, truth_text(result));
  }
  logger::debug("{}Custom conditions evaluated to '{}'. Conditions: {}.", kPrefix, truth_text(result),
                results_text(results));
  return truth(result);
}

}  // namespace vornix::notification_handler
