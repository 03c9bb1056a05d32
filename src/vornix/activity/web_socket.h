// The media server's notification websocket: where it is, one connection to
// it, and the decoding of its messages.
//
// A `Connection` belongs to the thread that opened it and reads from it:
// `receive` runs the connection's own event loop on that thread, and
// `ping` and `close` called from any other thread are queued to that loop,
// so they take effect while the owner waits for the next frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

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
// Fill before the first `run` (tests: between runs).
void set_lifecycle(Lifecycle lifecycle);

// The body of a websocket thread: opens the connection from the settings and
// reads it until it ends, reopening a closed connection up to
// WEBSOCKET_CONNECTION_ATTEMPTS times (WEBSOCKET_CONNECTION_TIMEOUT seconds
// apart from the second attempt on; a frame received starts the count again).
void run();
// Ends every websocket thread started so far: each leaves at its next failed
// receive, without reopening and without disconnect handling. Threads
// started afterwards are not affected.
void shutdown();
// Ends the open connection (the receive loop then applies its rules) and
// clears WS_CONNECTED.
void close();
// Sends a ping with "Hi?" while connected; false when there is no open
// connection or a control frame is still being sent.
bool send_ping();

}  // namespace vornix::web_socket
