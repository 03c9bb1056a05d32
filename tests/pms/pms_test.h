// The set-up every media server access test shares: a configuration and log
// folder of its own, the media server settings pointed at a local fake, and
// the lines the main log received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fakes/http_fake.h"
#include "support/temp_dir.h"

namespace vornix::test {

class PmsTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Everything the main log received since the test began (or since the
  // last mark()).
  std::string log() const;
  void mark();
  // True when a line of the log at `level` ("DEBUG", "WARNING", "ERROR", ...)
  // contains `text`.
  bool logged(std::string_view level, std::string_view text) const;
  // True when no line of the log is a warning or an error.
  bool quiet() const;

  // The one request the fake got; fails the test when there is not exactly one.
  RecordedRequest only_request(const HttpFake& fake) const;

  HttpFake pms;  // the media server: PMS_IP and PMS_PORT point here

 private:
  std::string log_file_;
  std::size_t log_start_ = 0;
};

}  // namespace vornix::test
