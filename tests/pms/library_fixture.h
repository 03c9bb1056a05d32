// Tests against the fake media server with its fixture library (and, for
// LibraryFixtureTest, the fake online metadata provider), the media server
// settings pointing at them.
#pragma once

#include "fakes/plex_fakes.h"
#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

// The fixture server as the configured media server: its port, the owner's
// token and its machine identifier.
class FixtureServerTest : public PmsTest {
 protected:
  void SetUp() override {
    PmsTest::SetUp();
    CONFIG->set_setting("PMS_PORT", server.port());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  }
  FakeMediaServer server;
};

// The fixture server and the metadata provider its guids lead to.
class LibraryFixtureTest : public FixtureServerTest {
 protected:
  void SetUp() override {
    FixtureServerTest::SetUp();
    service_urls::set_base(Service::plex_metadata, provider.url());
  }
  FakeMetadataProvider provider;
};

}  // namespace vornix::test
