/*
 * Runs the temporary pairing tokens under real thread contention, so that a race detector or a
 * wrong end state shows a locking error. Four workers add, read, confirm and cancel tokens while a
 * fifth thread moves a shared manual clock. After the join the state of each token follows from
 * its number alone, and a last jump past the deadlines leaves the verified ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/notify/mobile_app.h"

namespace vornix {
namespace {

namespace ma = mobile_app;

class TempTokenRace : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clock::ManualClock>();
    clock::set_clock(clock_);
  }
  void TearDown() override {
    // The tokens go first, while the clock that their expiry thread sleeps on is still installed.
    ma::clear_temp_device_tokens();
    clock::reset_clock();
  }
  std::shared_ptr<clock::ManualClock> clock_;
};

// The thread number in the name means that each token is written by one worker, which makes its
// end state predictable.
std::string pair_token(int thread, int k) { return "pair-" + std::to_string(thread) + "-" + std::to_string(k); }

// Registrations, cancellations and reads on four threads while the clock
// moves and the expiry thread wakes: the map ends as the operations say.
TEST_F(TempTokenRace, AddSucceedRemoveWhileTheClockMoves) {
  constexpr int kThreads = 4, kTokens = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int k = 0; k < kTokens; ++k) {
        ma::set_temp_device_token(pair_token(t, k), false, true);
        (void)ma::get_temp_device_token(pair_token((t + 1) % kThreads, k));
        // Even k ends verified, k = 1, 5, 9 is removed, and k = 3, 7, 11 stays pending.
        if (k % 2 == 0) ma::set_temp_device_token(pair_token(t, k), false, false, true);
        if (k % 4 == 1) ma::set_temp_device_token(pair_token(t, k), true);
      }
    });
  threads.emplace_back([this] {
    // The clock moves 100 s in all, short of the token lifetime, so no pending token expires
    // during the race.
    for (int i = 0; i < 100; ++i) {
      clock_->advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();

  auto state = [](int t, int k) { return ma::get_temp_device_token(pair_token(t, k)); };
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kTokens; ++k) {
      if (k % 2 == 0)
        EXPECT_EQ(state(t, k), ma::TempToken::verified) << pair_token(t, k);
      else if (k % 4 == 1)
        EXPECT_FALSE(state(t, k)) << pair_token(t, k);
      else
        EXPECT_EQ(state(t, k), ma::TempToken::pending) << pair_token(t, k);
    }

  // Past every deadline only the verified tokens are left.
  clock_->advance(std::chrono::seconds(ma::TEMP_TOKEN_LIFETIME));
  bool pending_left = true;
  // Expiry happens on another thread, so this polls for up to about five seconds of real time.
  for (int i = 0; i < 500 && pending_left; ++i) {
    pending_left = false;
    for (int t = 0; t < kThreads; ++t)
      for (int k = 3; k < kTokens; k += 4) pending_left = pending_left || state(t, k).has_value();
    if (pending_left) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pending_left);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kTokens; k += 2) EXPECT_EQ(state(t, k), ma::TempToken::verified) << pair_token(t, k);
}

}  // namespace
}  // namespace vornix
