// The road of every notification: the workers that drain NOTIFY_QUEUE, the
// handling of an event (which notifiers, the event's global conditions, its
// parameters, each notifier's custom conditions), the send to one notifier
// with its notify_log row, and what the log tells about a playback.
//
// Queue items, told apart in this order: the stop marker (an empty optional)
// ends the worker that takes it; an empty map is skipped; a map with
// `newsletter` is a newsletter run (handed to the newsletter runner); a map
// with `notification` is a send record; any other map is an event record
// ({notify_action, stream_data | timeline_data | payload, notifier_id?,
// manual_trigger?, further values}).
//
// A send record is {notification: true, notifier_id, notify_action,
// stream_data, timeline_data, further values of the event}; the event's
// parameters travel beside it as the queue item's attachment (a
// NotifyParameters shared read-only by every send of the event). A record
// put without one may carry its parameters as a `parameters` map.
//
// Thread safety: every function may be called from any thread; each opens
// its own database gateway and clients. Producers only put on the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/notify_params.h"

namespace vornix::notification_handler {

// ---- Workers ----

// Logs "Starting background notification handler (N threads)." and starts
// that many detached workers ("NotificationHandler-<n>") running
// process_queue. A count below 1 starts one.
void start_threads(std::int64_t num_threads = 1);

// The worker loop: takes items until a stop marker, which ends it (logged
// "Notification thread exiting..."). A failure while handling an item is
// logged with its trace and costs only that item.
void process_queue();

// The workers inside process_queue right now.
int running_workers();

// Handles one queue item (not the stop marker) as a worker does; failures
// reach the caller.
void handle_item(const Json& item, const std::shared_ptr<const void>& attachment = nullptr);

// Where newsletter run records go. Until one is set they are logged at debug
// and dropped. Set before the workers start.
void set_newsletter_runner(std::function<void(const Json& record)> runner);

// ---- Events ----

// Handles one event record: selects the notifier of `notifier_id`, or every
// notifier with the action's flag on (none for a name outside the 22),
// checks the global conditions once (not for manual sends), builds the
// parameters once and queues one send record per notifier whose custom
// conditions pass (all for manual sends). An on_play also queues an
// on_concurrent and an on_newdevice event with copies of its stream data.
// Database errors reach the caller.
void add_notifier_each(const Json& event);

// The global conditions of an event record: true when it may notify. Reads
// the media server's sessions for on_concurrent, the user's devices for
// on_newdevice and the log's repeat tags for update and token notices.
bool notify_conditions(const Json& event);

// ---- Sends ----

// One send to one notifier: formats its texts (test and api sends take
// `subject`, `body` and `script_args` as they are), writes the attempt to
// notify_log, calls the agent, and marks the row when the agent reported
// success. Answers the row id on success; nothing when the notifier does
// not exist, the row could not be written or the agent failed. `record`
// holds notifier_id, notify_action, stream_data, timeline_data and further
// values; `parameters` the event's (nothing: an empty map).
std::optional<std::int64_t> notify(const Json& record, const NotifyParameters* parameters = nullptr);

// The repeat tag of an attempt: update_version (on_pmsupdate),
// kestrune_update_version (on_vornixupdate), the first 10 hex digits of the
// SHA-256 of PMS_TOKEN (on_tokenexpired); nothing for other actions.
std::optional<std::string> notify_tag(const std::string& notify_action, const NotifyParameters& parameters);

// Writes one notify_log row for an attempt (`notifier`: the notifier config
// record; `session`: the stream or timeline data) and answers its id;
// nothing, with an error line, without a notifier or an action. Every
// attempt gets a row of its own. Database errors reach the caller.
std::optional<std::int64_t> set_notify_state(const Json& notifier, const std::string& notify_action,
                                             const std::string& subject, const std::string& body,
                                             const std::vector<std::string>& script_args, const Json& session,
                                             const NotifyParameters& parameters);

// Sets success on the row of that id (nothing for 0 or no row).
void set_notify_success(std::int64_t notification_id);

// True when a notify_log row of that action holds that tag.
bool check_nofity_tag(const std::string& notify_action, const std::string& tag);

// ---- What a playback has had ----

// The notify_log rows of a playback ({session_key, rating_key, user_id}) as
// {timestamp, notify_action, notifier_id}, newest first; [] when none.
Json get_notify_state(const Json& session);

// The notifiers with the flag of `notify_action` on, as {notifier_id,
// timestamp}: with `notified`, one entry per log row of this playback and
// action (whatever its outcome); without, those with no such row (timestamp
// null). [] for a name outside the 22 actions.
Json get_notify_state_enabled(const Json& session, const std::string& notify_action, bool notified = true);

}  // namespace vornix::notification_handler
