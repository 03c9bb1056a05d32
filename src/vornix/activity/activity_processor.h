// The live-session store and the history writer.
//
// The store keeps one row of `sessions` per playback being followed and one
// `sessions_continued` row per user, player and media type (the last stop,
// which tells a continued session from a new one). Only write_session inserts
// into `sessions`; every other write is an UPDATE, so a setter for a key
// without a row creates nothing. Read-then-write sequences are single
// statements or one transaction, so two threads working on one row never
// lose an update.
//
// The writer turns one finished play into its three history rows (one id) and
// its group: lookups and the metadata request come first, then one
// transaction deletes the live row, stamps the continued session, inserts the
// history, groups it and inserts the media info and metadata. Either all of
// it is stored or none of it, and a play whose live row is already gone was
// written by another path and is not written again.
//
// Session keys and row ids are accepted only when all digits (an operation
// given anything else does nothing); digit keys are bound as integers.
//
// Thread safety: an ActivityProcessor holds no state but its options; build
// one per task on the thread that uses it. Any number of threads may use
// their own instances at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/database.h"
#include "vornix/core/json.h"

namespace vornix {

struct MetadataQuery;

// Which live-session rows an operation addresses: every row of a session key,
// or one row by its id (two rows share a key while a session moves to
// another item).
class SessionTarget {
 public:
  SessionTarget(std::string_view session_key);  // NOLINT: a key is the usual target
  SessionTarget(const std::string& session_key) : SessionTarget(std::string_view(session_key)) {}
  SessionTarget(const char* session_key) : SessionTarget(std::string_view(session_key)) {}
  static SessionTarget row(std::int64_t row_id);

  // False for a key that is not all digits or a row id below 1.
  bool valid() const { return valid_; }
  // "session_key = ?" or "id = ?", and the value to bind.
  const char* where() const { return by_row_ ? "id = ?" : "session_key = ?"; }
  std::int64_t value() const { return value_; }
  std::string describe() const;

 private:
  SessionTarget() = default;
  bool by_row_ = false;
  bool valid_ = false;
  std::int64_t value_ = 0;
};

// What write_session_history did with a play. For a monitored play, logged
// and not_logged also mean its live row was deleted and its continued-session
// stamp written (the caller queues "on_stop" and removes the metadata cache
// file); already_written means another path did all that, so the caller
// sends nothing; retry leaves the live row as it was.
enum class HistoryOutcome {
  logged,           // the three history rows were stored under history_id
  not_logged,       // the play fails the logging rules; no history was written
  already_written,  // the live row was already gone: another path wrote this play; nothing was stored
  retry,            // nothing was stored (a lookup, the metadata or the database failed); try again later
};
std::string_view to_string(HistoryOutcome outcome);

struct [[nodiscard]] HistoryWrite {
  HistoryOutcome outcome = HistoryOutcome::retry;
  Json row_id;                  // the `id` of the session given (null when it has none)
  std::int64_t history_id = 0;  // the new session_history id when logged, else 0
  // True when the play needs no further attempt.
  bool done() const { return outcome != HistoryOutcome::retry; }
};

struct HistoryWriteOptions {
  // An importer's play: `import_metadata` is its metadata record, there is
  // no live row, no lookup and no continued-session stamp.
  bool is_import = false;
  Json import_metadata = nullptr;
  // Imported movies and episodes shorter than this many seconds are skipped
  // (0: none).
  std::int64_t import_ignore_interval = 0;
  // An importer's batch: the play is written inside this open transaction,
  // which the caller commits with the rest of its batch (nothing: a
  // transaction of the play's own). Imports only. A play answered retry has
  // left the transaction unusable: the caller must let it roll back.
  MonitorDatabase::Transaction* transaction = nullptr;
  // A monitored play written from its stored row alone: its session record
  // stands for the metadata record and no request is made (the last attempt
  // of a play whose metadata cannot be had).
  bool from_stored_row = false;
};

class ActivityProcessor {
 public:
  // Where the writer gets an item's metadata record ({} when it cannot).
  using MetadataSource = std::function<Json(const MetadataQuery& query)>;

  // `db`: the calling thread's gateway, used by every operation (it must
  // outlive this object); nullptr: each operation opens its own. `metadata`:
  // empty asks the media server (PmsConnect::get_metadata_details).
  explicit ActivityProcessor(MonitorDatabase* db = nullptr, MetadataSource metadata = {});

  // ---- Live-session store ---------------------------------------------------
  // Every operation raises DatabaseError when the database fails (a locked
  // database after its retries included); none raises for a missing row.

  // Stores a session record: updates (by its id) the row of the same play
  // (activity_processor::same_play among the rows of its session_key and
  // rating_key), else inserts one with `started` = now and `initial_stream`.
  // On an insert with `notify`, adds `started` and `initial_stream` to
  // `session` and queues "on_play" with a copy; a live record then asks for
  // the Live TV library. True when a row was inserted; false for an update,
  // an empty record or a session key that is not all digits. `at`: the time
  // of the message the record answers (its `stopped`, and `started` of a new
  // row); nothing: now.
  bool write_session(Json& session, bool notify = true, std::optional<std::int64_t> at = std::nullopt);

  // The live-session rows (in id order): all of them, or those of a user
  // whose id is all digits; with `one_per_ip_address` the newest row of each
  // address of that user. [] when none.
  Json get_sessions(const std::string& user_id = "", bool one_per_ip_address = false);
  // The newest row of a session key; null when none.
  Json get_session_by_key(const std::string& session_key);
  // The newest row with that media server session id; null when none or empty.
  Json get_session_by_id(const std::string& session_id);

  // One UPDATE of `state` (when not empty) and of every column of `values`
  // (a map of column names to values). False, changing nothing, when a name
  // is not a column of `sessions` (logged), when there is nothing to set or
  // no row matched.
  bool set_session_state(const SessionTarget& target, const std::string& state = "",
                         const Json& values = Json::object());
  // Deletes the rows of a digit session key, else the row of a digit row id,
  // else nothing.
  void delete_session(const std::string& session_key, const std::string& row_id = "");
  // Banks the open pause (now - last_paused) into paused_counter and sets
  // last_paused to `timestamp` (null for nothing), in one statement. `now`:
  // the time the pause is banked up to (nothing: now).
  void set_session_last_paused(const SessionTarget& target, std::optional<std::int64_t> timestamp,
                               std::optional<std::int64_t> now = std::nullopt);
  void increment_session_buffer_count(const SessionTarget& target);
  // The newest matching row's buffer_count; 0 when no row.
  std::int64_t get_session_buffer_count(const SessionTarget& target);
  // buffer_last_triggered = now.
  void set_session_buffer_trigger_time(const SessionTarget& target);
  // The newest matching row's buffer_last_triggered; null when none.
  Json get_session_buffer_trigger_time(const SessionTarget& target);
  // stopped = `at` (nothing: now) on every row.
  void set_temp_stopped(std::optional<std::int64_t> at = std::nullopt);
  // Moves every wall time of the play (started, stopped, last_paused,
  // buffer_last_triggered) by `seconds`, in one statement: the wall clock
  // was stepped by that much during the play.
  void shift_session_times(const SessionTarget& target, std::int64_t seconds);
  // write_attempts + 1, in one statement.
  void increment_write_attempts(const SessionTarget& target);
  // The marker the play is in: its 1-based index and type flags.
  void set_marker(const SessionTarget& target, std::int64_t marker_idx, std::string_view marker_type);
  void set_watched(const SessionTarget& target);
  // Upserts the sessions_continued row of (user, player, media type).
  void write_continued_session(const Json& user_id, const Json& machine_id, const Json& media_type,
                               std::int64_t stopped);
  // 1 when `started` is at least NOTIFY_CONTINUED_SESSION_THRESHOLD seconds
  // after that user's last stop on that player and media type (or there is
  // none), else 0.
  int is_initial_stream(const Json& user_id, const Json& machine_id, const Json& media_type, std::int64_t started);

  // ---- History writer ---------------------------------------------------------

  // Writes one finished play (a live-session row, or an importer's session
  // map with options.is_import). Never raises: a database failure is logged
  // and answers retry with everything rolled back.
  HistoryWrite write_session_history(const Json& session, const HistoryWriteOptions& options = {});

  // Gives history row `last_id` its reference_id: the previous play's group
  // when the play resumes it, else its own id. `session` is the working map
  // or a joined history row; `metadata` the item's record when at hand (its
  // credits markers), else the markers come from `session`. Raises
  // DatabaseError.
  void group_history(std::int64_t last_id, const Json& session, const Json& metadata = nullptr);

  // Makes a manual database backup, then recomputes every reference_id in
  // ascending id order, a page of rows per transaction. False when the backup
  // failed (nothing changed) or a page failed (earlier pages stay regrouped).
  bool regroup_history();

 private:
  template <class F>
  decltype(auto) with_db(F&& body);

  MonitorDatabase* db_;
  MetadataSource metadata_;
};

namespace activity_processor {

// regroup_history on a fresh ActivityProcessor.
bool regroup_history();

// The live row's play has ended and waits for its history write to be tried
// again (stamped "stopped", or a write attempt counted).
bool awaiting_history_retry(const Json& row);
// `row` (a live-session row) follows the play of `session` (a session record
// or another row): the row does not await a history retry, and their
// `session_id`s match, or, where one of them has none, their user and
// player. The session key and item are the caller's to compare.
bool same_play(const Json& row, const Json& session);

}  // namespace activity_processor
}  // namespace vornix
