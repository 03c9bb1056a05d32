// Usage analytics: with SYSTEM_ANALYTICS on and the operator's credentials
// set (ANALYTICS_API_SECRET, ANALYTICS_MEASUREMENT_ID), each start, the
// first installation and the first start of a new release are sent as
// Measurement Protocol events with facts about the system. While either
// credential is empty nothing is sent and nothing is asked of the account
// service.
//
// Each event is built and sent on a named thread of its own that ends after
// its one send; no failure reaches the caller, nothing is retried or kept.
//
// Thread safety: every function may be called from any thread. TRACKER is
// replaced by run_analytics before it starts the event threads, which only
// read it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/core/json.h"
#include "vornix/core/shared_slot.h"

namespace vornix {

namespace analytics {

// The account service's calls that place the server, filled by the
// launcher once the account service exists (tests fill them). Either may
// throw; the event then goes out with an "Unknown" country.
struct Hooks {
  // The server's public address. Empty hook: no address, so no location.
  std::function<std::string()> get_public_ip;
  // The location of an address (a map with "country" and "code"), or
  // nothing. Empty hook: nothing.
  std::function<std::optional<Json>(const std::string& ip_address)> get_geoip_lookup;
};
Hooks& hooks();

// A Measurement Protocol client of one data stream and one client id.
class Tracker {
 public:
  Tracker(std::string api_secret, std::string measurement_id, std::string client_id);

  // Sends the events (a list of {"name", "params"} maps) in one request to
  // the collector of the service table's `analytics` entry. Throws
  // std::runtime_error with the reason when it was not accepted.
  void send(const Json& events) const;

 private:
  std::string api_secret_;
  std::string measurement_id_;
  std::string client_id_;
};

// The facts every event carries.
struct SystemFacts {
  std::string install_type, branch, platform, platform_release, platform_version, linux_distro, runtime_version,
      sqlite_version, language, encoding, timezone, utc_offset;
};
// The facts of the running program (common constants, the locale and time
// zone, INSTALL_TYPE and the GIT_BRANCH setting).
SystemFacts system_facts();

// The parameters of an event, in order, up to and with the `extra` values
// (a map; anything else adds nothing). The platform version is cut to its
// first 100 characters.
Json event_params(const SystemFacts& facts, const Json& extra);

// Decides the events of this start and sends them: "install" with
// `first_run`, else "update" on the first start of a new release, then
// "start". Does nothing (after a log line) with SYSTEM_ANALYTICS off or
// without credentials.
void run_analytics(bool first_run = false);

// A client from the two settings and PMS_UUID.
std::shared_ptr<const Tracker> initialize_tracker();

// With a TRACKER: runs analytics_event on a new thread. Otherwise nothing.
void send_analytics(const std::string& name, const Json& extra = Json::object());

// Builds and sends one event (nothing without a TRACKER); failures are
// logged as warnings.
void analytics_event(const std::string& name, const Json& extra = Json::object());

// Blocks until every event thread started so far has ended, at most
// `timeout`; false when some still run (tests; shutdown).
bool wait_for_events(std::chrono::milliseconds timeout);

}  // namespace analytics

// The analytics client; nothing until run_analytics runs with analytics on.
extern SharedSlot<const analytics::Tracker> TRACKER;

}  // namespace vornix
