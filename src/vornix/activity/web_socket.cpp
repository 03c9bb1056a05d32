/*
 * Keeps a websocket to the media server open on its own thread and passes its notifications to
 * handlers. start_thread registers a numbered generation, and run_generation opens a connection,
 * publishes it, receives and processes messages, and reopens it after a close. Other threads reach
 * the published connection through send_ping and close, whose work is posted to the loop that the
 * receiving thread runs. shutdown marks the generations so far as ended, which every wait and loop
 * checks. Connects and disconnects also drive the server-up state, its delayed notification and
 * the ping watchdog.
 */
#include "vornix/activity/web_socket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "vornix/activity/activity_handler.h"
#include "vornix/activity/activity_handler_reachability.h"
#include "vornix/activity/activity_handler_timeline.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/pms/plextv.h"

namespace vornix::web_socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

bool is_ip_literal(const std::string& host) { return helpers::is_valid_ip(host).has_value(); }

// A colon in the host marks an IPv6 address, which needs brackets before a port can follow it:
// "::1" becomes "[::1]".
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// "https://host[:port][/rest]" split into host, port (443 by default) and rest.
bool split_https(const std::string& url, std::string& host, std::string& port, std::string& rest) {
  constexpr std::string_view scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string hostport = url.substr(scheme.size());
  // "host:8443/sub/" gives host, port 8443 and rest "/sub". Trailing slashes go because the caller
  // appends a path that begins with one.
  const auto slash = hostport.find('/');
  rest = slash == std::string::npos ? "" : hostport.substr(slash);
  if (slash != std::string::npos) hostport.resize(slash);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The brackets of an IPv6 address are taken off, since the name lookup and the certificate check
  // need the bare address. A missing "]" fails the split.
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string::npos) return false;
    host = hostport.substr(1, close - 1);
    port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "443";
  } else {
    // Without a colon, substr(0, npos) keeps the whole text as host. A colon with nothing after it
    // leaves an empty port, and the split fails.
    const auto colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    port = colon == std::string::npos ? "443" : hostport.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

}  // namespace

// Chooses TLS when PMS_SSL is on and PMS_URL is an https address that splits; otherwise it uses a
// plain socket to PMS_IP and PMS_PORT.
Target connection_target() {
  Target t;
  const std::string url = CONFIG->get_str("PMS_URL");
  std::string host, port, rest;
  if (CONFIG->get_int("PMS_SSL") != 0 && url.compare(0, 5, "https") == 0 && split_https(url, host, port, rest)) {
    t.tls = true;
    t.verify = CONFIG->get_bool("VERIFY_SSL_CERT");
    t.host = host;
    t.port = port;
    t.path = rest + "/:/websockets/notifications";
    t.address = "wss" + url.substr(5) + "/:/websockets/notifications";
    t.word = "secure ";
  } else {
    t.host = CONFIG->get_str("PMS_IP");
    t.port = std::to_string(CONFIG->get_int("PMS_PORT"));
    t.address = "ws://" + bracketed(t.host) + ":" + t.port + t.path;
  }
  t.token = CONFIG->get_str("PMS_TOKEN");
  t.timeout_seconds = static_cast<int>(CONFIG->get_int("PMS_TIMEOUT"));
  // Zero or less would end every connection step at once, so 15 seconds stand in for it.
  if (t.timeout_seconds <= 0) t.timeout_seconds = 15;
  return t;
}

// The connection's event loop and stream. Everything that touches the
// stream runs on the owner's thread, inside `run_until`.
struct Connection::Impl {
  asio::io_context ioc;
  beast::flat_buffer buffer;
  // Called on the thread that runs the loop, while a read is in progress.
  std::function<void()> on_pong;
  std::atomic<bool> control_busy{false};  // a ping or the close is being sent
  // Set once by close() and not cleared again: a closed connection is replaced, not reused.
  std::atomic<bool> closing{false};
  std::chrono::seconds timeout{15};

  virtual ~Impl() = default;
  virtual beast::tcp_stream& lowest() = 0;
  virtual void async_read(std::function<void(beast::error_code, std::size_t)> done) = 0;
  virtual bool got_text() = 0;
  virtual void async_ping(const std::string& payload, std::function<void(beast::error_code)> done) = 0;
  virtual void async_close(std::function<void(beast::error_code)> done) = 0;
  virtual void set_control_callback() = 0;

  // Runs the loop until `done` holds or `limit` passes.
  void run_until(const bool& done, std::chrono::steady_clock::duration limit) {
    // A loop that ran out of work stays stopped until restarted, and would otherwise return at
    // once without running the new step.
    ioc.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    // done is a reference that the step's handler sets from within the loop. The 200 ms slices
    // make sure that the limit is checked even when nothing happens.
    while (!done && std::chrono::steady_clock::now() < end) {
      if (ioc.run_one_for(std::chrono::milliseconds(200)) == 0 && ioc.stopped()) ioc.restart();
    }
  }
};

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One body for the plain and the TLS stream. The methods hide which one is in use, so receive,
// ping and close are written once.
template <class Ws>
struct StreamImpl final : Connection::Impl {
  StreamImpl() : ws(ioc) {}
  explicit StreamImpl(std::unique_ptr<ssl::context> context) : tls(std::move(context)), ws(ioc, *tls) {}

  std::unique_ptr<ssl::context> tls;  // outlives the stream
  Ws ws;

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(ws); }
  void async_read(std::function<void(beast::error_code, std::size_t)> done) override {
    ws.async_read(buffer, std::move(done));
  }
  bool got_text() override { return ws.got_text(); }
  void async_ping(const std::string& payload, std::function<void(beast::error_code)> done) override {
    // A websocket control frame holds at most 125 bytes, so a longer payload is cut.
    ws.async_ping(websocket::ping_data(payload.substr(0, websocket::ping_data::max_size_n)), std::move(done));
  }
  void async_close(std::function<void(beast::error_code)> done) override {
    ws.async_close(websocket::close_code::normal, std::move(done));
  }
  void set_control_callback() override {
    // The stream calls this during a read, so a pong is noticed only while receive() is running.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && on_pong) on_pong();
    });
  }
};

// Runs one asynchronous step to its end within the time-out; the error it
// ended with (a time-out is one).
template <class Start>
beast::error_code step(Connection::Impl& impl, Start start) {
  // The starting value is the answer if the handler never runs.
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  // The stream's own expiry comes first and the loop's limit a second later: with 15 seconds, the
  // operation is cancelled at 15 and the wait ends at 16.
  impl.lowest().expires_after(impl.timeout);
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  impl.run_until(done, impl.timeout + std::chrono::seconds(1));
  // Closing the socket makes the pending operation finish. The extra second lets its handler run,
  // because the handler writes to result and done, which live in this call.
  if (!done) {
    beast::error_code ignored;
    impl.lowest().socket().close(ignored);
    impl.run_until(done, std::chrono::seconds(1));
  }
  return result;
}

std::string describe(const beast::error_code& ec) {
  std::string text = ec.message();
  // For TLS errors the reason text of OpenSSL replaces the general message, when there is one.
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason) text = reason;
  }
  return text;
}

template <class Ws>
bool handshake(StreamImpl<Ws>& impl, const Target& target, std::string& error) {
  auto& ws = impl.ws;
  // After the handshake a server that falls silent without closing (a
  // suspended machine, a dead link) would otherwise be noticed by the
  // kernel's keep-alive after two hours: with nothing received for
  // PMS_TIMEOUT a ping goes out, and nothing for twice that ends the
  // connection, whatever WEBSOCKET_MONITOR_PING_PONG says.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(target.timeout_seconds);
  limits.idle_timeout = kIdleTimeouts * std::chrono::seconds(target.timeout_seconds);
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  // The decorator stays in the stream's options beyond this call, so it holds its own copy of the
  // token, which it puts in the upgrade request.
  const std::string token = target.token;
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    if (!token.empty()) request.set("X-Plex-Token", token);
  }));
  // A longer message makes the read fail. receive() reports that as other, not closed, so the
  // thread gives up instead of reconnecting.
  ws.read_message_max(kMaxMessageBytes);
  const std::string host_header = bracketed(target.host) + ":" + target.port;
  const auto ec = step(impl, [&](auto handler) { ws.async_handshake(host_header, target.path, handler); });
  if (ec) {
    error = describe(ec);
    return false;
  }
  // step() left an expiry on the TCP layer that would cut later reads. From here the websocket
  // time-outs set above are in charge.
  impl.lowest().expires_never();
  impl.set_control_callback();
  return true;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

namespace {

// TCP connection within the time-out, with keep-alive on.
bool connect_tcp(Connection::Impl& impl, const Target& target, std::string& error) {
  tcp::resolver resolver(impl.ioc);
  beast::error_code ec;
  // The name lookup is a blocking call outside step(), so the time-out covers the connect that
  // follows it.
  const auto endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) {
    error = describe(ec);
    return false;
  }
  ec = step(impl, [&](auto handler) { impl.lowest().async_connect(endpoints, handler); });
  if (ec) {
    error = describe(ec);
    return false;
  }
  // A failure to set keep-alive is ignored; the connection counts as made.
  impl.lowest().socket().set_option(asio::socket_base::keep_alive(true), ec);
  return true;
}

// Without verify the server's certificate is not checked. With it, the authorities come from
// ca_file, or from the system's default paths when that is empty. A file that cannot be loaded
// throws, and open() turns that into an error text.
std::unique_ptr<ssl::context> client_context(const Target& target) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (!target.verify) {
    context->set_verify_mode(ssl::verify_none);
    return context;
  }
  context->set_verify_mode(ssl::verify_peer);
  if (target.ca_file.empty())
    context->set_default_verify_paths();
  else
    context->load_verify_file(target.ca_file);
  return context;
}

}  // namespace

// Builds the connection in layers: TCP, then TLS when asked for, then the websocket upgrade. The
// first layer that fails fills error and gives nullptr, and exceptions end the same way, so
// callers have one kind of failure to handle.
std::unique_ptr<Connection> Connection::open(const Target& target, std::string& error) {
  try {
    if (!target.tls) {
      auto impl = std::make_unique<StreamImpl<PlainWs>>();
      impl->timeout = std::chrono::seconds(target.timeout_seconds);
      if (!connect_tcp(*impl, target, error) || !handshake(*impl, target, error)) return nullptr;
      return std::unique_ptr<Connection>(new Connection(std::move(impl)));
    }
    auto impl = std::make_unique<StreamImpl<SecureWs>>(client_context(target));
    impl->timeout = std::chrono::seconds(target.timeout_seconds);
    if (!connect_tcp(*impl, target, error)) return nullptr;
    auto& tls_stream = impl->ws.next_layer();
    // The server's name goes in the hello, and its certificate must be for
    // that name (or address), not merely signed by a trusted authority.
    if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str());
    if (target.verify) tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
    const auto ec = step(*impl, [&](auto handler) { tls_stream.async_handshake(ssl::stream_base::client, handler); });
    if (ec) {
      error = describe(ec);
      return nullptr;
    }
    if (!handshake(*impl, target, error)) return nullptr;
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

// Blocks until one whole message or an error arrives, with no limit of its own. Meanwhile the same
// loop runs the pings and closes posted by other threads, so those make progress only while the
// owning thread is in here.
std::optional<Frame> Connection::receive(Failure& failure, std::string& error) {
  auto& impl = *impl_;
  failure = Failure::none;
  error.clear();
  beast::error_code result;
  bool done = false;
  impl.async_read([&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl.ioc.restart();
  while (!done) {
    // Zero means that the loop stopped for lack of work; it is restarted so that the read can
    // still complete.
    if (impl.ioc.run_one() == 0) impl.ioc.restart();
  }
  if (!result) {
    Frame frame{impl.got_text() ? Opcode::text : Opcode::binary, beast::buffers_to_string(impl.buffer.data())};
    // The data was copied into the frame. Left in the buffer, it would become the beginning of the
    // next message.
    impl.buffer.consume(impl.buffer.size());
    return frame;
  }
  impl.buffer.consume(impl.buffer.size());
  error = describe(result);
  // These errors count as a lost connection, which run_generation tries to reopen. After close()
  // every error counts as one, whatever its code. The remaining errors, the stream's own time-out
  // among them, are reported as other.
  const bool closed = result == websocket::error::closed || result == asio::error::eof ||
                      result == asio::error::connection_reset || result == asio::error::operation_aborted ||
                      result == asio::error::broken_pipe || result == asio::ssl::error::stream_truncated ||
                      impl.closing.load();
  failure = closed ? Failure::closed : Failure::other;
  return std::nullopt;
}

// True means that the ping was queued, not that it was sent. It is refused while the connection is
// closing or an earlier control frame is still going out, because the stream takes one at a time.
bool Connection::ping(const std::string& payload) {
  auto& impl = *impl_;
  if (impl.closing.load() || impl.control_busy.exchange(true)) return false;
  asio::post(impl.ioc, [&impl, payload] {
    // close() may have come between the post and this run, so the flag is checked again.
    if (impl.closing.load()) {
      impl.control_busy = false;
      return;
    }
    impl.async_ping(payload, [&impl](beast::error_code) { impl.control_busy = false; });
  });
  return true;
}

void Connection::close() {
  auto& impl = *impl_;
  // The exchange lets the first caller through; later calls do nothing.
  if (impl.closing.exchange(true)) return;
  asio::post(impl.ioc, [&impl] {
    if (impl.control_busy.exchange(true)) {
      // A ping is still going out: end the connection under it.
      beast::error_code ignored;
      impl.lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    impl.lowest().expires_after(impl.timeout);
    // The handler can be empty, because the read pending in receive() reports the end of the
    // connection.
    impl.async_close([](beast::error_code) {});
  });
}

// Not synchronised with the loop, so the handler must be set before receive() runs and before
// another thread can send a ping.
void Connection::set_pong_handler(std::function<void()> handler) { impl_->on_pong = std::move(handler); }

namespace {

// One notification type: the key that holds its entries, the member of Handlers to call, and the
// log texts for missing entries and for a failed handler. The failed text must keep its one {} for
// the error.
struct Kind {
  std::string_view type;
  std::string_view key;
  std::function<void(const Json&)> Handlers::*handler;
  std::string_view missing;
  std::string_view failed;
};

}  // namespace

// Decodes a message and calls the handler for its type. False means that the text could not be
// decoded, has no type, or is of a known type without entries. Unknown types, types without a
// handler and handlers that threw all give true.
bool process(const Frame& frame, const Handlers& handlers) {
  static const Kind kinds[] = {
      {"playing", "PlaySessionStateNotification", &Handlers::playing,
       "Kestrune WebSocket :: Session event found but unable to get websocket data.",
       "Kestrune WebSocket :: Failed to process session data: {}."},
      {"timeline", "TimelineEntry", &Handlers::timeline,
       "Kestrune WebSocket :: Timeline event found but unable to get websocket data.",
       "Kestrune WebSocket :: Failed to process timeline data: {}."},
      {"reachability", "ReachabilityNotification", &Handlers::reachability,
       "Kestrune WebSocket :: Reachability event found but unable to get websocket data.",
       "Kestrune WebSocket :: Failed to process reachability data: {}."},
  };
  std::string problem;
  Json message;
  if (!helpers::valid_utf8(frame.data)) {
    problem = "the message is not UTF-8 text";
  } else {
    logger::websocket_debug(frame.data);
    if (auto parsed = json::parse(frame.data, &problem)) message = std::move(*parsed);
  }
  if (!problem.empty()) {
    logger::warn("Kestrune WebSocket :: Error decoding message from websocket: {}", problem);
    logger::websocket_error(helpers::decode_utf8(frame.data));
    return false;
  }
  // The content may be wrapped in NotificationContainer or be the message itself, and the entries
  // may sit under the type's key or under "_children".
  const Json& container =
      json::has(message, "NotificationContainer") ? json::field(message, "NotificationContainer") : message;
  if (!json::has(container, "type")) return false;
  const std::string type = json::str(container, "type");
  for (const auto& kind : kinds) {
    if (type != kind.type) continue;
    const Json& listed = json::field(container, kind.key);
    const Json& entries = json::has(container, kind.key) ? listed : json::field(container, "_children");
    if (!entries.is_array() || entries.empty()) {
      logger::debug(kind.missing);
      return false;
    }
    const auto& handler = handlers.*kind.handler;
    if (!handler) return true;
    try {
      // The first entry alone is handled. Exceptions must stop here, because the receive loop has
      // no catch of its own and would end with the thread.
      handler(entries.front());
    } catch (const std::exception& e) {
      logger::exception(fmt::format(fmt::runtime(kind.failed), e.what()));
    } catch (...) {
      logger::exception(fmt::format(fmt::runtime(kind.failed), "unknown error"));
    }
    return true;
  }
  return true;
}

namespace {

std::mutex g_mutex;  // guards the published connection, the lifecycle and the live set
std::condition_variable g_wake;
std::shared_ptr<Connection> g_published;
bool g_ever_opened = false;
std::optional<Lifecycle> g_lifecycle;
// Generations count up from 1 and are not reused. If 3 is the newest when shutdown() is called,
// g_shut_upto becomes 3 and generations 1 to 3 are ended, while the next start gets 4 and runs.
std::uint64_t g_generation = 0;             // of the newest thread
std::atomic<std::uint64_t> g_shut_upto{0};  // threads up to this one were shut down
std::set<std::uint64_t> g_live;             // generations whose thread runs or is being started
std::mutex g_start_mutex;                   // one start_thread at a time
std::atomic<int> g_starts_waiting{0};       // callers waiting for g_start_mutex
std::atomic<int> g_missed_pongs{0};
thread_local std::unique_ptr<MonitorDatabase> t_database;

bool shut(std::uint64_t mine) { return mine <= g_shut_upto.load(); }

// Passes over threads that were shut down but have not left yet, which still stand in g_live. The
// caller holds g_mutex.
bool live_generation_running_locked() {
  return std::any_of(g_live.begin(), g_live.end(), [](std::uint64_t g) { return !shut(g); });
}

std::uint64_t begin_generation() {
  std::lock_guard lock(g_mutex);
  const auto mine = ++g_generation;
  g_live.insert(mine);
  return mine;
}

void end_generation(std::uint64_t mine) {
  {
    std::lock_guard lock(g_mutex);
    g_live.erase(mine);
  }
  g_wake.notify_all();
}

// Opens a connection; on success, unless this thread was shut down in the
// meantime, publishes it and sets WS_CONNECTED.
std::shared_ptr<Connection> open_and_publish(const Target& target, std::uint64_t mine) {
  std::string error;
  std::shared_ptr<Connection> connection = Connection::open(target, error);
  if (!connection) {
    logger::error("Kestrune WebSocket :: {}.", error);
    return nullptr;
  }
  // Set before publishing, so that a ping from another thread cannot get its pong while there is
  // no handler.
  connection->set_pong_handler(receive_pong);
  {
    std::lock_guard lock(g_mutex);
    // A thread ended while it was opening must not replace the connection
    // of the thread that follows it.
    if (shut(mine)) {
      connection->close();
      return nullptr;
    }
    g_published = connection;
    g_ever_opened = true;
  }
  logger::info("Kestrune WebSocket :: Ready");
  WS_CONNECTED = true;
  return connection;
}

// Waits `seconds`, or less when a shutdown of this thread is asked.
void pause(std::uint64_t mine, std::int64_t seconds) {
  if (seconds <= 0) return;
  std::unique_lock lock(g_mutex);
  // An ending thread notifies g_wake too; the predicate tells that apart from a shutdown of this
  // one.
  clock::wait_for(lock, g_wake, std::chrono::seconds(seconds), [&] { return shut(mine); });
}

// A lifecycle step on the websocket thread: its failure is logged and the
// thread goes on.
void guarded(const std::function<void()>& step, const char* what) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    logger::exception(fmt::format("Kestrune WebSocket :: Failed to handle the {}: {}.", what, e.what()));
  }
}

// The whole life of one websocket thread. Target, lifecycle and retry settings are read once at
// the start, so a change to them takes effect with the next thread.
void run_generation(std::uint64_t mine) {
  // Runs on each way out, exceptions included. The thread's database goes first, so once
  // wait_threads_ended succeeds no websocket thread still holds one.
  struct Leave {
    std::uint64_t mine;
    ~Leave() {
      t_database.reset();
      end_generation(mine);
    }
  } leave{mine};

  const Target target = connection_target();
  Lifecycle lifecycle;
  {
    std::lock_guard lock(g_mutex);
    lifecycle = g_lifecycle ? *g_lifecycle : monitor_lifecycle();
  }
  const auto attempts = CONFIG->get_int("WEBSOCKET_CONNECTION_ATTEMPTS");
  const auto wait_seconds = CONFIG->get_int("WEBSOCKET_CONNECTION_TIMEOUT");
  logger::info("Kestrune WebSocket :: Opening {}websocket.", target.word);

  std::shared_ptr<Connection> connection = open_and_publish(target, mine);
  // Run for the first opening alone; a reopening in the loop below does not repeat it.
  if (connection) guarded(lifecycle.on_connect, "connect");

  // Reopenings since the last message received. With 3 attempts and a wait of 5 seconds, the first
  // reopening comes at once and the second and third after 5 seconds each; the next loss gives up.
  // A reopened connection that closes without a message does not reset the count.
  std::int64_t counter = 0;
  bool dead = false;  // the last reopening failed: the next receive would fail the same way
  while (connection && WS_CONNECTED) {
    // Starting as closed sends a dead connection straight to the reopening below, without a
    // receive.
    Connection::Failure failure = Connection::Failure::closed;
    std::string error;
    if (!dead) {
      if (auto frame = connection->receive(failure, error)) {
        // A message that arrives after the shutdown is dropped, not handled.
        if (shut(mine)) break;
        process(*frame, lifecycle.handlers);
        counter = 0;
        continue;
      }
    }
    if (shut(mine)) break;
    if (failure != Connection::Failure::closed) {
      logger::error("Kestrune WebSocket :: {}.", error);
      // Besides closing, this clears WS_CONNECTED, which the disconnect step after the loop
      // depends on.
      close();
      break;
    }
    if (counter == 0) logger::warn("Kestrune WebSocket :: Connection has closed.");
    if (counter >= attempts) {
      close();
      break;
    }
    ++counter;
    if (counter > 1) pause(mine, wait_seconds);
    if (shut(mine)) break;
    logger::warn("Kestrune WebSocket :: Reconnection attempt {}.", counter);
    if (auto reopened = open_and_publish(target, mine)) {
      connection = std::move(reopened);
      dead = false;
    } else {
      dead = true;
    }
  }
  // Reached after a lost connection and after a first opening that failed. A requested shutdown
  // skips it, so stopping the thread does not mark the server as down.
  if (!WS_CONNECTED && !shut(mine)) guarded(lifecycle.on_disconnect, "disconnect");
  logger::debug("Kestrune WebSocket :: Leaving thread.");
}

std::shared_ptr<Connection> published() {
  std::lock_guard lock(g_mutex);
  return g_published;
}

void queue_event(const char* action) { NOTIFY_QUEUE.put(Json{{"notify_action", action}}); }

// The job is there and its run has not begun.
bool job_pending(const char* id) {
  const auto sched = activity::activity_sched();
  if (!sched) return false;
  const auto job = sched->get_job(id);
  return job && job->next_run.has_value();
}

}  // namespace

void set_lifecycle(std::optional<Lifecycle> lifecycle) {
  std::lock_guard lock(g_mutex);
  g_lifecycle = std::move(lifecycle);
}

// Made on first use, one for each calling thread. run_generation drops the websocket thread's when
// it leaves.
MonitorDatabase& thread_database() {
  if (!t_database) t_database = std::make_unique<MonitorDatabase>();
  return *t_database;
}

// Runs a generation on the calling thread and returns when it has ended.
void run() { run_generation(begin_generation()); }

// Waits for ended threads to leave, runs prepare, then starts the new thread. False means that a
// thread already runs or that a shutdown came during prepare.
bool start_thread(const std::function<void()>& prepare) {
  g_starts_waiting.fetch_add(1);
  std::unique_lock start(g_start_mutex);
  g_starts_waiting.fetch_sub(1);
  {
    std::lock_guard lock(g_mutex);
    if (live_generation_running_locked()) return false;
  }
  // A thread that a shutdown ended leaves at its next failed receive; it may
  // still be opening (PMS_TIMEOUT) or handling a message.
  const auto limit = std::chrono::seconds(std::max<std::int64_t>(CONFIG->get_int("PMS_TIMEOUT"), 15) + 30);
  // A PMS_TIMEOUT of 15 or less gives 45 seconds, one of 60 gives 90. When the wait runs out, the
  // start goes on with a warning.
  if (!wait_threads_ended(limit)) logger::warn("Kestrune WebSocket :: An ended websocket thread is still running.");
  // Registered before prepare runs, so thread_running() already says yes and a shutdown() in the
  // meantime reaches this start.
  const auto mine = begin_generation();
  try {
    if (prepare) prepare();
  } catch (...) {
    // Without this the number would stay in g_live, and later starts would be refused as if a
    // thread were running.
    end_generation(mine);
    throw;
  }
  if (shut(mine)) {
    end_generation(mine);
    return false;
  }
  // Detached, since its end is followed through g_live and g_wake instead of a join.
  threads::start("WebSocket", [mine] { run_generation(mine); }).detach();
  return true;
}

int starts_waiting() { return g_starts_waiting.load(); }

bool thread_running() {
  std::lock_guard lock(g_mutex);
  return live_generation_running_locked();
}

// Waits for every generation to leave, ended ones included, unlike thread_running(). False when
// the limit passes first.
bool wait_threads_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_wake.wait_for(lock, limit, [] { return g_live.empty(); });
}

bool ever_opened() {
  std::lock_guard lock(g_mutex);
  return g_ever_opened;
}

void shutdown() {
  {
    std::lock_guard lock(g_mutex);
    // Marked before the connection is closed, so that the thread sees a shutdown and not a loss to
    // recover from. This call does not wait for the thread to leave.
    g_shut_upto = g_generation;
  }
  g_wake.notify_all();
  close();
}

// Without a shutdown mark, the receiving thread either leaves its loop because WS_CONNECTED is
// false, or sees the connection end and tries a reopening, which sets the flag again if it
// succeeds.
void close() {
  logger::info("Kestrune WebSocket :: Disconnecting websocket...");
  if (const auto connection = published()) connection->close();
  WS_CONNECTED = false;
}

void on_connect() {
  const ServerUp was = PLEX_SERVER_UP.exchange(ServerUp::up);
  if (was == ServerUp::down) {
    logger::info("Kestrune WebSocket :: The Plex Media Server is back up.");
    // A job still waiting means that the outage was shorter than the threshold and on_intdown was
    // not sent, so it is cancelled and nothing is announced. Otherwise on_intup follows the
    // on_intdown already queued.
    if (job_pending(kServerDownJob)) {
      logger::debug("Kestrune WebSocket :: Cancelling scheduled Plex server down callback.");
      activity::remove_activity_job(kServerDownJob);
    } else {
      on_intup();
    }
  }
  initialize_scheduler();
  if (CONFIG->get_bool("WEBSOCKET_MONITOR_PING_PONG")) send_ping();
}

// The exchange lets just the change from up to down schedule the callback and stamp the sessions.
// Without it, repeated failures would push the delayed callback back again and again.
void on_disconnect(MonitorDatabase* db) {
  const ServerUp was = PLEX_SERVER_UP.exchange(ServerUp::down);
  if (was == ServerUp::up) {
    logger::info("Kestrune WebSocket :: Unable to get a response from the server, Plex server is down.");
    const auto threshold = CONFIG->get_int("NOTIFY_SERVER_CONNECTION_THRESHOLD");
    logger::debug("Kestrune WebSocket :: Scheduling Plex server down callback in {} seconds.", threshold);
    activity::add_activity_job(kServerDownJob, on_intdown, DelayTrigger{std::chrono::seconds(threshold)});
    // Plays that end while the server is away end when it was lost: later
    // failed retries of the same outage leave these stamps alone.
    try {
      ActivityProcessor(db).set_temp_stopped();
    } catch (const std::exception& e) {
      logger::error("Kestrune WebSocket :: Unable to stamp the stop time of live sessions: {}.", e.what());
    }
  }
  initialize_scheduler();
}

void on_intdown() {
  plextv::notify_token_expired();
  queue_event("on_intdown");
}

void on_intup() { queue_event("on_intup"); }

// True when the ping was queued. The watchdog then calls wait_pong after 5 seconds, unless
// receive_pong removes it first.
bool send_ping() {
  if (!WS_CONNECTED) return false;
  const auto connection = published();
  if (!connection) return false;
  // The watchdog is there before the ping leaves, so a quick pong finds it.
  activity::add_activity_job(kPongJob, wait_pong, DelayTrigger{std::chrono::seconds(5)});
  if (connection->ping("Hi?")) return true;
  // No ping left, so the watchdog must go, or it would count a pong that was never due.
  activity::remove_activity_job(kPongJob);
  return false;
}

void receive_pong() {
  // A pong that comes after wait_pong has begun is ignored and does not reset the count.
  if (!job_pending(kPongJob)) return;
  activity::remove_activity_job(kPongJob);
  g_missed_pongs = 0;
}

// Counts the pings without an answer since the last timely pong. With 3 attempts allowed, the
// third miss closes the connection and sets the count back to 0 for the next one.
void wait_pong() {
  const int missed = ++g_missed_pongs;
  logger::warn("Kestrune WebSocket :: Failed to receive pong from websocket, ping attempt {}.", missed);
  if (missed >= CONFIG->get_int("WEBSOCKET_CONNECTION_ATTEMPTS")) {
    g_missed_pongs = 0;
    close();
  }
}

int missed_pongs() { return g_missed_pongs.load(); }

Lifecycle monitor_lifecycle() {
  Lifecycle life;
  // thread_database() is called when an event arrives, not when the lifecycle is built, so the
  // handler gets the database of the websocket thread.
  life.handlers.playing = [](const Json& entry) { ActivityHandler(entry, &thread_database()).process(); };
  life.handlers.timeline = [](const Json& entry) { activity::TimelineHandler(entry).process(); };
  life.handlers.reachability = [](const Json& entry) { activity::ReachabilityHandler(entry).process(); };
  life.on_connect = [] { on_connect(); };
  life.on_disconnect = [] {
    // A database that cannot be opened must not keep the flag and the job
    // set from changing: the stamp then fails on its own and is logged.
    MonitorDatabase* db = nullptr;
    try {
      db = &thread_database();
    } catch (const std::exception&) {
    }
    on_disconnect(db);
  };
  return life;
}

}  // namespace vornix::web_socket
