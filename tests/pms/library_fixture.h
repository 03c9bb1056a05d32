// Tests against the fake media server with its fixture library and the fake
// online metadata provider, the media server settings pointing at them.
#pragma once

#include "fakes/plex_fakes.h"
#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

class LibraryFixtureTest : public PmsTest {
 protected:
  void SetUp() override {
    PmsTest::SetUp();
    CONFIG->set_setting("PMS_PORT", server.port());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    service_urls::set_base(Service::plex_metadata, provider.url());
  }
  FakeMediaServer server;
  FakeMetadataProvider provider;
};

}  // namespace vornix::test
