// The set-up of the account-service client tests: the account service at a
// fake of the fixture answers (`account`), PMS_TOKEN its owner's token and
// PMS_IDENTIFIER the fixture server's.
#pragma once

#include <string>

#include "fakes/plex_fakes.h"
#include "pms_test.h"

namespace vornix::test {

class PlexTvTest : public PmsTest {
 protected:
  void SetUp() override;

  // A plain, recording fake in place of the account service (no token
  // required, 404 for anything not scripted).
  void use_bare_account();
  // The setting as the configuration file on disk holds it ("" when the
  // file was never written).
  std::string saved(const std::string& key) const;
  bool config_written() const;

  FakeAccountService account;
  HttpFake bare;  // see use_bare_account
};

// "<?xml ...?>" and `body`.
std::string xml_text(const std::string& body);

}  // namespace vornix::test
