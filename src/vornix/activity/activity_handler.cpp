#include "vornix/activity/activity_handler.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler.h"
#include "vornix/core/state.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

using namespace std::chrono_literals;

constexpr auto kStaleDelay = 5min;
constexpr auto kRetryDelay = 30s;
// Past its last attempt a play that still cannot be written waits this long
// between tries.
constexpr auto kStubbornRetryDelay = 5min;
// A playing row older than this is rewritten from the media server.
constexpr std::int64_t kRefreshSeconds = 60;
// A marker counts as reached from this many milliseconds before its start.
constexpr std::int64_t kMarkerLeadMs = 10'000;
// A stop this close to the end (ms) stores the whole duration as the offset.
constexpr std::int64_t kEndSlackMs = 10'000;
// An offset this far (ms) behind the row's, or this long (s) without a
// message, may be a new play under the key: the session list is asked.
constexpr std::int64_t kOffsetBackSlackMs = 10'000;
constexpr std::int64_t kSilenceSeconds = 45;

std::string after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool is_set(const Json& value) { return !value.is_null() && json::to_text(value) != ""; }

void queue_event(const Json& row, const std::string& action, const Json& extra = Json::object()) {
  Json item = {{"stream_data", row}, {"notify_action", action}};
  for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = it.value();
  NOTIFY_QUEUE.put(std::move(item));
}

// The live row with that id; null when it is gone.
Json row_by_id(std::int64_t row_id) {
  MonitorDatabase db;
  Json row = db.select_single("SELECT * FROM sessions WHERE id = ?", Json::array({row_id}));
  return row.empty() ? Json() : row;
}

// `scheduled`: a run of the job itself, which gives way when a message
// re-armed the job while this run waited for the session.
// Parsed session cache files, so that the many messages of one play parse
// its file once. An entry holds while the file is the very one it was read
// from (a write renames a new file into place) and its record is fresh.
struct ParsedCacheFile {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  std::int64_t cache_time = 0;
  std::shared_ptr<const Json> record;
};
constexpr std::size_t kParsedCacheFiles = 256;
std::mutex parsed_mutex;
std::unordered_map<std::string, ParsedCacheFile> parsed_files;

bool same_file(const ParsedCacheFile& entry, const struct stat& st) {
  return entry.inode == st.st_ino && entry.size == st.st_size &&
         entry.mtime_ns == st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

bool fresh(std::int64_t cache_time) {
  const std::int64_t max_age = CONFIG ? CONFIG->get_int("METADATA_CACHE_SECONDS") : 1800;
  return clock::timestamp() - cache_time <= max_age;
}

// The session's fresh cached record; nullptr when there is none (missing,
// unreadable or expired: the media server client then decides).
std::shared_ptr<const Json> cached_record(const std::string& session_key) {
  const auto path = metadata_cache::cache_file(session_key);
  struct stat before {};
  if (!path || ::stat(path->c_str(), &before) != 0) return nullptr;
  {
    std::lock_guard lock(parsed_mutex);
    if (const auto it = parsed_files.find(session_key); it != parsed_files.end() && same_file(it->second, before))
      return fresh(it->second.cache_time) ? it->second.record : nullptr;
  }
  auto entry = metadata_cache::read(session_key);
  if (!entry || !fresh(entry->cache_time)) return nullptr;
  auto record = std::make_shared<const Json>(std::move(entry->record));
  struct stat after {};
  // Kept only when the file was not replaced while it was read.
  if (::stat(path->c_str(), &after) == 0 && after.st_ino == before.st_ino && after.st_size == before.st_size) {
    std::lock_guard lock(parsed_mutex);
    if (parsed_files.size() >= kParsedCacheFiles) parsed_files.clear();
    parsed_files[session_key] = {before.st_ino, before.st_mtim.tv_sec * 1'000'000'000LL + before.st_mtim.tv_nsec,
                                 before.st_size, entry->cache_time, record};
  }
  return record;
}

// Where the wall clock stood against the monotonic clock at each followed
// row's last message, so that a step of the wall clock between two messages
// (NTP correcting a board's clock, a user setting it) is seen and the play's
// wall times move with it: its length stays what was played.
struct ClockMark {
  clock::WallTime wall;
  clock::MonoTime mono;
  std::int64_t started = 0;  // the row's start then: a row id given out again is another play
};
// Differences below this are drift, not a step.
constexpr auto kClockStep = 10s;
constexpr std::size_t kClockMarks = 4096;
std::mutex marks_mutex;
std::unordered_map<std::int64_t, ClockMark> clock_marks;

// The wall clock's step since the last mark of the row (0 when it has none or
// the clocks agree); marks the row now, with `started` as it stands once the
// step is applied.
std::int64_t wall_step_since_mark(std::int64_t row_id, std::int64_t started) {
  const auto wall = clock::wall_now();
  const auto mono = clock::monotonic();
  std::lock_guard lock(marks_mutex);
  std::int64_t step = 0;
  if (const auto it = clock_marks.find(row_id); it != clock_marks.end() && it->second.started == started) {
    const auto expected =
        it->second.wall + std::chrono::duration_cast<clock::WallTime::duration>(mono - it->second.mono);
    const auto off = wall - expected;
    if (off >= kClockStep || off <= -kClockStep) step = std::chrono::duration_cast<std::chrono::seconds>(off).count();
  }
  if (clock_marks.size() >= kClockMarks) clock_marks.clear();
  clock_marks[row_id] = {wall, mono, started + step};
  return step;
}

// When each followed row was last rewritten from the media server's session
// list: every message stamps the row's `stopped`, so its age no longer says
// when the full record was last read. A row without an entry (the program
// restarted under it) is refreshed at its next playing message.
std::mutex refresh_mutex;
std::unordered_map<std::int64_t, std::int64_t> refreshed_at;

// Connections to the media server's websocket opened so far, and the one
// each followed row last had a message on: the first message of a play
// after a reconnect (a restart of the media server) may be of a new play
// under the same key, so it is checked against the session list.
std::atomic<std::uint64_t> connections_opened{0};
std::unordered_map<std::int64_t, std::uint64_t> row_connection;  // under refresh_mutex

// True when the row's last message came on another connection (or before
// this process followed it); notes the current one.
bool new_connection_since(std::int64_t row_id) {
  const std::uint64_t now = connections_opened.load();
  std::lock_guard lock(refresh_mutex);
  if (row_connection.size() >= kClockMarks) row_connection.clear();
  auto [it, added] = row_connection.try_emplace(row_id, now);
  if (added) return true;
  const bool changed = it->second != now;
  it->second = now;
  return changed;
}

void note_refresh(std::int64_t row_id, std::int64_t at) {
  std::lock_guard lock(refresh_mutex);
  if (refreshed_at.size() >= kClockMarks) refreshed_at.clear();
  refreshed_at[row_id] = at;
  row_connection[row_id] = connections_opened.load();
}

// Seconds since the row's last refresh; nothing when it has none here.
std::optional<std::int64_t> since_refresh(std::int64_t row_id, std::int64_t at) {
  std::lock_guard lock(refresh_mutex);
  const auto it = refreshed_at.find(row_id);
  if (it == refreshed_at.end()) return std::nullopt;
  return at - it->second;
}

// The first message of a play that has no row yet (its session not listed
// yet, or a buffering start), so that the play starts when it began and not
// when the media server first listed it.
struct FirstMessage {
  std::string rating_key;
  std::int64_t at = 0;
};
constexpr std::int64_t kFirstMessageLimit = 300;  // older than this: another play
std::mutex first_mutex;
std::unordered_map<std::int64_t, FirstMessage> first_messages;

void note_first_message(std::int64_t session_key, const std::string& rating_key, std::int64_t at) {
  std::lock_guard lock(first_mutex);
  auto it = first_messages.find(session_key);
  if (it != first_messages.end() && it->second.rating_key == rating_key && at >= it->second.at &&
      at - it->second.at <= kFirstMessageLimit)
    return;
  if (first_messages.size() >= kClockMarks) first_messages.clear();
  first_messages[session_key] = {rating_key, at};
}

// The start of the play of `rating_key` under the key: its first message,
// else `at`.
std::int64_t first_message_at(std::int64_t session_key, const std::string& rating_key, std::int64_t at) {
  std::lock_guard lock(first_mutex);
  const auto it = first_messages.find(session_key);
  if (it == first_messages.end() || it->second.rating_key != rating_key || it->second.at > at ||
      at - it->second.at > kFirstMessageLimit)
    return at;
  return it->second.at;
}

void forget_first_message(std::int64_t session_key) {
  std::lock_guard lock(first_mutex);
  first_messages.erase(session_key);
}

// The stop of a play as its "stopped" message gave it, kept with the retry
// of a stop that could not be stamped (a full disk, a database held
// locked): the retry stamps it first, so the play ends when it ended.
struct StopStamp {
  std::int64_t at = 0;
  std::int64_t view_offset = 0;
};

void stale_stop(std::int64_t session_key, std::optional<std::int64_t> row_id, const std::string& title,
                const std::string& user, bool scheduled, std::optional<StopStamp> stamp);

// The re-armable job that writes a silent (or replaced) play.
std::function<void()> stale_job(std::int64_t session_key, std::optional<std::int64_t> row_id, std::string title,
                                std::string user, std::optional<StopStamp> stamp = std::nullopt) {
  return [=] { stale_stop(session_key, row_id, title, user, true, stamp); };
}

}  // namespace

// What a handler knows of its message and its session, and the steps of the
// state machine. A marker job builds a fresh one from the plain values it
// captured.
struct ActivityHandler::State {
  MonitorDatabase* db = nullptr;
  ActivityProcessor store;
  bool valid = false;
  std::int64_t session_key = 0;
  std::string key_text;
  std::string rating_key;
  std::string key;
  std::string state;
  std::int64_t view_offset = 0;
  std::string transcode_key;
  std::int64_t at = 0;                   // when the message arrived (seconds since the epoch)
  Json db_session;                       // the live row as last read
  Json session;                          // the media server's session record
  std::shared_ptr<const Json> metadata;  // the item's metadata record
  std::optional<PmsConnect> pms;

  explicit State(MonitorDatabase* gateway) : db(gateway), store(gateway) {}

  PmsConnect& server() {
    if (!pms) pms.emplace();
    return *pms;
  }

  // The handler's own row by its id once it is known: a row that another
  // item replaced under the same key is left alone.
  SessionTarget target() const {
    const Json& id = json::field(db_session, "id");
    if (id.is_number_integer()) return SessionTarget::row(id.get<std::int64_t>());
    return SessionTarget(key_text);
  }
  std::int64_t row_id() const { return json::integer(db_session, "id"); }

  void row_read() { db_session = store.get_session_by_key(key_text); }

  // The session of this key in the media server's list (only its item is
  // asked for). False when the list could not be read; `session` is null
  // then and when the key is not listed.
  bool session_lookup(bool skip_cache) {
    session = nullptr;
    std::optional<Json> found = server().get_current_session(session_key, skip_cache);
    if (!found) return false;
    if (found->is_object() && !found->empty()) {
      if (json::str(*found, "rating_key").empty()) (*found)["rating_key"] = rating_key;
      (*found)["rating_key_websocket"] = rating_key;
      session = std::move(*found);
    }
    return true;
  }

  void state_stamp(std::optional<std::int64_t> offset = std::nullopt) {
    const std::int64_t stored_offset = offset && *offset != 0 ? *offset : view_offset;
    (void)store.set_session_state(target(), state, Json{{"view_offset", stored_offset}, {"stopped", at}});
    row_read();
  }

  // The stop offset of a "stopped" message: the whole duration when it
  // stopped within kEndSlackMs of the end.
  std::int64_t stop_offset() const {
    const std::int64_t duration = json::integer(db_session, "duration");
    return duration > 0 && duration - view_offset <= kEndSlackMs ? duration : view_offset;
  }

  // `started_at`: the start of a new row (nothing: this message's time).
  void row_refresh(bool notify = false, std::optional<std::int64_t> started_at = std::nullopt) {
    if (session.is_null()) session_lookup(false);
    if (!session.is_null()) {
      if (!db_session.is_null() && !activity_processor::same_play(db_session, session)) {
        // Another user or player has this item under the key now (the server
        // gave the key out again): the stored play ends here and the listed
        // one begins.
        logger::debug("Kestrune ActivityHandler :: Session {} is another play of ratingKey {} now.", key_text,
                      rating_key);
        Json listed = std::move(session);
        stop(true);
        db_session = nullptr;
        session = std::move(listed);
        notify = true;
        started_at = std::nullopt;
        arm_stale_timer(json::str(session, "full_title"), json::str(session, "user"));
      }
      const bool inserted = store.write_session(session, notify, db_session.is_null() ? started_at.value_or(at) : at);
      // A new row: learn its id, so that the stamp leaves any other row of
      // the key alone.
      if (db_session.is_null()) row_read();
      if (inserted) forget_first_message(session_key);
      if (!db_session.is_null()) note_refresh(row_id(), at);
    }
    state_stamp();
  }

  // The row's play waits for its history retry: the retry goes on by the
  // row's id, leaving the key's timer to a play that begins under it.
  void hand_over_retry() {
    const std::int64_t id = row_id();
    (void)activity_handler::schedule_callback(
        activity_handler::row_job_id(id),
        stale_job(session_key, id, json::str(db_session, "full_title"), json::str(db_session, "user")), false,
        kRetryDelay);
    (void)activity_handler::schedule_callback(activity_handler::session_job_id(session_key), {}, true);
  }

  void queue(const std::string& action, const Json& extra = Json::object()) const {
    queue_event(db_session, action, extra);
  }

  // The item's metadata record ({} when it cannot be had). A rating key that
  // is not all digits never reaches a request.
  const Json& item_metadata(bool fresh_copy = false) {
    static const Json none = Json::object();
    if (!helpers::all_digits(rating_key)) return none;
    if (!metadata && !fresh_copy) metadata = cached_record(key_text);
    if (!metadata) {
      MetadataQuery query;
      query.rating_key = rating_key;
      if (!fresh_copy) query.cache_key = key_text;
      Json record = server().get_metadata_details(query);
      if (record.is_object() && !record.empty()) metadata = std::make_shared<const Json>(std::move(record));
    }
    return metadata ? *metadata : none;
  }

  void arm_stale_timer(const std::string& title, const std::string& user) const {
    (void)activity_handler::arm_stale_timer(key_text, title, user);
  }

  void process();
  void known_session(const std::string& row_state);
  void start();
  void begin();
  void take_over();
  void retry_stop_later(const std::string& why);
  void stop(bool force);
  void pause(bool still_paused);
  void resume();
  void buffer();
  void error();
  void change();
  void marker_check();
  void marker_callback(const Json& marker, int index, std::int64_t expected_row);
  void marker_event(const Json& marker, const std::string& type);
  void watched_check();
  void watched(const Json* marker);
};

namespace {

// What a marker job needs to act for its handler later.
struct MarkerJob {
  std::int64_t session_key;
  std::string rating_key;
  std::string state;
  std::int64_t view_offset;
  std::int64_t row_id;
  int index;
  Json marker;
};

void run_marker_job(const MarkerJob& job) {
  std::lock_guard lock(activity::session_lock(job.session_key));
  ActivityHandler::State state(nullptr);
  state.valid = true;
  state.session_key = job.session_key;
  state.key_text = std::to_string(job.session_key);
  state.rating_key = job.rating_key;
  state.state = job.state;
  state.view_offset = job.view_offset;
  state.at = clock::timestamp();
  state.marker_callback(job.marker, job.index, job.row_id);
}

}  // namespace

void ActivityHandler::State::process() {
  std::lock_guard lock(activity::session_lock(session_key));
  row_read();
  if (db_session.is_null()) {
    note_first_message(session_key, rating_key, at);
    if (state != "buffering") start();
    return;
  }
  if (const std::int64_t step = wall_step_since_mark(row_id(), json::integer(db_session, "started")); step != 0) {
    logger::info(
        "Kestrune ActivityHandler :: The clock was set {} by {} seconds during session {}; its times move "
        "with it.",
        step > 0 ? "forward" : "back", step > 0 ? step : -step, key_text);
    store.shift_session_times(target(), step);
    row_read();
  }
  const std::string row_state = json::str(db_session, "state");
  // A stopped row waits for the retry of its history write; a repeated
  // "stopped" leaves that retry where it is.
  if (state == "stopped" && row_state == "stopped") return;
  if (state != "stopped" && activity_processor::awaiting_history_retry(db_session)) {
    // The key came back before the play under it was stored: that play keeps
    // its row and its retry, and this message is of a new play.
    if (state == "buffering") return;
    hand_over_retry();
    db_session = nullptr;
    session = nullptr;
    note_first_message(session_key, rating_key, at);
    start();
    return;
  }

  arm_stale_timer(json::str(db_session, "full_title"), json::str(db_session, "user"));
  try {
    known_session(row_state);
  } catch (const std::exception& e) {
    // A stop that cannot be stamped or written (a full disk, a database
    // held locked past its retries) goes to the retry road with this
    // message's times; any other message's failure is only logged.
    if (state != "stopped" || db_session.is_null()) throw;
    retry_stop_later(e.what());
  }
}

void ActivityHandler::State::known_session(const std::string& row_state) {
  const std::string row_rating_key = json::str(db_session, "rating_key");
  const std::string live_uuid = json::str(db_session, "live_uuid");
  const Json& row_transcode = json::field(db_session, "transcode_key");
  const std::string row_transcode_key =
      row_transcode.is_string() ? after_last_slash(row_transcode.get<std::string>()) : json::to_text(row_transcode);
  const bool paused_before = is_set(json::field(db_session, "last_paused"));
  const std::string row_rating_key_websocket = json::str(db_session, "rating_key_websocket");
  const std::string row_guid = json::str(db_session, "guid");
  const std::int64_t row_offset = json::integer(db_session, "view_offset");
  const std::int64_t silent_for = at - json::integer(db_session, "stopped");
  // Unknown here (the program restarted under the play): due now.
  const std::int64_t row_age = since_refresh(row_id(), at).value_or(kRefreshSeconds + 1);

  const std::string live_id = key.starts_with("/livetv/sessions") ? after_last_slash(key) : "";
  std::string guid = row_guid;
  if (helpers::bool_true(json::field(db_session, "live")) && row_age > kRefreshSeconds) {
    // A live channel moves on to the next programme under the same key.
    const Json& fresh = item_metadata(true);
    if (!fresh.empty()) guid = json::str(fresh, "guid");
  }

  const bool same_item = (rating_key == row_rating_key || rating_key == row_rating_key_websocket ||
                          (!live_id.empty() && live_id == live_uuid)) &&
                         guid == row_guid;
  if (!same_item) {
    // The old play ends as it stood; markers and the watched test belong to
    // the new play's start.
    stop(true);
    db_session = nullptr;
    session = nullptr;
    start();
    return;
  }

  // A new play under the same key and item (the server gave the key out
  // again): its offset runs from the start again, or the key fell silent, or
  // a new transcode session began. The session list tells.
  const bool reconnected = new_connection_since(row_id());
  const bool suspect =
      state != "stopped" && (view_offset + kOffsetBackSlackMs < row_offset || silent_for >= kSilenceSeconds ||
                             transcode_key != row_transcode_key || reconnected);
  if (suspect) {
    const bool readable = session_lookup(true);
    if (readable && session.is_null()) {
      // The play of the row has left the list: the row keeps its last stamp,
      // and this message counts as the first of a play not listed yet.
      logger::debug("Kestrune ActivityHandler :: Session {} is no longer listed; its row keeps its last stop time.",
                    key_text);
      note_first_message(session_key, rating_key, at);
      return;
    }
    if (!session.is_null() && !activity_processor::same_play(db_session, session)) {
      take_over();
      return;
    }
    forget_first_message(session_key);
  }

  // Every message of the play stamps where and when it was last seen, so a
  // play that ends without a stop message ends at its last message.
  if (state != "stopped") {
    (void)store.set_session_state(target(), "", Json{{"view_offset", view_offset}, {"stopped", at}});
    db_session["view_offset"] = view_offset;
    db_session["stopped"] = at;
  }

  marker_check();
  watched_check();

  if (state == "playing" && row_age > kRefreshSeconds) row_refresh();
  if (state != row_state) {
    if (state == "paused")
      pause(false);
    else if (state == "playing" && paused_before)
      resume();
    else if (state == "stopped")
      stop(false);
    else if (state == "error")
      error();
  } else if (state == "paused") {
    pause(true);
  }
  if (state == "buffering") buffer();
  if (transcode_key != row_transcode_key && state != "stopped") change();
}

void ActivityHandler::State::start() {
  // Only this session's item is asked for, past its cache file.
  session_lookup(true);
  if (session.is_null()) return;
  begin();
}

void ActivityHandler::State::take_over() {
  logger::debug("Kestrune ActivityHandler :: Session {} is another play of ratingKey {} now.", key_text, rating_key);
  Json listed = std::move(session);
  stop(true);
  db_session = nullptr;
  session = std::move(listed);
  begin();
}

void ActivityHandler::State::retry_stop_later(const std::string& why) {
  const std::int64_t id = row_id();
  const StopStamp stamp{at, stop_offset()};
  logger::error(
      "Kestrune ActivityHandler :: Unable to store the stop of sessionKey {} ratingKey {}: {}. Will try again in 30 "
      "seconds with its stop time.",
      key_text, json::str(db_session, "rating_key"), why);
  (void)activity_handler::schedule_callback(
      activity_handler::row_job_id(id),
      stale_job(session_key, id, json::str(db_session, "full_title"), json::str(db_session, "user"), stamp), false,
      kRetryDelay);
  // The row's own job writes it; the key's stale timer is for a next play.
  (void)activity_handler::schedule_callback(activity_handler::session_job_id(session_key), {}, true);
}

void ActivityHandler::State::begin() {
  if (json::str(session, "platform") == "DLNA") {
    // A DLNA player is listed before its item settles.
    clock::sleep_for(1s);
    session_lookup(false);
    if (session.is_null()) return;
  }
  logger::debug("Kestrune ActivityHandler :: Session {} started by user {} ({}) with ratingKey {} ({}){}.", key_text,
                json::str(session, "user_id"), json::str(session, "user"), json::str(session, "rating_key"),
                json::str(session, "full_title"), helpers::bool_true(json::field(session, "live")) ? " [Live TV]" : "");
  // Armed first: a play whose row is stored and whose next step fails still
  // ends by the stale rule (without a row the job ends quietly).
  arm_stale_timer(json::str(session, "full_title"), json::str(session, "user"));
  row_refresh(true, first_message_at(session_key, rating_key, at));
  if (!db_session.is_null()) (void)wall_step_since_mark(row_id(), json::integer(db_session, "started"));
  marker_check();
}

void ActivityHandler::State::stop(bool force) {
  logger::debug("Kestrune ActivityHandler :: Session {} {}stopped.", key_text, force ? "force " : "");
  const SessionTarget own = target();
  if (!force) {
    store.set_session_last_paused(own, std::nullopt, at);
    state_stamp(stop_offset());
  } else {
    // A play that was playing ended at its last message; a paused one
    // stayed on screen until the player moved on, now.
    if (is_set(json::field(db_session, "last_paused"))) {
      store.set_session_last_paused(own, std::nullopt, at);
      (void)store.set_session_state(own, "", Json{{"stopped", at}});
    }
    // The history gets the pause just closed.
    row_read();
  }
  if (db_session.is_null()) return;

  const HistoryWrite written = store.write_session_history(db_session);
  const std::string job = activity_handler::session_job_id(session_key);
  switch (written.outcome) {
    case HistoryOutcome::logged:
    case HistoryOutcome::not_logged:
      // The writer removed the row with the play.
      queue("on_stop");
      (void)activity_handler::schedule_callback(job, {}, true);
      logger::debug("Kestrune ActivityHandler :: Removing sessionKey {} ratingKey {} from session queue", key_text,
                    json::str(db_session, "rating_key"));
      (void)activity_handler::delete_metadata_cache(key_text);
      break;
    case HistoryOutcome::already_written:
      if (!force) (void)activity_handler::schedule_callback(job, {}, true);
      break;
    case HistoryOutcome::retry:
      if (force) {
        // The new play takes the key's timer; this row keeps one of its own.
        const std::int64_t id = row_id();
        (void)activity_handler::schedule_callback(
            activity_handler::row_job_id(id),
            stale_job(session_key, id, json::str(db_session, "full_title"), json::str(db_session, "user")), false,
            kRetryDelay);
      } else {
        (void)activity_handler::schedule_callback(
            job,
            stale_job(session_key, std::nullopt, json::str(db_session, "full_title"), json::str(db_session, "user")),
            false, kRetryDelay);
      }
      break;
  }
}

void ActivityHandler::State::pause(bool still_paused) {
  if (!still_paused) logger::debug("Kestrune ActivityHandler :: Session {} paused.", key_text);
  store.set_session_last_paused(target(), at, at);
  row_refresh();
  if (!still_paused) queue("on_pause");
}

void ActivityHandler::State::resume() {
  logger::debug("Kestrune ActivityHandler :: Session {} resumed.", key_text);
  store.set_session_last_paused(target(), std::nullopt, at);
  row_refresh();
  queue("on_resume");
}

void ActivityHandler::State::buffer() {
  logger::debug("Kestrune ActivityHandler :: Session {} is buffering.", key_text);
  store.increment_session_buffer_count(target());
  const std::int64_t count = store.get_session_buffer_count(target());
  logger::debug("Kestrune ActivityHandler :: Session {} buffer count is {}.", key_text, count);
  const Json last_triggered = store.get_session_buffer_trigger_time(target());
  row_refresh();

  bool due = false;
  if (!is_set(last_triggered)) {
    // No notice yet in this play.
    due = count >= CONFIG->get_int("BUFFER_THRESHOLD");
  } else {
    logger::debug("Kestrune ActivityHandler :: Session {} buffer last triggered at {}.", key_text,
                  json::to_text(last_triggered));
    due = at - helpers::cast_to_int(last_triggered) >= CONFIG->get_int("BUFFER_WAIT");
  }
  if (due) {
    store.set_session_buffer_trigger_time(target());
    queue("on_buffer");
  }
}

void ActivityHandler::State::error() {
  logger::debug("Kestrune ActivityHandler :: Session {} encountered an error.", key_text);
  row_refresh();
  queue("on_error");
}

void ActivityHandler::State::change() {
  logger::debug("Kestrune ActivityHandler :: Session {} has changed transcode decision.", key_text);
  row_refresh();
  queue("on_change");
}

void ActivityHandler::State::marker_check() {
  if (db_session.is_null()) return;
  const Json& record = item_metadata();
  if (record.empty()) return;
  const Json& markers = json::field(record, "markers");
  int current = 0;
  const Json* marker = nullptr;
  if (markers.is_array())
    for (std::size_t i = 0; i < markers.size(); ++i) {
      const std::int64_t start = json::integer(markers[i], "start_time_offset");
      const std::int64_t end = json::integer(markers[i], "end_time_offset");
      if (start - kMarkerLeadMs <= view_offset && view_offset <= end) {
        current = static_cast<int>(i) + 1;
        marker = &markers[i];
        break;
      }
    }

  const std::int64_t row_marker = json::integer(db_session, "marker");
  if (current == 0) {
    if (row_marker != 0) store.set_marker(target(), 0, "");
    return;
  }
  if (row_marker == current) return;
  store.set_marker(target(), current, json::str(*marker, "type"));
  const std::int64_t start = json::integer(*marker, "start_time_offset");
  if (view_offset < start) {
    MarkerJob job{session_key, rating_key, state, view_offset, row_id(), current, *marker};
    (void)activity_handler::schedule_callback(
        activity_handler::marker_job_id(session_key, current), [job] { run_marker_job(job); }, false,
        std::chrono::milliseconds(start - view_offset));
  } else {
    marker_callback(*marker, current, row_id());
  }
}

void ActivityHandler::State::marker_callback(const Json& marker, int index, std::int64_t expected_row) {
  session_lookup(false);
  if (session.is_null()) return;
  // The play ended, another item took the key, or it left this marker
  // before reaching it.
  row_read();
  if (db_session.is_null() || row_id() != expected_row || json::integer(db_session, "marker") != index ||
      activity_processor::awaiting_history_retry(db_session))
    return;
  // The play may have paused since the job was set: the stamp keeps the
  // row's state, not the one the job was set in.
  state = json::str(db_session, "state");

  const std::string type = json::str(marker, "type");
  if (type != "intro" && type != "commercial" && type != "credits") return;
  marker_event(marker, type);
  if (type != "credits" || helpers::bool_true(json::field(db_session, "watched"))) return;
  const std::int64_t watched_marker = CONFIG->get_int("WATCHED_MARKER");
  const bool counts =
      (helpers::bool_true(json::field(marker, "final")) && watched_marker == 1) ||
      (helpers::bool_true(json::field(marker, "first")) && (watched_marker == 2 || watched_marker == 3));
  if (!counts) return;
  store.set_watched(target());
  watched(&marker);
}

void ActivityHandler::State::marker_event(const Json& marker, const std::string& type) {
  logger::debug("Kestrune ActivityHandler :: Session {} reached {} marker.", key_text, type);
  state_stamp(json::integer(marker, "start_time_offset"));
  queue("on_" + type, Json{{"marker", marker}});
}

void ActivityHandler::State::watched_check() {
  const std::int64_t watched_marker = CONFIG->get_int("WATCHED_MARKER");
  // Only a credits marker marks these plays watched.
  if (watched_marker == 1 || watched_marker == 2) return;
  if (!helpers::all_digits(rating_key) || state == "buffering") return;
  if (helpers::bool_true(json::field(db_session, "watched"))) return;
  if (!helpers::check_watched(json::str(db_session, "media_type"), view_offset, json::field(db_session, "duration")))
    return;
  store.set_watched(target());
  watched(nullptr);
}

void ActivityHandler::State::watched(const Json* marker) {
  logger::debug("Kestrune ActivityHandler :: Session {} watched.", key_text);
  if (marker)
    state_stamp(json::integer(*marker, "start_time_offset"));
  else
    row_refresh();
  const Json notifiers = activity::get_notify_state_enabled(db_session, "on_watched", false);
  if (!notifiers.is_array()) return;
  for (const Json& notifier : notifiers)
    queue("on_watched", Json{{"notifier_id", json::field(notifier, "notifier_id")}});
}

ActivityHandler::ActivityHandler(const Json& timeline, MonitorDatabase* db, std::optional<std::int64_t> received_at)
    : state_(std::make_unique<State>(db)) {
  State& s = *state_;
  s.at = received_at.value_or(clock::timestamp());
  s.key_text = json::str(timeline, "sessionKey");
  const SessionTarget key(s.key_text);
  s.valid = key.valid();
  s.session_key = key.value();
  // One spelling of the key for the row, the jobs and the cache file.
  if (s.valid) s.key_text = std::to_string(s.session_key);
  s.rating_key = json::str(timeline, "ratingKey");
  s.key = json::str(timeline, "key");
  s.state = json::str(timeline, "state");
  s.view_offset = json::integer(timeline, "viewOffset");
  s.transcode_key = json::str(timeline, "transcodeSession");
}

ActivityHandler::~ActivityHandler() = default;

void ActivityHandler::process() {
  if (!state_->valid) {
    logger::debug("Kestrune ActivityHandler :: Ignoring a playing message with sessionKey '{}'.", state_->key_text);
    return;
  }
  state_->process();
}

namespace {

void stale_stop(std::int64_t session_key, std::optional<std::int64_t> row_id, const std::string& title,
                const std::string& user, bool scheduled, std::optional<StopStamp> stamp) {
  const std::string key_text = std::to_string(session_key);
  const std::string job =
      row_id ? activity_handler::row_job_id(*row_id) : activity_handler::session_job_id(session_key);
  std::lock_guard lock(activity::session_lock(session_key));
  if (scheduled) {
    // A run that has begun has no next time; one set meanwhile means the
    // session spoke again, so it is not stale.
    const auto sched = activity::activity_sched();
    const auto pending = sched ? sched->get_job(job) : std::nullopt;
    if (pending && pending->next_run) return;
  }
  // The next attempt is armed before anything can fail, so that no failure
  // leaves the play without one.
  (void)activity_handler::schedule_callback(job, stale_job(session_key, row_id, title, user, stamp), false,
                                            kRetryDelay);
  std::string rating_key;
  try {
    ActivityProcessor store;
    Json row = row_id ? row_by_id(*row_id) : store.get_session_by_key(key_text);
    if (row.is_null()) {
      (void)activity_handler::schedule_callback(job, {}, true);
      return;
    }
    rating_key = json::str(row, "rating_key");
    const SessionTarget own = SessionTarget::row(json::integer(row, "id"));
    if (stamp && json::str(row, "state") != "stopped") {
      // The stop message's own stamp, which it could not write itself.
      store.set_session_last_paused(own, std::nullopt, stamp->at);
      (void)store.set_session_state(own, "stopped", Json{{"view_offset", stamp->view_offset}, {"stopped", stamp->at}});
      row = row_by_id(own.value());
      if (row.is_null()) {
        (void)activity_handler::schedule_callback(job, {}, true);
        return;
      }
    }
    const std::int64_t attempts = json::integer(row, "write_attempts") + 1;
    const std::int64_t last_attempt = CONFIG->get_int("SESSION_DB_WRITE_ATTEMPTS");

    HistoryWrite written = store.write_session_history(row);
    if (written.outcome == HistoryOutcome::retry && attempts >= last_attempt) {
      logger::warn(
          "Kestrune ActivityHandler :: Writing stream with sessionKey {} ratingKey {} from its stored session: its "
          "metadata could not be fetched. Write attempt {}.",
          key_text, rating_key, attempts);
      written = store.write_session_history(row, {.from_stored_row = true});
    }
    switch (written.outcome) {
      case HistoryOutcome::logged:
      case HistoryOutcome::not_logged:
        queue_event(row, "on_stop");
        logger::info(
            "Kestrune ActivityHandler :: Removing stale stream with sessionKey {} ratingKey {} from session "
            "queue",
            key_text, rating_key);
        // A replaced row's key and cache file belong to the new play now.
        if (!row_id) (void)activity_handler::delete_metadata_cache(key_text);
        // Last, so that the job stays listed while it still works.
        (void)activity_handler::schedule_callback(job, {}, true);
        return;
      case HistoryOutcome::already_written:
        (void)activity_handler::schedule_callback(job, {}, true);
        return;
      case HistoryOutcome::retry:
        break;
    }
    if (attempts < last_attempt) {
      logger::warn(
          "Kestrune ActivityHandler :: Failed to write stream with sessionKey {} ratingKey {} to the database. Will "
          "try again in 30 seconds. Write attempt {}.",
          key_text, rating_key, attempts);
    } else {
      logger::error(
          "Kestrune ActivityHandler :: Failed to write stream with sessionKey {} ratingKey {} to the database. Will "
          "try again in 5 minutes. Write attempt {}.",
          key_text, rating_key, attempts);
      (void)activity_handler::schedule_callback(job, stale_job(session_key, row_id, title, user, stamp), false,
                                                kStubbornRetryDelay);
    }
    store.increment_write_attempts(own);
  } catch (const std::exception& e) {
    logger::error(
        "Kestrune ActivityHandler :: Unable to write stream with sessionKey {} ratingKey {} to the database: {}. Will "
        "try again in 30 seconds.",
        key_text, rating_key, e.what());
  }
}

}  // namespace

namespace activity_handler {

void note_connection_opened() { connections_opened.fetch_add(1); }

std::string session_job_id(std::int64_t session_key) { return "session_key-" + std::to_string(session_key); }

std::string marker_job_id(std::int64_t session_key, int marker_index) {
  return session_job_id(session_key) + "-marker-" + std::to_string(marker_index);
}

std::string row_job_id(std::int64_t row_id) { return "session_row-" + std::to_string(row_id); }

bool schedule_callback(const std::string& id, std::function<void()> func, bool remove_job,
                       std::chrono::milliseconds delay) {
  const auto sched = activity::activity_sched();
  if (!sched) return false;
  if (remove_job) return sched->remove_job(id);
  // A relative delay: a wall clock set forward must not end a play at once.
  const DelayTrigger when{delay};
  // Adding under the same id replaces the job, so the new function (and what
  // it captured) counts.
  if (func) return sched->add_job(id, std::move(func), when);
  return sched->reschedule_job(id, when);
}

bool arm_stale_timer(const std::string& session_key, const std::string& title, const std::string& user) {
  const SessionTarget key(session_key);
  if (!key.valid()) return false;
  return schedule_callback(session_job_id(key.value()), stale_job(key.value(), std::nullopt, title, user), false,
                           kStaleDelay);
}

void force_stop_stream(const std::string& session_key, const std::string& title, const std::string& user) {
  const SessionTarget key(session_key);
  if (!key.valid()) return;
  stale_stop(key.value(), std::nullopt, title, user, false, std::nullopt);
}

bool delete_metadata_cache(const std::string& session_key) {
  {
    std::lock_guard lock(parsed_mutex);
    parsed_files.erase(session_key);
  }
  return metadata_cache::delete_metadata_cache(session_key);
}

}  // namespace activity_handler
}  // namespace vornix
