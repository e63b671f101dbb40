/*
 * Checks Select, which waits on a list of cases (Recv from a Queue, Done on a Signal, Fire on a
 * Timer, Tick on a Ticker, Readable or Writable on a descriptor) with an optional timeout. It
 * returns the index of the case it took, or -1 when time runs out. A taken Recv fills its optional
 * output; other results leave it empty. Timer Reset and Stop, Ticker coalescing and Sleep with a
 * cancel Signal are covered as well.
 */
#include "sync/select.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/test_util.h"
#include "sync/timer.h"

namespace velto::sync {
namespace {

using testing::IsReadable;

// Three of the five cases are ready: the queued items, the expired timer and the raised signal;
// Done(never) and Done(nullptr) must never be taken.
TEST(SelectTest, TakesOneOfSeveralReadySources) {
  Queue<int> q(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPut(i));
  Signal s;
  s.Raise();
  // A zero-length timer expires at once; Eventually waits for its descriptor so the expiry is
  // pending from the first round.
  Timer timer(Duration::zero());
  ASSERT_TRUE(testing::Eventually([&] { return IsReadable(timer.Fd()); }));
  Signal never;

  int recvs = 0, fires = 0, dones = 0;
  for (int round = 0; round < 30; ++round) {
    std::optional<int> out;
    // Indices are 0 never, 1 queue, 2 timer, 3 raised signal, 4 null signal.
    int i = Select({Done(never), Recv(q, out), Fire(timer), Done(s), Done(nullptr)});
    switch (i) {
      case 1:
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, recvs++) << "items leave in order";
        break;
      case 2:
        EXPECT_FALSE(out.has_value());
        ++fires;
        break;
      case 3:
        EXPECT_FALSE(out.has_value());
        ++dones;
        break;
      default:
        FAIL() << "took a source that was not ready: " << i;
    }
  }
  // Each taken Recv consumed exactly one item, the timer's single expiry was
  // consumed at most once, and the raised signal stays ready.
  EXPECT_EQ(q.Size(), 3u - recvs);
  EXPECT_EQ(fires, 1) << "the expiry is consumed once and the starting case rotates";
  EXPECT_GT(dones, 0);
  EXPECT_GT(recvs, 0);
  // After its single fire, the timer's descriptor has been drained.
  EXPECT_FALSE(IsReadable(timer.Fd()));
}

TEST(SelectTest, TimeoutOnlyWhenNothingIsReady) {
  Queue<int> q(1);
  std::optional<int> out;
  // A zero timeout checks readiness once and returns -1 without waiting.
  EXPECT_EQ(Select({Recv(q, out)}, Duration::zero()), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select({Recv(q, out)}, milliseconds(3)), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(3));
  // An empty case list has nothing to become ready, so it can only time out.
  EXPECT_EQ(Select({}, Duration::zero()), -1);

  ASSERT_TRUE(q.TryPut(1));
  EXPECT_EQ(Select({Recv(q, out)}, Duration::zero()), 0);
  EXPECT_EQ(out, 1);
}

// Duration::max() must be treated as waiting without limit rather than producing a bad deadline.
TEST(SelectTest, HugeTimeoutsMeanNoTimeout) {
  Signal s;
  std::optional<int> out;
  Queue<int> q(1);
  std::thread raiser([&] { s.Raise(); });
  // Select waits until the raiser thread raises s, then returns 1 for the Done case.
  EXPECT_EQ(Select({Recv(q, out), Done(s)}, Duration::max()), 1);
  raiser.join();
  EXPECT_TRUE(s.WaitFor(Duration::max()));
  // Sleep returns false because the signal it may be cancelled by is already raised.
  EXPECT_FALSE(Sleep(Duration::max(), &s));
}

TEST(SelectTest, WakesWhenAnotherThreadDelivers) {
  Queue<int> q(1);
  Signal stop;
  std::optional<int> out;
  // -2 differs from both a case index and the -1 timeout result.
  int i = -2;
  // stop is never raised here, so only the Recv case can end this Select.
  std::thread t([&] { i = Select({Done(stop), Recv(q, out)}, seconds(10)); });
  ASSERT_TRUE(q.Put(9));
  t.join();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(out, 9);
}

// Many selecting takers race for single items: a Select that sees the queue
// readable but loses the item must wait again, never return it empty.
TEST(SelectTest, LosersOfARaceGoBackToWaiting) {
  constexpr int kTakers = 6;
  constexpr int kItems = 3000;
  Queue<int> q(1);
  Signal stop;
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      for (;;) {
        std::optional<int> out;
        int i = Select({Recv(q, out), Done(stop)});
        // ASSERT only returns from the lambda, so each taker leaves the loop on the first failed
        // check.
        if (i == 1) return;
        ASSERT_EQ(i, 0);
        // A Select that reports Recv must have got the item; a taker that lost the race must wait
        // again instead.
        ASSERT_TRUE(out.has_value());
        taken.fetch_add(1);
      }
    });
  }
  // With one slot, Put waits for a taker each time, so the 3000 items arrive one at a time into
  // the race.
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Put(i));
  ASSERT_TRUE(testing::Eventually([&] { return taken.load() == kItems; }));
  stop.Raise();
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), kItems);
}

TEST(SelectTest, ReadableAndWritableDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Nothing was written yet, so sv[0] is not readable and Select times out.
  EXPECT_EQ(Select({Readable(sv[0])}, Duration::zero()), -1);
  // A fresh socket has buffer room, so Writable(sv[1]) is ready and its index 1 is returned.
  EXPECT_EQ(Select({Readable(sv[0]), Writable(sv[1])}, Duration::zero()), 1);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(Select({Readable(sv[0])}, Duration::zero()), 0);
  // Readable only reports readiness; the byte stays until the read below.
  EXPECT_EQ(Select({Readable(sv[0])}, Duration::zero()), 0) << "Readable consumes nothing";
  close(sv[1]);
  char buf[2];
  // The read asks for 2 bytes but gets the single byte that was written.
  ASSERT_EQ(read(sv[0], buf, sizeof buf), 1);
  // With the buffer drained and the peer closed, the hang-up alone makes sv[0] ready.
  EXPECT_EQ(Select({Readable(sv[0])}, Duration::zero()), 0) << "hang-up counts as ready";
  close(sv[0]);
}

TEST(SelectTest, ManyCases) {
  constexpr size_t kQueues = 40;  // beyond the on-stack poll set
  std::vector<std::unique_ptr<Queue<int>>> queues;
  std::vector<std::optional<int>> outs(kQueues);
  std::vector<Case> cases;
  for (size_t i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<Queue<int>>(1));
    cases.push_back(Recv(*queues[i], outs[i]));
  }
  EXPECT_EQ(Select(cases, Duration::zero()), -1);
  ASSERT_TRUE(queues[kQueues - 1]->TryPut(42));
  // Only the last queue holds an item, so Select must return index 39 and fill only its output.
  EXPECT_EQ(Select(cases, seconds(10)), static_cast<int>(kQueues - 1));
  EXPECT_EQ(outs[kQueues - 1], 42);
}

TEST(TimerTest, FiresOnceAndResetDiscardsPendingExpiry) {
  Timer t(milliseconds(2));
  EXPECT_EQ(Select({Fire(t)}, seconds(10)), 0);
  // The expiry was consumed by the first Select, and no second one follows.
  EXPECT_EQ(Select({Fire(t)}, milliseconds(5)), -1) << "one-shot";

  t.Reset(Duration::zero());
  ASSERT_TRUE(testing::Eventually([&] { return IsReadable(t.Fd()); }));
  // A Reset while an expiry is pending both rearms the timer and drops that expiry.
  t.Reset(hours(1));
  EXPECT_EQ(Select({Fire(t)}, Duration::zero()), -1) << "Reset drops the pending expiry";

  t.Reset(milliseconds(1));
  EXPECT_EQ(Select({Fire(t)}, seconds(10)), 0);

  t.Reset(Duration::zero());
  ASSERT_TRUE(testing::Eventually([&] { return IsReadable(t.Fd()); }));
  // Stop likewise drops an expiry that is already pending.
  t.Stop();
  EXPECT_EQ(Select({Fire(t)}, milliseconds(5)), -1) << "Stop drops the pending expiry";
}

TEST(TimerTest, TickerTicksUntilStopped) {
  // A Ticker fires every 2 ms until stopped, unlike the one-shot Timer.
  Ticker t(milliseconds(2));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Select({Tick(t)}, seconds(10)), 0);
  // Missed ticks are coalesced: after a pause there is one tick to take.
  ASSERT_TRUE(Sleep(milliseconds(10)));
  // The 10 ms pause spans about five periods, yet only one tick is waiting and the next
  // zero-timeout Select finds none.
  EXPECT_EQ(Select({Tick(t)}, Duration::zero()), 0);
  EXPECT_EQ(Select({Tick(t)}, Duration::zero()), -1);
  t.Stop();
  // After Stop no tick arrives within 10 ms, five periods.
  EXPECT_EQ(Select({Tick(t)}, milliseconds(10)), -1);
}

// Sleep returns true when it runs its full time and false when cancelled.
TEST(TimerTest, SleepEndsEarlyOnCancel) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep(milliseconds(2)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(2));

  Signal cancel;
  // A signal that is not raised does not shorten the sleep, so it still returns true.
  EXPECT_TRUE(Sleep(milliseconds(1), &cancel));
  std::thread raiser([&] { cancel.Raise(); });
  start = std::chrono::steady_clock::now();
  // The raise from the other thread ends this 30 s sleep early.
  EXPECT_FALSE(Sleep(seconds(30), &cancel));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  raiser.join();
  EXPECT_FALSE(Sleep(seconds(30), &cancel)) << "already raised";
}

}  // namespace
}  // namespace velto::sync
