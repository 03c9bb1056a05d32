// Loopback ports for tests that start a server, in-process or as a child.
#pragma once

namespace vornix::test {

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// ephemeral range.
int free_loopback_port();
// A socket listening on 127.0.0.1 at a port of the kernel's choice (stored
// in `port`); the caller closes it. Throws std::runtime_error.
int listen_loopback(int& port);
// A socket connected to 127.0.0.1:`port`; -1 when the connection fails.
int connect_loopback(int port);

}  // namespace vornix::test
