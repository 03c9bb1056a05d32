/*
 * Detached workers take events off NOTIFY_QUEUE, log and discard them, until an absent item ends
 * the worker.
 */
#include "vornix/notification_sink.h"

#include <string>

#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"

namespace vornix {

namespace {

void drain() {
  while (true) {
    std::optional<Json> item = NOTIFY_QUEUE.get();
    // An absent item stops this worker; a JSON null is present and is just skipped below.
    if (!item) {
      logger::info("Kestrune NotificationHandler :: Notification thread exiting...");
      return;
    }
    if (item->is_null() || item->empty()) continue;
    const std::string action = json::str(*item, "notify_action", "(no action)");
    logger::debug("Kestrune NotificationHandler :: No notification agents in this build; dropped {}.", action);
  }
}

}  // namespace

void start_notification_sink(std::int64_t count) {
  if (count < 1) count = 1;
  logger::info("Kestrune NotificationHandler :: Starting background notification handler ({} threads).", count);
  // Detached, so this returns without waiting and nothing can join the workers later.
  for (std::int64_t i = 0; i < count; ++i) threads::start("NotificationHandler-" + std::to_string(i), drain).detach();
}

}  // namespace vornix
