// The session reconciliation and the media server update check.
//
// A reconciliation pass reads the stored rows once, then works row by row:
// each row's work runs under its session lock and in its own error scope, so
// one row that cannot be handled is logged, counted and left for the next
// pass while the others go on. A row leaves the table only through the
// history writer, which deletes it in the transaction that stores its play.
#include "vornix/activity/activity_pinger.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vornix/activity/activity_handler.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::activity {
namespace {

std::string text(const Json& record, const char* key) { return json::to_text(json::field(record, key)); }

void queue_stream_event(const char* action, const Json& row) {
  NOTIFY_QUEUE.put(Json{{"stream_data", row}, {"notify_action", action}});
}

// The progress of a play reaches the watched percent of its media type.
bool far_enough(const std::string& media_type, const Json& view_offset, const Json& duration) {
  const char* key = media_type == "movie"     ? "MOVIE_WATCHED_PERCENT"
                    : media_type == "episode" ? "TV_WATCHED_PERCENT"
                    : media_type == "track"   ? "MUSIC_WATCHED_PERCENT"
                                              : nullptr;
  return key && helpers::get_percent(view_offset, duration) >= CONFIG->get_int(key);
}

// Queues "on_watched" for a play far enough along whose "on_watched" no
// notifier has logged yet.
void notice_watched(const Json& row, const std::string& media_type, const Json& view_offset, const Json& duration) {
  if (!far_enough(media_type, view_offset, duration)) return;
  const Json state = get_notify_state(Json{{"session_key", text(row, "session_key")},
                                           {"rating_key", text(row, "rating_key")},
                                           {"user_id", text(row, "user_id")}});
  if (state.is_array())
    for (const Json& entry : state)
      if (json::str(entry, "notify_action") == "on_watched") return;
  queue_stream_event("on_watched", row);
}

class Pass {
 public:
  void run();

 private:
  void check_current(const Json& row, const Json& session);
  void count_buffering(const Json& row, const SessionTarget& target);
  void close_gone(const Json& row);
  void write_gone(const Json& row, std::int64_t write_attempts);
  void store_current(const Json& session);

  // The row of that id as it stands now; null when it has gone.
  Json reread(std::int64_t row_id);

  ActivityProcessor store_;
};

void Pass::run() {
  const Json rows = store_.get_sessions();
  for (const Json& row : rows) metadata_cache::delete_metadata_cache(text(row, "session_key"));

  const std::optional<Json> activity = PmsConnect().get_current_activity();
  logger::debug("Kestrune Monitor :: Checking for active streams.");
  if (!activity) {
    logger::debug("Kestrune Monitor :: Unable to read session list.");
    return;
  }
  const Json& listed = json::field(*activity, "sessions");
  const Json sessions = listed.is_array() ? listed : Json::array();

  std::vector<const Json*> gone;
  for (const Json& row : rows) {
    bool current = false;
    for (const Json& session : sessions) {
      // A key the server gave out again to another user or player, or the
      // key of a play that waits for its history retry, is a new play.
      if (text(session, "session_key") != text(row, "session_key") ||
          text(session, "rating_key") != text(row, "rating_key") || !activity_processor::same_play(row, session))
        continue;
      current = true;
      try {
        std::lock_guard session_guard(session_lock(helpers::cast_to_int(json::field(row, "session_key"))));
        check_current(row, session);
      } catch (const std::exception& e) {
        logger::error("Kestrune Monitor :: Unable to check sessionKey {} ratingKey {}: {}", text(row, "session_key"),
                      text(row, "rating_key"), e.what());
      }
    }
    if (!current) gone.push_back(&row);
  }

  for (const Json* row : gone) {
    try {
      std::lock_guard session_guard(session_lock(helpers::cast_to_int(json::field(*row, "session_key"))));
      close_gone(*row);
    } catch (const std::exception& e) {
      logger::error("Kestrune Monitor :: Unable to close sessionKey {} ratingKey {}: {}", text(*row, "session_key"),
                    text(*row, "rating_key"), e.what());
      try {
        store_.increment_write_attempts(SessionTarget::row(helpers::cast_to_int(json::field(*row, "id"))));
      } catch (const std::exception& again) {
        logger::error("Kestrune Monitor :: Unable to count the write attempt of sessionKey {}: {}",
                      text(*row, "session_key"), again.what());
      }
    }
  }

  for (const Json& session : sessions) {
    try {
      std::lock_guard session_guard(session_lock(helpers::cast_to_int(json::field(session, "session_key"))));
      store_current(session);
    } catch (const std::exception& e) {
      logger::error("Kestrune Monitor :: Unable to store sessionKey {} ratingKey {}: {}", text(session, "session_key"),
                    text(session, "rating_key"), e.what());
    }
  }
}

void Pass::check_current(const Json& row, const Json& session) {
  const std::string session_key = text(row, "session_key");
  const std::string state = json::str(session, "state");
  const std::string row_state = json::str(row, "state");
  if (state != row_state) {
    if (state == "paused") {
      logger::debug("Kestrune Monitor :: Session {} paused.", session_key);
      queue_stream_event("on_pause", row);
    } else if (state == "playing" && row_state == "paused") {
      logger::debug("Kestrune Monitor :: Session {} resumed.", session_key);
      queue_stream_event("on_resume", row);
    } else if (state == "error") {
      logger::debug("Kestrune Monitor :: Session {} encountered an error.", session_key);
      queue_stream_event("on_error", row);
    }
  }

  if (state == "buffering") {
    if (CONFIG->get_int("BUFFER_THRESHOLD") > 0)
      count_buffering(row, SessionTarget::row(helpers::cast_to_int(json::field(row, "id"))));
    return;
  }
  notice_watched(row, json::str(session, "media_type"), json::field(session, "view_offset"),
                 json::field(session, "duration"));
}

void Pass::count_buffering(const Json& row, const SessionTarget& target) {
  const std::int64_t threshold = CONFIG->get_int("BUFFER_THRESHOLD");
  store_.increment_session_buffer_count(target);
  const std::int64_t count = store_.get_session_buffer_count(target);
  Json last_triggered = store_.get_session_buffer_trigger_time(target);
  const std::string user = json::str(row, "user");
  if (count == threshold) {
    logger::info("Kestrune Monitor :: User '{}' has triggered a buffer warning.", user);
    store_.set_session_buffer_trigger_time(target);
    queue_stream_event("on_buffer", row);
  } else if (count > threshold) {
    // A count already past the threshold without a trigger time (the
    // threshold was lowered meanwhile) is due at once.
    const bool due = last_triggered.is_null() || json::to_text(last_triggered).empty() ||
                     clock::timestamp() > helpers::cast_to_int(last_triggered) + CONFIG->get_int("BUFFER_WAIT");
    if (due) {
      logger::info("Kestrune Monitor :: User '{}' has triggered multiple buffer warnings.", user);
      store_.set_session_buffer_trigger_time(target);
      queue_stream_event("on_buffer", row);
    }
  }
  last_triggered = store_.get_session_buffer_trigger_time(target);
  logger::debug("Kestrune Monitor :: Session {} is buffering. Count is now {}. Last triggered {}.",
                text(row, "session_key"), count, json::to_text(last_triggered, "None"));
}

Json Pass::reread(std::int64_t row_id) {
  MonitorDatabase db;
  const Json row = db.select_single("SELECT * FROM sessions WHERE id = ?", Json::array({row_id}));
  return row.empty() ? Json() : row;
}

void Pass::close_gone(const Json& stored) {
  // Another path (a stale-session stop) may have written the play since the
  // pass began; then there is nothing left to close.
  const Json row = reread(helpers::cast_to_int(json::field(stored, "id")));
  if (row.is_null()) {
    logger::debug("Kestrune Monitor :: Session {} ratingKey {} was closed meanwhile.", text(stored, "session_key"),
                  text(stored, "rating_key"));
    return;
  }
  Json written = row;
  if (json::str(row, "state") != "stopped") {
    logger::debug("Kestrune Monitor :: Session {} stopped.", text(row, "session_key"));
    std::int64_t stopped = helpers::cast_to_int(json::field(row, "stopped"));
    if (stopped <= 0) stopped = clock::timestamp();
    (void)store_.set_session_state(SessionTarget::row(helpers::cast_to_int(json::field(row, "id"))), "stopped",
                                   Json{{"stopped", stopped}});
    written["state"] = "stopped";
    written["stopped"] = stopped;
    notice_watched(row, json::str(row, "media_type"), json::field(row, "view_offset"), json::field(row, "duration"));
    queue_stream_event("on_stop", row);
  }
  write_gone(written, helpers::cast_to_int(json::field(row, "write_attempts")));
}

void Pass::write_gone(const Json& row, std::int64_t write_attempts) {
  const std::string session_key = text(row, "session_key");
  const std::string rating_key = text(row, "rating_key");
  const SessionTarget target = SessionTarget::row(helpers::cast_to_int(json::field(row, "id")));
  if (store_.write_session_history(row).done()) {
    logger::debug("Kestrune Monitor :: Removing sessionKey {} ratingKey {} from session queue", session_key,
                  rating_key);
    return;
  }
  const std::int64_t attempts = write_attempts + 1;
  if (attempts < CONFIG->get_int("SESSION_DB_WRITE_ATTEMPTS")) {
    logger::warn(
        "Kestrune Monitor :: Failed to write sessionKey {} ratingKey {} to the database. Will try again on the next "
        "pass. Write attempt {}.",
        session_key, rating_key, attempts);
    store_.increment_write_attempts(target);
    return;
  }
  // The last attempt: the play is written from what its row holds, so a
  // metadata record that cannot be had costs its details, not the play.
  if (store_.write_session_history(row, {.from_stored_row = true}).done()) {
    logger::warn(
        "Kestrune Monitor :: Failed to write sessionKey {} ratingKey {} to the database. Removing session from the "
        "database. Write attempt {}.",
        session_key, rating_key, attempts);
    logger::debug("Kestrune Monitor :: Removing sessionKey {} ratingKey {} from session queue", session_key,
                  rating_key);
    return;
  }
  // Not even that could be stored: keep the row rather than lose the play.
  logger::warn(
      "Kestrune Monitor :: Failed to write sessionKey {} ratingKey {} to the database from its stored row. Keeping it "
      "for the next pass. Write attempt {}.",
      session_key, rating_key, attempts);
  store_.increment_write_attempts(target);
}

void Pass::store_current(const Json& session) {
  Json record = session;
  // Every play the pass keeps or stores ends by the stale rule if its stop
  // message never comes; armed first, so that a failed write leaves it too.
  (void)activity_handler::arm_stale_timer(text(session, "session_key"), json::str(session, "full_title"),
                                          json::str(session, "user"));
  if (!store_.write_session(record, true)) return;
  logger::debug("Kestrune Monitor :: Session {} started by user {} ({}) with ratingKey {} ({}){}.",
                text(session, "session_key"), text(session, "user_id"), text(session, "user"),
                text(session, "rating_key"), text(session, "full_title"),
                helpers::bool_true(json::field(session, "live")) ? " [Live TV]" : "");
}

}  // namespace

void check_active_sessions() {
  std::lock_guard monitor(monitor_lock());
  Pass().run();
}

void check_server_updates() {
  std::lock_guard monitor(monitor_lock());
  logger::info("Kestrune Monitor :: Checking for PMS updates...");
  const Json info = PlexTV().get_plex_update();
  if (!info.is_object() || info.empty()) return;
  logger::info("Kestrune Monitor :: Current PMS version: {}", CONFIG->get_str("PMS_VERSION"));
  if (helpers::bool_true(json::field(info, "update_available"))) {
    logger::info("Kestrune Monitor :: PMS update available version: {}", json::str(info, "version"));
    NOTIFY_QUEUE.put(Json{{"notify_action", "on_pmsupdate"}, {"pms_download_info", info}});
  } else {
    logger::info("Kestrune Monitor :: No PMS update available.");
  }
}

}  // namespace vornix::activity
