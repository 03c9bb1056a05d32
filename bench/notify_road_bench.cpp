// The notification road with its real workers (NOTIFICATION_THREADS of
// them) on a small generated history, against a loopback media server:
// - fan-out: one on_play for ten enabled notifiers with custom conditions,
//   whose agents answer at once, from the put to the start of the tenth
//   agent call (goal: under 5 ms once the media server's reads are taken
//   off; those reads are timed apart, one by one, in the same run);
// - put: a producer's put of a stop event while every worker is held in a
//   slow agent (goal: p99 under 10 µs).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"
#include "vornix/pms/pmsconnect.h"

namespace fs = std::filesystem;
using vornix::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNotifiers = 10;
constexpr int kFastAgentId = 90;
constexpr int kSlowAgentId = 91;

// Calls of the fast agent and when the tenth of an event started; the
// benchmark thread sleeps on `g_tenth_cv` rather than spinning, so that it
// takes no time from the workers on a shared core.
std::atomic<int> g_calls{0};
std::mutex g_tenth_mu;
std::condition_variable g_tenth_cv;
std::optional<Clock::time_point> g_tenth;

class FastAgent : public vornix::Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string&, const std::string&, const std::string&, const Json&) override {
    const auto now = Clock::now();
    if (g_calls.fetch_add(1) + 1 == kNotifiers) {
      std::lock_guard lock(g_tenth_mu);
      g_tenth = now;
      g_tenth_cv.notify_all();
    }
    return true;
  }
};

// The start of the tenth call since the last reset; nothing after 10 s.
std::optional<Clock::time_point> wait_for_tenth() {
  std::unique_lock lock(g_tenth_mu);
  g_tenth_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_tenth.has_value(); });
  return g_tenth;
}

void reset_calls() {
  std::lock_guard lock(g_tenth_mu);
  g_calls = 0;
  g_tenth.reset();
}

// Holds its worker until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
};
Gate g_gate;

class SlowAgent : public vornix::Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string&, const std::string&, const std::string&, const Json&) override {
    std::unique_lock lock(g_gate.mu);
    ++g_gate.held;
    g_gate.cv.notify_all();
    g_gate.cv.wait(lock, [] { return g_gate.open; });
    --g_gate.held;
    return true;
  }
};

template <class Agent>
std::unique_ptr<vornix::Notifier> make(const vornix::notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<Agent>(agent, config);
}

constexpr vornix::notifiers::AgentDescriptor kFast{kFastAgentId, "fastagent",     "Fast Agent",
                                                   "FASTAGENT",  "Fast Agent",    vornix::notifiers::ALL_ACTIONS,
                                                   {},           &make<FastAgent>};
constexpr vornix::notifiers::AgentDescriptor kSlow{kSlowAgentId, "slowagent",     "Slow Agent",
                                                   "SLOWAGENT",  "Slow Agent",    vornix::notifiers::ALL_ACTIONS,
                                                   {},           &make<SlowAgent>};

Json golden_episode() {
  std::ifstream in(std::string(KESTRUNE_FIXTURES) + "/golden/golden.session_record.episode_transcode.json");
  Json record = Json::parse(in);
  record["started"] = 1'700'000'000;
  record["initial_stream"] = 1;
  return record;
}

// Polls `done` every millisecond for up to 10 s.
template <class Done>
bool wait_for(Done&& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A data folder, the media server on loopback (every request counted), the
// two agents over the agent table and the workers, for one benchmark run.
class Road {
 public:
  Road() : history_(1'000) {
    const fs::path logs = fs::path(vornix::DATA_DIR) / "logs";
    fs::create_directories(logs);
    vornix::logger::initLogger(false, logs.string(), false);
    server_.Get(R"(/library/metadata/(\d+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(vornix::bench::pms_fixture("pms.metadata.202.xml"), "text/xml");
    });
    server_.Get("/status/sessions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?><MediaContainer size="0"></MediaContainer>)",
                      "text/xml");
    });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(requests_mu_);
      requests_.push_back(req.path);
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto& config = *vornix::CONFIG;
    config.set_setting("PMS_URL", "http://127.0.0.1:" + std::to_string(port));
    config.set_setting("PMS_TOKEN", "bench-token");
    config.set_setting("PMS_IDENTIFIER", "bench-server");
    vornix::bench::add_live_sessions(vornix::DB_FILE, 5);
    workers_ = static_cast<int>(std::max<std::int64_t>(1, config.get_int("NOTIFICATION_THREADS")));
    vornix::notification_handler::start_threads(workers_);
  }
  ~Road() {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
    drain();
    for (int i = 0; i < workers_; ++i) vornix::NOTIFY_QUEUE.put(std::nullopt);
    wait_for([] { return vornix::notification_handler::running_workers() == 0; });
    drain();
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = false;
    }
    server_.stop();
    thread_.join();
    vornix::logger::initLogger(false, "", false);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Stores a notifier of `agent_id` with `values`; false when it failed.
  static bool add_notifier(int agent_id, const Json& values) {
    const auto id = vornix::notifiers::add_notifier_config(std::to_string(agent_id));
    return id && vornix::notifiers::set_notifier_config(std::to_string(*id), values);
  }

  // Takes every queued item off unhandled.
  static void drain() {
    std::optional<Json> item;
    while (vornix::NOTIFY_QUEUE.try_get(item)) {
    }
  }

  std::vector<std::string> take_requests() {
    std::lock_guard lock(requests_mu_);
    return std::exchange(requests_, {});
  }
  int workers() const { return workers_; }

 private:
  vornix::bench::HistoryFolder history_;
  vornix::notifiers::AgentTableOverride agents_{{kFast, kSlow}};
  httplib::Server server_;
  std::thread thread_;
  std::mutex requests_mu_;
  std::vector<std::string> requests_;
  int workers_ = 0;
};

std::int64_t success_rows() {
  return vornix::json::integer(
      vornix::MonitorDatabase().select_single("SELECT COUNT(*) AS n FROM notify_log WHERE success = 1"), "n");
}

// Ten notifiers whose custom conditions pass for the fixture episode.
bool add_fan_out_notifiers() {
  const Json conditions = Json::array({
      {{"parameter", "media_type"}, {"operator", "is"}, {"value", {"episode", "movie"}}, {"type", "str"}},
      {{"parameter", "user"}, {"operator", "is not"}, {"value", {"nobody"}}, {"type", "str"}},
      {{"parameter", "progress_percent"}, {"operator", "is less than"}, {"value", {101}}, {"type", "int"}},
  });
  for (int i = 0; i < kNotifiers; ++i)
    if (!Road::add_notifier(kFastAgentId, {{"on_play", 1},
                                           {"friendly_name", "Fast " + std::to_string(i)},
                                           {"custom_conditions", conditions.dump()},
                                           {"custom_conditions_logic", "{1} and ({2} or {3})"}}))
      return false;
  return true;
}

void BM_NotifyOnPlayFanOut(benchmark::State& state) {
  Road road;
  if (!add_fan_out_notifiers()) {
    state.SkipWithError("the notifiers were not stored");
    return;
  }
  const Json event = {{"notify_action", "on_play"}, {"stream_data", golden_episode()}};
  std::vector<double> times_us;
  std::size_t requests = 0;
  std::int64_t delivered = success_rows();
  (void)road.take_requests();
  for (auto _ : state) {
    reset_calls();
    Json item = event;
    const auto start = Clock::now();
    vornix::NOTIFY_QUEUE.put(std::move(item));
    const auto tenth = wait_for_tenth();
    if (!tenth) {
      state.SkipWithError("the tenth agent call did not come");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(*tenth - start).count();
    state.SetIterationTime(us / 1e6);
    times_us.push_back(us);
    // The road settles (every send marked, the on_play follow-ups taken)
    // before the next event.
    delivered += kNotifiers;
    if (!wait_for([&] { return vornix::NOTIFY_QUEUE.size() == 0 && success_rows() >= delivered; })) {
      state.SkipWithError("the sends were not marked");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    requests += road.take_requests().size();
  }
  if (g_calls.load() != kNotifiers) state.SkipWithError("an event reached more or fewer than ten agents");
  state.counters["pms_requests_per_event"] =
      times_us.empty() ? 0.0 : static_cast<double>(requests) / static_cast<double>(times_us.size());
}
BENCHMARK(BM_NotifyOnPlayFanOut)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The media server's reads the on_play road makes, one after the other, as
// the road makes them (recorded by a fan-out run first).
void BM_NotifyOnPlayMediaServerReads(benchmark::State& state) {
  Road road;
  if (!add_fan_out_notifiers()) {
    state.SkipWithError("the notifiers were not stored");
    return;
  }
  reset_calls();
  (void)road.take_requests();
  vornix::NOTIFY_QUEUE.put(Json{{"notify_action", "on_play"}, {"stream_data", golden_episode()}});
  if (!wait_for_tenth() || !wait_for([] { return vornix::NOTIFY_QUEUE.size() == 0; })) {
    state.SkipWithError("the tenth agent call did not come");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::string> paths = road.take_requests();
  state.counters["requests"] = static_cast<double>(paths.size());
  for (auto _ : state) {
    for (const auto& path : paths) {
      vornix::PmsConnect pms;
      if (path == "/status/sessions") {
        benchmark::DoNotOptimize(pms.get_current_activity());
      } else if (path.rfind("/library/metadata/", 0) == 0) {
        benchmark::DoNotOptimize(pms.get_metadata_details(vornix::MetadataQuery{.rating_key = path.substr(18)}));
      } else {
        state.SkipWithError(("a read this benchmark does not know: " + path).c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_NotifyOnPlayMediaServerReads)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NotifyQueuePutWorkersHeld(benchmark::State& state) {
  Road road;
  if (!Road::add_notifier(kSlowAgentId, {{"on_pause", 1}})) {
    state.SkipWithError("the notifier was not stored");
    return;
  }
  const Json stream = golden_episode();
  for (int i = 0; i < road.workers(); ++i)
    vornix::NOTIFY_QUEUE.put(Json{{"notify_action", "on_pause"}, {"stream_data", stream}});
  {
    std::unique_lock lock(g_gate.mu);
    if (!g_gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_gate.held == road.workers(); })) {
      state.SkipWithError("the workers were not held");
      return;
    }
  }
  // Producers put a copy of a live-session row; the copy is made before the
  // put and is not timed.
  constexpr std::size_t kBatch = 1000;
  std::vector<Json> ready;
  std::vector<double> times_ns;
  times_ns.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      for (std::size_t i = 0; i < kBatch; ++i)
        ready.push_back(Json{{"notify_action", "on_stop"}, {"stream_data", stream}});
      state.ResumeTiming();
    }
    Json item = std::move(ready.back());
    ready.pop_back();
    const auto start = Clock::now();
    vornix::NOTIFY_QUEUE.put(std::move(item));
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    times_ns.push_back(std::chrono::duration<double, std::nano>(took).count());
  }
  std::sort(times_ns.begin(), times_ns.end());
  auto at = [&](double q) {
    return times_ns.empty() ? 0.0
                            : times_ns[std::min(times_ns.size() - 1, static_cast<std::size_t>(q * times_ns.size()))];
  };
  state.counters["p50_us"] = at(0.50) / 1000;
  state.counters["p99_us"] = at(0.99) / 1000;
  state.counters["max_us"] = at(1.0) / 1000;
  state.counters["queued"] = static_cast<double>(vornix::NOTIFY_QUEUE.size());
  {
    std::lock_guard lock(g_gate.mu);
    if (g_gate.held != road.workers()) state.SkipWithError("a worker left the slow agent");
  }
}
BENCHMARK(BM_NotifyQueuePutWorkersHeld)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20'000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
