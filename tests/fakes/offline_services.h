// Keeps a test binary off the network: every entry of the outside-service
// table points at a loopback port on which nothing listens, so a test that
// forgot to point a service at its fake fails at once, locally.
#pragma once

#include <gtest/gtest.h>

namespace vornix::test {

// Points every service table entry at "http://127.0.0.1:<closed port>".
// Binaries of subsystems that talk to outside services call it before their
// first test (and after any `service_urls::reset`).
void point_services_at_closed_port();

// The same as a global test environment, for a binary's main or a
// namespace-scope `::testing::AddGlobalTestEnvironment(new OfflineServices)`.
class OfflineServices : public ::testing::Environment {
 public:
  void SetUp() override { point_services_at_closed_port(); }
};

}  // namespace vornix::test
