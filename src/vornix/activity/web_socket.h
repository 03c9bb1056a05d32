// The media server's notification websocket: where it is, one connection to
// it, the decoding of its messages, the thread that reads it, and what a
// lost or regained connection means for the rest of the program (the
// server-up flag, its notices, the stop stamps of live sessions and the main
// job set).
//
// A `Connection` belongs to the thread that opened it and reads from it:
// `receive` runs the connection's own event loop on that thread, and
// `ping` and `close` called from any other thread are queued to that loop,
// so they take effect while the owner waits for the next frame.
//
// The websocket thread reads frames and hands each message, with the time it
// arrived, to a few worker threads of its connection: the messages of one
// session key in order, those of other keys side by side, so a slow answer
// of the media server or a write that waits for the database holds up only
// its own session. The workers finish what was handed over before the
// thread's disconnect handling.
//
// Each websocket thread has a generation number. `shutdown` ends every
// generation started so far; `start_thread` starts a new one only when no
// thread of a live generation runs, so the reconnect job and a settings save
// never leave two threads reading at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix {
class MonitorDatabase;
}

namespace vornix::web_socket {

// Where and how to connect.
struct Target {
  std::string address;  // "ws://..." or "wss://...", for the logs
  std::string host;
  std::string port;
  std::string path = "/:/websockets/notifications";
  bool tls = false;
  bool verify = false;  // check the certificate chain and the host name
  std::string ca_file;  // PEM bundle to trust instead of the system's
  std::string token;    // "X-Plex-Token" header; none when empty
  int timeout_seconds = 15;
  std::string word;  // "secure " for TLS, else empty
};

// The target from the settings: wss:// on PMS_URL when PMS_SSL is on and
// PMS_URL is an https address, else ws:// on PMS_IP and PMS_PORT; the token
// PMS_TOKEN; VERIFY_SSL_CERT; PMS_TIMEOUT.
Target connection_target();

// Messages larger than this are refused by the connection.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// An open connection on which nothing arrives for this many time-outs
// (PMS_TIMEOUT) ends; a keep-alive ping goes out half-way.
inline constexpr int kIdleTimeouts = 2;

enum class Opcode { text, binary };

struct Frame {
  Opcode opcode = Opcode::text;
  std::string data;
};

class Connection {
 public:
  // Connects, with TLS when the target says so, and makes the websocket
  // handshake, all within the target's time-out. Nothing, with `error` set,
  // when any step fails.
  static std::unique_ptr<Connection> open(const Target& target, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Failure { none, closed, other };

  // Waits for the next text or binary frame. Pings are answered and pongs
  // reported on the way. Nothing when the connection ended: `failure` says
  // whether it was closed (a close frame, which is answered, or the peer
  // going away) or failed otherwise, `error` says how.
  std::optional<Frame> receive(Failure& failure, std::string& error);

  // Sends a ping (from any thread). False when the connection is gone or a
  // control frame is still being sent.
  bool ping(const std::string& payload);
  // Ends the connection (from any thread); the owner's receive then fails as
  // closed.
  void close();
  // Called on the owner's thread for each pong that arrives.
  void set_pong_handler(std::function<void()> handler);

  struct Impl;  // the stream and its event loop

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One handler per message type, each given the first entry of the message.
struct Handlers {
  std::function<void(const Json& entry)> playing;
  std::function<void(const Json& entry)> timeline;
  std::function<void(const Json& entry)> reachability;
};

// Decodes one message and hands its first entry to the handler of its type.
// False when it stops early (undecodable, no type, no entries); true
// otherwise, also for a type no handler takes. A handler's exception is
// logged with its trace and does not escape.
bool process(const Frame& frame, const Handlers& handlers);

// What the receive loop calls besides the message handlers. `on_connect`
// runs after a thread's first successful open (not after a reopening),
// `on_disconnect` after a loop that ended without a shutdown; both on the
// websocket thread.
struct Lifecycle {
  Handlers handlers;
  std::function<void()> on_connect;
  std::function<void()> on_disconnect;
};
// Replaces the lifecycle of threads started from now on; nothing puts back
// `monitor_lifecycle()`. Fill before the first `run` (tests: between runs).
void set_lifecycle(std::optional<Lifecycle> lifecycle);

// The running program's lifecycle: "playing" to the playback-session state
// machine, "timeline" and "reachability" to their handlers, each on the
// thread's database (`thread_database`); the server-up bookkeeping below.
Lifecycle monitor_lifecycle();

// The database gateway of the calling websocket thread, opened at its first
// use and kept until the thread leaves `run`; lent to every handler. Raises
// DatabaseError when it cannot be opened.
MonitorDatabase& thread_database();

// The body of a websocket thread: opens the connection from the settings and
// reads it until it ends, reopening a closed connection up to
// WEBSOCKET_CONNECTION_ATTEMPTS times (WEBSOCKET_CONNECTION_TIMEOUT seconds
// apart from the second attempt on; a frame received starts the count again).
// Runs as a generation of its own.
void run();

// Starts a websocket thread running `run`, unless a thread of a live
// generation (one no shutdown has ended) still runs: then false, and nothing
// is done. Threads that a shutdown ended are waited for first (bounded), so
// they no longer read when the new one opens. `prepare` runs on the caller's
// thread before the new thread starts (the session reconciliation); its
// exceptions propagate and start no thread. A shutdown asked while `prepare`
// runs ends the start there (false). Two callers at once are served one
// after the other.
bool start_thread(const std::function<void()>& prepare = {});
// Callers of start_thread waiting for another caller's start to end.
int starts_waiting();
// True while a thread of a live generation runs or is being started.
bool thread_running();
// Waits until no websocket thread at all runs; false when some still ran
// after `limit`.
bool wait_threads_ended(std::chrono::milliseconds limit);
// True once a connection was opened in this process.
bool ever_opened();

// Ends every websocket thread started so far: each leaves at its next failed
// receive, without reopening and without disconnect handling. Threads
// started afterwards are not affected.
void shutdown();
// Ends the open connection (the receive loop then applies its rules) and
// clears WS_CONNECTED.
void close();

// ---- Server-up bookkeeping (on the websocket thread) ----------------------

// Ids of the activity scheduler's jobs of this module.
inline constexpr const char* kServerDownJob = "on_intdown";
inline constexpr const char* kPongJob = "websocket_pong";

// After a thread's first open. PLEX_SERVER_UP unknown: up, no notice. Down:
// "back up", up; a still pending "on_intdown" job is removed (no notice at
// all), else "on_intup" is queued. Then the main job set is rebuilt and, with
// WEBSOCKET_MONITOR_PING_PONG on, a ping goes out.
void on_connect();
// After a loop that ended without a shutdown. Up: "server is down", down,
// the "on_intdown" job scheduled NOTIFY_SERVER_CONNECTION_THRESHOLD seconds
// on, and `stopped` stamped on every live session through `db` (nullptr: a
// gateway of its own) with `lost_at`, the moment the connection was first
// found closed (nothing: now); a failed stamp is logged. Unknown or already down:
// down, nothing else, so the stop times stay those of the moment the server
// was lost. Then the main job set is rebuilt.
void on_disconnect(MonitorDatabase* db = nullptr, std::optional<std::int64_t> lost_at = std::nullopt);
// The server-down notice (an activity scheduler job): the token check with
// the account service, then "on_intdown" on NOTIFY_QUEUE.
void on_intdown();
// Queues "on_intup".
void on_intup();

// ---- Ping watchdog ------------------------------------------------------------

// While connected: a ping with "Hi?" and the 5-second watchdog job
// (`kPongJob`) that runs `wait_pong`. False when there is no open connection
// or a control frame is still being sent (no watchdog then).
bool send_ping();
// A pong arrived: a pending watchdog is removed and the missed count reset;
// without one nothing changes.
void receive_pong();
// The watchdog fired: one more missed pong; at WEBSOCKET_CONNECTION_ATTEMPTS
// in a row the count starts again and the connection is closed.
void wait_pong();
// Pings in a row that got no pong in time.
int missed_pongs();

}  // namespace vornix::web_socket
