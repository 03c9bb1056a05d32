/*
 * Treats each reachability entry as one step of a state machine over PLEX_REMOTE_ACCESS_UP. The
 * entry only decides whether the server's own record is worth reading; the record's reason and
 * mapping state then choose the step. Going down starts a countdown job, and coming up either
 * cancels that job or queues an event, depending on whether it is still pending.
 */
#include "vornix/activity/activity_handler_reachability.h"

#include <chrono>
#include <string>

#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::activity {
namespace {

const std::string kJobId(EXTDOWN_JOB_ID);

// A job that exists but has no next run counts as not pending, just like a missing scheduler or
// job.
bool extdown_pending() {
  const auto sched = activity_sched();
  if (!sched) return false;
  const auto job = sched->get_job(kJobId);
  return job && job->next_run.has_value();
}

}  // namespace

ReachabilityHandler::ReachabilityHandler(const Json& data)
    : is_reachable_(helpers::bool_true(json::field(data, "reachability"))) {}

bool ReachabilityHandler::remote_access_enabled() {
  const auto value = PmsConnect().get_server_pref("PublishServerOnPlexOnlineKey");
  return helpers::bool_true(Json(value.value_or("")));
}

void ReachabilityHandler::on_extdown(const Json& remote_access_info) {
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_extdown"}, {"remote_access_info", remote_access_info}});
}

void ReachabilityHandler::process() {
  if (!remote_access_enabled()) return;
  const ServerUp flag = PLEX_REMOTE_ACCESS_UP.load();
  if (is_reachable_ && flag == ServerUp::up) return;

  const std::optional<Json> response = PmsConnect().get_server_response();
  if (!response || !response->is_object() || response->empty()) return;
  const Json info = *response;
  const std::string reason = json::str(info, "reason");

  // Waiting for a mapping leaves flag and job alone, so a later entry can still report either
  // outcome.
  if (json::str(info, "mapping_state") == "waiting") {
    logger::warn("Kestrune ReachabilityHandler :: Remote access waiting for port mapping.");
  } else if (flag != ServerUp::down && !reason.empty()) {
    logger::warn("Kestrune ReachabilityHandler :: Remote access failed: {}", reason);
    logger::info("Kestrune ReachabilityHandler :: Plex remote access is down.");
    PLEX_REMOTE_ACCESS_UP = ServerUp::down;
    // Unknown counts as not down here, so a first failure also arrives at this point. While the
    // flag is down, further failures match no branch and cannot restart the countdown.
    if (!extdown_pending()) {
      const std::int64_t threshold = CONFIG->get_int("NOTIFY_REMOTE_ACCESS_THRESHOLD");
      logger::debug("Kestrune ReachabilityHandler :: Scheduling remote access down callback in {} seconds.", threshold);
      if (!add_activity_job(
              kJobId, [info] { on_extdown(info); }, DelayTrigger{std::chrono::seconds(threshold)}))
        logger::warn("Kestrune ReachabilityHandler :: Unable to schedule the remote access down callback.");
    }
  } else if (flag == ServerUp::down && reason.empty()) {
    logger::info("Kestrune ReachabilityHandler :: Plex remote access is back up.");
    PLEX_REMOTE_ACCESS_UP = ServerUp::up;
    // With a threshold of 60, access back after 40 seconds finds the job pending and cancels it
    // silently; back after 90, it queues "on_extup".
    if (extdown_pending()) {
      logger::debug("Kestrune ReachabilityHandler :: Cancelling scheduled remote access down callback.");
      remove_activity_job(kJobId);
    } else {
      NOTIFY_QUEUE.put(Json{{"notify_action", "on_extup"}, {"remote_access_info", info}});
    }
  } else if (flag == ServerUp::unknown) {
    // No reason and no earlier state: the entry's own claim sets the first value, without an
    // event.
    PLEX_REMOTE_ACCESS_UP = is_reachable_ ? ServerUp::up : ServerUp::down;
  }
}

}  // namespace vornix::activity
