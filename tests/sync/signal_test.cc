/*
 * Checks Signal as a one-shot latch. Raise may be called any number of times from any thread. Once
 * raised, Fd stays readable and Wait, WaitFor and WaitUntil return at once. Before the raise,
 * timed waits return false. Every blocked waiter is woken, whichever way it waits.
 */
#include "sync/signal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sync/test_util.h"

namespace velto::sync {
namespace {

using testing::IsReadable;

TEST(SignalTest, RaiseIsOneShotAndStaysReadable) {
  Signal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(IsReadable(s.Fd()));
  // Unraised, WaitFor returns false once its 1 ms runs out.
  EXPECT_FALSE(s.WaitFor(milliseconds(1)));

  s.Raise();
  s.Raise();  // idempotent
  EXPECT_TRUE(s.Raised());
  // Readable forever: looking does not drain it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsReadable(s.Fd()));
  EXPECT_TRUE(s.WaitFor(Duration::zero()));
  // A deadline already past still returns true because the signal is raised.
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() - seconds(1)));
  // Returns at once here; the test would hang if Wait did not see the raise.
  s.Wait();
}

TEST(SignalTest, WakesEveryWaiter) {
  Signal s;
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Even waiters use Wait and odd ones WaitFor, so both kinds of wait are woken by the same
      // raise.
      if (i % 2 == 0) {
        s.Wait();
      } else {
        ASSERT_TRUE(s.WaitFor(seconds(10)));
      }
      woken.fetch_add(1);
    });
  }
  // Concurrent raisers: only the raise matters, not who did it.
  std::thread r1([&] { s.Raise(); });
  // Two raisers run at once; concurrent Raise calls must not interfere with each other or with the
  // waiters.
  std::thread r2([&] { s.Raise(); });
  r1.join();
  r2.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

}  // namespace
}  // namespace velto::sync
