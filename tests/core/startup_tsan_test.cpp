// A SIGTERM while start() runs: the signal watcher's shutdown and start()
// both touch SCHED. Each case runs in a child process (the shutdown ends it)
// and holds the two threads so that both reach SCHED, in a chosen order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"
#include "vornix/vornix.h"

namespace {

namespace fs = std::filesystem;

// Relaxed on purpose: the flags only hold one thread back until the other has
// passed a point, without ordering their memory as a lock would; that would
// hide the very race the sanitizer is to find.
std::atomic<bool> g_in_shutdown{false};
std::atomic<bool> g_start_done{false};

void set(std::atomic<bool>& flag) { flag.store(true, std::memory_order_relaxed); }
void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_relaxed)) std::this_thread::yield();
}

enum class Order {
  ShutdownReadsFirst,  // the watcher looks at SCHED before start() makes it
  StartMakesFirst,     // start() makes SCHED while the watcher is shutting down
};

struct OrderCase {
  const char* name;
  Order order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ThreadSafetySigtermDuringStart : public ::testing::TestWithParam<OrderCase> {};

// Runs in the child: a fresh program state up to the end of initialize(),
// then SIGTERM and start() with the shutdown held as the case asks. The
// shutdown ends the process with status 0; a race report ends it with the
// sanitizer's status instead.
[[noreturn]] void start_under_sigterm(const fs::path& data, Order order) {
  using namespace vornix;
  QUIET = true;
  DATA_DIR = data.string();
  DB_FILE = (data / "kestrune.db").string();
  auto& h = services::hooks();
  if (order == Order::StartMakesFirst) {
    // Called before the shutdown looks at SCHED.
    h.stop_web_server = [] {
      set(g_in_shutdown);
      spin_until(g_start_done);
    };
  } else {
    // Called right after it looked.
    h.stop_activity_scheduler = [] {
      set(g_in_shutdown);
      spin_until(g_start_done);
    };
  }
  install_signal_handlers();
  start_signal_watcher();
  initialize((data / "config.ini").string());

  ::kill(::getpid(), SIGTERM);
  spin_until(g_in_shutdown);
  start();
  set(g_start_done);
  for (;;) ::pause();
}

TEST_P(ThreadSafetySigtermDuringStart, ShutdownAndStartDoNotRaceOnSched) {
  vornix::test::TempDir tmp;
  const auto data = tmp.path() / "data";
  fs::create_directories(data);
  EXPECT_EXIT(start_under_sigterm(data, GetParam().order), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreadSafetySigtermDuringStart,
                         ::testing::Values(OrderCase{"ShutdownReadsFirst", Order::ShutdownReadsFirst},
                                           OrderCase{"StartMakesFirst", Order::StartMakesFirst}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
