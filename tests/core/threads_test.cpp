/*
 * Checks that a function which throws on a thread from th::start does not end the process: the
 * exception goes to the uncaught hook. The fixture's hook collects reports under a mutex, and
 * tests join the thread before reading the list. The pool tests cover parallel_for, which raises a
 * failure to its caller and leaves the hook alone.
 */
#include "vornix/core/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace th = vornix::threads;

namespace {

struct Reported {
  std::string thread;
  std::string what;
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    th::set_uncaught_hook([this](const std::string& name, const std::string& what) {
      std::lock_guard g(mu);
      reports.push_back({name, what});
    });
  }
  // The hook captures this fixture, so it must be cleared before the fixture goes.
  void TearDown() override { th::set_uncaught_hook(nullptr); }
  std::mutex mu;
  std::vector<Reported> reports;
};

TEST_F(ThreadsTest, ThrowingThreadIsReportedOnceAndProcessGoesOn) {
  auto t = th::start("worker-1", [] { throw std::runtime_error("boom"); });
  t.join();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].thread, "worker-1");
  EXPECT_EQ(reports[0].what, "boom");
}

TEST_F(ThreadsTest, NonStandardExceptionIsReportedToo) {
  auto t = th::start("odd", [] { throw 42; });
  t.join();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].what, "unknown exception");
}

TEST_F(ThreadsTest, ThreadCarriesItsName) {
  std::string seen;
  char kernel_name[16] = {};
  auto t = th::start("a-rather-long-thread-name", [&] {
    seen = th::current_name();
    pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
  });
  t.join();
  EXPECT_EQ(seen, "a-rather-long-thread-name");
  // Linux keeps 15 characters and a closing null, so the 25-character name is cut here while
  // current_name() returns it whole.
  EXPECT_STREQ(kernel_name, "a-rather-long-t");
  EXPECT_TRUE(reports.empty());
}

TEST_F(ThreadsTest, FailingHookDoesNotEndTheThread) {
  th::set_uncaught_hook([](const std::string&, const std::string&) { throw std::logic_error("hook"); });
  bool after = false;
  auto t = th::start("w", [&] {
    // The line after this one runs only if the guard also swallows what the hook throws.
    th::run_guarded([] { throw std::runtime_error("inner"); });
    after = true;
  });
  t.join();
  EXPECT_TRUE(after);
}

}  // namespace

TEST_F(ThreadsTest, ThreadExitPassesThroughTheGuard) {
  bool after = false;
  auto t = th::start("exiting", [&] {
    // On glibc this unwinds the stack in a way a catch-all must rethrow; a guard that took it for
    // an ordinary exception would report it or abort.
    pthread_exit(nullptr);
    after = true;
  });
  t.join();
  EXPECT_FALSE(after);
  EXPECT_TRUE(reports.empty());
}

namespace {

TEST_F(ThreadsTest, PoolRunsEveryIndexOnceOnNamedWorkers) {
  std::mutex m;
  std::vector<int> runs(50, 0);
  std::set<std::string> names;
  th::parallel_for("Pool", 4, runs.size(), [&](std::size_t i) {
    std::lock_guard g(m);
    ++runs[i];
    names.emplace(th::current_name());
  });
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 50);
  EXPECT_LE(names.size(), 4u);
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("Pool-")) << name;
  th::parallel_for("Empty", 4, 0, [](std::size_t) { FAIL(); });
}

TEST_F(ThreadsTest, PoolStopsAtTheFirstFailureAndRaisesIt) {
  std::atomic<int> ran{0};
  // The counter goes up before the throw, so the failing index counts too: 0, 1, 2 and 3 make 4.
  EXPECT_THROW(th::parallel_for("Pool", 1, 100,
                                [&](std::size_t i) {
                                  ++ran;
                                  if (i == 3) throw std::runtime_error("unit 3");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4);  // one worker: nothing after the failing unit
  EXPECT_TRUE(reports.empty());
}

}  // namespace
