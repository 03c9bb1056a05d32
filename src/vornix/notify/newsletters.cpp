/*
 * Keeps the list of newsletter agents and manages the configured newsletters stored in the
 * database. Reading a newsletter builds an agent object from its row, so the record returned holds
 * the agent's checked settings and texts, not the raw columns; saving and sending both start from
 * that record. Changes are written first, and then the scheduler is told and the log mask
 * refreshed, since both work from the stored rows. Most failures on these paths are logged and
 * answered with an empty or false result.
 */
#include "vornix/notify/newsletters.h"

#include <algorithm>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/newsletter.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/notify/newsletter_recently_added.h"
#include "vornix/notify/notifiers.h"

namespace vornix::newsletters {

namespace {

// Form fields are sorted into the two settings maps by these prefixes, which set_newsletter_config
// cuts off to get the setting's key.
constexpr std::string_view kConfigPrefix = "newsletter_config_";
constexpr std::string_view kEmailPrefix = "newsletter_email_";

// Null becomes "", which set_newsletter_config reads as "not given"; a number such as 1 becomes
// "1".
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// An agent id of digits as a number; nothing for any other text or one too
// long to be any id.
std::optional<int> digit_id(std::string_view text) {
  // Nine digits reach at most 999999999, which fits a 32-bit int; ten could pass 2147483647.
  if (!helpers::all_digits(text) || text.size() > 9) return std::nullopt;
  return static_cast<int>(helpers::cast_to_int(Json(std::string(text))));
}

// A stored settings column: an empty one is an empty map; text that is no
// JSON object is an error.
Json stored_map(const Json& row, std::string_view column) {
  const std::string text = json::str(row, column);
  if (helpers::trim_blanks(text).empty()) return Json::object();
  Json map = json::parse_or_null(text);
  // Throwing, instead of falling back to an empty map, keeps damaged settings from being replaced:
  // get_newsletter_config then returns nothing, and set_newsletter_config refuses to save over
  // them.
  if (!map.is_object()) throw std::runtime_error(fmt::format("{} is not a JSON object", column));
  return map;
}

// The settings of `current` with the form's values for the keys it has; a
// password given as the four masking spaces keeps the stored value.
Json merged(const Json& current, const Json& given, bool keep_masked_passwords) {
  // Walks the current keys, not the given ones, so a form field that the settings do not know is
  // dropped. With {a: 1, b: 2} stored and {b: 5, c: 9} given, the result is {a: 1, b: 5}.
  Json out = current.is_object() ? current : Json::object();
  for (auto& [key, value] : out.items()) {
    if (!given.contains(key)) continue;
    const Json& v = given[key];
    // The mask counts only as the whole value of a key containing "password"; a longer text with
    // the same spaces in it is saved as typed.
    const bool masked = keep_masked_passwords && key.find("password") != std::string::npos && v.is_string() &&
                        v.get_ref<const std::string&>() == notifiers::MASKED_VALUE;
    if (!masked) value = v;
  }
  return out;
}

}  // namespace

// ---- Agents and actions ----

const std::vector<NewsletterAgent>& AGENT_IDS() {
  // The names and labels are views of string literals, so copies of an agent stay valid for the
  // life of the program.
  static const std::vector<NewsletterAgent> agents{{0, "recently_added", "Recently Added"}};
  return agents;
}

std::optional<NewsletterAgent> find_agent(int agent_id) {
  for (const auto& agent : AGENT_IDS())
    if (agent.id == agent_id) return agent;
  return std::nullopt;
}

Json available_newsletter_agents() {
  Json out = Json::array();
  for (const auto& agent : AGENT_IDS())
    out.push_back({{"label", std::string(agent.label)}, {"name", std::string(agent.name)}, {"id", agent.id}});
  return out;
}

Json available_notification_actions() {
  return Json::array({Json{{"label", "Schedule"},
                           {"name", "on_cron"},
                           {"description", "Trigger a notification on a certain schedule."},
                           {"subject", "Kestrune Newsletter"},
                           {"body", "Kestrune Newsletter"},
                           {"message", ""},
                           {"icon", "fa-calendar"},
                           {"media_types", Json::array({"newsletter"})}}});
}

Json get_newsletter_agents() {
  // Sorts a copy, because the shared list stays in id order.
  std::vector<NewsletterAgent> agents = AGENT_IDS();
  std::stable_sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  Json names = Json::array();
  for (const auto& agent : agents) names.push_back(std::string(agent.name));
  return names;
}

std::unique_ptr<Newsletter> get_agent_class(std::string_view agent_id, const NewsletterArgs& args) {
  if (!helpers::all_digits(agent_id)) return nullptr;
  // An id too long for digit_id gives nothing, which does not equal 0, so it gets the base class
  // like other unknown numbers. Callers that need a known agent must ask find_agent first.
  if (digit_id(agent_id) == 0) return RecentlyAdded::create(args);
  return Newsletter::create(args);
}

// ---- Storage ----

Json get_newsletters(const std::optional<std::string>& newsletter_id) {
  // The outer join keeps newsletters that have no log rows. Success is looked up separately by the
  // newest timestamp and then the highest log id: if rows 7 and 8 share the latest second, row 8
  // decides and the newsletter is still listed once.
  std::string query =
      "SELECT newsletters.id, newsletters.agent_id, newsletters.agent_name, newsletters.agent_label, "
      "newsletters.friendly_name, newsletters.cron, newsletters.active, latest.ts AS last_triggered, "
      "(SELECT l.success FROM newsletter_log AS l WHERE l.newsletter_id = newsletters.id AND l.timestamp = latest.ts "
      "ORDER BY l.id DESC LIMIT 1) AS last_success "
      "FROM newsletters LEFT OUTER JOIN "
      "(SELECT newsletter_id, MAX(timestamp) AS ts FROM newsletter_log GROUP BY newsletter_id) AS latest "
      "ON latest.newsletter_id = newsletters.id";
  Json args = Json::array();
  if (newsletter_id) {
    query += " WHERE newsletters.id = ?";
    args.push_back(*newsletter_id);
  }
  return MonitorDatabase().select(query + " ORDER BY newsletters.id", args);
}

bool delete_newsletter(std::string_view newsletter_id) {
  if (!helpers::all_digits(newsletter_id)) return false;
  logger::debug("Kestrune Newsletters :: Deleting newsletter_id {} from the database.", newsletter_id);
  MonitorDatabase().action("DELETE FROM newsletters WHERE id = ?", Json::array({std::string(newsletter_id)}));
  // The row is gone, so its job goes too.
  newsletter_handler::schedule_newsletters(helpers::cast_to_int(Json(std::string(newsletter_id))));
  return true;
}

// Passes the row through an agent object, which fills in and checks the settings, then copies the
// results back over the row's columns. Other functions here rely on this record, so whatever the
// agent changes also reaches saving and sending.
std::optional<Json> get_newsletter_config(std::string_view newsletter_id, bool mask_passwords) {
  if (!helpers::all_digits(newsletter_id)) {
    logger::error("Kestrune Newsletters :: Unable to retrieve newsletter config: invalid newsletter_id {}.",
                  newsletter_id);
    return std::nullopt;
  }
  try {
    const Json row = MonitorDatabase().select_single("SELECT * FROM newsletters WHERE id = ?",
                                                     Json::array({std::string(newsletter_id)}));
    if (row.empty()) return std::nullopt;
    NewsletterArgs args;
    args.newsletter_id = json::field(row, "id");
    args.id_name = json::str(row, "id_name");
    // Either column may throw here, which the catch below turns into a logged empty answer.
    args.config = stored_map(row, "newsletter_config");
    args.email_config = stored_map(row, "email_config");
    args.subject = json::str(row, "subject");
    args.body = json::str(row, "body");
    args.message = json::str(row, "message");
    const auto agent = get_agent_class(json::str(row, "agent_id"), args);
    if (!agent) throw std::runtime_error("the agent id is not a number");

    Json record = Json::object();
    // The two columns holding JSON text are left out because their checked maps are added below as
    // `config` and `email_config`.
    for (const auto& [key, value] : row.items())
      if (key != "newsletter_config" && key != "email_config") record[key] = value;
    record["subject"] = agent->subject();
    record["body"] = agent->body();
    record["message"] = agent->message();
    record["config"] = agent->config();
    // A copy, so masking changes the record and leaves the agent's own settings intact for the
    // option lists built next.
    Json email_config = agent->email_config();
    if (mask_passwords) notifiers::mask_config_passwords(email_config);
    record["email_config"] = std::move(email_config);
    record["config_options"] = agent->return_config_options(mask_passwords);
    record["email_config_options"] = agent->return_email_config_options(mask_passwords);
    return record;
  } catch (const std::exception& e) {
    logger::error("Kestrune Newsletters :: Failed to get newsletter config options: {}.", e.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> add_newsletter_config(std::string_view agent_id) {
  if (!helpers::all_digits(agent_id)) {
    logger::error("Kestrune Newsletters :: Unable to add new newsletter: invalid agent_id {}.", agent_id);
    return std::nullopt;
  }
  const auto id = digit_id(agent_id);
  // Needed in addition to the digit check, because get_agent_class would build a base newsletter
  // for an unknown number.
  const auto agent = id ? find_agent(*id) : std::nullopt;
  if (!agent) {
    logger::error("Kestrune Newsletters :: Unable to retrieve new newsletter agent: invalid agent_id {}.", agent_id);
    return std::nullopt;
  }
  std::int64_t newsletter_id = 0;
  try {
    // Empty arguments make the agent supply its defaults, which are stored as the starting
    // settings and texts.
    const auto defaults = get_agent_class(agent_id, NewsletterArgs{});
    MonitorDatabase db;
    db.action(
        "INSERT INTO newsletters (agent_id, agent_name, agent_label, id_name, friendly_name, newsletter_config, "
        "email_config, subject, body, message) VALUES (?, ?, ?, '', '', ?, ?, ?, ?, ?)",
        Json::array({agent->id, std::string(agent->name), std::string(agent->label), defaults->config().dump(),
                     defaults->email_config().dump(), defaults->subject(), defaults->body(), defaults->message()}));
    // Has to be asked of the same gateway object that ran the insert.
    newsletter_id = db.last_insert_id();
  } catch (const std::exception& e) {
    logger::warn("Kestrune Newsletters :: Unable to add newsletter agent: {}.", e.what());
    return std::nullopt;
  }
  logger::info("Kestrune Newsletters :: Added new newsletter agent: {} (newsletter_id {}).", agent->label,
               newsletter_id);
  // Registers the settings just stored with the log mask.
  blacklist_logger();
  return newsletter_id;
}

bool set_newsletter_config(std::string_view newsletter_id, const Json& values) {
  // Read without masking on purpose: merged falls back to this copy when the form sends the four
  // spaces back, so a masked record would store the spaces as the password.
  const auto current = get_newsletter_config(newsletter_id);
  if (!current) {
    logger::error("Kestrune Newsletters :: Unable to update newsletter agent: invalid newsletter_id {}.",
                  newsletter_id);
    return false;
  }
  // Fields are split by prefix, so "newsletter_config_incl_libraries" sets "incl_libraries".
  // Fields without a prefix are read by name further down.
  Json settings = Json::object();
  Json email_settings = Json::object();
  if (values.is_object())
    for (const auto& [field, value] : values.items()) {
      if (field.starts_with(kConfigPrefix))
        settings[field.substr(kConfigPrefix.size())] = value;
      else if (field.starts_with(kEmailPrefix))
        email_settings[field.substr(kEmailPrefix.size())] = value;
    }
  const Json config = merged((*current)["config"], settings, false);
  const Json email_config = merged((*current)["email_config"], email_settings, true);

  // An empty form value never clears a stored one.
  const auto given_or_stored = [&](std::string_view key) {
    std::string text = text_of(json::field(values, key));
    // The fallback is the agent's checked record, so a subject, body or message that was empty in
    // the row is saved as the agent's default text.
    return text.empty() ? json::str(*current, key) : text;
  };
  const std::string active = given_or_stored("active");
  try {
    MonitorDatabase().action(
        "UPDATE newsletters SET id_name = ?, friendly_name = ?, newsletter_config = ?, email_config = ?, subject = ?, "
        "body = ?, message = ?, cron = ?, active = ? WHERE id = ?",
        Json::array({given_or_stored("id_name"), given_or_stored("friendly_name"), config.dump(), email_config.dump(),
                     given_or_stored("subject"), given_or_stored("body"), given_or_stored("message"),
                     given_or_stored("cron"), helpers::cast_to_int(Json(active)), std::string(newsletter_id)}));
  } catch (const std::exception& e) {
    logger::warn("Kestrune Newsletters :: Unable to update newsletter agent: {}.", e.what());
    return false;
  }
  logger::info("Kestrune Newsletters :: Updated newsletter agent: {} (newsletter_id {}).",
               json::str(*current, "agent_label"), newsletter_id);
  // Must follow the update, so that the schedule is built from the new cron and active values.
  newsletter_handler::schedule_newsletters(helpers::cast_to_int(Json(std::string(newsletter_id))));
  blacklist_logger();
  return true;
}

std::optional<bool> send_newsletter(std::string_view newsletter_id, const std::optional<std::string>& subject,
                                    const std::optional<std::string>& body, const std::optional<std::string>& message) {
  const auto record = get_newsletter_config(newsletter_id);
  if (!record) {
    logger::debug("Kestrune Newsletters :: Notification requested but no newsletter_id received.");
    return std::nullopt;
  }
  NewsletterArgs args;
  args.newsletter_id = json::field(*record, "id");
  args.id_name = json::str(*record, "id_name");
  args.config = json::field(*record, "config");
  args.email_config = json::field(*record, "email_config");
  // The three texts come from the caller and not from the record, so texts stored for the
  // newsletter are not used when the caller gives none.
  args.subject = subject;
  args.body = body;
  args.message = message;
  try {
    const auto newsletter = get_agent_class(json::str(*record, "agent_id"), args);
    if (!newsletter) return std::nullopt;
    // False is the agent's own answer to the send; an empty result means that no send was
    // completed.
    return newsletter->send();
  } catch (const std::exception& e) {
    logger::error("Kestrune Newsletters :: Unable to send newsletter_id {}: {}.", newsletter_id, e.what());
    return std::nullopt;
  }
}

void blacklist_logger() {
  for (const auto& row : MonitorDatabase().select("SELECT newsletter_config, email_config FROM newsletters"))
    for (const char* column : {"newsletter_config", "email_config"}) {
      const Json map = json::parse_or_null(json::str(row, column));
      // A column that does not parse to a map is passed over, so one damaged newsletter does not
      // keep the others' secrets from being masked.
      if (map.is_object()) logger::blacklist_config(map);
    }
}

}  // namespace vornix::newsletters
