/*
 * Prepares account service tests: once the base set-up has created the configuration, the service
 * address moves to a local fake and the token and machine identifier are set.
 */
#include <filesystem>

#include "plextv_test.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

void PlexTvTest::SetUp() {
  PmsTest::SetUp();
  service_urls::set_base(Service::account, account.url());
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
}

void PlexTvTest::use_bare_account() { service_urls::set_base(Service::account, bare.url()); }

std::string PlexTvTest::saved(const std::string& key) const {
  if (!config_written()) return "";
  // A new Config reads the file itself, so a value held only in memory does not show.
  return Config(tmp.file("config.ini")).get_str(key);
}

bool PlexTvTest::config_written() const { return std::filesystem::exists(tmp.file("config.ini")); }

std::string xml_text(const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body; }

}  // namespace vornix::test
