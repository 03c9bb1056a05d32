/*
 * Turns a program start, or a call by name, into a usage event and posts it away from the caller's
 * thread. run_analytics decides whether a Tracker goes into TRACKER and which events follow.
 * send_analytics starts a detached thread, where analytics_event gathers the facts, adds the
 * country found through the hooks and hands the result to Tracker::send. An empty TRACKER switches
 * off that whole path, so the tracker must be stored before the first send. g_running, guarded by
 * g_running_mu, lets wait_for_events follow the detached threads.
 */
#include "vornix/core/analytics.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/shared_slot.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"

namespace vornix {

SharedSlot<const analytics::Tracker> TRACKER;

namespace analytics {

namespace {

constexpr std::size_t kPlatformVersionLength = 100;

// The first `count` characters of UTF-8 text (never a part of one).
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes look like 10xxxxxx, so a byte outside that pattern begins a character.
    // With "éa" (bytes C3 A9 61) and count 1, C3 raises seen to 1, A9 is skipped, and 61 finds
    // seen equal to count, so the cut falls at byte 2 and "é" stays whole.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// The event threads still running, for wait_for_events.
std::mutex g_running_mu;
std::condition_variable g_running_cv;
int g_running = 0;

// The count drops under the mutex that wait_for_events holds while testing it, so the last
// thread's end cannot slip between that test and the wait.
void event_thread_ended() {
  std::lock_guard g(g_running_mu);
  --g_running;
  g_running_cv.notify_all();
}

// "country" and "countryCode" of the server's public address: the
// location's values as they are, "Unknown" without a location.
std::pair<Json, Json> server_country() {
  const auto& h = hooks();
  try {
    const std::string ip = h.get_public_ip ? h.get_public_ip() : std::string();
    if (!ip.empty() && h.get_geoip_lookup) {
      if (auto location = h.get_geoip_lookup(ip); location && location->is_object())
        return {json::field(*location, "country"), json::field(*location, "code")};
    }
  } catch (const std::exception& e) {
    logger::warning("Failed to get country location information: {}", e.what());
  }
  return {"Unknown", "Unknown"};
}

}  // namespace

Hooks& hooks() {
  static Hooks h;
  return h;
}

Tracker::Tracker(std::string api_secret, std::string measurement_id, std::string client_id)
    : api_secret_(std::move(api_secret)),
      measurement_id_(std::move(measurement_id)),
      client_id_(std::move(client_id)) {}

void Tracker::send(const Json& events) const {
  const Json payload{{"client_id", client_id_}, {"events", events}};
  request::Options options;
  options.method = "post";
  options.params = {{"measurement_id", measurement_id_}, {"api_secret", api_secret_}};
  options.headers = {{"Content-Type", "application/json"}};
  // A stray byte in a system text must not cost the whole event.
  options.body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto result = request::request_response2(service_urls::base(Service::analytics) + "/mp/collect", options);
  if (result.error) throw std::runtime_error(*result.error);
}

SystemFacts system_facts() {
  // The values fill SystemFacts by position and its fields are all strings, so the order here must
  // follow the declaration; two swapped values could compile unnoticed.
  return SystemFacts{get_update_state().install_type,
                     CONFIG->get_str("GIT_BRANCH"),
                     common::PLATFORM(),
                     common::PLATFORM_RELEASE(),
                     common::PLATFORM_VERSION(),
                     common::PLATFORM_LINUX_DISTRO(),
                     common::RUNTIME_VERSION(),
                     common::SQLITE_VERSION_TEXT(),
                     SYS_LANGUAGE,
                     SYS_ENCODING,
                     SYS_TIMEZONE,
                     SYS_UTC_OFFSET};
}

Json event_params(const SystemFacts& facts, const Json& extra) {
  Json params{
      {"name", std::string(common::PRODUCT)},
      {"version", std::string(common::RELEASE)},
      {"install", facts.install_type},
      {"branch", facts.branch},
      {"platform", facts.platform},
      {"platformRelease", facts.platform_release},
      {"platformVersion", first_characters(facts.platform_version, kPlatformVersionLength)},
      {"linuxDistro", facts.linux_distro},
      {"runtimeVersion", facts.runtime_version},
      {"sqliteVersion", facts.sqlite_version},
      {"language", facts.language},
      {"encoding", facts.encoding},
      {"timezone", facts.timezone},
      {"timezoneUTCOffset", "UTC" + facts.utc_offset},
  };
  // Runs after the built-in values, so an extra entry with the same key replaces one: {"branch":
  // "x"} overrides facts.branch.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) params[key] = value;
  return params;
}

std::shared_ptr<const Tracker> initialize_tracker() {
  return std::make_shared<const Tracker>(CONFIG->get_str("ANALYTICS_API_SECRET"),
                                         CONFIG->get_str("ANALYTICS_MEASUREMENT_ID"), CONFIG->get_str("PMS_UUID"));
}

void run_analytics(bool first_run) {
  if (!CONFIG->get_bool("SYSTEM_ANALYTICS")) {
    // Clearing the slot also stops later send_analytics calls and event threads that have not yet
    // loaded the tracker.
    TRACKER.store(nullptr);
    logger::info("System analytics disabled. No analytics events will be sent.");
    return;
  }
  if (CONFIG->get_str("ANALYTICS_API_SECRET").empty() || CONFIG->get_str("ANALYTICS_MEASUREMENT_ID").empty()) {
    TRACKER.store(nullptr);
    logger::debug("System analytics has no credentials. No analytics events will be sent.");
    return;
  }
  logger::info("System analytics enabled. Sending analytics events...");
  TRACKER.store(initialize_tracker());
  // first_run wins over UPDATE, so one call sends "install" or "update" but not both. "start"
  // follows on a thread of its own and may arrive before them.
  if (first_run) {
    send_analytics("install");
  } else if (UPDATE) {
    send_analytics("update");
  }
  send_analytics("start");
}

void send_analytics(const std::string& name, const Json& extra) {
  if (!TRACKER.load()) return;
  {
    // Counted before the thread starts, so a wait_for_events right after this call already sees
    // the event.
    std::lock_guard g(g_running_mu);
    ++g_running;
  }
  try {
    // name and extra are captured by copy because the detached thread can outlive the caller's
    // arguments.
    threads::start("Analytics-" + name, [name, extra] {
      struct Ended {
        ~Ended() { event_thread_ended(); }
      } ended;
      analytics_event(name, extra);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to lower the count, so it is taken back here; otherwise wait_for_events
    // would run into its timeout.
    event_thread_ended();
    logger::warning("Failed to send analytics event for name '{}': {}", name, e.what());
  }
}

void analytics_event(const std::string& name, const Json& extra) {
  // One load serves both the test and the send, so clearing TRACKER meanwhile does not affect this
  // event.
  const auto tracker = TRACKER.load();
  if (!tracker) return;
  Json params = event_params(system_facts(), extra);
  const auto [country, code] = server_country();
  // Set after event_params, so these two override entries of the same name in extra.
  params["country"] = country;
  params["countryCode"] = code;
  try {
    tracker->send(Json::array({Json{{"name", name}, {"params", params}}}));
    logger::info("Sent analytics event for name '{}'", name);
  } catch (const std::exception& e) {
    logger::warning("Failed to send analytics event for name '{}': {}", name, e.what());
  }
}

bool wait_for_events(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_running_mu);
  return g_running_cv.wait_for(lock, timeout, [] { return g_running == 0; });
}

}  // namespace analytics
}  // namespace vornix
