// Shared bed of the text engine tests: a configuration (NOTIFY_TEXT_EVAL is
// switched per test), the main log captured, and the parameter maps of a
// media event and a server event.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/notify/notify_params.h"

namespace vornix::test {

// 2024-03-05 14:07:09 UTC, a Tuesday.
inline constexpr std::int64_t kFixedInstant = 1709647629;

class NotifyTextTest : public TempDirTest {
 protected:
  void SetUp() override {
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    log = std::make_unique<MainLog>(tmp.file("logs"));
  }
  void TearDown() override {
    log.reset();
    CONFIG.reset();
  }
  void set_eval(bool on) { CONFIG->set_setting("NOTIFY_TEXT_EVAL", on ? 1 : 0); }
  int errors(std::string_view message) const { return log->count("ERROR", message); }
  int errors_prefix(std::string_view prefix) const { return log->count_prefix("ERROR", prefix); }

  std::unique_ptr<MainLog> log;
};

// A movie play: names it lacks read as empty texts.
NotifyParameters media_parameters();
// A server event: only what it holds.
NotifyParameters server_parameters();

}  // namespace vornix::test
