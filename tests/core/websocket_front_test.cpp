// The scripted notification websocket of the fake media server, driven by a
// Beast client as the program's own websocket client would be.
#include "fakes/websocket_front.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <variant>

#include "fakes/plex_fakes.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Each test starts a fake media server, connects a blocking client to it and plays both ends from
// one thread: it scripts the server through notifications() and then reads as the client. The
// server handles the connection apart from the test's thread, so a wait_client, wait_pings or
// wait_pongs stands between an action of the client and the check of its effect. The client
// answers pings and collects pongs only inside read(), so a read must come before either can be
// checked. This limit bounds the server-side waits; a client read has none.
constexpr auto kWait = 5s;

// A blocking client of the notification websocket that records the control
// frames it receives while reading.
class Client {
 public:
  explicit Client(int port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    // Beast calls this for pings, pongs and close frames met during a read. The payload is a view
    // that lasts only for the call, so the string built in pongs is a needed copy. The lambda
    // holds this, so a Client must stay where it was constructed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  // The handshake, with the token header when one is given.
  beast::error_code handshake(const std::string& token) {
    // The decorator runs while ws_.handshake builds the request, so it must be set before that
    // call. An empty token leaves the header out altogether instead of sending an empty one, which
    // is the difference token_sent() is checked for.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      if (!token.empty()) request.set("X-Plex-Token", token);
    }));
    // The overload with an error code reports a refused upgrade as a value instead of throwing.
    // Success converts to false, hence the ASSERT_FALSE around successful handshakes.
    beast::error_code ec;
    ws_.handshake("127.0.0.1", "/:/websockets/notifications", ec);
    return ec;
  }

  // One message, or the error that ended the read.
  std::variant<std::pair<bool, std::string>, beast::error_code> read() {
    // A new buffer for each call keeps one message from running into the next. The read returns
    // only for a whole message or an error; control frames met on the way are handled without
    // ending it.
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return ec;
    return std::make_pair(ws_.got_text(), beast::buffers_to_string(buffer.data()));
  }

  // The payload goes through a C string, so it must hold no NUL byte, and a control frame takes at
  // most 125 bytes.
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  // Filled only while read() runs: a pong that has already arrived stays unseen here until the
  // next read passes it.
  std::vector<std::string> pongs;

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

using Message = std::pair<bool, std::string>;

// Folds both outcomes into one string, so a comparison with the expected text fails with the
// reason of the error instead of throwing on the wrong alternative.
std::string text_of(const std::variant<std::pair<bool, std::string>, beast::error_code>& got) {
  if (auto* error = std::get_if<beast::error_code>(&got)) return "error: " + error->message();
  return std::get<0>(got).second;
}

TEST(WebsocketFrontTest, HandshakeTokenAndFramesInOrder) {
  test::FakeMediaServer pms;
  auto& ws = pms.notifications();
  Client client(pms.port());
  ASSERT_FALSE(client.handshake(test::kOwnerToken));
  ASSERT_TRUE(ws.wait_client(kWait));
  EXPECT_TRUE(ws.token_sent());
  EXPECT_EQ(ws.token(), test::kOwnerToken);

  ASSERT_TRUE(ws.send_text(R"({"NotificationContainer":{"type":"playing"}})"));
  // The explicit length is needed because the literal starts with a NUL byte; built from the
  // pointer alone, the string would be empty.
  ASSERT_TRUE(ws.send_binary(std::string("\x00\x01binary", 8)));
  // A 16-bit length field ends at 65535, so 70000 bytes force the longer form of the frame header.
  ASSERT_TRUE(ws.send_text(std::string(70000, 'x')));  // a 64-bit length
  auto first = client.read();
  ASSERT_TRUE(std::holds_alternative<Message>(first)) << text_of(first);
  EXPECT_TRUE(std::get<0>(first).first);
  EXPECT_EQ(std::get<0>(first).second, R"({"NotificationContainer":{"type":"playing"}})");
  auto second = client.read();
  ASSERT_TRUE(std::holds_alternative<Message>(second)) << text_of(second);
  EXPECT_FALSE(std::get<0>(second).first);
  EXPECT_EQ(std::get<0>(second).second, std::string("\x00\x01binary", 8));
  EXPECT_EQ(text_of(client.read()).size(), 70000u);
}

TEST(WebsocketFrontTest, PingsAndPongsBothWays) {
  test::FakeMediaServer pms;
  auto& ws = pms.notifications();
  Client client(pms.port());
  ASSERT_FALSE(client.handshake(""));
  ASSERT_TRUE(ws.wait_client(kWait));
  EXPECT_FALSE(ws.token_sent());

  // The server's ping is answered by the client while it reads.
  ASSERT_TRUE(ws.ping("Hi?"));
  // A ping alone would leave read() blocked, since it returns only for a message. This text gives
  // it an end, and the ping ahead of it is answered on the way.
  ASSERT_TRUE(ws.send_text("after ping"));
  EXPECT_EQ(text_of(client.read()), "after ping");
  ASSERT_TRUE(ws.wait_pongs(1, kWait));
  EXPECT_EQ(ws.pongs(), std::vector<std::string>{"Hi?"});

  // The client's ping is answered, then, once withheld, counted instead.
  client.ping("one");
  // The first ping must have reached the server before answers are switched off, or "one" could be
  // withheld as well.
  ASSERT_TRUE(ws.wait_pings(1, kWait));
  ws.answer_pongs(false);
  client.ping("two");
  ASSERT_TRUE(ws.wait_pings(2, kWait));
  // Frames arrive in order, so once the client has read this marker it has also passed any pong
  // sent before it. That makes the absence of a pong for "two" certain without waiting for a
  // timeout.
  ASSERT_TRUE(ws.send_text("marker"));
  EXPECT_EQ(text_of(client.read()), "marker");
  EXPECT_EQ(ws.pings(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ws.withheld_pongs(), 1u);
  EXPECT_EQ(client.pongs, std::vector<std::string>{"one"});
}

TEST(WebsocketFrontTest, CloseAndDropReachTheClient) {
  test::FakeMediaServer pms;
  auto& ws = pms.notifications();
  {
    Client client(pms.port());
    ASSERT_FALSE(client.handshake(test::kOwnerToken));
    ASSERT_TRUE(ws.wait_client(kWait, 1));
    ASSERT_TRUE(ws.close(1001, "going away"));
    // On a close frame Beast sends the closing reply inside this read and then returns
    // error::closed.
    auto got = client.read();
    ASSERT_TRUE(std::holds_alternative<beast::error_code>(got));
    EXPECT_EQ(std::get<beast::error_code>(got), websocket::error::closed);
    EXPECT_TRUE(ws.client_closed());
  }
  {
    Client client(pms.port());
    ASSERT_FALSE(client.handshake(test::kOwnerToken));
    // The count runs on over both connections to the same server; waiting for 1 would already be
    // satisfied by the client of the first block.
    ASSERT_TRUE(ws.wait_client(kWait, 2));
    ASSERT_TRUE(ws.drop());
    auto got = client.read();
    ASSERT_TRUE(std::holds_alternative<beast::error_code>(got));
    EXPECT_NE(std::get<beast::error_code>(got), websocket::error::closed);  // no close frame came
    EXPECT_FALSE(ws.send_text("nobody listens"));
  }
}

TEST(WebsocketFrontTest, RefusedHandshakesThenSuccess) {
  test::FakeMediaServer pms;
  auto& ws = pms.notifications();
  ws.refuse(2);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The constructor makes the TCP connection, so each attempt needs a new Client. Attempts 1 and
    // 2 must return an error and attempt 3 none.
    Client client(pms.port());
    const auto ec = client.handshake(test::kOwnerToken);
    EXPECT_EQ(static_cast<bool>(ec), attempt < 3) << ec.message();
  }
  EXPECT_EQ(ws.refused_handshakes(), 2u);
  // The third client has already been destroyed here, so this wait relies on the handshake having
  // been counted, not on a connection still being open.
  EXPECT_TRUE(ws.wait_client(kWait, 1));
  EXPECT_EQ(ws.handshakes(), 1u);
}

TEST(WebsocketFrontTest, PlainHttpOnTheSamePortReachesTheRoutes) {
  test::FakeMediaServer pms;
  Client client(pms.port());
  ASSERT_FALSE(client.handshake(test::kOwnerToken));
  // An open websocket does not keep HTTP from the same port.
  HttpRequest request;
  request.url = pms.url("/library/metadata/100?includeMarkers=1");
  request.headers = {{"X-Plex-Token", test::kOwnerToken}};
  auto result = http_transport::perform(request);
  // The streamed message is evaluated only when the assertion fails, which is when the variant
  // holds a TransportError; otherwise std::get would throw.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<TransportError>(result).message;
  EXPECT_EQ(std::get<HttpResponse>(result).status, 200);
  EXPECT_NE(std::get<HttpResponse>(result).body.find("The Long Test"), std::string::npos);
  EXPECT_EQ(pms.count("GET", "/library/metadata/{}"), 1u);
  // The plain request is entry 0 although the handshake came first, so the websocket upgrade is
  // not listed among the requests.
  EXPECT_EQ(pms.requests().at(0).target, "/library/metadata/100?includeMarkers=1");
}

}  // namespace
}  // namespace vornix
