// The playback-session state machine: each "playing" notification of the
// media server becomes changes of the session's live row, history writes and
// notification events, and the one-shot timers of ACTIVITY_SCHED that end a
// silent session or announce a marker.
//
// An ActivityHandler is built for one message on a worker of the websocket
// connection (the messages of one session key in order, other keys beside
// them) and dropped after process(). Every stamp it writes carries the time
// the message arrived: each message of a known session stamps the row's
// `stopped` and view offset, so a play that ends without a stop message ends
// at its last message, however late its messages are handled. The jobs it leaves on ACTIVITY_SCHED capture plain
// values (keys, row ids, a marker), never the handler. Everything that works
// on one session key (process, its marker callbacks, the stale-session stop,
// the reconciliation) holds activity::session_lock(key) for its whole run, so
// they take turns on the row; monitor_lock, when wanted as well, comes first.
//
// Job ids on ACTIVITY_SCHED:
//   "session_key-{key}"            stale-session stop, and the retry of a
//                                  failed history write of that session;
//   "session_key-{key}-marker-{i}" marker i (1-based) of the session reached;
//   "session_row-{id}"             retry of the history write of a row that
//                                  another item replaced under its key.
//
// Thread safety: an ActivityHandler belongs to the thread that built it. The
// free functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/core/json.h"

namespace vornix {

class MonitorDatabase;

class ActivityHandler {
 public:
  // `timeline`: the entry of a "playing" message (sessionKey, ratingKey, key,
  // state, viewOffset, transcodeSession; texts or numbers). `db`: a gateway
  // the calling thread keeps for its life, lent to the handler's store (it
  // must outlive the handler); nullptr: each operation opens its own.
  // `received_at`: when the message arrived (seconds since the epoch), the
  // time every stamp of it carries however late it is handled; nothing: now.
  explicit ActivityHandler(const Json& timeline, MonitorDatabase* db = nullptr,
                           std::optional<std::int64_t> received_at = std::nullopt);
  ~ActivityHandler();
  ActivityHandler(const ActivityHandler&) = delete;
  ActivityHandler& operator=(const ActivityHandler&) = delete;

  // Runs the message through the state machine under the session key's
  // lock (the caller holds no session lock). A message whose sessionKey is
  // not all digits is dropped. Database errors propagate to the caller,
  // which logs them; the row keeps what was written before.
  void process();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

namespace activity_handler {

// Called at every open of the media server's websocket (a first open or a
// reopening): the first message of each play after it is checked against
// the session list, since the server may have given its key to a new play.
void note_connection_opened();

// The job ids named above.
std::string session_job_id(std::int64_t session_key);
std::string marker_job_id(std::int64_t session_key, int marker_index);
std::string row_job_id(std::int64_t row_id);

// The one-shot timer of live monitoring. With `remove_job`, removes the job
// `id`. Otherwise the job runs once at now + `delay`: a new job with `func`,
// or an existing one re-timed (with `func` when given, which replaces the
// old function, else its own). False when nothing was added, moved or
// removed (no scheduler running, no such job, or no function for a new one).
bool schedule_callback(const std::string& id, std::function<void()> func = {}, bool remove_job = false,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Arms the stale-session job "session_key-{key}" to run 5 minutes from now
// (moving it when it is pending). False for a key that is not all digits or
// without a running activity scheduler.
bool arm_stale_timer(const std::string& session_key, const std::string& title = "", const std::string& user = "");

// The stale-session job "session_key-{key}": writes the history of the
// session's row and, once it is stored (or fails the logging rules), queues
// "on_stop" and removes the row and its metadata cache file. A failed write
// is tried again 30 seconds later; from the SESSION_DB_WRITE_ATTEMPTS-th
// attempt on without the metadata request (the stored row stands for it),
// and beyond that every 5 minutes: the play is never dropped. No row: ends
// quietly. `title` and `user` name the play for the job list only. Takes
// activity::session_lock(session_key) itself: never call it holding that
// lock (or any session lock).
void force_stop_stream(const std::string& session_key, const std::string& title = "", const std::string& user = "");

// Removes the session's metadata cache file; a missing file is no error.
// True when a file was removed.
bool delete_metadata_cache(const std::string& session_key);

}  // namespace activity_handler
}  // namespace vornix
