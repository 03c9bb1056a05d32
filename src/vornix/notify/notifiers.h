// The notifier registry and storage: the agents and actions that can be
// chosen, the configured notifiers in the `notifiers` table (settings,
// actions, texts and custom conditions), the masking of their secrets, and
// the map of active Browser notifiers that the web page polls.
//
// A user's hook addresses, tokens and keys never leave through a log line or
// a web answer: secret settings are shown as four spaces, four spaces saved
// back keep the stored value, and every stored secret is a log mask word.
//
// Thread safety: every function may be called from any thread; each opens
// its own database gateway. BROWSER_NOTIFIERS is replaced whole, never
// changed in place. AgentTableOverride and set_osx_notify_available are for
// test set-up and start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/core/shared_slot.h"
#include "vornix/notify/agents/agent_table.h"

namespace vornix {

class Notifier;

namespace notifiers {

// ---- Registry ----

// The agent descriptors in table order; the macOS row only when the
// notification service can be loaded here.
std::vector<AgentDescriptor> available_notification_agents();
// The descriptor of an agent id, nothing when it has none (listed or not).
std::optional<AgentDescriptor> find_agent(int agent_id);
// A descriptor as a record: label, name, id, class_name, action_types.
Json agent_record(const AgentDescriptor& agent);
// The descriptors by id (`get_notify_agents(true)`), or the agent names
// sorted by label (`get_notify_agents(false)`: a list of names).
Json get_notify_agents(bool return_dict = false);

// The action descriptors; for an all-digit agent id whose agent does not
// accept every action, only those it names (none for an id without a
// descriptor).
std::vector<ActionDescriptor> available_notification_actions(std::string_view agent_id = "");
// An action as a record: name, label, icon, media_types, default subject
// and body, description.
Json action_record(const ActionDescriptor& action);
// Action name to record (`true`), or the 22 names in order.
Json get_notify_actions(bool return_dict = false);

// A new agent object for an all-digit id (the base Notifier for an id
// without a descriptor), built with `config`; nullptr for any other id.
std::unique_ptr<Notifier> get_agent_class(std::string_view agent_id, const Json& config = Json::object());

// The macOS row is listed only when this answers true. It answers false
// until the macOS agent module says otherwise.
using OsxAvailable = bool (*)();
void set_osx_notify_available(OsxAvailable probe);

// Tests: while alive, `rows` take the place of the table's rows with the
// same id, and rows with a new id are added after the table's.
class AgentTableOverride {
 public:
  explicit AgentTableOverride(std::vector<AgentDescriptor> rows);
  ~AgentTableOverride();
  AgentTableOverride(const AgentTableOverride&) = delete;
  AgentTableOverride& operator=(const AgentTableOverride&) = delete;

 private:
  std::shared_ptr<const std::vector<AgentDescriptor>> previous_;
};

// ---- Secrets ----

// The four spaces a set secret is shown as.
inline constexpr std::string_view MASKED_VALUE = "    ";

// The setting keys of an agent that hold secrets: its flagged keys and every
// key containing "password".
std::set<std::string, std::less<>> secret_keys(const AgentDescriptor& agent);

// Masks, in place, a settings map (by key) or a list of config option
// records (by `name`): a non-empty value under a name that contains
// "password" or is one of `extra_names` becomes four spaces. Answers it.
Json& mask_config_passwords(Json& settings, const std::set<std::string, std::less<>>& extra_names = {});

// Adds every stored notifier's secret settings to the log mask.
void blacklist_logger();

// ---- Custom conditions ----

// One blank condition: parameter "", operator "", value [], type "".
Json DEFAULT_CUSTOM_CONDITIONS();
// Operators allowed per parameter type.
Json CUSTOM_CONDITION_TYPE_OPERATORS();

// The conditions of `text` (JSON), validated: parameters lower-cased and
// typed, operators checked against the type, values as lists of texts and
// numbers. No text gives DEFAULT_CUSTOM_CONDITIONS; nothing, with an error
// line, for anything invalid.
std::optional<Json> validate_conditions(std::string_view text);

// ---- Storage ----

// Notifier rows (id, agent_id, agent_name, agent_label, friendly_name,
// last_triggered, last_success, active) in id order; only `notifier_id`
// when given, only those with the flag of `notify_action` set when that is
// one of the 22 names. With `with_actions` each row also has `actions_on`:
// the names of its enabled actions in table order. Database errors reach
// the caller.
Json get_notifiers(const std::optional<std::string>& notifier_id = std::nullopt,
                   const std::optional<std::string>& notify_action = std::nullopt, bool with_actions = false);

// The notifiers an event reaches, read in one statement for the notification
// road: {id, agent_id, custom_conditions, custom_conditions_logic} in id
// order (the conditions as get_notifier_config gives them), for
// `notifier_id` whatever its flags, else those with the flag of
// `notify_action` set; [] for a name outside the 22 without an id. A row
// whose config get_notifier_config could not read comes without the two
// condition keys. Database errors reach the caller.
Json get_event_notifiers(const std::optional<std::string>& notifier_id, const std::string& notify_action);

// True when the id is all digits (its row is deleted); false otherwise.
bool delete_notifier(std::string_view notifier_id);

// The notifier config record; nothing for an id that is not all digits, a
// missing row or settings that cannot be decoded. `for_dialog`: the settings
// dialog asks, and the form looks up its device and user lists.
std::optional<Json> get_notifier_config(std::string_view notifier_id, bool mask_passwords = false,
                                        bool for_dialog = false);

// The part of the notifier config record that one send of `notify_action`
// reads, as get_notifier_config gives it: id, agent_id, agent_name,
// agent_label, friendly_name, config, and notify_text with that action's
// subject and body only (none for a name outside the 22). Nothing as
// get_notifier_config answers nothing.
std::optional<Json> get_notifier_send_config(std::string_view notifier_id, std::string_view notify_action);

// Adds an inactive notifier of the agent with its defaults; its id, or
// nothing (logged) for a bad agent id or a database failure.
std::optional<std::int64_t> add_notifier_config(std::string_view agent_id);

// Saves a flat map of form values: action flags ("on_play"), texts
// ("on_play_subject", "on_play_body"), settings ("{agent}_{key}", known keys
// only), friendly_name, custom_conditions and custom_conditions_logic. False
// (logged, nothing stored) for a missing notifier, invalid conditions or a
// database failure.
bool set_notifier_config(std::string_view notifier_id, const Json& values);

// Sends through one notifier: its agent's notify with the action name after
// its last "on_" and `kwargs` plus notification_id. Nothing when the
// notifier cannot be read.
std::optional<bool> send_notification(std::string_view notifier_id, const std::string& subject, const std::string& body,
                                      const std::string& notify_action, const Json& notification_id,
                                      const Json& kwargs = Json::object());

// As send_notification, through a notifier config record already read
// (get_notifier_config or get_notifier_send_config), so that one send reads
// the notifier once. `kwargs` is handed on to the agent.
std::optional<bool> send_notification_with(const Json& notifier_config, const std::string& subject,
                                           const std::string& body, const std::string& notify_action,
                                           const Json& notification_id, Json kwargs = Json::object());

// ---- Browser ----

using BrowserMap = std::map<std::int64_t, std::int64_t>;  // notifier id to auto-hide seconds

// Every active Browser notifier's delay. Replaced whole by
// check_browser_enabled.
extern SharedSlot<const BrowserMap> BROWSER_NOTIFIERS;

void check_browser_enabled();
// {"notifications": [{subject_text, body_text, delay}]}: the Browser rows of
// notify_log of the last 5 seconds.
Json get_browser_notifications();

}  // namespace notifiers
}  // namespace vornix
