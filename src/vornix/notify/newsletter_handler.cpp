/*
 * Carries a newsletter run from its record to a sent newsletter, and reads saved newsletters back
 * from disk. A run builds the newsletter object, copies its formatted values into a RunState,
 * inserts the log row, sends and then marks the row, and that order is what makes an unmarked row
 * mean an unfinished run. The rows also link runs to each other: the Message-ID of an earlier
 * success feeds the next run, and the stored file name leads get_newsletter back to the file.
 * State between calls is kept in the database, not in this process.
 */
#include "vornix/notify/newsletter_handler.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/agents/email.h"
#include "vornix/notify/newsletter.h"
#include "vornix/notify/newsletters.h"

namespace vornix::newsletter_handler {

namespace fs = std::filesystem;

namespace {

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

// The saved file of a log row: its own name, or the name older versions
// gave files before the name was stored.
std::string file_name_of(const Json& row) {
  const std::string stored = json::str(row, "filename");
  if (!stored.empty()) return stored;
  // Dates enter the name without their hyphens, so YYYY-MM-DD becomes YYYYMMDD. The pattern has to
  // stay as it is, because it must equal the names of files already on disk.
  return fmt::format("newsletter_{}-{}_{}.html", without_hyphens(json::str(row, "start_date")),
                     without_hyphens(json::str(row, "end_date")), json::str(row, "uuid"));
}

// True when `name` is the name of a regular file listed in `folder`: only
// such a name is opened, so no text of a row or a link reaches another path.
bool listed_in(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends and
  // the answer is false. A name with a separator, such as ../x, equals no entry's filename and is
  // refused too.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name && it->is_regular_file(ec)) return true;
  return false;
}

}  // namespace

std::optional<std::int64_t> notify(const Json& record) {
  const std::string newsletter_id = json::str(record, "newsletter_id");
  const std::string notify_action = json::str(record, "notify_action");
  logger::info("Kestrune NewsletterHandler :: Preparing newsletter for newsletter_id {}.", newsletter_id);
  const auto newsletter = newsletters::get_newsletter_config(newsletter_id);
  if (!newsletter) return std::nullopt;

  NewsletterArgs args;
  args.newsletter_id = json::field(*newsletter, "id");
  args.id_name = json::str(*newsletter, "id_name");
  args.config = json::field(*newsletter, "config");
  args.email_config = json::field(*newsletter, "email_config");
  // Only a test or an API call brings texts of its own, and an empty one
  // leaves the stored text.
  const bool own_texts = notify_action == "test" || notify_action == "api";
  // With the action on_cron a subject in the record is ignored; with api a given subject "Hi"
  // replaces the stored one for this run alone, as nothing is written back to the newsletter.
  const auto text_of = [&](std::string_view key) {
    std::string given = json::str(record, key);
    return own_texts && !given.empty() ? given : json::str(*newsletter, key);
  };
  args.subject = text_of("subject");
  args.body = text_of("body");
  args.message = text_of("message");
  try {
    args.email_msg_id = agents::make_message_id();
    // The lookup uses this run's own action, so a test answers earlier tests and not the scheduled
    // mails. Without an earlier success the id is empty.
    args.email_reply_msg_id =
        get_last_newsletter_email_msg_id(json::integer(*newsletter, "id"), notify_action).value_or("");
    const auto object = newsletters::get_agent_class(json::str(*newsletter, "agent_id"), args);
    if (!object) return std::nullopt;

    // These values come from the same object that sends below, so the row holds the uuid, window
    // and file name of this very run.
    const RunState run{.subject = object->subject_formatted(),
                       .body = object->body_formatted(),
                       .message = object->message_formatted(),
                       .filename = object->filename_formatted(),
                       .start_date = object->start_date_text(),
                       .end_date = object->end_date_text(),
                       .start_time = object->start_time(),
                       .end_time = object->end_time(),
                       .uuid = object->uuid(),
                       .email_msg_id = object->email_msg_id()};
    // The row goes in before the send, so a run that fails later still leaves a trace. Without a
    // row id nothing is sent.
    const auto log_id = set_notify_state(*newsletter, notify_action, run);
    if (!log_id) return std::nullopt;
    if (!object->send()) return std::nullopt;
    set_notify_success(*log_id);
    return log_id;
  } catch (const std::exception& e) {
    // A row inserted before the exception is not removed; it just never gets its success mark.
    logger::error("Kestrune NewsletterHandler :: Newsletter run for newsletter_id {} failed: {}", newsletter_id,
                  e.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> set_notify_state(const Json& newsletter, const std::string& notify_action,
                                             const RunState& run) {
  if (!newsletter.is_object() || newsletter.empty() || notify_action.empty()) {
    logger::error("Kestrune NewsletterHandler :: Unable to set notify state.");
    return std::nullopt;
  }
  // One gateway does both the insert and the id lookup. Keep them together, since another gateway
  // need not know of this insert.
  MonitorDatabase db;
  // The fifteen placeholders are filled by position, so a new column needs its value at the same
  // place in the array. The success column is not listed and takes its default from the table.
  db.action(
      "INSERT INTO newsletter_log (timestamp, uuid, newsletter_id, agent_id, agent_name, notify_action, "
      "subject_text, body_text, message_text, start_date, end_date, start_time, end_time, email_msg_id, filename) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({helpers::timestamp(), run.uuid, json::field(newsletter, "id"), json::field(newsletter, "agent_id"),
                   json::field(newsletter, "agent_name"), notify_action, run.subject, run.body, run.message,
                   run.start_date, run.end_date, run.start_time, run.end_time, run.email_msg_id, run.filename}));
  return db.last_insert_id();
}

void set_notify_success(std::int64_t newsletter_log_id) {
  if (newsletter_log_id == 0) return;
  MonitorDatabase().action("UPDATE newsletter_log SET success = 1 WHERE id = ?", Json::array({newsletter_log_id}));
}

std::optional<std::string> get_last_newsletter_email_msg_id(std::int64_t newsletter_id,
                                                            const std::string& notify_action) {
  // Two runs logged with the same timestamp are told apart by the higher id, which keeps the
  // choice of the newest one definite.
  const Json row = MonitorDatabase().select_single(
      "SELECT email_msg_id FROM newsletter_log WHERE newsletter_id = ? AND notify_action = ? AND success = 1 "
      "ORDER BY timestamp DESC, id DESC LIMIT 1",
      Json::array({newsletter_id, notify_action}));
  const std::string id = json::str(row, "email_msg_id");
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> get_newsletter(std::string_view uuid, std::string_view id_name) {
  // With neither key given the row stays null, and the is_object test further down answers nothing
  // without a query having run.
  Json row;
  try {
    if (!uuid.empty()) {
      row = MonitorDatabase().select_single(
          "SELECT start_date, end_date, uuid, filename FROM newsletter_log WHERE uuid = ?",
          Json::array({std::string(uuid)}));
    } else if (!id_name.empty()) {
      row = MonitorDatabase().select_single(
          "SELECT newsletter_log.start_date, newsletter_log.end_date, newsletter_log.uuid, newsletter_log.filename "
          "FROM newsletter_log JOIN newsletters ON newsletters.id = newsletter_log.newsletter_id "
          "WHERE newsletters.id_name = ? AND newsletter_log.notify_action != 'test' "
          "ORDER BY newsletter_log.timestamp DESC, newsletter_log.id DESC LIMIT 1",
          Json::array({std::string(id_name)}));
    }
  } catch (const std::exception& e) {
    logger::error("Kestrune NewsletterHandler :: Failed to retrieve newsletter '{}': {}", uuid, e.what());
    return std::nullopt;
  }
  if (!row.is_object() || row.empty()) return std::nullopt;

  const std::string name = file_name_of(row);
  const fs::path folder = newsletters::newsletter_dir();
  if (!listed_in(folder, name)) {
    logger::warn("Kestrune NewsletterHandler :: Newsletter file '{}' is missing.", name);
    return std::nullopt;
  }
  // Returns std::nullopt itself, which converts to the optional of the function, so each failure
  // below is a single return. The uuid is taken from the row because the argument is empty in a
  // lookup by id_name.
  const auto failed = [&](std::string_view reason) {
    logger::error("Kestrune NewsletterHandler :: Failed to retrieve newsletter '{}': {}", json::str(row, "uuid"),
                  reason);
    return std::nullopt;
  };
  std::ifstream in(folder / name, std::ios::binary);
  // The file can vanish or be unreadable even though it was listed a moment ago, so the open is
  // checked on its own.
  if (!in) return failed(std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return failed(std::strerror(errno));
  // The whole text is checked at once: one bad byte refuses the entire newsletter, and no partial
  // text is returned.
  if (!helpers::valid_utf8(text)) return failed("the file is not UTF-8 text");
  return text;
}

}  // namespace vornix::newsletter_handler
