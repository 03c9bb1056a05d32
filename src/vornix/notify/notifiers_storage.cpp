// The `notifiers` table: listing, reading, adding, saving and deleting
// notifiers, sending through one, and the map of active Browser notifiers.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "vornix/core/clock.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::notifiers {

// Starts as an empty map, not a null pointer, because get_browser_notifications uses the loaded
// pointer without testing it and may run before check_browser_enabled.
SharedSlot<const BrowserMap> BROWSER_NOTIFIERS{std::make_shared<const BrowserMap>()};

namespace {

// How far back a poll looks, in seconds.
constexpr std::int64_t BROWSER_WINDOW_SECONDS = 5;
// Auto-hide seconds for a row whose notifier is not in BROWSER_NOTIFIERS, for example one switched
// off just after it sent.
constexpr std::int64_t DEFAULT_BROWSER_DELAY = 5;

// Column names cannot be bound as parameters, so they are quoted into the statement. Callers pass
// only names from the action table or names that find_action has accepted.
std::string column(std::string_view action, std::string_view suffix = "") {
  return database::quote_identifier(std::string(action) + std::string(suffix));
}

// Strings are returned without JSON quotes, and other values as their JSON text, so the number 5
// becomes "5".
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The action names whose flag, subject or body a form field names.
bool is_text_field(const std::string& field) {
  // The suffix alone is not enough: the rest must be a known action. "on_play_subject" is cut from
  // 15 to 7 characters, "on_play", and accepted, while a field that is just "_body" is refused.
  // Since accepted fields become column names in set_notifier_config, this is also the filter for
  // that statement.
  for (std::string_view suffix : {"_subject", "_body"})
    if (field.size() > suffix.size() && field.ends_with(suffix) &&
        find_action(std::string_view(field).substr(0, field.size() - suffix.size())))
      return true;
  return false;
}

// The settings of a stored row; null when they are no JSON object or the
// agent id is no id, the rows that give no agent.
Json stored_settings(const Json& row) {
  // Unparsable text, JSON of another kind and a bad agent id all collapse into null, so callers
  // need a single test.
  Json settings = json::parse_or_null(json::str(row, "notifier_config"));
  return settings.is_object() && helpers::all_digits(json::str(row, "agent_id")) ? settings : Json();
}

// The agent of a stored row built with its settings; nullptr for a row
// without stored_settings.
std::unique_ptr<Notifier> stored_agent(const Json& row) {
  const Json settings = stored_settings(row);
  return settings.is_null() ? nullptr : get_agent_class(json::str(row, "agent_id"), settings);
}

// Logs why a stored row gives no agent, as every reader of the config does.
void log_unreadable_settings(const Json& row) {
  logger::error(
      "Kestrune Notifiers :: Failed to get notifier config options: {}.",
      json::str(row, "notifier_config").empty() ? "no stored settings" : "stored settings are not a JSON object");
}

// The subject and body of one action from their stored columns: a column
// that is null reads as the action's default (blank for agents whose
// defaults are blank).
Json action_texts(const ActionDescriptor& action, const Json& subject, const Json& body, bool blank_texts) {
  // Only a null column takes the default; an empty text that was saved on purpose stays empty.
  auto text = [&](const Json& v, std::string_view fallback) {
    return v.is_null() ? std::string(blank_texts ? "" : fallback) : text_of(v);
  };
  return Json{{"subject", text(subject, action.default_subject)}, {"body", text(body, action.default_body)}};
}

// Stored conditions that are not a JSON list read as the one blank condition, so callers can count
// on a list.
Json stored_conditions(const Json& row) {
  const Json conditions = json::parse_or_null(json::str(row, "custom_conditions"));
  return conditions.is_array() ? conditions : DEFAULT_CUSTOM_CONDITIONS();
}

}  // namespace

// Builds one statement whose flag columns serve only to work out `active` and `actions_on`, and
// are removed before the rows are returned. A notify_action outside the table adds no filter, so
// the other rows still come back; get_event_notifiers answers an empty list in that case.
Json get_notifiers(const std::optional<std::string>& notifier_id, const std::optional<std::string>& notify_action,
                   bool with_actions) {
  std::vector<std::string> where;
  Json args = Json::array();
  if (notifier_id) {
    where.push_back("notifiers.id = ?");
    args.push_back(*notifier_id);
  }
  // Only one of the 22 names may become a column name.
  if (notify_action && find_action(*notify_action)) where.push_back("notifiers." + column(*notify_action) + " = 1");

  std::string flags;
  for (const auto& a : NOTIFY_ACTIONS) flags += ", notifiers." + column(a.name);
  // The joined subquery finds the newest log time of each notifier, and the inner select reads the
  // outcome logged at that time. When several entries share that second, the highest id wins. The
  // outer join keeps notifiers that have no log entry, with null in both columns.
  std::string query =
      "SELECT notifiers.id, notifiers.agent_id, notifiers.agent_name, notifiers.agent_label, notifiers.friendly_name" +
      flags +
      ", latest.ts AS last_triggered, "
      "(SELECT l.success FROM notify_log AS l WHERE l.notifier_id = notifiers.id AND l.timestamp = latest.ts "
      "ORDER BY l.id DESC LIMIT 1) AS last_success "
      "FROM notifiers LEFT OUTER JOIN "
      "(SELECT notifier_id, MAX(timestamp) AS ts FROM notify_log GROUP BY notifier_id) AS latest "
      "ON latest.notifier_id = notifiers.id";
  // The first condition is introduced by WHERE and a second by AND, so zero, one or two filters
  // all give a valid statement.
  for (std::size_t i = 0; i < where.size(); ++i) query += (i == 0 ? " WHERE " : " AND ") + where[i];
  query += " ORDER BY notifiers.id";

  Json rows = MonitorDatabase().select(query, args);
  for (auto& row : rows) {
    Json on = Json::array();
    for (const auto& a : NOTIFY_ACTIONS) {
      const std::string name(a.name);
      if (helpers::cast_to_int(row[name]) != 0) on.push_back(name);
      // The flag is erased once read, so it does not appear in the answer beside the summary built
      // from it.
      row.erase(name);
    }
    // Must be worked out before the list is moved into actions_on, which leaves `on` without
    // dependable content.
    row["active"] = on.empty() ? 0 : 1;
    if (with_actions) row["actions_on"] = std::move(on);
  }
  return rows;
}

// An id takes precedence over the action: the flag is then not looked at, so a notifier can be
// reached even when the action is switched off for it.
Json get_event_notifiers(const std::optional<std::string>& notifier_id, const std::string& notify_action) {
  std::string query =
      "SELECT id, agent_id, notifier_config, custom_conditions, custom_conditions_logic FROM notifiers WHERE ";
  Json args = Json::array();
  if (notifier_id) {
    query += "id = ?";
    args.push_back(*notifier_id);
  } else if (find_action(notify_action)) {
    query += column(notify_action) + " = 1";
  } else {
    return Json::array();
  }
  Json out = Json::array();
  for (const auto& row : MonitorDatabase().select(query + " ORDER BY id", args)) {
    Json notifier = {{"id", json::field(row, "id")}, {"agent_id", json::field(row, "agent_id")}};
    // The row is kept even when its settings cannot be read; the absent condition keys are how the
    // caller recognises it.
    if (!stored_settings(row).is_null()) {
      notifier["custom_conditions"] = stored_conditions(row);
      notifier["custom_conditions_logic"] = json::str(row, "custom_conditions_logic");
    }
    out.push_back(std::move(notifier));
  }
  return out;
}

// True means the id was well formed, not that a row existed: deleting an id that has no row also
// answers true.
bool delete_notifier(std::string_view notifier_id) {
  if (!helpers::all_digits(notifier_id)) return false;
  logger::debug("Kestrune Notifiers :: Deleting notifier_id {} from the database.", notifier_id);
  MonitorDatabase().action("DELETE FROM notifiers WHERE id = ?", Json::array({std::string(notifier_id)}));
  return true;
}

// Reads the whole row, builds the agent from it and takes the settings and form rows from that
// agent, so that both have passed validation. A missing row answers nothing without a log line,
// whereas unreadable settings are logged.
std::optional<Json> get_notifier_config(std::string_view notifier_id, bool mask_passwords, bool for_dialog) {
  if (!helpers::all_digits(notifier_id)) {
    logger::error("Kestrune Notifiers :: Unable to retrieve notifier config: invalid notifier_id {}.", notifier_id);
    return std::nullopt;
  }
  const Json row =
      MonitorDatabase().select_single("SELECT * FROM notifiers WHERE id = ?", Json::array({std::string(notifier_id)}));
  if (row.empty()) return std::nullopt;

  const std::unique_ptr<Notifier> agent = stored_agent(row);
  if (!agent) {
    log_unreadable_settings(row);
    return std::nullopt;
  }

  // A copy is masked, so the agent keeps the real values; return_config_options masks its own
  // records separately.
  Json config = agent->config();
  if (mask_passwords) mask_config_passwords(config, secret_keys(agent->agent()));

  const bool blank_texts = has_blank_default_texts(json::str(row, "agent_name"));
  // The row's seventy-odd columns by name, for the three reads per action.
  std::unordered_map<std::string_view, const Json*> columns;
  // The keys and pointers refer into `row`, which therefore has to stay alive and unchanged while
  // this map is used.
  columns.reserve(row.size());
  for (const auto& [key, value] : row.items()) columns.emplace(key, &value);
  // Stands in for a column the row does not have: it is null, so a flag is cast from null and a
  // text takes its default. Being static, it can be returned by reference.
  static const Json kNoColumn;
  const auto column_of = [&](const std::string& key) -> const Json& {
    const auto it = columns.find(key);
    return it == columns.end() ? kNoColumn : *it->second;
  };
  Json actions = Json::object();
  Json notify_text = Json::object();
  for (const auto& a : NOTIFY_ACTIONS) {
    const std::string name(a.name);
    actions[name] = helpers::cast_to_int(column_of(name));
    notify_text[name] = action_texts(a, column_of(name + "_subject"), column_of(name + "_body"), blank_texts);
  }

  Json record = Json::object();
  for (const auto& [key, value] : row.items()) {
    // The raw settings column must stay out, since its text holds the secrets unmasked even when
    // masking was asked for. Flags and texts are left out because they are regrouped under actions
    // and notify_text.
    if (key == "notifier_config" || find_action(key) || is_text_field(key)) continue;
    record[key] = value;
  }
  // Assigned after the copy loop on purpose: it replaces the raw JSON text copied from the column
  // with the parsed list.
  record["custom_conditions"] = stored_conditions(row);
  record["custom_conditions_logic"] = json::str(row, "custom_conditions_logic");
  record["config"] = std::move(config);
  record["config_options"] = agent->return_config_options(mask_passwords, for_dialog);
  record["actions"] = std::move(actions);
  record["notify_text"] = std::move(notify_text);
  return record;
}

// The lighter read for a send: it selects six columns plus two texts instead of the whole row, and
// builds no form options, which an agent may extend with its own lookups.
std::optional<Json> get_notifier_send_config(std::string_view notifier_id, std::string_view notify_action) {
  if (!helpers::all_digits(notifier_id)) {
    logger::error("Kestrune Notifiers :: Unable to retrieve notifier config: invalid notifier_id {}.", notifier_id);
    return std::nullopt;
  }
  const ActionDescriptor* action = find_action(notify_action);
  std::string query = "SELECT id, agent_id, agent_name, agent_label, friendly_name, notifier_config";
  // The action's two columns are renamed to subject and body, so the code below reads them the
  // same way for every action. For an unknown name neither is selected and notify_text stays
  // empty.
  if (action)
    query += ", " + column(action->name, "_subject") + " AS subject, " + column(action->name, "_body") + " AS body";
  const Json row =
      MonitorDatabase().select_single(query + " FROM notifiers WHERE id = ?", Json::array({std::string(notifier_id)}));
  if (row.empty()) return std::nullopt;
  const std::unique_ptr<Notifier> agent = stored_agent(row);
  if (!agent) {
    log_unreadable_settings(row);
    return std::nullopt;
  }
  Json record = Json::object();
  for (const char* key : {"id", "agent_id", "agent_name", "agent_label", "friendly_name"})
    record[key] = json::field(row, key);
  record["config"] = agent->config();
  Json notify_text = Json::object();
  if (action)
    notify_text[std::string(action->name)] =
        action_texts(*action, json::field(row, "subject"), json::field(row, "body"),
                     has_blank_default_texts(json::str(row, "agent_name")));
  record["notify_text"] = std::move(notify_text);
  return record;
}

// Stores every text explicitly and leaves the action flags out of the insert, so their values come
// from the table's own column defaults.
std::optional<std::int64_t> add_notifier_config(std::string_view agent_id) {
  if (!helpers::all_digits(agent_id)) {
    logger::error("Kestrune Notifiers :: Unable to add new notifier: invalid agent_id {}.", agent_id);
    return std::nullopt;
  }
  // Nine digits at most is 999999999, which fits a 32-bit int; a longer id is treated as unknown
  // instead of being narrowed to some other agent's id.
  const auto agent =
      agent_id.size() <= 9 ? find_agent(static_cast<int>(helpers::cast_to_int(std::string(agent_id)))) : std::nullopt;
  if (!agent) {
    logger::error("Kestrune Notifiers :: Unable to retrieve new notification agent: invalid agent_id {}.", agent_id);
    return std::nullopt;
  }
  const bool blank_texts = has_blank_default_texts(agent->name);
  std::string columns =
      "agent_id, agent_name, agent_label, friendly_name, notifier_config, custom_conditions, custom_conditions_logic";
  // The values must stay in the order of the column list above, as they are matched by position.
  Json args = Json::array({agent->id, std::string(agent->name), std::string(agent->label), "",
                           agent->factory(*agent, Json::object())->return_default_config().dump(),
                           DEFAULT_CUSTOM_CONDITIONS().dump(), ""});
  // Names and values are appended in the same pass, subject before body, which keeps the two lists
  // aligned.
  for (const auto& a : NOTIFY_ACTIONS) {
    columns += ", " + column(a.name, "_subject") + ", " + column(a.name, "_body");
    args.push_back(blank_texts ? "" : std::string(a.default_subject));
    args.push_back(blank_texts ? "" : std::string(a.default_body));
  }
  // One mark per value, counted from args, so the statement follows the action table when it
  // grows.
  std::string marks = "?";
  for (std::size_t i = 1; i < args.size(); ++i) marks += ", ?";

  std::int64_t id = 0;
  try {
    MonitorDatabase db;
    db.action("INSERT INTO notifiers (" + columns + ") VALUES (" + marks + ")", args);
    // Read through the same gateway that ran the insert, since the last insert id belongs to a
    // database connection.
    id = db.last_insert_id();
  } catch (const std::exception& e) {
    logger::warn("Kestrune Notifiers :: Unable to add notification agent: {}.", e.what());
    return std::nullopt;
  }
  logger::info("Kestrune Notifiers :: Added new notification agent: {} (notifier_id {}).", agent->label, id);
  // The new settings may already hold secrets from the defaults, so the log mask is refreshed here
  // as after a save.
  blacklist_logger();
  return id;
}

// Starts from the stored record and lays the form values over it, so a field missing from the form
// keeps its value. Validation comes before the single UPDATE, so a refused save changes nothing.
bool set_notifier_config(std::string_view notifier_id, const Json& values) {
  // Read unmasked: kept secrets are written back from this record, and masked ones would overwrite
  // the real values with four spaces.
  const auto current = get_notifier_config(notifier_id);
  if (!current) {
    logger::error("Kestrune Notifiers :: Unable to update notification agent: invalid notifier_id {}.", notifier_id);
    return false;
  }
  const std::string agent_name = json::str(*current, "agent_name");
  const std::string prefix = agent_name + "_";

  std::vector<std::pair<std::string, Json>> changes;  // flag and text columns
  Json settings = Json::object();
  if (values.is_object()) {
    // Each field goes to the first group that fits: flag, text, then agent setting. For the
    // browser agent, "browser_auto_hide_delay" becomes the setting "auto_hide_delay". Other fields
    // are ignored here; the names and conditions are read further down.
    for (const auto& [field, value] : values.items()) {
      if (find_action(field))
        changes.emplace_back(field, helpers::cast_to_int(value));
      else if (is_text_field(field))
        changes.emplace_back(field, text_of(value));
      else if (!agent_name.empty() && field.starts_with(prefix))
        settings[field.substr(prefix.size())] = value;
    }
  }

  Json config = (*current)["config"];
  const auto agent = find_agent(static_cast<int>(json::integer(*current, "agent_id", -1)));
  const auto secrets = agent ? secret_keys(*agent) : std::set<std::string, std::less<>>{};
  // Loops over the known settings, not the submitted ones, so an undeclared key in the form is
  // never stored.
  for (auto& [key, value] : config.items()) {
    if (!settings.contains(key)) continue;
    const Json& given = settings[key];
    // Four spaces in a secret field mean the user left it untouched. Any other value replaces the
    // secret, including an empty text, which clears it. The "password" test repeats the masking
    // rule by name, so it holds even if no descriptor was found.
    const bool keep = (secrets.count(key) || key.find("password") != std::string::npos) && given.is_string() &&
                      given.get_ref<const std::string&>() == MASKED_VALUE;
    if (!keep) value = given;
  }

  auto given_text = [&](std::string_view key) { return text_of(json::field(values, key)); };
  // An empty or missing name keeps the stored one, as does an empty logic text below.
  std::string friendly_name = given_text("friendly_name");
  if (friendly_name.empty()) friendly_name = json::str(*current, "friendly_name");
  Json conditions = (*current)["custom_conditions"];
  if (const std::string text = given_text("custom_conditions"); !text.empty()) {
    const auto validated = validate_conditions(text);
    // An empty list is refused like invalid JSON; removing the conditions means sending the blank
    // one.
    if (!validated || validated->empty()) {
      logger::error("Kestrune Notifiers :: Unable to update notification agent: Invalid custom conditions.");
      return false;
    }
    conditions = *validated;
  }
  std::string logic = given_text("custom_conditions_logic");
  if (logic.empty()) logic = json::str(*current, "custom_conditions_logic");

  std::string sets = "friendly_name = ?, notifier_config = ?, custom_conditions = ?, custom_conditions_logic = ?";
  Json args = Json::array({friendly_name, config.dump(), conditions.dump(), logic});
  // The names were accepted by find_action or is_text_field above, which is what allows them into
  // the statement; the values are bound.
  for (const auto& [name, value] : changes) {
    sets += ", " + database::quote_identifier(name) + " = ?";
    args.push_back(value);
  }
  // Has to be pushed last, because the id's mark in the WHERE clause follows all the SET marks.
  args.push_back(std::string(notifier_id));
  try {
    MonitorDatabase().action("UPDATE notifiers SET " + sets + " WHERE id = ?", args);
  } catch (const std::exception& e) {
    logger::warn("Kestrune Notifiers :: Unable to update notification agent: {}.", e.what());
    return false;
  }
  logger::info("Kestrune Notifiers :: Updated notification agent: {} (notifier_id {}).",
               json::str(*current, "agent_label"), notifier_id);
  blacklist_logger();
  // Both the flags and the delay may have changed, and the polled map holds neither until it is
  // rebuilt.
  if (agent_name == "browser") check_browser_enabled();
  return true;
}

// Reads the complete config record for each call. A caller that already holds a record uses
// send_notification_with to spare that read.
std::optional<bool> send_notification(std::string_view notifier_id, const std::string& subject, const std::string& body,
                                      const std::string& notify_action, const Json& notification_id,
                                      const Json& kwargs) {
  const auto record = get_notifier_config(notifier_id);
  if (!record) {
    logger::debug("Kestrune Notifiers :: Notification requested but no notifier_id received.");
    return std::nullopt;
  }
  return send_notification_with(*record, subject, body, notify_action, notification_id, kwargs);
}

// Nothing means no agent could be built; false means the agent was asked and the send was refused
// or failed.
std::optional<bool> send_notification_with(const Json& record, const std::string& subject, const std::string& body,
                                           const std::string& notify_action, const Json& notification_id, Json kwargs) {
  auto agent = get_agent_class(json::str(record, "agent_id"), json::field(record, "config"));
  if (!agent) return std::nullopt;
  // "on_play" is handed to the agent as "play"; a name without "on_" goes through unchanged.
  const auto cut = notify_action.rfind("on_");
  const std::string action = cut == std::string::npos ? notify_action : notify_action.substr(cut + 3);
  if (!kwargs.is_object()) kwargs = Json::object();
  // kwargs is this function's own copy, so the caller's map is not altered. An id already in it is
  // replaced.
  kwargs["notification_id"] = notification_id;
  return agent->notify(subject, body, action, kwargs);
}

// Builds a fresh map and swaps it in with one store, so a poll sees either the old or the new one,
// never a half-filled one. Inactive notifiers and those with unreadable settings are left out.
void check_browser_enabled() {
  auto map = std::make_shared<BrowserMap>();
  for (const auto& row : get_notifiers()) {
    if (json::integer(row, "agent_id", -1) != agent_ids::BROWSER || json::integer(row, "active") == 0) continue;
    const std::int64_t id = json::integer(row, "id");
    const auto record = get_notifier_config(std::to_string(id));
    if (!record) continue;
    const Json& delay = json::field((*record)["config"], "auto_hide_delay");
    if (!delay.is_null()) (*map)[id] = helpers::cast_to_int(delay);
  }
  BROWSER_NOTIFIERS.store(std::move(map));
}

// Answers from the log, so a notification is repeated by each poll within the window: at time
// 1000, rows stamped 995 or later are returned, oldest id first.
Json get_browser_notifications() {
  const Json rows = MonitorDatabase().select(
      "SELECT notifier_id, subject_text, body_text FROM notify_log WHERE agent_id = ? AND timestamp >= ? "
      "ORDER BY id",
      Json::array({agent_ids::BROWSER, clock::timestamp() - BROWSER_WINDOW_SECONDS}));
  // The pointer loaded here keeps its map alive through the loop, even if check_browser_enabled
  // stores a new one meanwhile.
  const auto delays = BROWSER_NOTIFIERS.load();
  Json notifications = Json::array();
  for (const auto& row : rows) {
    const auto it = delays->find(json::integer(row, "notifier_id", -1));
    notifications.push_back(Json{{"subject_text", json::field(row, "subject_text")},
                                 {"body_text", json::field(row, "body_text")},
                                 {"delay", it == delays->end() ? DEFAULT_BROWSER_DELAY : it->second}});
  }
  return Json{{"notifications", std::move(notifications)}};
}

}  // namespace vornix::notifiers
