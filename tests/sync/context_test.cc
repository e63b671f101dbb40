#include "sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/test_util.h"
#include "sync/timer.h"

namespace velto::sync {
namespace {

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(kCanceled.Message(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, BackgroundIsNeverCancelled) {
  auto bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  bg->Cancel();
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Done().Raised());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(Context::WithCancel(nullptr)->Err()) << "nullptr parent means Background";
}

TEST(ContextTest, FirstCancelWins) {
  const Error custom = Error::New("custom");
  struct Case {
    const char* name;
    std::vector<Error> cancels;
    const Error* want;
  };
  const Case cases[] = {
      {"default", {kCanceled}, &kCanceled},
      {"empty error means canceled", {Error()}, &kCanceled},
      {"custom then default", {custom, kCanceled}, &custom},
      {"default then custom", {kCanceled, custom}, &kCanceled},
      {"deadline then custom", {kDeadlineExceeded, custom}, &kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(Context::Background());
    EXPECT_FALSE(ctx->Err());
    EXPECT_FALSE(ctx->Done().Raised());
    for (const auto& e : c.cancels) ctx->Cancel(e);
    EXPECT_TRUE(ctx->Err() == *c.want);
    EXPECT_TRUE(ctx->Done().Raised());
  }
}

TEST(ContextTest, ChildrenFollowTheirParent) {
  auto root = Context::WithCancel(Context::Background());
  auto a = Context::WithCancel(root);
  auto a1 = Context::WithCancel(a);
  auto a2 = Context::WithTimeout(a, hours(1));
  auto b = Context::WithCancel(root);

  a1->Cancel();  // a child's cancel stays local
  EXPECT_FALSE(a->Err());
  EXPECT_FALSE(a2->Err());

  const Error why = Error::New("shutting down");
  root->Cancel(why);
  for (const auto& ctx : {root, a, a2, b}) {
    EXPECT_TRUE(ctx->Done().Raised());
    EXPECT_TRUE(ctx->Err() == why) << "children get the parent's error: " << ctx->Err().Message();
  }
  EXPECT_TRUE(a1->Err() == kCanceled);

  // A child of a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::WithCancel(root)->Err() == why);
  EXPECT_TRUE(Context::WithTimeout(root, hours(1))->Err() == why);
}

TEST(ContextTest, DroppedChildIsFreed) {
  auto parent = Context::WithCancel(Context::Background());
  std::weak_ptr<Context> weak;
  {
    auto child = Context::WithTimeout(Context::WithCancel(parent), hours(1));
    weak = child;
  }
  EXPECT_TRUE(weak.expired());
  parent->Cancel();  // runs no callback of the freed children
}

TEST(ContextTest, TimeoutCancelsWithDeadlineExceeded) {
  auto parent = Context::WithCancel(Context::Background());
  auto before = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(parent, milliseconds(3));
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_GE(*ctx->Deadline(), before + milliseconds(3));
  ASSERT_TRUE(ctx->Done().WaitFor(seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now(), *ctx->Deadline());
  EXPECT_TRUE(ctx->Err() == kDeadlineExceeded);
  EXPECT_FALSE(parent->Err()) << "a child's time-out leaves the parent alone";

  EXPECT_TRUE(Context::WithTimeout(parent, Duration::zero())->Err() == kDeadlineExceeded);
  EXPECT_TRUE(Context::WithTimeout(parent, -seconds(1))->Err() == kDeadlineExceeded);
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  auto ctx = Context::WithTimeout(Context::Background(), Duration::max());
  EXPECT_EQ(ctx->Deadline(), MonoTime::max());
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(ctx->Done().WaitFor(milliseconds(1)));
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto outer = Context::WithTimeout(Context::Background(), milliseconds(3));
  auto inner = Context::WithTimeout(outer, hours(1));
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  EXPECT_EQ(Context::WithCancel(outer)->Deadline(), outer->Deadline());
  ASSERT_TRUE(inner->Done().WaitFor(seconds(10)));
  EXPECT_TRUE(inner->Err() == kDeadlineExceeded);

  auto shorter =
      Context::WithTimeout(Context::WithTimeout(Context::Background(), hours(1)), milliseconds(1));
  ASSERT_TRUE(shorter->Done().WaitFor(seconds(10)));
  EXPECT_TRUE(shorter->Err() == kDeadlineExceeded);
}

TEST(ContextTest, CancelBeforeTimeoutKeepsItsError) {
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(2));
  ctx->Cancel();
  ASSERT_TRUE(Sleep(milliseconds(10)));
  EXPECT_TRUE(ctx->Err() == kCanceled);
}

TEST(ContextTest, CallbacksRunOnceInOrderOnTheCancellingThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<int> order;
  std::thread::id ranOn;
  ctx->AfterCancel([&] { order.push_back(1); });
  auto removed = ctx->AfterCancel([&] { order.push_back(99); });
  ctx->AfterCancel([&] {
    order.push_back(2);
    ranOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(ctx->Unregister(removed));
  EXPECT_FALSE(ctx->Unregister(removed)) << "already removed";
  EXPECT_FALSE(ctx->Unregister(12345)) << "never registered";

  std::thread canceller([&] { ctx->Cancel(); });
  auto cancellerId = canceller.get_id();
  canceller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, cancellerId);

  ctx->Cancel();
  EXPECT_EQ(order.size(), 2u) << "second cancel runs nothing";

  // Registering on a cancelled context runs at once, on the caller's thread.
  auto late = ctx->AfterCancel([&] {
    order.push_back(3);
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(ctx->Unregister(late));
}

TEST(ContextTest, UnregisterFromInsideTheCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  Context::CallbackId id = 0;
  bool result = true;
  id = ctx->AfterCancel([&] { result = ctx->Unregister(id); });
  ctx->Cancel();  // would dead-lock if Unregister waited for itself
  EXPECT_FALSE(result);
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  Signal started, release;
  std::atomic<bool> finished{false};
  auto id = ctx->AfterCancel([&] {
    started.Raise();
    release.Wait();
    finished = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  started.Wait();

  bool result = true, finishedWhenReturned = false;
  std::thread unregisterer([&] {
    result = ctx->Unregister(id);
    finishedWhenReturned = finished.load();
  });
  // Give the unregisterer time to block (the assertion holds either way).
  ASSERT_TRUE(Sleep(milliseconds(5)));
  release.Raise();
  unregisterer.join();
  canceller.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(finishedWhenReturned) << "Unregister returned while the callback still ran";
}

// Cancel and Unregister race: Unregister's answer must match what happened,
// and once it returns false the callback must be over.
TEST(ContextTest, UnregisterRacingCancelStress) {
  constexpr int kRounds = 400;
  int prevented = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> runs{0};
    auto id = ctx->AfterCancel([&] {
      std::this_thread::yield();
      runs.fetch_add(1);
    });
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      ctx->Cancel();
    });
    go = true;
    // Vary the head start so that both sides win some of the rounds.
    for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
    bool removed = ctx->Unregister(id);
    int runsAtReturn = runs.load();
    canceller.join();
    if (removed) {
      ++prevented;
      EXPECT_EQ(runsAtReturn, 0);
      EXPECT_EQ(runs.load(), 0);
    } else {
      EXPECT_EQ(runsAtReturn, 1);
    }
  }
  // Not asserted: which side wins is up to the scheduler.
  std::printf("Unregister won %d of %d races\n", prevented, kRounds);
}

// Many contexts with short time-outs, cancelled, dropped or left to expire
// from several threads at once: every kept one ends with the right error and
// every callback runs exactly once.
TEST(ContextTest, ConcurrentTimeoutsStress) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  auto root = Context::WithCancel(Context::Background());
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<Context>>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Dropped ones get a long time-out so that they cannot expire first.
        auto ctx = Context::WithTimeout(root, i % 3 == 2 ? hours(1) : microseconds(50 * (i % 20)));
        ctx->AfterCancel([&] { callbacks.fetch_add(1); });
        switch (i % 3) {
          case 0:
            ctx->Cancel();
            [[fallthrough]];
          case 1:
            kept[t].push_back(ctx);
            break;
          default:
            break;  // dropped: its callback never runs
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int want = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < kept[t].size(); ++k) {
      const auto& ctx = kept[t][k];
      ASSERT_TRUE(ctx->Done().WaitFor(seconds(10)));
      ++want;
    }
  }
  root->Cancel();
  // Done() is raised before the callbacks run, so the last ones may still be
  // under way on the deadline thread.
  EXPECT_TRUE(testing::Eventually([&] { return callbacks.load() == want; }));
  EXPECT_EQ(callbacks.load(), want);
  for (const auto& ks : kept) {
    for (const auto& ctx : ks) {
      EXPECT_TRUE(ctx->Err() == kCanceled || ctx->Err() == kDeadlineExceeded);
    }
  }
}

TEST(ContextTest, CancelsChildrenFromTheirOwnCallbacks) {
  // A callback that cancels another context, and a cancelled child freed
  // inside its parent's cancellation, must neither dead-lock nor run twice.
  auto a = Context::WithCancel(Context::Background());
  auto b = Context::WithCancel(Context::Background());
  std::atomic<int> bRuns{0};
  b->AfterCancel([&] { bRuns.fetch_add(1); });
  a->AfterCancel([&] { b->Cancel(); });
  auto child = Context::WithCancel(a);
  a->AfterCancel([&] { child.reset(); });
  a->Cancel();
  EXPECT_EQ(bRuns.load(), 1);
  EXPECT_EQ(child, nullptr);
}

}  // namespace
}  // namespace velto::sync
