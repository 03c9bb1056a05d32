// The notification websocket: its address from the settings, one connection
// against the scripted fake (plain and TLS), and the decoding of messages.
#include "vornix/activity/web_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_fake.h"
#include "fakes/websocket_front.h"
#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"

using namespace std::chrono_literals;
namespace ws = vornix::web_socket;
using vornix::Json;
using vornix::test::HttpFake;
using vornix::test::MainLog;
using vornix::test::WebsocketFront;

namespace {

// Runs the real websocket client against a scripted fake on loopback. The first tests open a
// ws::Connection themselves and read frames from it; the later ones let ws::run or
// ws::start_thread own the connection and watch it through handlers, the log and the fake's
// counts. The config, the lifecycle and WS_CONNECTED are shared by the whole process, so the
// fixtures that use them set them anew before a test and reset them after it. The fakes serve this
// path, and plain_target leaves Target's own path as it is, so the two must agree.
constexpr const char* kPath = "/:/websockets/notifications";

// Gives each test its own config file and log directory under the temp dir, so settings and log
// counts start afresh. Tests compare exact log counts, which would fail if lines from an earlier
// test were still there.
class WebSocketTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
    log = std::make_unique<MainLog>(tmp.file("logs"));
  }
  void TearDown() override {
    log.reset();
    vornix::CONFIG.reset();
  }
  // Fills in only host, port, token and time-out; tls, verify, path and ca_file keep Target's
  // defaults, and a test changes them on the returned copy. The time-out of 5 seconds is the one
  // the silence test shortens to 1.
  ws::Target plain_target(const WebsocketFront& front, const std::string& token = "tok") const {
    ws::Target t;
    t.host = "127.0.0.1";
    t.port = std::to_string(front.port());
    t.token = token;
    t.timeout_seconds = 5;
    return t;
  }
  std::unique_ptr<MainLog> log;
};

struct TargetCase {
  const char* name;
  int pms_ssl;
  const char* pms_url;
  const char* expected_address;
  bool tls;
  const char* host;
  const char* port;
  const char* path;
};

TEST_F(WebSocketTest, TargetFollowsTheSettings) {
  // The secure address is expected only when PMS_SSL is 1 and PMS_URL is an https url; either one
  // alone falls back to PMS_IP and PMS_PORT over plain ws. In the second row the address text
  // keeps the url's trailing slash, hence the double slash, while host, port and path are split
  // out separately and the port becomes 443.
  const TargetCase cases[] = {
      {"ssl on, https url", 1, "https://10-0-0-2.abc.plex.direct:32400",
       "wss://10-0-0-2.abc.plex.direct:32400/:/websockets/notifications", true, "10-0-0-2.abc.plex.direct", "32400",
       kPath},
      {"ssl on, https url without port", 1, "https://media.example.org/",
       "wss://media.example.org//:/websockets/notifications", true, "media.example.org", "443", kPath},
      {"ssl on, plain url", 1, "http://10.0.0.9:32400", "ws://127.0.0.1:32400/:/websockets/notifications", false,
       "127.0.0.1", "32400", kPath},
      {"ssl off, https url", 0, "https://10-0-0-2.abc.plex.direct:32400",
       "ws://127.0.0.1:32400/:/websockets/notifications", false, "127.0.0.1", "32400", kPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the settings are written for each row because one config serves the whole loop; a value
    // left from the row before would decide the next result.
    vornix::CONFIG->set_setting("PMS_SSL", c.pms_ssl);
    vornix::CONFIG->set_setting("PMS_URL", c.pms_url);
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", 32400);
    vornix::CONFIG->set_setting("PMS_TOKEN", "");
    const auto t = ws::connection_target();
    EXPECT_EQ(t.address, c.expected_address);
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.word, c.tls ? "secure " : "");
    EXPECT_EQ(t.token, "");
    EXPECT_TRUE(t.verify == c.tls);  // VERIFY_SSL_CERT defaults on
    // No row sets a time-out, so 15 is what the target carries by default.
    EXPECT_EQ(t.timeout_seconds, 15);
  }
}

TEST_F(WebSocketTest, FramesArriveAndTheTokenIsSentOnlyWhenSet) {
  HttpFake behind;
  WebsocketFront front(behind, kPath);
  std::string error;
  auto conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(front.wait_client(5s));
  EXPECT_EQ(front.token(), "tok");

  ASSERT_TRUE(front.send_text(R"({"type":"x"})"));
  // Neither byte is zero, so the literal keeps its full length of two when it is turned into a
  // string, both here and in the comparison below.
  ASSERT_TRUE(front.send_binary("\x01\x02"));
  ws::Connection::Failure failure{};
  auto first = conn->receive(failure, error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->opcode, ws::Opcode::text);
  EXPECT_EQ(first->data, R"({"type":"x"})");
  auto second = conn->receive(failure, error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->opcode, ws::Opcode::binary);
  EXPECT_EQ(second->data, "\x01\x02");

  // The second connection opens while the first is still there. wait_client counts clients since
  // the fake was made, so it waits for 2, and token_sent must then speak of the latest handshake,
  // since the first one did send a token.
  auto anonymous = ws::Connection::open(plain_target(front, ""), error);
  ASSERT_TRUE(anonymous) << error;
  ASSERT_TRUE(front.wait_client(5s, 2));
  EXPECT_FALSE(front.token_sent());
}

TEST_F(WebSocketTest, ServerPingsArePongedAndOurPingsAnswered) {
  HttpFake behind;
  WebsocketFront front(behind, kPath);
  std::string error;
  auto conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  std::atomic<int> pongs{0};
  // The handler is called from inside receive rather than handed back as a frame, so the test
  // counts pongs here and reads the count after a later receive has returned.
  conn->set_pong_handler([&] { ++pongs; });
  ASSERT_TRUE(front.wait_client(5s));

  ASSERT_TRUE(conn->ping("Hi?"));
  ASSERT_TRUE(front.ping("are you there"));
  // The text goes out behind the server's ping, so a receive that returns "after" has already
  // passed that ping. This shows that receive deals with the ping itself and goes on to the next
  // data frame.
  ASSERT_TRUE(front.send_text("after"));
  ws::Connection::Failure failure{};
  auto frame = conn->receive(failure, error);
  ASSERT_TRUE(frame) << error;
  EXPECT_EQ(frame->data, "after");
  ASSERT_TRUE(front.wait_pings(1, 5s));
  EXPECT_EQ(front.pings(), std::vector<std::string>{"Hi?"});
  ASSERT_TRUE(front.wait_pongs(1, 5s));
  EXPECT_EQ(front.pongs(), std::vector<std::string>{"are you there"});

  // The pong for our ping arrives while the owner waits for a frame.
  ASSERT_TRUE(front.send_text("later"));
  frame = conn->receive(failure, error);
  ASSERT_TRUE(frame) << error;
  EXPECT_EQ(pongs.load(), 1);
}

// A server that falls silent without closing must not keep the connection
// (and the plays of that time) for the kernel's two-hour keep-alive: a quiet
// server that answers the keep-alive ping stays; one that answers nothing is
// given up after twice the time-out.
TEST_F(WebSocketTest, ASilentServerIsGivenUpAfterTwiceTheTimeout) {
  HttpFake behind;
  WebsocketFront front(behind, kPath);
  auto target = plain_target(front);
  // One second keeps the test short: the silence limit becomes kIdleTimeouts times 1 s, and the
  // message below comes after 3 s, later than that limit. The first receive can only succeed if
  // answered keep-alive pings have kept the connection in the meantime.
  target.timeout_seconds = 1;
  std::string error;
  auto conn = ws::Connection::open(target, error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(front.wait_client(5s));

  std::thread later([&] {
    std::this_thread::sleep_for(3s);
    front.send_text("still here");
  });
  ws::Connection::Failure failure{};
  auto frame = conn->receive(failure, error);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the whole program.
  later.join();
  ASSERT_TRUE(frame) << error;
  EXPECT_EQ(frame->data, "still here");
  // The test never calls ping itself, so any ping the fake saw was sent by receive while it
  // waited.
  EXPECT_FALSE(front.pings().empty());

  front.answer_pongs(false);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->receive(failure, error));
  const auto waited = std::chrono::steady_clock::now() - began;
  // Silence is reported as other, not closed, since neither side ended the connection. The lower
  // bound on the waited time shows that the client did not give up at once.
  EXPECT_EQ(failure, ws::Connection::Failure::other) << error;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, ws::kIdleTimeouts * 1s + 20s);  // slack for a busy machine
  EXPECT_GE(front.withheld_pongs(), 1u);
}

TEST_F(WebSocketTest, EndingsAreToldApart) {
  HttpFake behind;
  WebsocketFront front(behind, kPath);
  std::string error;
  ws::Connection::Failure failure{};

  // A close frame is answered and counts as closed.
  auto conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(front.wait_client(5s));
  ASSERT_TRUE(front.close(1001, "going away"));
  EXPECT_FALSE(conn->receive(failure, error));
  EXPECT_EQ(failure, ws::Connection::Failure::closed) << error;
  // The fake notes the client's close frame on its own side, perhaps after receive has returned,
  // so the test polls for up to 500 times 10 ms, which is 5 seconds.
  for (int i = 0; i < 500 && !front.client_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(front.client_closed());

  // A dropped connection counts as closed too.
  conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  // The client count runs on over all connections to this fake, so each new opening in this test
  // waits for one more: 2 here, then 3 and 4.
  ASSERT_TRUE(front.wait_client(5s, 2));
  ASSERT_TRUE(front.drop());
  EXPECT_FALSE(conn->receive(failure, error));
  EXPECT_EQ(failure, ws::Connection::Failure::closed) << error;

  // Our own close, from another thread, ends the owner's wait as closed.
  conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(front.wait_client(5s, 3));
  // The pause lets the owner get into receive first, so that close has a waiting call to end. The
  // thread uses conn by reference, so it is joined before conn is given a new connection.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn->close();
  });
  EXPECT_FALSE(conn->receive(failure, error));
  closer.join();
  EXPECT_EQ(failure, ws::Connection::Failure::closed) << error;
  EXPECT_FALSE(conn->ping("Hi?"));

  // A message over the cap is not delivered.
  conn = ws::Connection::open(plain_target(front), error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(front.wait_client(5s, 4));
  ASSERT_TRUE(front.send_text(std::string(2 * ws::kMaxMessageBytes, 'a')));
  EXPECT_FALSE(conn->receive(failure, error));
  // Only the fact of a failure is fixed here; which kind an oversized message gives is left open.
  EXPECT_NE(failure, ws::Connection::Failure::none);

  // A refused handshake and a closed port fail to open, with a reason.
  front.refuse(1);
  EXPECT_FALSE(ws::Connection::open(plain_target(front), error));
  EXPECT_FALSE(error.empty());
  auto closed_port = plain_target(front);
  {
    // The inner fake is there only to obtain a port number. It is destroyed at the end of the
    // block, so the open that follows finds no listener on that port.
    HttpFake gone;
    closed_port.port = std::to_string(gone.port());
  }
  EXPECT_FALSE(ws::Connection::open(closed_port, error));
  EXPECT_FALSE(error.empty());
}

// With checking on, the certificate must be trusted AND name the server:
// a trusted certificate for another name is refused before the token goes.
TEST_F(WebSocketTest, TlsChecksTheChainAndTheName) {
  const auto identity = vornix::test::make_self_signed({"127.0.0.1"}, {"localhost"});
  const auto ca_file = tmp.file("ca.pem");
  // A self-signed certificate is its own authority, so the same PEM serves as the trusted file.
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a connection reads it.
  std::ofstream(ca_file) << identity.cert_pem;
  HttpFake behind;
  WebsocketFront front(behind, kPath, &identity);

  struct Case {
    const char* name;
    const char* host;
    bool verify;
    bool trusted;
    bool opens;
  };
  const Case cases[] = {
      {"trusted, address in the certificate", "127.0.0.1", true, true, true},
      {"trusted, host name in the certificate", "localhost", true, true, true},
      {"untrusted", "127.0.0.1", true, false, false},
      {"checking off", "127.0.0.1", false, false, true},
  };
  // Counts the openings that should succeed, and serves as the client number to wait for. The
  // first two rows bring it to 2, the untrusted row leaves it there because TLS fails before any
  // websocket handshake, and the last row makes it 3.
  std::size_t handshakes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = plain_target(front);
    t.tls = true;
    t.host = c.host;
    t.verify = c.verify;
    // Without this the target has no authority that vouches for the fake, which is all that sets
    // the "untrusted" row apart from the first one.
    if (c.trusted) t.ca_file = ca_file;
    std::string error;
    auto conn = ws::Connection::open(t, error);
    EXPECT_EQ(static_cast<bool>(conn), c.opens) << error;
    if (c.opens) ++handshakes;
    if (c.opens) {
      ASSERT_TRUE(front.wait_client(5s, handshakes));
      ASSERT_TRUE(front.send_text("secure hello"));
      ws::Connection::Failure failure{};
      auto frame = conn->receive(failure, error);
      ASSERT_TRUE(frame) << error;
      EXPECT_EQ(frame->data, "secure hello");
    }
  }
  EXPECT_EQ(front.handshakes(), handshakes);

  // Another name, signed by the same trusted authority: refused, no token sent.
  const auto other = vornix::test::make_self_signed({}, {"other.example"});
  const auto other_ca = tmp.file("other.pem");
  std::ofstream(other_ca) << other.cert_pem;
  HttpFake behind2;
  // This fake's certificate names only other.example while the target connects to 127.0.0.1. The
  // chain is trusted through other_ca, so only the name check can refuse it. The token travels in
  // the websocket handshake, so zero handshakes means that it never left.
  WebsocketFront wrong(behind2, kPath, &other);
  auto t = plain_target(wrong);
  t.tls = true;
  t.verify = true;
  t.ca_file = other_ca;
  std::string error;
  EXPECT_FALSE(ws::Connection::open(t, error));
  EXPECT_EQ(wrong.handshakes(), 0u);
  EXPECT_FALSE(wrong.token_sent());
}

// Records each dispatched entry as its kind followed by compact JSON, for example: playing
// {"sessionKey":"1"}. The handlers are filled in by position and hold a pointer to this object, so
// it must outlive them.
struct Seen {
  std::vector<std::string> calls;
  ws::Handlers handlers() {
    return {[this](const Json& e) { calls.push_back("playing " + e.dump()); },
            [this](const Json& e) { calls.push_back("timeline " + e.dump()); },
            [this](const Json& e) { calls.push_back("reachability " + e.dump()); }};
  }
};

TEST_F(WebSocketTest, MessagesAreDecodedAndTheirFirstEntryDispatched) {
  struct Case {
    const char* name;
    std::string data;
    bool answer;
    std::vector<std::string> calls;
    const char* logged_level;
    const char* logged;
  };
  // The answer says whether a message was understood, not whether a handler ran: an unknown type
  // with a list gives true and no call, while a missing type, a missing or empty list, or
  // undecodable data gives false. The entry list is accepted under its own name or as _children,
  // and the outer container may be absent.
  const std::vector<Case> cases = {
      {"playing, two entries",
       R"({"NotificationContainer":{"type":"playing","PlaySessionStateNotification":[{"sessionKey":"1"},{"sessionKey":"2"}]}})",
       true,
       {R"(playing {"sessionKey":"1"})"},
       nullptr,
       nullptr},
      {"container itself, _children",
       R"({"type":"timeline","_children":[{"itemID":5}]})",
       true,
       {R"(timeline {"itemID":5})"},
       nullptr,
       nullptr},
      {"reachability",
       R"({"NotificationContainer":{"type":"reachability","ReachabilityNotification":[{"reachability":true}]}})",
       true,
       {R"(reachability {"reachability":true})"},
       nullptr,
       nullptr},
      {"empty list",
       R"({"NotificationContainer":{"type":"playing","PlaySessionStateNotification":[]}})",
       false,
       {},
       "DEBUG",
       "Kestrune WebSocket :: Session event found but unable to get websocket data."},
      {"no list",
       R"({"NotificationContainer":{"type":"timeline"}})",
       false,
       {},
       "DEBUG",
       "Kestrune WebSocket :: Timeline event found but unable to get websocket data."},
      {"no type", R"({"NotificationContainer":{"size":1}})", false, {}, nullptr, nullptr},
      {"unknown type",
       R"({"NotificationContainer":{"type":"activity","ActivityNotification":[{}]}})",
       true,
       {},
       nullptr,
       nullptr},
      {"broken JSON",
       R"({"type":)",
       false,
       {},
       "WARNING",
       "Kestrune WebSocket :: Error decoding message from websocket: "},
      {"bad UTF-8",
       "{\"type\":\"playing\xff\"}",
       false,
       {},
       "WARNING",
       "Kestrune WebSocket :: Error decoding message from websocket: "},
      {"not a map", R"([1,2])", false, {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The log is shared by all rows, and the broken JSON and bad UTF-8 rows expect the same line,
    // so the test looks for one more than before instead of exactly one. Only the prefix is
    // compared because the decoder's own message follows it.
    const auto before = c.logged ? log->count_prefix(c.logged_level, c.logged) : 0;
    EXPECT_EQ(ws::process({ws::Opcode::text, c.data}, seen.handlers()), c.answer);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.logged) {
      EXPECT_EQ(log->count_prefix(c.logged_level, c.logged), before + 1) << log->text();
    }
  }
}

TEST_F(WebSocketTest, AThrowingHandlerIsLoggedAndContained) {
  ws::Handlers handlers;
  handlers.timeline = [](const Json&) { throw std::runtime_error("boom"); };
  // The answer stays true although the handler threw: the message itself was understood, and the
  // exception ends in the log instead of reaching the caller. The frame is binary to show that it
  // is decoded just like text.
  EXPECT_TRUE(ws::process({ws::Opcode::binary, R"({"type":"timeline","TimelineEntry":[{"itemID":1}]})"}, handlers));
  EXPECT_EQ(log->count_prefix("ERROR", "Kestrune WebSocket :: Failed to process timeline data: boom."), 1)
      << log->text();
}

}  // namespace

namespace {

// The receive loop on a thread of its own, against the scripted fake.
class ReceiveLoopTest : public WebSocketTest {
 protected:
  // The base SetUp must come first because it creates the config that is written to here. The
  // front is a member and thus already has its port. A connection time-out of 0 removes the wait
  // between reopenings, which the test with the manual clock sets back to 5.
  void SetUp() override {
    WebSocketTest::SetUp();
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", front.port());
    vornix::CONFIG->set_setting("PMS_TOKEN", "tok");
    vornix::CONFIG->set_setting("WEBSOCKET_CONNECTION_ATTEMPTS", 3);
    vornix::CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 0);
    vornix::WS_CONNECTED = false;
    ws::Lifecycle life;
    // Handlers run on other threads than the test's, so played is guarded by mu and the two
    // counters are atomic.
    life.handlers.playing = [this](const Json& e) {
      std::lock_guard lock(mu);
      played.push_back(vornix::json::str(e, "sessionKey"));
    };
    life.on_connect = [this] { ++connects; };
    life.on_disconnect = [this] { ++disconnects; };
    ws::set_lifecycle(life);
  }
  // The order matters: the lifecycle's lambdas point into this fixture, so every websocket thread
  // must have ended before they are dropped and the members go. The loop may have been joined
  // already by ended(), and threads from start_thread are not held in loop, hence the separate
  // wait.
  void TearDown() override {
    ws::shutdown();
    if (loop.joinable()) loop.join();
    EXPECT_TRUE(ws::wait_threads_ended(10s));
    ws::set_lifecycle({});
    vornix::WS_CONNECTED = false;
    WebSocketTest::TearDown();
  }
  void start() {
    loop = std::thread([] { ws::run(); });
  }
  // Takes the loop's last log line as the sign that it is finishing, then joins it, so no callback
  // can come after a true result. Call it once per started loop, since joining a thread twice
  // throws. When the limit passes it returns false and leaves the join to TearDown.
  bool ended(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log->count("DEBUG", "Kestrune WebSocket :: Leaving thread.") > 0) {
        loop.join();
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return played;
  }
  // Polls through seen(), which locks mu, so a caller that already holds mu would deadlock.
  bool wait_played(std::size_t n) {
    for (int i = 0; i < 6000; ++i) {  // half a minute, for a busy machine
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static std::string playing(const std::string& key) {
    return R"({"NotificationContainer":{"type":"playing","PlaySessionStateNotification":[{"sessionKey":")" + key +
           R"("}]}})";
  }

  HttpFake behind;
  // Built from behind, so it must stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  WebsocketFront front{behind, kPath};
  std::thread loop;
  std::mutex mu;
  std::vector<std::string> played;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

TEST_F(ReceiveLoopTest, DispatchesReopensAtOnceAndShutsDownWithoutDisconnect) {
  start();
  ASSERT_TRUE(front.wait_client(5s));
  EXPECT_EQ(front.token(), "tok");
  ASSERT_TRUE(front.send_text(playing("7")));
  ASSERT_TRUE(wait_played(1));
  ASSERT_TRUE(front.drop());
  ASSERT_TRUE(front.wait_client(5s, 2));  // reopened at once
  ASSERT_TRUE(front.send_text(playing("8")));
  ASSERT_TRUE(wait_played(2));
  EXPECT_EQ(seen(), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(connects.load(), 1);  // a reopening is no new connect
  EXPECT_TRUE(vornix::WS_CONNECTED);
  EXPECT_EQ(log->count("INFO", "Kestrune WebSocket :: Opening websocket."), 1);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Reconnection attempt 1."), 1);

  ws::shutdown();
  ASSERT_TRUE(ended());
  // ended() has joined the loop, so this zero is final: a shutdown that was asked for is not
  // reported as a lost server, though the connected flag is still cleared.
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_FALSE(vornix::WS_CONNECTED);
  EXPECT_EQ(front.handshakes(), 2u);
}

// A session whose handler waits (a slow media server, a database held by an
// import) holds up its own later messages only: the other sessions' messages
// are handled meanwhile, each session's in the order they came, on a few
// threads however many sessions there are.
TEST_F(ReceiveLoopTest, ASlowSessionHoldsUpOnlyItsOwnMessages) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::map<std::string, std::vector<std::int64_t>> by_key;
  std::set<std::thread::id> threads;
  ws::Lifecycle life;
  // Replaces the whole lifecycle from SetUp, so connects and disconnects are not counted in this
  // test.
  life.handlers.playing = [&](const Json& e) {
    const std::string key = vornix::json::str(e, "sessionKey");
    const std::int64_t n = vornix::json::integer(e, "viewOffset");
    // Only the very first message of session 1 waits. It does so before taking mu, because holding
    // mu through the wait would stop all the other handlers and the test's own polling.
    if (key == "1" && n == 1) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    std::lock_guard lock(mu);
    by_key[key].push_back(n);
    threads.insert(std::this_thread::get_id());
    played.push_back(key);
  };
  ws::set_lifecycle(life);
  start();
  ASSERT_TRUE(front.wait_client(5s));
  const auto message = [](int key, int n) {
    return R"({"NotificationContainer":{"type":"playing","PlaySessionStateNotification":[{"sessionKey":")" +
           std::to_string(key) + R"(","viewOffset":)" + std::to_string(n) + "}]}}";
  };
  constexpr int kSessions = 20;
  for (int n = 1; n <= 3; ++n)
    for (int key = 1; key <= kSessions; ++key) ASSERT_TRUE(front.send_text(message(key, n)));
  // Every message but the three of session 1 is handled while its first waits.
  ASSERT_TRUE(wait_played(3 * (kSessions - 1)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(by_key.count("1"), 0u);
    EXPECT_LE(threads.size(), 4u);
  }
  {
    // The flag changes under the gate's mutex, so the waiting handler cannot check it, miss the
    // notification and then sleep for good.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_played(3 * kSessions));
  std::lock_guard lock(mu);
  for (int key = 1; key <= kSessions; ++key)
    EXPECT_EQ(by_key[std::to_string(key)], (std::vector<std::int64_t>{1, 2, 3})) << key;
  EXPECT_LE(threads.size(), 4u);
}

TEST_F(ReceiveLoopTest, GivesUpAfterTheAttemptsAndAFrameStartsTheCountAgain) {
  start();
  ASSERT_TRUE(front.wait_client(5s));
  // Dropped, reopened, a frame: the count starts again.
  ASSERT_TRUE(front.drop());
  ASSERT_TRUE(front.wait_client(5s, 2));
  ASSERT_TRUE(front.send_text(playing("1")));
  // The frame has to be handled before the next drop, since it is what resets the attempt count.
  ASSERT_TRUE(wait_played(1));
  // Dropped again with every reopening refused: three attempts, then the end.
  front.refuse(10);
  // The refusals are set up before the drop because the first reopening follows at once. Ten are
  // allowed but only three used, so the end comes from the attempt limit. Attempt 1 is logged once
  // for each of the two drops, attempt 3 only for the second.
  ASSERT_TRUE(front.drop());
  ASSERT_TRUE(ended());
  EXPECT_EQ(front.refused_handshakes(), 3u);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Connection has closed."), 2);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Reconnection attempt 1."), 2);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Reconnection attempt 3."), 1);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Reconnection attempt 4."), 0);
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_FALSE(vornix::WS_CONNECTED);
}

TEST_F(ReceiveLoopTest, AFailedFirstOpenEndsInADisconnect) {
  // Only one handshake is refused, so a retry would succeed and raise connects to 1. The zero
  // below shows that a failed first open ends the loop without another attempt.
  front.refuse(1);
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(log->count_prefix("ERROR", "Kestrune WebSocket :: "), 1) << log->text();
}

TEST_F(ReceiveLoopTest, PingsGoOutOnlyWhileConnected) {
  EXPECT_FALSE(ws::send_ping());
  start();
  ASSERT_TRUE(front.wait_client(5s));
  // The fake sees the handshake before the loop has set its flag, so a ping sent straight after
  // wait_client could still be refused.
  for (int i = 0; i < 500 && !vornix::WS_CONNECTED; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ws::send_ping());
  ASSERT_TRUE(front.wait_pings(1, 5s));
  EXPECT_EQ(front.pings(), std::vector<std::string>{"Hi?"});
}

}  // namespace

namespace {

// One websocket thread per generation: a live one makes start_thread do
// nothing, a reconnect ends the old one before the new one opens.
TEST_F(ReceiveLoopTest, StartThreadKeepsOneThreadReading) {
  std::atomic<int> prepared{0};
  ASSERT_TRUE(ws::start_thread([&] { ++prepared; }));
  ASSERT_TRUE(front.wait_client(5s));
  EXPECT_TRUE(ws::thread_running());
  // With a live thread the call returns false without running its preparation, so prepared stays
  // at 1.
  EXPECT_FALSE(ws::start_thread([&] { ++prepared; }));
  EXPECT_EQ(prepared.load(), 1);
  for (int i = 0; i < 1000 && connects.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(connects.load(), 1);

  // A reconnect whose reconciliation is slow, and another caller meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool in_prepare = false, release = false;
  ws::shutdown();
  // Both start with the opposite of the expected result, so a call that never stored its answer
  // would fail the checks.
  std::atomic<bool> reconnected{false}, other_started{true};
  std::thread reconnect([&] {
    // The preparation runs inside start_thread on the caller's thread, so blocking here holds the
    // start half done while the other caller arrives.
    reconnected = ws::start_thread([&] {
      std::unique_lock lock(m);
      in_prepare = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_prepare; }));
  }
  std::thread other([&] { other_started = ws::start_thread([&] { ++prepared; }); });
  // The other caller is held behind the reconnect's start before it ends.
  for (int i = 0; i < 5000 && ws::starts_waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ws::starts_waiting(), 1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  reconnect.join();
  other.join();
  EXPECT_TRUE(reconnected.load());
  // When its turn comes, the other caller finds the reconnect's new thread alive, so it starts
  // nothing and leaves prepared at 1.
  EXPECT_FALSE(other_started.load());
  EXPECT_EQ(prepared.load(), 1);
  ASSERT_TRUE(front.wait_client(5s, 2));
  ASSERT_TRUE(front.send_text(playing("9")));
  ASSERT_TRUE(wait_played(1));
  EXPECT_EQ(connects.load(), 2) << log->text();

  // Shut down after the reconnect: neither thread handles a disconnect.
  ws::shutdown();
  ASSERT_TRUE(ws::wait_threads_ended(10s));
  EXPECT_FALSE(ws::thread_running());
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_EQ(front.handshakes(), 2u);
  EXPECT_EQ(log->count("DEBUG", "Kestrune WebSocket :: Leaving thread."), 2);
}

TEST_F(ReceiveLoopTest, AStartEndsWhenItsPreparationFailsOrAShutdownCameMeanwhile) {
  // An exception from the preparation reaches the caller and no thread is started. The next case
  // shuts down from within the preparation, which makes start_thread return false. Neither gets as
  // far as a handshake.
  EXPECT_THROW(ws::start_thread([] { throw std::runtime_error("no sessions"); }), std::runtime_error);
  EXPECT_FALSE(ws::thread_running());
  EXPECT_FALSE(ws::start_thread([] { ws::shutdown(); }));
  EXPECT_FALSE(ws::thread_running());
  ASSERT_TRUE(ws::wait_threads_ended(5s));
  EXPECT_EQ(front.handshakes(), 0u);
  // Nothing is left behind that would block the next start.
  ASSERT_TRUE(ws::start_thread());
  ASSERT_TRUE(front.wait_client(5s));
}

}  // namespace

namespace {

// The first reopening goes at once, every later one after
// WEBSOCKET_CONNECTION_TIMEOUT seconds on the program's clock.
TEST_F(ReceiveLoopTest, ReopensAtOnceThenAfterTheWait) {
  auto manual = std::make_shared<vornix::clock::ManualClock>();
  // The clock is shared by the whole program, so it is put back once the loop has ended; until
  // then the loop's waits pass only when the test advances it.
  vornix::clock::set_clock(manual);
  vornix::CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 5);
  start();
  ASSERT_TRUE(front.wait_client(5s));
  front.refuse(10);
  ASSERT_TRUE(front.drop());
  // Waits for at least n refusals but returns true only for exactly n, so a reopening that came
  // too early makes it fail.
  const auto refused_reach = [&](std::size_t n) {
    for (int i = 0; i < 1000 && front.refused_handshakes() < n; ++i) std::this_thread::sleep_for(5ms);
    return front.refused_handshakes() == n;
  };
  ASSERT_TRUE(refused_reach(1));
  // The loop must already be waiting on the clock before time moves; a wait begun after the
  // advance would count its 5 seconds from the later time.
  for (int i = 0; i < 1000 && manual->waiters() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manual->waiters(), 1);
  // 4 of the 5 seconds are not enough. The short real sleep gives a loop that wakes too early the
  // chance to show it, and the next second completes the wait.
  manual->advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(front.refused_handshakes(), 1u);
  manual->advance(1s);
  ASSERT_TRUE(refused_reach(2));
  for (int i = 0; i < 1000 && manual->waiters() == 0; ++i) std::this_thread::sleep_for(5ms);
  manual->advance(5s);
  // The third refusal uses up the 3 attempts set in SetUp, so the loop ends with one disconnect
  // and without waiting on the clock again.
  ASSERT_TRUE(refused_reach(3));
  ASSERT_TRUE(ended());
  vornix::clock::reset_clock();
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(log->count("WARNING", "Kestrune WebSocket :: Reconnection attempt 3."), 1);
}

}  // namespace
