/*
 * Turns events into notifications through one shared queue served by worker threads. An event goes
 * through add_notifier_each, which selects notifiers, checks the global and custom conditions,
 * builds the parameters once and queues a send record for each notifier that passes. A worker
 * later hands that record to notify, which builds the text, writes a notify_log row, sends, and
 * marks the row when the send succeeds. The log rows also serve as memory: update and token events
 * look up an earlier tag there to avoid repeats. Newsletter runs travel through the same queue but
 * go to a runner registered from outside.
 */
#include "vornix/notify/notification_handler.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/data/datafactory.h"
#include "vornix/notify/notification_handler_conditions.h"
#include "vornix/notify/notification_handler_params.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notify_text.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::notification_handler {

namespace {

constexpr std::int64_t kTokenTagDigits = 10;
// A resume at this percentage or later is held back when NOTIFY_CONSECUTIVE is off.
constexpr std::int64_t kResumeHeldBackPercent = 99;

std::atomic<int> g_running{0};

// Guards the runner below, which may be replaced while workers are using it.
std::mutex g_newsletter_mu;
std::function<void(const Json&)> g_newsletter_runner;

// In these three helpers the fallback applies when there is no configuration object at all, not
// when a setting has an unusual value.
std::int64_t setting_int(std::string_view name, std::int64_t fallback) {
  return CONFIG ? CONFIG->get_int(name) : fallback;
}
bool setting_on(std::string_view name, bool fallback) { return CONFIG ? CONFIG->get_bool(name) : fallback; }
std::string setting_str(std::string_view name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

// A record's map value, or nothing when it holds no map with entries.
const Json* payload(const Json& record, std::string_view key) {
  const Json& value = json::field(record, key);
  return value.is_object() && !value.empty() ? &value : nullptr;
}

// The text of an id value; "" for none.
std::string id_text(const Json& value) { return value.is_null() ? std::string() : json::to_text(value); }

// inet_pton gives 1 for a valid address, 0 for malformed text and -1 for an unsupported family,
// hence the exact comparison.
bool is_ipv4(const std::string& address) {
  in_addr out{};
  return ::inet_pton(AF_INET, address.c_str(), &out) == 1;
}

// The value of a playback key for SQL: null when the map lacks it.
Json key_value(const Json& session, std::string_view key) {
  const Json& value = json::field(session, key);
  // An empty key is bound as null, as if it were absent, so log rows do not mix the two forms.
  if (value.is_string() && value.get<std::string>().empty()) return nullptr;
  return value;
}

// Counts the user's current sessions, or their distinct addresses with NOTIFY_CONCURRENT_BY_IP.
// Two sessions from one IPv4 address and a third from another give 3 by session and 2 by address;
// with a threshold of 2 both pass. If the activity cannot be read, the count is 0.
bool concurrent_streams_pass(const Json& stream) {
  const std::optional<Json> activity = PmsConnect().get_current_activity();
  const std::string user_id = json::str(stream, "user_id");
  std::vector<Json> mine;
  if (activity)
    if (const Json& sessions = json::field(*activity, "sessions"); sessions.is_array())
      for (const auto& s : sessions)
        if (json::str(s, "user_id") == user_id) mine.push_back(s);

  std::size_t count = mine.size();
  if (setting_on("NOTIFY_CONCURRENT_BY_IP", false)) {
    std::set<std::string> addresses;
    for (const auto& s : mine) {
      const std::string address = json::str(s, "ip_address");
      if (is_ipv4(address)) {
        addresses.insert(address);
        continue;
      }
      try {
        // IPv6 addresses are counted by the network address this returns, so sessions that map to
        // the same one count once.
        addresses.insert(helpers::get_ipv6_network_address(address));
      } catch (const helpers::HelperError&) {
        // Neither kind of address: not counted.
      }
    }
    count = addresses.size();
  }
  return static_cast<std::int64_t>(count) >= setting_int("NOTIFY_CONCURRENT_THRESHOLD", 2);
}

// The device is new when its machine id is missing from the list of the user's devices, so a user
// with an empty list passes. The setting is inverted for the call: with
// NOTIFY_NEW_DEVICE_INITIAL_ONLY off, history_only is true.
bool new_device_pass(const Json& stream) {
  const bool history_only = !setting_on("NOTIFY_NEW_DEVICE_INITIAL_ONLY", true);
  const Json devices = DataFactory().get_user_devices(json::str(stream, "user_id"), history_only);
  const std::string machine_id = json::str(stream, "machine_id");
  for (const auto& device : devices)
    if (json::to_text(device) == machine_id) return false;
  return true;
}

// The two derived actions have their own tests and are decided before the media type is looked at.
// Of the remaining stream events, tracks pass, video depends on progress for stop and resume, and
// other media types are refused.
bool stream_pass(const std::string& action, const Json& stream) {
  if (action == "on_concurrent") return concurrent_streams_pass(stream);
  if (action == "on_newdevice") return new_device_pass(stream);
  const std::string media_type = json::str(stream, "media_type");
  if (media_type == "movie" || media_type == "episode" || media_type == "clip") {
    const bool consecutive = setting_on("NOTIFY_CONSECUTIVE", true);
    const std::int64_t progress =
        helpers::get_percent(json::field(stream, "view_offset"), json::field(stream, "duration"));
    // With NOTIFY_CONSECUTIVE off, a stop passes only below the watched mark: with a mark of 85, a
    // movie stopped at 50 percent notifies and one stopped at 90 does not. Clips have no mark, so
    // their stops are held back.
    if (action == "on_stop")
      return consecutive || (media_type == "movie" && progress < setting_int("MOVIE_WATCHED_PERCENT", 85)) ||
             (media_type == "episode" && progress < setting_int("TV_WATCHED_PERCENT", 85));
    // With NOTIFY_CONSECUTIVE off, a resume at 98 percent passes and one at 99 does not.
    if (action == "on_resume") return consecutive || progress < kResumeHeldBackPercent;
    return true;
  }
  return media_type == "track";
}

// A short hash stands for the token in notify_log, so the token itself is not written there. A new
// token gives a new tag, which lets on_tokenexpired notify again.
std::string token_tag() {
  return hashing::sha256_hex(setting_str("PMS_TOKEN")).substr(0, static_cast<std::size_t>(kTokenTagDigits));
}

// The values of an event that its send records carry on.
Json further_values(const Json& event) {
  Json out = Json::object();
  for (const auto& [key, value] : event.items()) {
    // The skipped keys are either set by add_notifier_each itself or, like manual_trigger, matter
    // only while the event is being evaluated.
    if (key == "notifier_id" || key == "notify_action" || key == "stream_data" || key == "timeline_data" ||
        key == "manual_trigger")
      continue;
    out[key] = value;
  }
  return out;
}

void run_newsletter(const Json& record) {
  std::function<void(const Json&)> runner;
  {
    std::lock_guard lock(g_newsletter_mu);
    // Copied under the lock and called after it is released, so a long newsletter run does not
    // block other workers or set_newsletter_runner.
    runner = g_newsletter_runner;
  }
  if (!runner) {
    logger::debug("Kestrune NotificationHandler :: No newsletter runner; dropped newsletter run for {}.",
                  id_text(json::field(record, "newsletter_id")));
    return;
  }
  runner(record);
}

// Where a playback's rows are: its three keys, each bound as given.
std::string playback_where(const std::string& alias) {
  return alias + "session_key = ? AND " + alias + "rating_key = ? AND " + alias + "user_id = ?";
}
Json playback_args(const Json& session) {
  return Json::array(
      {key_value(session, "session_key"), key_value(session, "rating_key"), key_value(session, "user_id")});
}

}  // namespace

// ---- Workers ----

void start_threads(std::int64_t num_threads) {
  // At least one worker is started, since without one nothing would take entries off the queue.
  if (num_threads < 1) num_threads = 1;
  logger::info("Kestrune NotificationHandler :: Starting background notification handler ({} threads).", num_threads);
  // Detached threads cannot be joined; running_workers is how a caller can see whether they have
  // finished.
  for (std::int64_t i = 0; i < num_threads; ++i)
    threads::start("NotificationHandler-" + std::to_string(i), process_queue).detach();
}

int running_workers() { return g_running.load(); }

// The loop of one worker. An entry without an item is the signal to stop and ends just the worker
// that took it, so stopping several workers takes one such entry for each.
void process_queue() {
  ++g_running;
  while (true) {
    NotifyQueue::Entry entry = NOTIFY_QUEUE.get_entry();
    if (!entry.item) {
      logger::info("Kestrune NotificationHandler :: Notification thread exiting...");
      break;
    }
    // Exceptions stop here because one escaping a thread's function would end the whole process;
    // the failed item is logged and dropped, and the worker goes on.
    try {
      handle_item(*entry.item, entry.attachment);
    } catch (const std::exception& e) {
      logger::exception("Kestrune NotificationHandler :: Notification thread exception: {}", e.what());
    } catch (...) {
      logger::exception("Kestrune NotificationHandler :: Notification thread exception: unknown error");
    }
  }
  --g_running;
}

// Routes by which key is present, not by its value: "newsletter" first, then "notification" for
// send records, and anything else is treated as an event.
void handle_item(const Json& item, const std::shared_ptr<const void>& attachment) {
  if (!item.is_object() || item.empty()) return;
  if (item.contains("newsletter")) {
    run_newsletter(item);
  } else if (item.contains("notification")) {
    // The attachment has lost its type, so the cast relies on send records being queued with a
    // NotifyParameters object, as add_notifier_each does. The caller's shared pointer keeps it
    // alive during the call.
    const auto* shared = static_cast<const NotifyParameters*>(attachment.get());
    if (shared) {
      (void)notify(item, shared);
    } else {
      // A send record queued without an attachment brings its parameters as JSON under
      // "parameters" instead.
      const NotifyParameters carried = NotifyParameters::from_json(json::field(item, "parameters"));
      (void)notify(item, &carried);
    }
  } else {
    logger::debug("Kestrune NotificationHandler :: Handling notify_action '{}'.", json::str(item, "notify_action"));
    add_notifier_each(item);
  }
}

void set_newsletter_runner(std::function<void(const Json& record)> runner) {
  std::lock_guard lock(g_newsletter_mu);
  g_newsletter_runner = std::move(runner);
}

// ---- Events ----

bool notify_conditions(const Json& event) {
  // Decides for the event as a whole, before the conditions of single notifiers. Stream events go
  // to stream_pass, timeline events pass, and update and token events pass unless their tag is
  // already in notify_log. Actions without a rule here pass.
  logger::debug("Kestrune NotificationHandler :: Checking global notification conditions.");
  const std::string action = json::str(event, "notify_action");
  bool pass = true;
  if (const Json* stream = payload(event, "stream_data")) {
    pass = stream_pass(action, *stream);
  } else if (payload(event, "timeline_data")) {
    pass = true;
  } else if (action == "on_pmsupdate") {
    const Json& info = json::field(event, "pms_download_info");
    // The repeat setting is tested first, so with repeats allowed the log is not queried.
    pass = setting_on("NOTIFY_SERVER_UPDATE_REPEAT", false) ||
           !check_nofity_tag(action, json::to_text(json::field(info, "version")));
  } else if (action == "on_vornixupdate") {
    const Json& info = json::field(event, "vornix_download_info");
    pass = setting_on("NOTIFY_VORNIX_UPDATE_REPEAT", false) ||
           !check_nofity_tag(action, json::to_text(json::field(info, "tag_name")));
  } else if (action == "on_tokenexpired") {
    pass = !check_nofity_tag(action, token_tag());
  }
  logger::debug("Kestrune NotificationHandler :: Global notification conditions evaluated to '{}'.",
                pass ? "True" : "False");
  return pass;
}

// Expands one event into send records without sending anything itself. A manual trigger skips both
// the global and the custom conditions, but the notifiers still have to be selected.
void add_notifier_each(const Json& event) {
  const std::string action = json::str(event, "notify_action");
  if (action.empty()) {
    logger::debug("Kestrune NotificationHandler :: Notify called but no action received.");
    return;
  }
  const std::string notifier_id = id_text(json::field(event, "notifier_id"));
  // One read of the selected rows serves the custom conditions too.
  Json selected = Json::array();
  // A given notifier_id limits the selection to that notifier; otherwise the action must be a
  // known one.
  if (!notifier_id.empty()) {
    selected = notifiers::get_event_notifiers(notifier_id, action);
  } else if (notifiers::find_action(action)) {
    selected = notifiers::get_event_notifiers(std::nullopt, action);
  } else {
    // Without a flag to read, a name outside the actions reaches nobody:
    // "test" and "api" sends name their notifier.
    logger::debug("Kestrune NotificationHandler :: No notifiers for notify_action '{}' without a notifier_id.", action);
  }
  const bool manual = helpers::bool_true(json::field(event, "manual_trigger"));
  const Json* stream = payload(event, "stream_data");
  const Json* timeline = payload(event, "timeline_data");

  bool pass = true;
  // With no notifier selected the conditions are not evaluated, which spares their server and
  // database queries.
  if (!selected.empty() && !manual) {
    logger::debug("Kestrune NotificationHandler :: Notifiers enabled for notify_action '{}'.", action);
    pass = notify_conditions(event);
  }

  if (!selected.empty() && pass) {
    if (manual)
      logger::debug("Kestrune NotificationHandler :: Notifiers enabled for notify_action '{}' (manual trigger).",
                    action);
    // Built once and shared by the queued records. Several workers may read the object at the same
    // time, which is why it is const, and the last holder frees it.
    auto parameters = std::make_shared<const NotifyParameters>(
        stream || timeline ? build_media_notify_params(action, stream ? *stream : Json::object(),
                                                       timeline ? *timeline : Json::object(), manual, event)
                           : build_server_notify_params(action, event));
    // An empty set means the builder failed; sending would give texts without values, so nothing
    // is queued.
    if (parameters->size() == 0) {
      logger::error("Kestrune NotificationHandler :: Failed to build notification parameters.");
      return;
    }
    const Json further = further_values(event);
    for (const auto& notifier : selected) {
      const std::string id = id_text(json::field(notifier, "id"));
      // A row whose config did not read is asked again, for the same answer and log lines.
      const bool conditions_read = notifier.contains("custom_conditions");
      if (!manual && !(conditions_read ? custom_conditions_pass(notifier, *parameters)
                                       : notify_custom_conditions(id, *parameters))) {
        logger::debug(
            "Kestrune NotificationHandler :: Custom notification conditions not satisfied, skipping notifier_id {}.",
            id);
        continue;
      }
      // Filled in place: each send record holds one copy of the payload.
      Json record = Json::object();
      record["notification"] = true;
      record["notifier_id"] = json::field(notifier, "id");
      record["notify_action"] = action;
      record["stream_data"] = stream ? *stream : Json(nullptr);
      record["timeline_data"] = timeline ? *timeline : Json(nullptr);
      for (const auto& [key, value] : further.items()) record[key] = value;
      // The record is moved into the queue, while the parameters are shared by reference count and
      // not copied.
      NOTIFY_QUEUE.put(std::move(record), parameters);
    }
  }

  // Every play also queues the two derived checks, even when no notifier wants on_play or its
  // conditions failed. They return through add_notifier_each under their own action, where
  // stream_pass tests them, and as they are not on_play themselves they queue nothing further.
  if (action == "on_play") {
    const Json& data = stream ? *stream : json::field(event, "stream_data");
    for (const char* follow_up : {"on_concurrent", "on_newdevice"}) {
      Json item = Json::object();
      item["notify_action"] = follow_up;
      item["stream_data"] = data;
      NOTIFY_QUEUE.put(std::move(item));
    }
  }
}

// ---- Sends ----

std::optional<std::int64_t> notify(const Json& record, const NotifyParameters* parameters) {
  const std::string notifier_id = id_text(json::field(record, "notifier_id"));
  const std::string action = json::str(record, "notify_action");
  logger::info("Kestrune NotificationHandler :: Preparing notification for notifier_id {}.", notifier_id);
  const std::optional<Json> notifier = notifiers::get_notifier_send_config(notifier_id, action);
  if (!notifier) return std::nullopt;

  const NotifyParameters none;
  const NotifyParameters& params = parameters ? *parameters : none;

  notify_text::NotifyText text;
  // These two actions take their text from the record instead of the notifier's stored texts. The
  // defaults apply to null values only, so an empty subject given on purpose is not replaced by
  // the default.
  if (action == "test" || action == "api") {
    const Json& subject = json::field(record, "subject");
    const Json& body = json::field(record, "body");
    text.subject = subject.is_null() ? std::string("Kestrune") : json::to_text(subject);
    text.body = body.is_null() ? std::string("Test Notification") : json::to_text(body);
    text.script_args = helpers::split_args(json::field(record, "script_args"));
  } else {
    const Json& texts = json::field(json::field(*notifier, "notify_text"), action);
    const bool as_json = helpers::bool_true(json::field(json::field(*notifier, "config"), "as_json"));
    text = notify_text::build_notify_text(json::field(texts, "subject"), json::field(texts, "body"), action, params,
                                          static_cast<int>(json::integer(*notifier, "agent_id", -1)), false, as_json);
  }

  const Json* stream = payload(record, "stream_data");
  const Json* timeline = payload(record, "timeline_data");
  static const Json kNoSession = Json::object();
  // Prefers the stream over the timeline. The empty map used for server events makes the playback
  // columns of the log row null.
  const Json& session = stream ? *stream : timeline ? *timeline : kNoSession;
  // The row is written before sending because the send needs its id. A failed send therefore
  // leaves a row that is not marked successful.
  const std::optional<std::int64_t> id =
      set_notify_state(*notifier, action, text.subject, text.body, text.script_args, session, params);
  if (!id) return std::nullopt;

  Json kwargs = Json::object();
  for (const auto& [key, value] : record.items()) {
    // Drops what has already been used here; other values of the event go on to the agent as extra
    // arguments.
    if (key == "notification" || key == "notifier_id" || key == "notify_action" || key == "stream_data" ||
        key == "timeline_data" || key == "parameters")
      continue;
    kwargs[key] = value;
  }
  kwargs["script_args"] = text.script_args;
  kwargs["parameters"] = params.to_json();
  const std::optional<bool> sent =
      notifiers::send_notification_with(*notifier, text.subject, text.body, action, Json(*id), std::move(kwargs));
  // An empty answer and false are both treated as a failed send.
  if (!sent || !*sent) return std::nullopt;
  set_notify_success(*id);
  return id;
}

// The text that identifies what a repeatable event was about. It has to equal the text
// notify_conditions passes to check_nofity_tag for the same action, otherwise the earlier
// notification is not found. Other actions have no tag and get null.
std::optional<std::string> notify_tag(const std::string& notify_action, const NotifyParameters& parameters) {
  auto parameter = [&](std::string_view name) {
    const NotifyValue* value = parameters.find(name);
    return value ? notify_value_text(*value) : std::string();
  };
  if (notify_action == "on_pmsupdate") return parameter("update_version");
  if (notify_action == "on_vornixupdate") return parameter("kestrune_update_version");
  if (notify_action == "on_tokenexpired") return token_tag();
  return std::nullopt;
}

std::optional<std::int64_t> set_notify_state(const Json& notifier, const std::string& notify_action,
                                             const std::string& subject, const std::string& body,
                                             const std::vector<std::string>& script_args, const Json& session,
                                             const NotifyParameters& parameters) {
  if (!notifier.is_object() || notifier.empty() || notify_action.empty()) {
    logger::error("Kestrune NotificationHandler :: Unable to set notify state.");
    return std::nullopt;
  }
  const std::optional<std::string> tag = notify_tag(notify_action, parameters);
  // Fifteen values in exactly the column order of the insert below; adding a column means changing
  // both lists and the placeholders. Script arguments are stored as a JSON list, or as empty text
  // when there are none.
  const Json args =
      Json::array({clock::timestamp(), key_value(session, "session_key"), key_value(session, "rating_key"),
                   key_value(session, "parent_rating_key"), key_value(session, "grandparent_rating_key"),
                   key_value(session, "user_id"), key_value(session, "user"), json::field(notifier, "id"),
                   json::field(notifier, "agent_id"), json::field(notifier, "agent_name"), notify_action, subject, body,
                   script_args.empty() ? std::string() : Json(script_args).dump(), tag ? Json(*tag) : Json(nullptr)});
  MonitorDatabase db;
  db.action(
      "INSERT INTO notify_log (timestamp, session_key, rating_key, parent_rating_key, grandparent_rating_key, "
      "user_id, user, notifier_id, agent_id, agent_name, notify_action, subject_text, body_text, script_args, tag) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  // Must come from the gateway object that made the insert. An id of 0 or less is taken as a
  // failed insert, and notify then sends nothing.
  const std::int64_t id = db.last_insert_id();
  if (id <= 0) {
    logger::error("Kestrune NotificationHandler :: Unable to set notify state.");
    return std::nullopt;
  }
  return id;
}

void set_notify_success(std::int64_t notification_id) {
  if (notification_id <= 0) return;
  MonitorDatabase().action("UPDATE notify_log SET success = 1 WHERE id = ?", Json::array({notification_id}));
}

// Looks for an earlier row with the same action and tag. The success column is not consulted, so
// an attempt that failed counts as well.
bool check_nofity_tag(const std::string& notify_action, const std::string& tag) {
  return !MonitorDatabase()
              .select_single("SELECT id FROM notify_log WHERE notify_action = ? AND tag = ? LIMIT 1",
                             Json::array({notify_action, tag}))
              .empty();
}

// ---- What a playback has had ----

Json get_notify_state(const Json& session) {
  return MonitorDatabase().select(
      "SELECT timestamp, notify_action, notifier_id FROM notify_log WHERE " + playback_where("") + " ORDER BY id DESC",
      playback_args(session));
}

// Of the notifiers with this action switched on, gives those that have a log row for the playback,
// or with `notified` false those that have none. The first form returns a row per log entry, so
// one notifier can appear several times; the second returns each notifier once, with a null
// timestamp.
Json get_notify_state_enabled(const Json& session, const std::string& notify_action, bool notified) {
  // The action becomes a column name, which cannot be bound as a parameter, so it must be a known
  // action before it is quoted into the query.
  if (!notifiers::find_action(notify_action)) return Json::array();
  const std::string flag = "n." + database::quote_identifier(notify_action) + " = 1";
  Json args = playback_args(session);
  // Added last because in both queries the action's placeholder follows the three playback keys.
  args.push_back(notify_action);
  if (notified)
    return MonitorDatabase().select(
        "SELECT n.id AS notifier_id, l.timestamp FROM notifiers AS n JOIN notify_log AS l "
        "ON l.notifier_id = n.id AND " +
            playback_where("l.") + " AND l.notify_action = ? WHERE " + flag + " ORDER BY n.id, l.id",
        args);
  return MonitorDatabase().select("SELECT n.id AS notifier_id, NULL AS timestamp FROM notifiers AS n WHERE " + flag +
                                      " AND NOT EXISTS (SELECT 1 FROM notify_log AS l WHERE l.notifier_id = n.id AND " +
                                      playback_where("l.") + " AND l.notify_action = ?) ORDER BY n.id",
                                  args);
}

}  // namespace vornix::notification_handler
