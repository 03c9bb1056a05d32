// Until the program delivers notifications, the events it queues on
// NOTIFY_QUEUE are taken off by a few workers that log each one and drop
// it, so the queue never grows and shutdown's stop markers end the workers.
#pragma once

#include <cstdint>

namespace vornix {

// Starts `count` detached workers (at least one) on NOTIFY_QUEUE.
void start_notification_sink(std::int64_t count);

}  // namespace vornix
