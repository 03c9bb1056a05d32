/*
 * Listens on a loopback port and splits connections by their first request header: an upgrade on
 * the configured path becomes a scripted websocket, anything else is relayed byte for byte to the
 * HttpFake behind. One thread runs the io_context and alone touches the connections. Test threads
 * reach a connection by posting an action there and waiting for its result, and read the counters
 * and recorded frames under a mutex; a condition variable signals them when these change. A
 * connection lives as long as a pending handler holds it, so closing its sockets is what lets it
 * go.
 */
#include "fakes/websocket_front.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vornix::test {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Limit in bytes on what is buffered while the end of the request header has not been found.
constexpr std::size_t kMaxHeader = 64 * 1024;

// Derives the handshake answer that proves the key was read: SHA-1 over key and the protocol's
// fixed GUID, then base64. The 20 digest bytes give 28 characters, plus the NUL that n leaves out.
std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// One frame as the server sends it: final, unmasked.
std::string frame(unsigned opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  // Lengths up to 125 fit the second byte; 126 and 127 there announce a 16-bit or 64-bit length,
  // high byte first. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  return out + payload;
}

// A client stream, plain or TLS over the same socket.
class Stream {
 public:
  // Exactly one of the two optionals is filled, for good, and the other methods choose by it.
  Stream(tcp::socket socket, ssl::context* tls) {
    if (tls)
      secure_.emplace(std::move(socket), *tls);
    else
      plain_.emplace(std::move(socket));
  }
  tcp::socket& socket() { return secure_ ? secure_->next_layer() : *plain_; }
  bool is_tls() const { return secure_.has_value(); }
  template <class Handler>
  void handshake(Handler&& handler) {
    // Valid only when is_tls() is true, since `secure_` is dereferenced unchecked.
    secure_->async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
  }
  template <class Buffer, class Handler>
  void read_some(const Buffer& buffer, Handler&& handler) {
    if (secure_)
      secure_->async_read_some(buffer, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Buffer, class Handler>
  void write(const Buffer& buffer, Handler&& handler) {
    // async_write goes on until the whole buffer is sent. The caller must keep the bytes alive
    // until the handler runs and must not start a second write before that.
    if (secure_)
      asio::async_write(*secure_, buffer, std::forward<Handler>(handler));
    else
      asio::async_write(*plain_, buffer, std::forward<Handler>(handler));
  }
  // Closes the TCP socket directly, without a TLS closing exchange. Pending operations then
  // complete with an error, and their handlers release the connection.
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> secure_;
};

}  // namespace

struct WebsocketFront::Impl {
  struct Connection;

  // Held by reference and asked for its port at each pass-through, so it must outlive this object.
  HttpFake& behind;
  std::string path;
  asio::io_context io;
  std::optional<ssl::context> tls_context;
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;

  // Guards the fields from here to `messages`. Connection fields have no lock because only the io
  // thread uses them.
  mutable std::mutex mu;
  std::condition_variable changed;
  // The websocket accepted last, which the sending methods act on; an older one may still be open
  // but is no longer reached. Weak, so that it does not keep an ended connection alive.
  std::weak_ptr<Connection> current;
  // Relayed connections are here too, as the destructor has to end them all.
  std::vector<std::weak_ptr<Connection>> all;
  // Totals since construction, over all connections; they never go down.
  std::size_t accepted = 0, refused = 0, withheld = 0;
  int refuse_left = 0;
  bool answer_pongs = true, has_token = false, client_close = false;
  std::string last_token;
  std::vector<std::string> pings, pongs, messages;

  // Each asynchronous step captures a shared pointer to the connection, so it is destroyed when
  // the last pending handler is gone.
  struct Connection : std::enable_shared_from_this<Connection> {
    Impl& owner;
    Stream stream;
    std::string in;  // bytes read and not yet used
    std::array<char, 16 * 1024> chunk{};
    // The front element is the one being written and stays in place until its write completes;
    // appending to a deque leaves references to its elements valid.
    std::deque<std::string> out;
    bool writing = false, close_sent = false, closed = false;
    bool end_when_written = false;     // a refused handshake, an answered close
    std::optional<tcp::socket> inner;  // the pass-through to the HttpFake
    std::array<char, 16 * 1024> inner_chunk{};

    Connection(Impl& o, tcp::socket socket, ssl::context* tls) : owner(o), stream(std::move(socket), tls) {}

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object.
    void start() {
      auto self = shared_from_this();
      if (stream.is_tls())
        stream.handshake([self](const error_code& ec) {
          if (ec)
            self->end();
          else
            self->read_header();
        });
      else
        read_header();
    }

    void end() {
      // Closing makes the pending handlers fail and call end again, so repeated calls must do
      // nothing.
      if (closed) return;
      closed = true;
      stream.close();
      if (inner) {
        error_code ignored;
        inner->shutdown(tcp::socket::shutdown_both, ignored);
        inner->close(ignored);
      }
    }

    void read_header() {
      auto self = shared_from_this();
      stream.read_some(asio::buffer(chunk), [self](const error_code& ec, std::size_t n) {
        if (ec) return self->end();
        self->in.append(self->chunk.data(), n);
        const auto end_of_header = self->in.find("\r\n\r\n");
        if (end_of_header == std::string::npos) {
          if (self->in.size() > kMaxHeader) return self->end();
          return self->read_header();
        }
        // The 4 takes in the blank line. What follows the header, a body or early frames, stays in
        // `in`.
        self->route(end_of_header + 4);
      });
    }

    void route(std::size_t header_size) {
      http::request_parser<http::empty_body> parser;
      // Stops the parser after the header; the body is not its concern, as it is relayed unread.
      parser.eager(false);
      error_code ec;
      parser.put(asio::buffer(in.data(), header_size), ec);
      // A header that cannot be parsed is also relayed, so the HttpFake decides how to answer it.
      if (ec || !parser.is_header_done()) return pass_through();
      const auto& request = parser.get();
      const std::string target(request.target());
      // The query is cut off before the comparison, so "/a?x=1" matches the path "/a".
      const std::string request_path = target.substr(0, target.find('?'));
      if (!boost::beast::websocket::is_upgrade(request) || request_path != owner.path) return pass_through();

      bool refuse = false;
      {
        std::lock_guard g(owner.mu);
        if (owner.refuse_left > 0) {
          --owner.refuse_left;
          ++owner.refused;
          refuse = true;
        }
      }
      if (refuse) {
        // No read follows a refusal, so the end of this write is what closes the connection.
        end_when_written = true;
        queue("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        owner.changed.notify_all();
        return;
      }
      const auto key = std::string(request[http::field::sec_websocket_key]);
      // Queued before `current` names this connection, so a frame sent by a test comes after the
      // handshake answer on the wire.
      queue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept_key(key) + "\r\n\r\n");
      // Only the header goes; frames the client sent right behind it are parsed by read_frames
      // below.
      in.erase(0, header_size);
      {
        std::lock_guard g(owner.mu);
        ++owner.accepted;
        auto token = request.find("X-Plex-Token");
        // Kept apart from the value, so that an absent header differs from an empty one. Only the
        // header is looked at, not the query.
        owner.has_token = token != request.end();
        owner.last_token = owner.has_token ? std::string(token->value()) : std::string();
        owner.current = shared_from_this();
      }
      owner.changed.notify_all();
      read_frames();
    }

    // Frames already in `in`, then more from the socket.
    void read_frames() {
      while (parse_frame()) {
      }
      // A close frame handled in the loop may have ended the connection; then no new read is
      // started.
      if (closed) return;
      auto self = shared_from_this();
      stream.read_some(asio::buffer(chunk), [self](const error_code& ec, std::size_t n) {
        if (ec) return self->end();
        self->in.append(self->chunk.data(), n);
        self->read_frames();
      });
    }

    // Handles one whole frame from `in`; false when none is complete yet.
    bool parse_frame() {
      // An incomplete frame leaves `in` untouched, so the next call parses it again from its first
      // byte.
      if (closed || in.size() < 2) return false;
      const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(in[i]); };
      // The final bit is not looked at, so each fragment of a message is handled as a frame of its
      // own.
      const unsigned opcode = byte(0) & 0x0F;
      const bool masked = (byte(1) & 0x80) != 0;
      std::size_t length = byte(1) & 0x7F, at = 2;
      if (length == 126) {
        if (in.size() < 4) return false;
        length = (std::size_t{byte(2)} << 8) | byte(3);
        at = 4;
      } else if (length == 127) {
        if (in.size() < 10) return false;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        at = 10;
      }
      // The four mask bytes sit between length and payload: in a short masked frame the mask is at
      // 2 and the payload starts at 6.
      const std::size_t mask_at = at;
      if (masked) at += 4;
      if (in.size() < at + length) return false;
      std::string payload = in.substr(at, length);
      // Payload byte i is XORed with mask byte i % 4, so byte 5 uses mask byte 1. The mask is read
      // from `in`, hence before the erase.
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[mask_at + (i % 4)];
      in.erase(0, at + length);
      handle(opcode, std::move(payload));
      return true;
    }

    void handle(unsigned opcode, std::string payload) {
      // Decided under the lock and acted on after it, so no socket work is started while test
      // threads wait for the mutex.
      bool answer = false;
      {
        std::lock_guard g(owner.mu);
        switch (opcode) {
          // Continuation, text and binary frames share one list in order of arrival; the opcode is
          // not kept.
          case 0x0:
          case 0x1:
          case 0x2:
            owner.messages.push_back(payload);
            break;
          case 0x8:
            owner.client_close = true;
            break;
          case 0x9:
            owner.pings.push_back(payload);
            answer = owner.answer_pongs;
            if (!answer) ++owner.withheld;
            break;
          case 0xA:
            owner.pongs.push_back(payload);
            break;
          default:
            break;
        }
      }
      owner.changed.notify_all();
      if (opcode == 0x9 && answer) queue(frame(0xA, payload));
      if (opcode == 0x8) {
        // This side has already sent a close, so the client's frame completes the exchange and
        // nothing is left to answer.
        if (close_sent) return end();
        // Answer the client's close with its own code, then end once written.
        close_sent = true;
        end_when_written = true;
        // The first two bytes are the status code and the reason is dropped; an empty close gets
        // an empty answer.
        queue(frame(0x8, payload.substr(0, 2)));
      }
    }

    // Must run on the io thread. While a write is under way the bytes only join the queue, which
    // keeps frames whole and in order.
    void queue(std::string bytes) {
      out.push_back(std::move(bytes));
      if (!writing) write_next();
    }

    void write_next() {
      if (out.empty()) {
        writing = false;
        if (end_when_written) end();
        return;
      }
      writing = true;
      auto self = shared_from_this();
      stream.write(asio::buffer(out.front()), [self](const error_code& ec, std::size_t) {
        // Not earlier: the write that just finished was reading from this element.
        self->out.pop_front();
        if (ec) return self->end();
        self->write_next();
      });
    }

    // The choice holds for the life of the connection, so a later upgrade request on it goes to
    // the HttpFake as well. The inner socket is plain TCP even when the client speaks TLS.
    void pass_through() {
      inner.emplace(owner.io);
      auto self = shared_from_this();
      inner->async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(owner.behind.listening_port())),
          [self](const error_code& ec) {
            if (ec) return self->end();
            // `in` holds the header and whatever came with it, and is sent unchanged before the
            // two relay loops start.
            asio::async_write(*self->inner, asio::buffer(self->in), [self](const error_code& wec, std::size_t) {
              if (wec) return self->end();
              self->in.clear();
              self->client_to_inner();
              self->inner_to_client();
            });
          });
    }

    void client_to_inner() {
      auto self = shared_from_this();
      stream.read_some(asio::buffer(chunk), [self](const error_code& ec, std::size_t n) {
        // end() may have run between the completion of the read and this handler, so `closed` is
        // tested as well as the error.
        if (ec || self->closed) return self->end();
        // The next read waits for this write, so `chunk` is not overwritten while in use and a
        // slow receiver slows the sender.
        asio::async_write(*self->inner, asio::buffer(self->chunk.data(), n),
                          [self](const error_code& wec, std::size_t) {
                            if (wec) return self->end();
                            self->client_to_inner();
                          });
      });
    }

    // Runs at the same time as client_to_inner, hence its own buffer. End of stream on either side
    // ends both.
    void inner_to_client() {
      auto self = shared_from_this();
      inner->async_read_some(asio::buffer(inner_chunk), [self](const error_code& ec, std::size_t n) {
        if (ec || self->closed) return self->end();
        self->stream.write(asio::buffer(self->inner_chunk.data(), n), [self](const error_code& wec, std::size_t) {
          if (wec) return self->end();
          self->inner_to_client();
        });
      });
    }
  };

  Impl(HttpFake& b, std::string p, const TlsIdentity* tls) : behind(b), path(std::move(p)) {
    if (tls) {
      tls_context.emplace(ssl::context::tls_server);
      tls_context->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_context->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Has to precede the thread: io.run() returns at once when no operation is pending.
    accept();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Posted because acceptor and connections belong to the io thread. With them closed, the
    // pending operations fail, run() is out of work and the join can return.
    asio::post(io, [this] {
      error_code ignored;
      acceptor.close(ignored);
      // end() is called with this lock held, so it must never lock `mu` itself.
      std::lock_guard g(mu);
      for (auto& weak : all)
        if (auto c = weak.lock()) c->end();
    });
    // Runs until every handler has finished with its connection.
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      // Closing the acceptor gives an error here, which ends the accept chain.
      if (ec) return;
      auto connection = std::make_shared<Connection>(*this, std::move(socket), tls_context ? &*tls_context : nullptr);
      {
        std::lock_guard g(mu);
        // Drops finished connections, so that the list does not grow with each one accepted.
        std::erase_if(all, [](const auto& weak) { return weak.expired(); });
        all.push_back(connection);
      }
      connection->start();
      accept();
    });
  }

  // Runs `action` on the current connection on the listener's thread; false
  // when no websocket connection is open.
  template <class Action>
  bool on_current(Action action) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard g(mu);
      connection = current.lock();
    }
    if (!connection) return false;
    std::promise<bool> done;
    auto result = done.get_future();
    // Capturing `done` by reference holds because the caller stays blocked in get() until it is
    // set. For the same reason a call from the io thread would wait for itself forever.
    asio::post(io, [connection, action, &done] {
      // A connection may be held by its last handlers after it was closed, so a live pointer alone
      // does not mean it is open.
      if (connection->closed) {
        done.set_value(false);
        return;
      }
      action(*connection);
      done.set_value(true);
    });
    return result.get();
  }

  template <class Predicate>
  bool wait(std::chrono::milliseconds limit, Predicate predicate) {
    std::unique_lock lock(mu);
    // The predicate runs with `mu` held, so it must read the fields directly; the public accessors
    // would lock the mutex a second time.
    return changed.wait_for(lock, limit, predicate);
  }
};

WebsocketFront::WebsocketFront(HttpFake& behind, std::string websocket_path, const TlsIdentity* tls)
    : impl_(std::make_unique<Impl>(behind, std::move(websocket_path), tls)) {}

WebsocketFront::~WebsocketFront() = default;

int WebsocketFront::port() const { return impl_->port; }
bool WebsocketFront::tls() const { return impl_->tls_context.has_value(); }

bool WebsocketFront::wait_client(std::chrono::milliseconds limit, std::size_t count) {
  // Counts handshakes since construction, not open clients: to wait for the first reconnect, ask
  // for 2.
  return impl_->wait(limit, [&] { return impl_->accepted >= count; });
}

std::size_t WebsocketFront::handshakes() const {
  std::lock_guard g(impl_->mu);
  return impl_->accepted;
}

std::size_t WebsocketFront::refused_handshakes() const {
  std::lock_guard g(impl_->mu);
  return impl_->refused;
}

std::string WebsocketFront::token() const {
  std::lock_guard g(impl_->mu);
  return impl_->last_token;
}

bool WebsocketFront::token_sent() const {
  std::lock_guard g(impl_->mu);
  return impl_->has_token;
}

bool WebsocketFront::send_text(const std::string& text) {
  // True means the frame was queued on an open connection, not that the client received it.
  return impl_->on_current([text](Impl::Connection& c) { c.queue(frame(0x1, text)); });
}

bool WebsocketFront::send_binary(const std::string& bytes) {
  return impl_->on_current([bytes](Impl::Connection& c) { c.queue(frame(0x2, bytes)); });
}

bool WebsocketFront::ping(const std::string& payload) {
  // Control frames may carry at most 125 bytes, so a longer payload is cut.
  return impl_->on_current([payload](Impl::Connection& c) { c.queue(frame(0x9, payload.substr(0, 125))); });
}

bool WebsocketFront::close(std::uint16_t code, const std::string& reason) {
  std::string payload;
  // The code goes high byte first: 1000 is 0x03E8 and becomes 0x03, 0xE8. With these two bytes,
  // 123 of the reason fill the 125 allowed.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, 123);
  return impl_->on_current([payload](Impl::Connection& c) {
    // Lets handle() take the client's close as the answer and end the connection; sending alone
    // does not end it.
    c.close_sent = true;
    c.queue(frame(0x8, payload));
  });
}

bool WebsocketFront::drop() {
  // No close frame is sent, and frames still in the queue are lost.
  return impl_->on_current([](Impl::Connection& c) { c.end(); });
}

void WebsocketFront::refuse(int count) {
  std::lock_guard g(impl_->mu);
  // Replaces what was left from an earlier call, so 0 stops the refusals. Only upgrades on the
  // websocket path use them up.
  impl_->refuse_left = count;
}

void WebsocketFront::answer_pongs(bool answer) {
  std::lock_guard g(impl_->mu);
  impl_->answer_pongs = answer;
}

std::vector<std::string> WebsocketFront::pings() const {
  std::lock_guard g(impl_->mu);
  return impl_->pings;
}

std::vector<std::string> WebsocketFront::pongs() const {
  std::lock_guard g(impl_->mu);
  return impl_->pongs;
}

std::size_t WebsocketFront::withheld_pongs() const {
  std::lock_guard g(impl_->mu);
  // These pings are in pings() too.
  return impl_->withheld;
}

std::vector<std::string> WebsocketFront::messages() const {
  std::lock_guard g(impl_->mu);
  return impl_->messages;
}

bool WebsocketFront::client_closed() const {
  std::lock_guard g(impl_->mu);
  // Set by a close the client starts and by its answer to ours, and not reset when a new client
  // connects.
  return impl_->client_close;
}

bool WebsocketFront::wait_pings(std::size_t count, std::chrono::milliseconds limit) {
  // Like the pongs below, counted over all connections since construction, so pings from before
  // the call count too.
  return impl_->wait(limit, [&] { return impl_->pings.size() >= count; });
}

bool WebsocketFront::wait_pongs(std::size_t count, std::chrono::milliseconds limit) {
  return impl_->wait(limit, [&] { return impl_->pongs.size() >= count; });
}

}  // namespace vornix::test
