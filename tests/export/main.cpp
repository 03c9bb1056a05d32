#include <gtest/gtest.h>

#include "fakes/offline_services.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A test that forgets to point a service at its fake fails here, locally.
  vornix::test::point_services_at_closed_port();
  return RUN_ALL_TESTS();
}
