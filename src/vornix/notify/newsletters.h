// The newsletter registry: the newsletter agents (kinds of newsletter) and
// the one newsletter action, and the configured newsletters of the
// `newsletters` table: listing, reading, adding, saving and deleting them,
// sending one at once, and masking their secrets in the log.
//
// A newsletter's SMTP password never leaves through a log line or a web
// answer: it reads as four spaces when masking is asked, four spaces saved
// back keep the stored value, and every stored secret is a log mask word.
//
// Thread safety: every function may be called from any thread; each opens
// its own database gateway and builds its own newsletter objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix {

class Newsletter;
struct NewsletterArgs;

namespace newsletters {

// One newsletter agent.
struct NewsletterAgent {
  int id;
  std::string_view name;
  std::string_view label;
};

// The agents in id order; "recently_added" is 0.
const std::vector<NewsletterAgent>& AGENT_IDS();
// The agent of an id, nothing for an id that names none.
std::optional<NewsletterAgent> find_agent(int agent_id);

// [{label, name, id}] of every agent.
Json available_newsletter_agents();
// [{label, name, description, subject, body, message, icon, media_types}]
// of the one newsletter action, "on_cron".
Json available_notification_actions();
// The agent names sorted by label.
Json get_newsletter_agents();

// A new newsletter object of the agent built from `args`: RecentlyAdded
// for 0, the base Newsletter for any other number; nullptr when `agent_id`
// is not all digits. Building one reads the database (its uuid, its
// parameters) and may raise its errors.
std::unique_ptr<Newsletter> get_agent_class(std::string_view agent_id, const NewsletterArgs& args);

// Newsletter rows {id, agent_id, agent_name, agent_label, friendly_name,
// cron, active, last_triggered, last_success} in id order, only that of
// `newsletter_id` when given; a newsletter without runs has null for the
// last two. Database errors reach the caller.
Json get_newsletters(const std::optional<std::string>& newsletter_id = std::nullopt);

// True when the id is all digits (its row is deleted and its job removed;
// its log rows and files stay); false otherwise.
bool delete_newsletter(std::string_view newsletter_id);

// The newsletter config record: the row without its two JSON columns, plus
// subject, body and message (stored, or the agent's defaults where empty),
// config and email_config (checked against the agent's defaults),
// config_options and email_config_options. With `mask_passwords`, every
// set e-mail password and password option reads as four spaces. Nothing
// (logged) for an id that is not all digits, a missing row or settings that
// cannot be read.
std::optional<Json> get_newsletter_config(std::string_view newsletter_id, bool mask_passwords = false);

// Adds an inactive newsletter of the agent with its defaults; its id, or
// nothing (logged) for a bad agent id or a database failure.
std::optional<std::int64_t> add_newsletter_config(std::string_view agent_id);

// Saves form values: "newsletter_config_<key>" settings and
// "newsletter_email_<key>" e-mail settings (keys the stored maps have only;
// an e-mail password given as four spaces keeps the stored one), and
// id_name, friendly_name, subject, body, message, cron and active when given
// and not empty. Re-schedules the newsletter. False (logged, nothing stored)
// for a missing newsletter or a database failure.
bool set_newsletter_config(std::string_view newsletter_id, const Json& values);

// Builds the newsletter from its stored agent and settings with the given
// texts (the agent's defaults where none is given) and answers its send at
// once, with no log row. Nothing (logged at debug) for an unknown id.
std::optional<bool> send_newsletter(std::string_view newsletter_id, const std::optional<std::string>& subject = {},
                                    const std::optional<std::string>& body = {},
                                    const std::optional<std::string>& message = {});

// Adds the secret values of every newsletter's settings and e-mail
// settings to the log mask.
void blacklist_logger();

}  // namespace newsletters
}  // namespace vornix
