/*
 * Answers which agents and actions exist, builds agent objects from the table, masks secrets in
 * configurations and checks custom conditions. Lookups by id go through find_agent, which reads
 * one shared table that AgentTableOverride can swap and hides the macOS agent until its probe says
 * yes. get_agent_class, the action list and the log masking rest on that lookup, so an overridden
 * row changes them too. validate_conditions stands apart: it turns stored text into normalized
 * records, or into nothing at the first bad one.
 */
#include "vornix/notify/notifiers.h"

#include <algorithm>

#include "vornix/core/common.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/shared_slot.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::notifiers {

namespace {

using Table = std::vector<AgentDescriptor>;

std::shared_ptr<const Table> built_in_table() {
  static const auto table = std::make_shared<const Table>(AGENT_TABLE.begin(), AGENT_TABLE.end());
  return table;
}

// Held inside a function so that the slot is built on first use, already filled with the built-in
// rows, whatever order other static objects start in.
SharedSlot<const Table>& active_table() {
  static SharedSlot<const Table> table{built_in_table()};
  return table;
}

bool no_osx() { return false; }
// Starts at a probe that says no, which keeps the macOS agent out of find_agent and the agent list
// until set_osx_notify_available stores another.
std::atomic<OsxAvailable> g_osx_available{&no_osx};

bool listed(const AgentDescriptor& agent) { return agent.id != agent_ids::OSX || g_osx_available.load()(); }

// An agent id of digits as a number; nothing for one too long to be any id.
std::optional<int> digit_id(std::string_view text) {
  // Nine digits reach at most 999999999, which fits an int; a tenth could go past 2147483647.
  if (!helpers::all_digits(text) || text.size() > 9) return std::nullopt;
  return static_cast<int>(helpers::cast_to_int(Json(std::string(text))));
}

Json string_list(std::span<const std::string_view> items) {
  Json out = Json::array();
  for (auto item : items)
    if (!item.empty()) out.push_back(std::string(item));
  return out;
}

// The dump of a value for a log line: texts as they are.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Decides what counts as filled in: null, "" and [] do not, while 0, false and even {} do.
bool present_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array()) return !value.empty();
  return true;
}

}  // namespace

// ---- Registry ----

std::vector<AgentDescriptor> available_notification_agents() {
  std::vector<AgentDescriptor> out;
  for (const auto& agent : *active_table().load())
    if (listed(agent)) out.push_back(agent);
  return out;
}

// A hidden macOS agent is reported just like an unknown id, so callers need no check of their own.
std::optional<AgentDescriptor> find_agent(int agent_id) {
  for (const auto& agent : *active_table().load())
    if (agent.id == agent_id) {
      if (!listed(agent)) return std::nullopt;
      return agent;
    }
  return std::nullopt;
}

Json agent_record(const AgentDescriptor& agent) {
  return Json{{"label", std::string(agent.label)},
              {"name", std::string(agent.name)},
              {"id", agent.id},
              {"class_name", std::string(agent.class_name)},
              {"action_types", string_list(agent.action_types)}};
}

Json get_notify_agents(bool return_dict) {
  auto agents = available_notification_agents();
  if (return_dict) {
    Json out = Json::object();
    for (const auto& a : agents) out[std::to_string(a.id)] = agent_record(a);
    return out;
  }
  // Sorts by label although names are returned. The comparison is by bytes, so capitals come
  // before small letters, and equal labels keep their table order.
  std::stable_sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  Json names = Json::array();
  for (const auto& a : agents) names.push_back(std::string(a.name));
  return names;
}

// An id that is not digits means no filter and gives every action. A number that finds no agent
// gives an empty list, as does the macOS agent while hidden. A filtered result follows the order
// of NOTIFY_ACTIONS, not that of the agent's own list.
std::vector<ActionDescriptor> available_notification_actions(std::string_view agent_id) {
  std::vector<ActionDescriptor> all(NOTIFY_ACTIONS.begin(), NOTIFY_ACTIONS.end());
  if (!helpers::all_digits(agent_id)) return all;
  const auto id = digit_id(agent_id);
  const auto agent = id ? find_agent(*id) : std::nullopt;
  if (!agent) return {};
  if (accepts_all_actions(*agent)) return all;
  std::vector<ActionDescriptor> out;
  for (const auto& action : NOTIFY_ACTIONS)
    if (std::find(agent->action_types.begin(), agent->action_types.end(), action.name) != agent->action_types.end())
      out.push_back(action);
  return out;
}

Json action_record(const ActionDescriptor& action) {
  return Json{{"name", std::string(action.name)},
              {"label", std::string(action.label)},
              {"icon", std::string(action.icon)},
              {"media_types", string_list(action.media_types)},
              {"subject", std::string(action.default_subject)},
              {"body", std::string(action.default_body)},
              {"description", std::string(action.description)}};
}

Json get_notify_actions(bool return_dict) {
  Json out = return_dict ? Json::object() : Json::array();
  for (const auto& action : NOTIFY_ACTIONS) {
    if (return_dict)
      out[std::string(action.name)] = action_record(action);
    else
      out.push_back(std::string(action.name));
  }
  return out;
}

// Text that is not digits gives null, so callers must test the pointer. A number without a listed
// agent still gives an object: the base notifier carrying that id, or -1 when the number has more
// than nine digits.
std::unique_ptr<Notifier> get_agent_class(std::string_view agent_id, const Json& config) {
  if (!helpers::all_digits(agent_id)) return nullptr;
  const auto id = digit_id(agent_id);
  if (const auto agent = id ? find_agent(*id) : std::nullopt) return agent->factory(*agent, config);
  const AgentDescriptor bare{id.value_or(-1), "", "", "", "", ALL_ACTIONS, {}, &make_base_notifier};
  return make_base_notifier(bare, config);
}

// A null probe puts the default back, so the stored pointer can be called without a test.
void set_osx_notify_available(OsxAvailable probe) { g_osx_available.store(probe ? probe : &no_osx); }

// Lays the rows over a copy of the table in force: a known id is replaced in place, a new one goes
// to the end. The destructor stores the earlier table again, so nested overrides must end in
// reverse order; if the outer ended first, the inner's end would bring the outer's rows back for
// good.
AgentTableOverride::AgentTableOverride(std::vector<AgentDescriptor> rows) : previous_(active_table().load()) {
  Table merged = *previous_;
  for (const auto& row : rows) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& a) { return a.id == row.id; });
    if (it != merged.end())
      *it = row;
    else
      merged.push_back(row);
  }
  active_table().store(std::make_shared<const Table>(std::move(merged)));
}

AgentTableOverride::~AgentTableOverride() { active_table().store(previous_); }

// ---- Secrets ----

std::set<std::string, std::less<>> secret_keys(const AgentDescriptor& agent) {
  std::set<std::string, std::less<>> out;
  // A setting counts as secret by its flag or by "password" inside its key, so smtp_password needs
  // no flag. Entries of kind form are left out even when flagged.
  for (const auto& s : agent.settings)
    if (s.kind != SettingKind::form && (s.secret || s.key.find("password") != std::string_view::npos))
      out.emplace(s.key);
  return out;
}

// Works in place on either shape: a list of records with name and value, or an object keyed by
// setting name. {"password": "abc", "port": 25} has only its password replaced. Empty values stay
// empty, so an unset password still reads as unset, and numbers and booleans stay even under a
// secret name.
Json& mask_config_passwords(Json& settings, const std::set<std::string, std::less<>>& extra_names) {
  auto mask = [](Json& value) {
    if (present_value(value) && !value.is_number() && !value.is_boolean()) value = std::string(MASKED_VALUE);
  };
  auto secret = [&](const std::string& name) {
    return name.find("password") != std::string::npos || extra_names.count(name) > 0;
  };
  if (settings.is_array()) {
    for (auto& record : settings)
      if (record.is_object() && record.contains("value") && secret(json::str(record, "name"))) mask(record["value"]);
  } else if (settings.is_object()) {
    for (auto& [key, value] : settings.items())
      if (secret(key)) mask(value);
  }
  return settings;
}

// Gathers the secret values of all stored notifiers first and hands them to the logger in one
// call. A row whose configuration is not a JSON object is passed over; one with an unknown agent
// still goes through blacklist_config, but has no settings list to take secret keys from.
void blacklist_logger() {
  const Json rows = MonitorDatabase().select("SELECT agent_id, notifier_config FROM notifiers");
  std::vector<std::string> words;
  for (const auto& row : rows) {
    const Json config = json::parse_or_null(json::str(row, "notifier_config"));
    if (!config.is_object()) continue;
    logger::blacklist_config(config);
    const auto agent = find_agent(static_cast<int>(json::integer(row, "agent_id", -1)));
    if (!agent) continue;
    for (const auto& key : secret_keys(*agent)) {
      // Blanks are trimmed and empty results dropped, because an empty mask word names nothing to
      // hide.
      const std::string value(helpers::trim_blanks(json::str(config, key)));
      if (!value.empty()) words.push_back(value);
    }
  }
  if (!words.empty()) logger::add_mask_words(words);
}

// ---- Custom conditions ----

Json DEFAULT_CUSTOM_CONDITIONS() {
  return Json::array({Json{{"parameter", ""}, {"operator", ""}, {"value", Json::array()}, {"type", nullptr}}});
}

Json CUSTOM_CONDITION_TYPE_OPERATORS() {
  const Json numeric = {"is", "is not", "is greater than", "is less than"};
  return Json{{"str",
               {"contains", "does not contain", "is", "is not", "begins with", "does not begin with", "ends with",
                "does not end with"}},
              {"int", numeric},
              {"float", numeric}};
}

std::optional<Json> validate_conditions(std::string_view text) {
  if (text.empty()) return DEFAULT_CUSTOM_CONDITIONS();
  const Json conditions = json::parse_or_null(text);
  // A parse failure also comes back as null, so null counts as one unless the text really is
  // "null"; that text goes on to the list check and is refused there.
  if (conditions.is_discarded() || (conditions.is_null() && helpers::trim_blanks(text) != "null")) {
    logger::error("Kestrune Notifiers :: Unable to parse custom conditions json: {}", text);
    return std::nullopt;
  }
  if (!conditions.is_array()) {
    logger::error("Kestrune Notifiers :: Invalid custom conditions: {}. Conditions must be a list.", text);
    return std::nullopt;
  }
  const Json operators = CUSTOM_CONDITION_TYPE_OPERATORS();
  Json out = Json::array();
  for (const auto& condition : conditions) {
    if (!condition.is_object()) {
      logger::error("Kestrune Notifiers :: Invalid custom condition: {}. Condition must be a dict.", shown(condition));
      return std::nullopt;
    }
    // Starting from the empty condition gives each record all four keys. An entry without a
    // parameter keeps "" and a null type, and its operator is not carried over.
    Json result = DEFAULT_CUSTOM_CONDITIONS()[0];
    const std::string parameter = helpers::lower_ascii(json::str(condition, "parameter"));
    const std::string op = helpers::lower_ascii(json::str(condition, "operator"));
    if (!parameter.empty()) {
      const auto type = common::notification_parameter_type(parameter);
      if (!type) {
        logger::error("Kestrune Notifiers :: Invalid parameter '{}' in custom condition: {}", parameter,
                      condition.dump());
        return std::nullopt;
      }
      result["parameter"] = parameter;
      result["type"] = std::string(*type);
      if (!op.empty()) {
        // The operators allowed depend on the parameter's type: "contains" passes for a str
        // parameter but fails the whole list for an int one.
        const Json& allowed = json::field(operators, *type);
        if (std::find(allowed.begin(), allowed.end(), Json(op)) == allowed.end()) {
          logger::error("Kestrune Notifiers :: Invalid operator '{}' for parameter '{}' in custom condition: {}", op,
                        parameter, condition.dump());
          return std::nullopt;
        }
        result["operator"] = op;
      }
    }
    const Json& value = json::field(condition, "value");
    if (present_value(value)) {
      // A single value becomes a list of one, 5 turning into [5], so a filled value has one shape.
      // A boolean counts as present but is refused by the loop, which accepts only texts and
      // numbers.
      Json values = value.is_array() ? value : Json::array({value});
      for (const auto& v : values)
        if (!v.is_string() && !v.is_number()) {
          logger::error("Kestrune Notifiers :: Invalid value '{}' for parameter '{}' in custom condition: {}", shown(v),
                        parameter, condition.dump());
          return std::nullopt;
        }
      result["value"] = std::move(values);
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace vornix::notifiers
