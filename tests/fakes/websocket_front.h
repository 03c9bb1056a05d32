// A loopback listener in front of an HttpFake that owns the port: it takes
// the websocket upgrades of one path itself and passes every other
// connection through, byte for byte, to the fake behind it, so HTTP and the
// websocket share one port, one route table and one request log. TLS, when
// given, ends here.
//
// The websocket side is scripted: frames to send, a close frame, a dropped
// connection, refused handshakes, pongs answered or withheld. It records the
// handshake's "X-Plex-Token", the pings and pongs it got and the messages
// the client sent. Script calls act on the latest accepted connection and
// answer false when none is open.
//
// Thread safety: every function may be called from any thread; the sockets
// themselves are served by one thread of the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace vornix::test {

class WebsocketFront {
 public:
  // Listens on an ephemeral 127.0.0.1 port; `behind` must outlive this.
  WebsocketFront(HttpFake& behind, std::string websocket_path, const TlsIdentity* tls = nullptr);
  ~WebsocketFront();
  WebsocketFront(const WebsocketFront&) = delete;
  WebsocketFront& operator=(const WebsocketFront&) = delete;

  int port() const;
  bool tls() const;

  // Waits (real time, at most `limit`) until `count` handshakes in all were
  // accepted; true when they were.
  bool wait_client(std::chrono::milliseconds limit, std::size_t count = 1);
  std::size_t handshakes() const;
  std::size_t refused_handshakes() const;
  // "X-Plex-Token" of the latest accepted handshake ("" when it had none).
  std::string token() const;
  bool token_sent() const;

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool ping(const std::string& payload);
  // A close frame; the connection ends once the client answers it.
  bool close(std::uint16_t code = 1000, const std::string& reason = "");
  // Ends the TCP connection without a close frame.
  bool drop();
  // The next `count` handshakes get "503 Service Unavailable".
  void refuse(int count);
  // Answer the client's pings with pongs (the default) or withhold them.
  void answer_pongs(bool answer);

  std::vector<std::string> pings() const;     // payloads of the client's pings
  std::vector<std::string> pongs() const;     // payloads of the client's pongs
  std::size_t withheld_pongs() const;         // pings left unanswered
  std::vector<std::string> messages() const;  // text and binary frames the client sent
  bool client_closed() const;                 // a close frame came from the client

  // Wait (real time, bounded) until that many were recorded.
  bool wait_pings(std::size_t count, std::chrono::milliseconds limit);
  bool wait_pongs(std::size_t count, std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornix::test
