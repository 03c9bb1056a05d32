// One newsletter run, from a run record to a logged, saved and sent
// newsletter, and the `newsletter_log` rows of the runs: writing one before
// the send, marking it sent, the Message-ID a threaded e-mail answers, and
// finding a saved newsletter file again for the public newsletter page.
// (The cron jobs of the newsletters live in newsletter_handler_schedule.)
//
// Thread safety: every function may be called from any thread; each opens
// its own database gateway. Nothing here raises to its caller: failures are
// logged and answered as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::newsletter_handler {

// One newsletter run for a run record {newsletter_id, notify_action,
// subject?, body?, message?, further values (ignored)}: reads the
// newsletter, builds it (its window ends now), writes its log row, sends it,
// and marks the row on success. "test" and "api" runs take a non-empty given
// text in place of the stored one. Answers the log row id when the
// newsletter was sent (or saved, for a save-only newsletter); nothing for an
// unknown id, a row that could not be written or a failed send (the row then
// stays with success 0).
std::optional<std::int64_t> notify(const Json& record);

// What one run writes into its log row.
struct RunState {
  std::string subject, body, message;   // formatted
  std::string filename;                 // the name the file is saved under, without folder
  std::string start_date, end_date;     // "YYYY-MM-DD", local
  double start_time = 0, end_time = 0;  // the window's bounds, seconds since the epoch
  std::string uuid;
  std::string email_msg_id;
};

// Writes the log row of a run of `newsletter` (the newsletter config record:
// id, agent_id, agent_name) with `timestamp` now and success 0; answers its
// id. Nothing, with an error line, without a newsletter or an action.
// Database errors reach the caller.
std::optional<std::int64_t> set_notify_state(const Json& newsletter, const std::string& notify_action,
                                             const RunState& run);

// Sets success on the row of that id (nothing for 0 or no row).
void set_notify_success(std::int64_t newsletter_log_id);

// The email_msg_id of the newest successful run of that newsletter with
// that action; nothing when there is none (or it is empty).
std::optional<std::string> get_last_newsletter_email_msg_id(std::int64_t newsletter_id,
                                                            const std::string& notify_action);

// The text of a saved newsletter: by `uuid` the run of that uuid; else by
// `id_name` the newest run (of any outcome, not a test) of any newsletter of
// that id name. Read only when its file name is listed in the newsletter
// folder; nothing (logged) when it is not there or cannot be read, and when
// neither key is given or no run matches.
std::optional<std::string> get_newsletter(std::string_view uuid, std::string_view id_name = "");

}  // namespace vornix::newsletter_handler
