// The export tests' bed: the data layer's bed (database, clock at one
// instant, UTC, captured log) with the fake media server of the fixture
// library as the configured server and the object model bound.
#pragma once

#include "data/data_test_bed.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/pms/plex.h"

namespace vornix::test {

class ExportTestBed : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    CONFIG->set_setting("PMS_IP", "127.0.0.1");
    CONFIG->set_setting("PMS_PORT", server.port());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    plex::initialize_object_client();
  }
  void TearDown() override {
    plex::unbind_object_client();
    DataTestBed::TearDown();
  }

  FakeMediaServer server;
};

}  // namespace vornix::test
