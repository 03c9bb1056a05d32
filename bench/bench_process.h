// Helpers of the benchmarks that run the built program as a child process.
#pragma once

#include <sys/types.h>

namespace vornix::bench {

// A loopback port that was free a moment ago, for a child's web server.
int free_port();

// The resident memory of a process in KiB; -1 when it cannot be read.
long rss_kib(pid_t pid);

}  // namespace vornix::bench
