// The MQTT agent against a real mosquitto broker on loopback (an anonymous
// and a password listener) with a libmosquitto subscriber: the topic, the
// exact payload, QoS, retain, the protocols, logins and the failures.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http_agents_bed.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/mqtt.h"
#include "vornix/notify/json_text.h"

namespace vornix::test {
namespace {

using agents::MQTT;
using namespace std::chrono_literals;

// The -1 marks a QoS that was never filled in, as 0 is a valid level.
struct Received {
  std::string topic, payload;
  int qos = -1;
  bool retain = false;
};

// A subscriber to every topic on one port.
class Subscriber {
 public:
  // The callbacks are set before the connection and the loop start, so no event can arrive without
  // a handler. The constructor then blocks until the broker confirms the subscription; a message
  // published earlier could be missed.
  explicit Subscriber(int port) {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
      // Subscribing has to wait for an accepted connection. A broker delivers at the lower of the
      // published and the subscribed QoS, so 2 lets each level through unchanged.
      if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 2);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->mu_);
      // The library frees the message after the callback, so topic and payload are copied. The
      // payload has no closing zero byte and is taken by its length.
      s->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos, m->retain});
      s->cv_.notify_all();
    });
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    std::unique_lock lock(mu_);
    // On a timeout ready_ stays false, and the test stops at its ready() check instead of hanging.
    ready_ = cv_.wait_for(lock, 10s, [&] { return subscribed_; });
  }
  ~Subscriber() {
    // The order matters: loop_stop without force joins the network thread, which ends only after a
    // disconnect, and the client may be destroyed once no thread uses it.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  bool ready() const { return ready_; }
  // The first `n` messages, waiting (bounded) for them.
  std::vector<Received> wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // On a timeout this returns what has arrived, so callers check the size. It returns every
    // message since the start, not just the new ones.
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  mosquitto* client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  bool ready_ = false;
  std::vector<Received> messages_;
};

class MqttAgent : public HttpAgentsBed {
 protected:
  void SetUp() override {
    HttpAgentsBed::SetUp();
    open_port = free_loopback_port();
    password_port = free_loopback_port();
    const std::string passwords = tmp.file("passwords");
    // The password file has to exist before the broker starts, since its configuration names it.
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " alice mqtt-pass-2323 >/dev/null 2>&1").c_str()),
              0);
    log_path = tmp.file("broker.log");
    // per_listener_settings keeps the login rules apart, so one port takes anyone and the other
    // asks for a password. Logging everything to stderr puts the connect lines where the tests
    // look for them.
    std::ofstream(tmp.file("broker.conf")) << "per_listener_settings true\nuser root\nlog_dest stderr\nlog_type all\n"
                                           << "listener " << open_port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "listener " << password_port << " 127.0.0.1\nallow_anonymous false\n"
                                           << "password_file " << passwords << "\n";
    broker =
        std::make_unique<ChildProcess>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", tmp.file("broker.conf")},
                                       tmp.file("broker.out"), log_path);
    // The text must appear twice, once per listener, before a test may connect to either port.
    ASSERT_TRUE(wait_for_text(log_path, "Opening ipv4 listen socket on port", 10000ms, 2));
  }
  void TearDown() override {
    // A failed assertion in SetUp can end it before the broker exists. A running one is stopped
    // before the base class tears down the bed.
    if (broker) {
      broker->send(SIGTERM);
      broker->wait_exit(5000ms);
    }
    HttpAgentsBed::TearDown();
  }
  Json config(const Json& extra = Json::object()) {
    // The braces in the topic are filled from the notification parameters, so the defaults of send
    // give "kestrune/alice/Firefox". Keys in `extra` replace those set here.
    Json c = {{"broker", "127.0.0.1"}, {"port", open_port}, {"topic", "kestrune/{user}/{player}"}};
    c.update(extra);
    return c;
  }
  bool send(const Json& settings, const std::string& subject, const std::string& body,
            const Json& params = Json{{"user", "alice"}, {"player", "Firefox"}}) {
    auto built = agent(agent_ids::MQTT, settings);
    // The limits belong to the MQTT class, so the generic agent is cast to reach them. Lowering
    // them keeps the failure tests short.
    auto& mqtt = dynamic_cast<MQTT&>(*built);
    mqtt.limits.connect = 1500ms;
    mqtt.limits.total = 3000ms;
    return mqtt.notify(subject, body, "play", with(params));
  }

  int open_port = 0, password_port = 0;
  std::string log_path;
  std::unique_ptr<ChildProcess> broker;
};

TEST_F(MqttAgent, PublishesTheExactPayloadUnderTheFilledTopic) {
  Subscriber sub(open_port);
  ASSERT_TRUE(sub.ready());
  new_log();
  EXPECT_TRUE(send(config(), "L\u00e9on \U0001F3AC", "Body \"quoted\"\n"));
  const auto got = sub.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "kestrune/alice/Firefox");
  // The payload is plain ASCII with the keys in a fixed order. The raw string holds real
  // backslashes: U+1F3AC lies above U+FFFF and is written as the surrogate pair d83c dfac.
  EXPECT_EQ(got[0].payload,
            R"({"subject": "L\u00e9on \ud83c\udfac", "body": "Body \"quoted\"\n", "topic": "kestrune/alice/Firefox"})");
  const std::string log = new_log();
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Sending MQTT notification..."), 1) << log;
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: MQTT notification sent."), 1) << log;
}

TEST_F(MqttAgent, AsJsonSendsTheParsedTextsAndRefusesOthers) {
  Subscriber sub(open_port);
  ASSERT_TRUE(sub.ready());
  EXPECT_TRUE(send(config({{"as_json", 1}}), R"({"a": [1, 2]})", R"("plain")"));
  const auto got = sub.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // With as_json the texts are parsed first, so the list stays a list and the quoted word does not
  // get a second pair of quotes.
  EXPECT_EQ(got[0].payload, R"({"subject": {"a": [1, 2]}, "body": "plain", "topic": "kestrune/alice/Firefox"})");

  new_log();
  // One text that does not parse is enough to fail the call, though the body here is valid JSON.
  EXPECT_FALSE(send(config({{"as_json", 1}}), "not json", "{}"));
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: MQTT notification failed: "), 1);
  // Asking for a second message that should not come uses up the 300 ms; a count of one shows that
  // nothing was published.
  EXPECT_EQ(sub.wait_for(2, 300ms).size(), 1u);
}

TEST_F(MqttAgent, QualityOfServiceAndProtocols) {
  Subscriber sub(open_port);
  ASSERT_TRUE(sub.ready());
  struct Case {
    int qos;
    std::string protocol;
    std::string log_mark;  // the broker's protocol mark in its connect line
  };
  const Case cases[] = {{0, "MQTTv311", "p2"}, {1, "MQTTv31", "p1"}, {2, "MQTTv5", "p5"}, {2, "MQTTv311", "p2"}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " qos " + std::to_string(c.qos));
    // A client id of its own ties the broker's connect line to this case, for example "as kes-1
    // (p1,".
    const std::string id = "kes-" + std::to_string(n);
    EXPECT_TRUE(send(config({{"qos", c.qos}, {"protocol", c.protocol}, {"clientid", id}}), "S", "B"));
    // The subscriber keeps earlier messages, so the expected count grows with each case and the
    // newest is at the back.
    const auto got = sub.wait_for(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().qos, c.qos);
    EXPECT_FALSE(got.back().retain);
    EXPECT_TRUE(wait_for_text(log_path, "as " + id + " (" + c.log_mark + ",", 5000ms));
  }
}

TEST_F(MqttAgent, RetainedMessageReachesALateSubscriber) {
  // Published before anyone subscribes, so just the broker's stored copy can reach the late
  // subscriber.
  EXPECT_TRUE(send(config({{"retain", 1}, {"topic", "kestrune/retained"}}), "S", "kept"));
  Subscriber late(open_port);
  ASSERT_TRUE(late.ready());
  const auto got = late.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // The broker sets this flag when it hands out a stored message on subscribing; the live
  // deliveries in the QoS test arrive without it.
  EXPECT_TRUE(got[0].retain);
  EXPECT_NE(got[0].payload.find("\"kept\""), std::string::npos);
}

TEST_F(MqttAgent, Logins) {
  struct Case {
    const char* name;
    int port;
    std::string user, password;
    bool sent;
  };
  // The password port turns away both a wrong password and a missing login. The open port accepts
  // a user name that comes without a password.
  const Case cases[] = {
      {"the right password", password_port, "alice", "mqtt-pass-2323", true},
      {"a wrong password", password_port, "alice", "wrong-pass-2424", false},
      {"no login on the password listener", password_port, "", "", false},
      {"a user without password", open_port, "bob", "", true},
  };
  // With verbose logging on, the search for the passwords below also covers the more detailed
  // lines.
  VERBOSE = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_log();
    EXPECT_EQ(send(config({{"port", c.port}, {"username", c.user}, {"password", c.password}, {"clientid", c.name}}),
                   "S", "B"),
              c.sent);
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, "MQTT notification failed"), c.sent ? 0 : 1) << log;
    EXPECT_EQ(log.find("mqtt-pass-2323"), std::string::npos);
    EXPECT_EQ(log.find("wrong-pass-2424"), std::string::npos);
  }
  // The broker saw bob by his name alone.
  EXPECT_TRUE(wait_for_text(log_path, "u'bob'", 5000ms));
}

TEST_F(MqttAgent, Failures) {
  SilentPort silent;
  struct Case {
    const char* name;
    Json settings;
    Json params;
    std::string line;
  };
  // An empty topic has its own message, while an unknown placeholder, a refused connection and a
  // silent peer share the general failure line. The last case depends on the time limits, as the
  // connection gets no answer.
  const Case cases[] = {
      {"no topic", config({{"topic", ""}}), Json::object(), "Kestrune Notifiers :: MQTT topic not specified."},
      {"an unknown parameter in the topic", config({{"topic", "k/{nobody}"}}), Json::object(),
       "Kestrune Notifiers :: MQTT notification failed: "},
      {"nothing listens", config({{"port", closed_port()}}), Json{{"user", "a"}, {"player", "b"}},
       "Kestrune Notifiers :: MQTT notification failed: "},
      {"a broker that never answers", config({{"port", silent.port()}}), Json{{"user", "a"}, {"player", "b"}},
       "Kestrune Notifiers :: MQTT notification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_log();
    // Measured in real time, because the network waits do not follow the manual clock.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(c.settings, "S", "B", c.params));
    // Within the lowered limits (3 s), far from the default 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 18s) << "within the lowered limits";
    EXPECT_EQ(lines_with(new_log(), c.line), 1);
  }
}

TEST(JsonText, SeparatorsAndEscapes) {
  struct Case {
    Json value;
    std::string text;
  };
  // A blank follows each comma and colon, but empty containers have none inside. Control
  // characters, 0x7f and everything beyond ASCII are escaped, with U+1F600 split into d83d de00.
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD instead of raising an error.
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"a", 1}, {"b", {true, nullptr, 1.5}}}, R"({"a": 1, "b": [true, null, 1.5]})"},
      {"tab\tquote\" back\\ \x01", R"("tab\tquote\" back\\ \u0001")"},
      {"\u00e9\u20ac\U0001F600\x7f", R"("\u00e9\u20ac\ud83d\ude00\u007f")"},
      {std::string("bad \xff byte"), R"("bad \ufffd byte")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text::dumps(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace vornix::test
