/*
 * Supplies agents with fixed behaviour and drives queued notifications through the real worker
 * loop in the test's thread. Descriptors pair ids with make<>, which builds the matching agent
 * when a notifier is sent to; what the agents observe goes into file-level state, because the
 * tests hold no agent object. road_agents() clears that state when the fixture is constructed, and
 * SetUp and TearDown drain the shared queue around the test. A test then adds notifiers, queues
 * items, calls run_queue() and compares the recorded sends with the notify_log rows.
 */
#include "notification_road_bed.h"

#include <mutex>
#include <stdexcept>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler.h"

namespace vornix::test {

namespace {

std::mutex g_seen_mu;
std::vector<RowSeen> g_seen;
// Kept outside the agent because make<> builds a new object on every call, and a member counter
// would start again at 0.
std::atomic<int> g_flaky_calls{0};

// Records the send after reading the row the send was logged under.
class ProbingAgent : public RecordingAgent {
 public:
  using RecordingAgent::RecordingAgent;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    // The row is read before the send is recorded, so it shows what the log held while the agent
    // was running, not the outcome written afterwards.
    RowSeen seen;
    seen.notification_id = json::integer(kwargs, "notification_id");
    seen.row =
        MonitorDatabase().select_single("SELECT * FROM notify_log WHERE id = ?", Json::array({seen.notification_id}));
    {
      // The inner scope releases the lock before the base class records the send.
      std::lock_guard lock(g_seen_mu);
      g_seen.push_back(seen);
    }
    return RecordingAgent::agent_notify(subject, body, action, kwargs);
  }
};

class FailingAgent : public RecordingAgent {
 public:
  using RecordingAgent::RecordingAgent;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    // Recorded first, so a test can tell an agent that was asked and failed from one that was not
    // called.
    RecordingAgent::agent_notify(subject, body, action, kwargs);
    return false;
  }
};

// Derives from Notifier directly, so its attempts leave nothing in the SendLog; only the exception
// shows that it ran.
class ThrowingAgent : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string&, const std::string&, const std::string&, const Json&) override {
    throw std::runtime_error("the agent blew up");
  }
};

// Fails its first send, then delivers.
class FlakyAgent : public RecordingAgent {
 public:
  using RecordingAgent::RecordingAgent;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    RecordingAgent::agent_notify(subject, body, action, kwargs);
    // fetch_add returns the count before the increment: the first call gets 0 and reports failure,
    // the second gets 1 and reports success.
    return g_flaky_calls.fetch_add(1) > 0;
  }
};

// One plain function per agent type, whose address can stand in a constexpr descriptor as the
// factory.
template <class Agent>
std::unique_ptr<Notifier> make(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<Agent>(agent, config);
}

constexpr notifiers::AgentDescriptor kProbing{kTestAgentId,  "testagent",        "Test Agent",
                                              "TESTAGENT",   "Test Agent",       notifiers::ALL_ACTIONS,
                                              kHookSettings, &make<ProbingAgent>};
constexpr notifiers::AgentDescriptor kFailing{kFailingAgentId, "failagent",        "Fail Agent",
                                              "FAILAGENT",     "Fail Agent",       notifiers::ALL_ACTIONS,
                                              kHookSettings,   &make<FailingAgent>};
constexpr notifiers::AgentDescriptor kThrowing{kThrowingAgentId, "throwagent",        "Throw Agent",
                                               "THROWAGENT",     "Throw Agent",       notifiers::ALL_ACTIONS,
                                               kHookSettings,    &make<ThrowingAgent>};
constexpr notifiers::AgentDescriptor kFlaky{kFlakyAgentId, "flakyagent",           "Flaky Agent", "FLAKYAGENT",
                                            "Flaky Agent", notifiers::ALL_ACTIONS, kHookSettings, &make<FlakyAgent>};

}  // namespace

std::vector<notifiers::AgentDescriptor> road_agents() {
  SendLog::get().clear();
  {
    std::lock_guard lock(g_seen_mu);
    g_seen.clear();
  }
  g_flaky_calls = 0;
  return {kHookAgent, kProbing, kFailing, kThrowing, kFlaky};
}

std::vector<RowSeen> rows_seen_by_agents() {
  std::lock_guard lock(g_seen_mu);
  return g_seen;
}

void NotificationRoadTest::SetUp() {
  HostingTestBed::SetUp();
  set("PMS_URL", pms.url());
  set("PMS_TOKEN", kOwnerToken);
  set("PMS_IDENTIFIER", kMachineIdentifier);
  VERBOSE = true;
  // The queue is global, so items left by earlier code are dropped before the test counts or
  // handles its own.
  take_queue();
}

void NotificationRoadTest::TearDown() {
  take_queue();
  VERBOSE = false;
  HostingTestBed::TearDown();
}

// Uses EXPECT and an early return because ASSERT macros need a void function. A failed add gives
// an empty id.
std::string NotificationRoadTest::add_notifier(int agent_id, const Json& values) {
  const auto id = notifiers::add_notifier_config(std::to_string(agent_id));
  EXPECT_TRUE(id);
  if (!id) return "";
  EXPECT_TRUE(notifiers::set_notifier_config(std::to_string(*id), values));
  return std::to_string(*id);
}

void NotificationRoadTest::run_queue() {
  // Items that handling queues land behind the stop marker: go round again.
  for (int round = 0; round < 20 && NOTIFY_QUEUE.size() > 0; ++round) {
    NOTIFY_QUEUE.put(std::nullopt);
    notification_handler::process_queue();
  }
  // Fails the test when 20 rounds were not enough, for instance if handling keeps queueing new
  // items.
  EXPECT_EQ(NOTIFY_QUEUE.size(), 0u);
}

// A queued stop marker comes back as the string "<stop>", so it stays visible among the items,
// which keep their queue order.
std::vector<Json> NotificationRoadTest::take_queue() {
  std::vector<Json> items;
  std::optional<Json> item;
  while (NOTIFY_QUEUE.try_get(item)) items.push_back(item ? *item : Json("<stop>"));
  return items;
}

// With the default arguments the stream stands at 600'000 of 6'000'000, which is 10 percent.
Json movie_stream(std::int64_t view_offset, std::int64_t duration) {
  return Json{{"session_key", 12},
              {"rating_key", 100},
              {"user_id", 1},
              {"user", "alice"},
              {"friendly_name", "alice"},
              {"media_type", "movie"},
              {"title", "The Long Test"},
              {"full_title", "The Long Test"},
              {"year", 2019},
              {"view_offset", view_offset},
              {"duration", duration},
              {"machine_id", "machine-2"},
              {"player", "Desk"},
              {"platform", "Windows"},
              {"ip_address", "10.0.0.6"},
              {"state", "playing"}};
}

}  // namespace vornix::test
