/*
 * Builds and undoes the global state a media server test needs: CONFIG, the logger, the hooks, the
 * clock and the service addresses. Log checks read the file from the offset in log_start_, which
 * mark() moves to the current end.
 */
#include "pms_test.h"

#include <filesystem>
#include <sstream>

#include "fakes/offline_services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/pms/services.h"

namespace vornix::test {

void PmsTest::SetUp() {
  CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
  std::filesystem::create_directories(tmp.file("logs"));
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  log_file_ = tmp.file("logs") + "/" + logger::FILENAME;
  mark();
  CONFIG->set_setting("PMS_IP", "127.0.0.1");
  CONFIG->set_setting("PMS_PORT", pms.port());
  CONFIG->set_setting("PMS_TOKEN", "admin-token");
  pms::hooks() = {};
}

void PmsTest::TearDown() {
  pms::hooks() = {};
  point_services_at_closed_port();
  clock::reset_clock();
  logger::initLogger(true, "", false);
  CONFIG.reset();
}

std::string PmsTest::log() const { return read_file(log_file_).substr(log_start_); }

void PmsTest::mark() { log_start_ = read_file(log_file_).size(); }

// The level is matched with " - " before it, so the bare word in a message does not count. Empty
// text matches any line, which quiet() relies on.
bool PmsTest::logged(std::string_view level, std::string_view text) const {
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.find(" - " + std::string(level)) != std::string::npos && line.find(text) != std::string::npos) return true;
  return false;
}

bool PmsTest::quiet() const { return !logged("WARNING", "") && !logged("ERROR", ""); }

RecordedRequest PmsTest::only_request(const HttpFake& fake) const {
  auto requests = fake.requests();
  EXPECT_EQ(requests.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty list must not reach back().
  return requests.empty() ? RecordedRequest{} : requests.back();
}

}  // namespace vornix::test
