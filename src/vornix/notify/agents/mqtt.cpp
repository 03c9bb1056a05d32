// The MQTT agent over libmosquitto, driven by our own loop.
#include "vornix/notify/agents/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "vornix/core/logger.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/json_text.h"

namespace vornix::agents {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

namespace {

// The first text of each pair is what gets stored and what protocol_version() compares. A protocol
// added here without a case there would be spoken as 3.1.1.
constexpr SelectOption kMqttProtocols[] = {{"MQTTv31", "3.1"}, {"MQTTv311", "3.1.1"}, {"MQTTv5", "5.0"}};
constexpr SelectOption kMqttQos[] = {{"0", "0"}, {"1", "1"}, {"2", "2"}};

}  // namespace

// 1883 is the usual MQTT port for connections without TLS. The bound of 11 has to grow with the
// entries.
extern const SettingDecl MQTT_SETTINGS[11] = {
    {.key = "broker",
     .kind = SettingKind::text,
     .label = "Broker",
     .description = "The hostname or IP address of the MQTT broker."},
    {.key = "port",
     .kind = SettingKind::integer,
     .int_default = 1883,
     .input_type = "number",
     .label = "Port",
     .description = "The network port for connecting to the MQTT broker."},
    {.key = "protocol",
     .kind = SettingKind::text,
     .text_default = "MQTTv311",
     .input_type = "select",
     .label = "Protocol",
     .description = "The MQTT protocol version.",
     .select_options = kMqttProtocols},
    {.key = "clientid",
     .kind = SettingKind::text,
     .text_default = "kestrune",
     .label = "Client ID",
     .description = "A unique client ID for connecting to the broker."},
    {.key = "username",
     .kind = SettingKind::text,
     .label = "Username",
     .description = "The username to authenticate with the broker."},
    {.key = "password",
     .kind = SettingKind::text,
     .input_type = "password",
     .label = "Password",
     .description = "The password to authenticate with the broker.",
     .secret = true},
    {.key = "topic",
     .kind = SettingKind::text,
     .label = "Topic",
     .description = "The topic to publish notifications to. You can include "
                    "<a href=\"#notify-text-sub-modal\" data-toggle=\"modal\">notification parameters</a> in "
                    "braces."},
    {.key = "qos",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "select",
     .label = "Quality of Service",
     .description = "The quality of service level to use for publishing the notification.",
     .select_options = kMqttQos},
    {.key = "retain",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Retain Message",
     .description = "Set the message to be retained on the MQTT broker."},
    {.key = "keep_alive",
     .kind = SettingKind::integer,
     .int_default = 60,
     .input_type = "number",
     .label = "Keep-Alive",
     .description = "Maximum period in seconds before timing out the connection with the broker."},
    {.key = "as_json",
     .kind = SettingKind::integer,
     .input_type = "checkbox",
     .label = "Send Message as JSON",
     .description = "Parse and send the subject and body as JSON instead of as a raw string."},
};

std::unique_ptr<Notifier> make_mqtt(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<MQTT>(agent, config);
}

// Works in one pass from left to right. Filled-in values go straight to the output and are not
// scanned again, so braces inside a value stay as they are. "home/{user}" with user "bob" gives
// "home/bob".
std::optional<std::string> fill_topic(const std::string& text, const Json& parameters, std::string& missing) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are tested before fields, otherwise "{{x}}" would be looked up as a field
    // instead of giving "{x}". "{{{user}}}" with user "bob" gives "{bob}": a brace, the field, a
    // brace.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    // A single closing brace outside a field also ends up here and is copied as plain text.
    if (c != '{') {
      out += c;
      continue;
    }
    const std::size_t close = text.find('}', i);
    // If the brace is never closed, the rest of the text counts as the name: "a/{user" fails with
    // "user" in missing.
    const std::string field = text.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
    if (close == std::string::npos || !parameters.is_object() || !parameters.contains(field)) {
      missing = field;
      return std::nullopt;
    }
    out += json::to_text(parameters.at(field));
    // Continues at the closing brace; the loop's own step then moves past it.
    i = close;
  }
  return out;
}

namespace {

// The library has to be initialized before its other functions are used. With call_once, sends
// that start at the same time wait for the first to finish this, and it happens once per process.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Lets a unique_ptr own the client, so that the many early returns of the send free it too.
struct MosquittoDelete {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// What the callbacks report to the loop.
struct Progress {
  bool connected = false;
  // -1 means the broker has not answered yet, 0 that it accepted, and a greater value is its
  // reason for refusing.
  int connack = -1;
  // Message ids the broker took (QoS 0: written out), with their reason
  // codes; a QoS 0 message may be reported before publish returns.
  std::map<int, int> published;
  bool disconnected = false;
};

// Anything unknown, an empty setting included, falls back to 3.1.1, which is also the setting's
// default.
int protocol_version(const std::string& protocol) {
  if (protocol == "MQTTv31") return MQTT_PROTOCOL_V31;
  if (protocol == "MQTTv5") return MQTT_PROTOCOL_V5;
  return MQTT_PROTOCOL_V311;
}

}  // namespace

// Checks and builds everything that can fail locally first (topic, JSON, payload), then connects,
// publishes, waits until the message is reported as published, and disconnects. Both waits turn
// the loop by hand and look at Progress, which the callbacks fill in.
bool MQTT::agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json& kwargs) {
  const Json& c = config();
  auto fail = [&](const std::string& why) {
    logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), why);
    return false;
  };
  const std::string topic_text = json::str(c, "topic");
  if (topic_text.empty()) {
    logger::error("Kestrune Notifiers :: MQTT topic not specified.");
    return false;
  }
  std::string missing;
  const auto topic = fill_topic(topic_text, parameters_of(kwargs), missing);
  if (!topic) return fail("the topic names an unknown parameter '" + missing + "'");

  Json subject_value = subject, body_value = body;
  if (json::integer(c, "as_json") != 0) {
    std::string why;
    auto subject_json = json::parse(subject, &why);
    // The body is parsed only if the subject was, so why belongs to the first text that failed. A
    // subject of plain words such as hello is not JSON and stops the send.
    auto body_json = subject_json ? json::parse(body, &why) : std::nullopt;
    if (!body_json) return fail("the subject or body is not JSON: " + why);
    subject_value = std::move(*subject_json);
    body_value = std::move(*body_json);
  }
  Json data = Json::object();
  data["subject"] = std::move(subject_value);
  data["body"] = std::move(body_value);
  data["topic"] = *topic;
  // The payload is a JSON object with or without as_json. That setting decides whether a subject
  // of {"a":1} is nested as an object or sent as a string.
  const std::string payload = json_text::dumps(data);

  logger::info("Kestrune Notifiers :: Sending {} notification...", NAME());
  init_library();
  // Declared before the client so that it is destroyed after it: the client holds this address for
  // its callbacks.
  Progress progress;
  const std::string client_id = json::str(c, "clientid");
  // With a null id the library makes up a random one, which it permits only with a clean session,
  // hence the true.
  std::unique_ptr<mosquitto, MosquittoDelete> client(
      mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, &progress));
  if (!client) return fail("the MQTT client could not be made");
  mosquitto* m = client.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, protocol_version(json::str(c, "protocol")));
  const std::string user = json::str(c, "username");
  const std::string password = json::str(c, "password");
  // A password without a user name is not sent.
  if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), password.empty() ? nullptr : password.c_str());
  // No library thread is started, so the callbacks run on this thread, inside the library calls
  // made below, and Progress needs no lock. The lambdas capture nothing because the C interface
  // takes plain function pointers; their state comes through obj.
  mosquitto_connect_v5_callback_set(m, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
    auto* p = static_cast<Progress*>(obj);
    p->connack = rc;
    p->connected = rc == 0;
  });
  mosquitto_publish_v5_callback_set(m, [](mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
    static_cast<Progress*>(obj)->published[mid] = reason;
  });
  mosquitto_disconnect_v5_callback_set(m, [](mosquitto*, void* obj, int, const mosquitto_property*) {
    static_cast<Progress*>(obj)->disconnected = true;
  });

  using steady = std::chrono::steady_clock;
  // Both deadlines count from the same moment. With the default limits of 10 and 30 seconds, a
  // connect that takes 8 leaves 22 for the rest.
  const auto started = steady::now();
  const auto connect_by = started + limits.connect;
  const auto done_by = started + limits.total;
  const std::string broker = json::str(c, "broker");
  // A stored 0 or 2 becomes 5. In MQTT a keep-alive of 0 would switch the check off.
  const int keep_alive = static_cast<int>(std::max<std::int64_t>(5, json::integer(c, "keep_alive")));
  int rc = mosquitto_connect_async(m, broker.c_str(), static_cast<int>(json::integer(c, "port")), keep_alive);
  // MOSQ_ERR_ERRNO means that the cause is in errno, which has to be read before another call
  // changes it.
  if (rc != MOSQ_ERR_SUCCESS)
    return fail(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc)));

  // One turn of the loop: at most 100 ms, so the limits are kept.
  auto turn = [&]() { return mosquitto_loop(m, 100, 1); };
  while (!progress.connected) {
    if (progress.connack > 0) return fail(mosquitto_connack_string(progress.connack));
    if (steady::now() >= connect_by) return fail("timed out connecting to the broker");
    rc = turn();
    // Looked at before rc: a broker that refuses may also close the connection, and its own reason
    // says more than the loop's error.
    if (progress.connack > 0) return fail(mosquitto_connack_string(progress.connack));
    if (rc != MOSQ_ERR_SUCCESS) return fail(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
  }

  // A stored 7 is published with QoS 2 instead of being refused by the library.
  const int qos = static_cast<int>(std::clamp<std::int64_t>(json::integer(c, "qos"), 0, 2));
  const bool retain = json::integer(c, "retain") == 1;
  int mid = 0;
  rc = mosquitto_publish(m, &mid, topic->c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosquitto_strerror(rc));
  // Waits for this message's own id. The entry may already be there, in which case the loop is not
  // entered.
  while (!progress.published.contains(mid)) {
    if (steady::now() >= done_by) return fail("timed out waiting for the broker");
    rc = turn();
    if (rc != MOSQ_ERR_SUCCESS) return fail(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
  }
  // MQTT reason codes from 0x80 up are failures. Lower ones such as 0x10, no matching subscribers,
  // still count as sent.
  if (const int reason = progress.published[mid]; reason >= 0x80) return fail(mosquitto_reason_string(reason));

  mosquitto_disconnect(m);
  // The loop has to keep turning for the disconnect to be carried out. An error or timeout here
  // does not change the result, as the message has already been reported as published.
  while (!progress.disconnected && steady::now() < done_by)
    if (turn() != MOSQ_ERR_SUCCESS) break;
  logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  return true;
}

}  // namespace vornix::agents
