// One Kestrune Remote push, on a small generated history with one confirmed
// Android device:
// - to a loopback relay, through the agent as a notification worker runs it,
//   key derivation included (reported: PBKDF2 at 600,000 rounds is the
//   bulk of it, and is timed alone beside it);
// - the rest of a push of a 5000-character body without the key derivation:
//   content, cut to the relay's limit, encryption and envelope (goal: under
//   1 ms).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace fs = std::filesystem;
using vornix::Json;
namespace ma = vornix::mobile_app;

namespace {

constexpr const char* kDeviceToken = "bench-device-token-0123456789abcdef";
constexpr const char* kServerId = "0123456789abcdef0123456789abcdef";

// A body of `count` characters, words of mixed length as a summary has them.
std::string long_body(std::size_t count) {
  static const std::string words = "The crew plans one last job before the harbour closes for the winter. ";
  std::string out;
  while (out.size() < count) out += words;
  out.resize(count);
  return out;
}

Json play_parameters() {
  return Json{{"session_key", 12},
              {"session_id", "bench-session"},
              {"user_id", 7},
              {"rating_key", 202},
              {"poster_thumb", "/library/metadata/202/thumb/1"}};
}

// The data folder with its device, the relay on loopback (deliveries
// counted) and the agent, for one benchmark run.
class Relay {
 public:
  Relay() : history_(1'000) {
    const fs::path logs = fs::path(vornix::DATA_DIR) / "logs";
    fs::create_directories(logs);
    vornix::logger::initLogger(false, logs.string(), false);
    server_.Post("/v1/notify", [this](const httplib::Request&, httplib::Response& res) {
      ++deliveries_;
      res.set_content("{}", "application/json");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vornix::CONFIG->set_setting("REMOTE_APP_PUSH_URL", "http://127.0.0.1:" + std::to_string(port));
    vornix::CONFIG->set_setting("PMS_UUID", kServerId);
    vornix::MonitorDatabase().action(
        "INSERT INTO mobile_devices (device_id, device_token, device_name, platform, push_token, official) "
        "VALUES (?, ?, ?, ?, ?, 1)",
        Json::array({"bench-phone", kDeviceToken, "Pixel", "android", "bench-push-token"}));
    agent_ = vornix::notifiers::get_agent_class(std::to_string(vornix::agent_ids::KESTRUNEREMOTEAPP),
                                                Json{{"device_id", "bench-phone"}});
  }
  ~Relay() {
    server_.stop();
    thread_.join();
    vornix::logger::initLogger(false, "", false);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  vornix::Notifier* agent() { return agent_.get(); }
  int deliveries() const { return deliveries_.load(); }

 private:
  vornix::bench::HistoryFolder history_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> deliveries_{0};
  std::unique_ptr<vornix::Notifier> agent_;
};

void BM_RemoteAppPushToRelay(benchmark::State& state) {
  Relay relay;
  if (!relay.agent()) {
    state.SkipWithError("the agent was not built");
    return;
  }
  const Json extra = {{"notification_id", 42}, {"parameters", play_parameters()}};
  const std::string body = long_body(static_cast<std::size_t>(state.range(0)));
  int sent = 0;
  for (auto _ : state) {
    if (!relay.agent()->notify("Alice is watching The Wire", body, "play", extra)) {
      state.SkipWithError("the push failed");
      break;
    }
    ++sent;
  }
  if (relay.deliveries() != sent) state.SkipWithError("the relay did not receive every push");
}
BENCHMARK(BM_RemoteAppPushToRelay)
    ->Arg(200)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_RemoteAppKeyDerivation(benchmark::State& state) {
  const std::string salt = ma::random_bytes(16);
  for (auto _ : state) {
    ma::PushKey key;
    ma::derive_push_key(kDeviceToken, salt, key);
    benchmark::DoNotOptimize(key.bytes);
  }
}
BENCHMARK(BM_RemoteAppKeyDerivation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The key is derived once; everything else a push does before the request
// runs each time, the warning of the cut included.
void BM_RemoteAppPushWithoutKeyDerivation(benchmark::State& state) {
  const fs::path logs = vornix::bench::bench_dir() / "mobile-app-logs";
  fs::create_directories(logs);
  vornix::logger::initLogger(false, logs.string(), false);
  ma::PushKey key;
  ma::derive_push_key(kDeviceToken, ma::random_bytes(16), key);
  const std::string body = long_body(static_cast<std::size_t>(state.range(0)));
  const Json parameters = play_parameters();
  std::size_t sent_bytes = 0;
  for (auto _ : state) {
    Json content = ma::push_content("Alice is watching The Wire", body, "play", 42, 3, 0, parameters);
    if (!ma::trim_to_relay_limit(content, kServerId, "Kestrune Remote App")) {
      state.SkipWithError("the content did not fit");
      break;
    }
    const Json envelope = ma::seal_push(content, key, kServerId);
    sent_bytes = vornix::json::ascii_text(envelope).size();
    benchmark::DoNotOptimize(sent_bytes);
  }
  if (sent_bytes > ma::MAX_DATA_BYTES) state.SkipWithError("the envelope is over the relay's limit");
  state.counters["envelope_bytes"] = static_cast<double>(sent_bytes);
  vornix::logger::initLogger(false, "", false);
}
BENCHMARK(BM_RemoteAppPushWithoutKeyDerivation)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
