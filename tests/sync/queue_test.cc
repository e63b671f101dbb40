/*
 * Exercises Queue<T> through its non-blocking TryPut/TryTake, its blocking Put/Take that take an
 * optional Signal to cancel a wait, and its descriptor Fd, which the tests expect to be readable
 * exactly while an item can be taken. Capacity 0 is a hand-over mode. There, TryPut succeeds only
 * when a taker is already waiting, and a blocking Put shows its item (Size 1, Fd readable) but
 * returns only after the item is taken. Threads are ordered with join and with Eventually. The
 * last test checks every reported put against every take across four capacities.
 */
#include "sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/select.h"
#include "sync/test_util.h"

namespace velto::sync {
namespace {

using testing::Eventually;
using testing::IsReadable;

// Each round fills to 3 and takes 2, so one item carries over. Rounds put 3, 2, 2, 2, 2 (11 items)
// and take 10, so head and tail pass the 3 slots several times.
TEST(QueueTest, FifoOrderAndCapacityAcrossWrapAround) {
  Queue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(IsReadable(q.Fd()));

  // Interleave so head and tail wrap around the ring several times.
  int next_put = 0, next_take = 0;
  for (int round = 0; round < 5; ++round) {
    while (q.TryPut(next_put)) ++next_put;
    EXPECT_EQ(q.Size(), 3u);
    // The fill loop already stopped on a refused TryPut; a second refusal shows the refusal is
    // stable, and the FIFO check below would catch a -1 that slipped in.
    EXPECT_FALSE(q.TryPut(-1)) << "full queue must refuse";
    EXPECT_TRUE(IsReadable(q.Fd()));
    for (int i = 0; i < 2; ++i) {
      auto v = q.TryTake();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, next_take++);
    }
  }
  while (auto v = q.TryTake()) EXPECT_EQ(*v, next_take++);
  // Each taken value matched the next expected one, so equal counters mean nothing was lost,
  // repeated or reordered.
  EXPECT_EQ(next_take, next_put);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(IsReadable(q.Fd())) << "Fd must be drained once empty";
}

// unique_ptr items can only move through the queue; the double dereference unwraps the optional
// and then the pointer.
TEST(QueueTest, MoveOnlyItems) {
  Queue<std::unique_ptr<std::string>> q(2);
  ASSERT_TRUE(q.TryPut(std::make_unique<std::string>("a")));
  ASSERT_TRUE(q.Put(std::make_unique<std::string>("b")));
  EXPECT_EQ(**q.Take(), "a");
  EXPECT_EQ(**q.TryTake(), "b");
}

// With the single slot taken, Put(2) can only wait; returned stays false until a Take frees room.
TEST(QueueTest, BlockingPutWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPut(1));
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    EXPECT_TRUE(q.Put(2));
    returned = true;
  });
  // The putter cannot finish while the queue is full.
  EXPECT_FALSE(returned.load());
  // This Take frees the slot, which is what lets the putter's Put(2) finish; the join below then
  // proves it returned true.
  EXPECT_EQ(q.Take(), 1);
  putter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(q.TryTake(), 2);
}

// got is written by the taker thread and only read after join, so the join is the synchronisation.
TEST(QueueTest, BlockingTakeWaitsForItem) {
  Queue<int> q(4);
  std::optional<int> got;
  std::thread taker([&] { got = q.Take(); });
  ASSERT_TRUE(q.Put(7));
  taker.join();
  EXPECT_EQ(got, 7);
}

// Runs once as hand-over (capacity 0) and once as a full one-slot queue, so that in both runs a
// Put and a Take can only wait.
TEST(QueueTest, CancelEndsWaitsButNotImmediateSuccess) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    if (cap > 0) {
      ASSERT_TRUE(q.TryPut(1));  // full
    }

    Signal cancel;
    // Put has no taker (capacity 0) or no room (capacity 1), so it must return false, whether the
    // raise comes before or after it starts waiting.
    std::thread putter([&] { EXPECT_FALSE(q.Put(2, &cancel)); });
    std::thread taker([&] {
      // The taker uses its own empty queue so it cannot receive the putter's item and end without
      // being cancelled.
      Queue<int> empty(cap);
      EXPECT_FALSE(empty.Take(&cancel));
    });
    // The raise may land before either thread reaches its wait; both orders must end the calls.
    cancel.Raise();
    putter.join();
    taker.join();
    // Already raised: waits end at once...
    EXPECT_FALSE(q.Put(3, &cancel));
    // A fresh empty queue, so this Take has nothing to take and must fail at once on the raised
    // signal.
    Queue<int> empty(cap);
    EXPECT_FALSE(empty.Take(&cancel));
    // ...but work possible right now is still done.
    if (cap > 0) {
      // The slot still holds 1, so Take succeeds despite the raised signal, and Put(4) then finds
      // room without waiting.
      EXPECT_EQ(q.Take(&cancel), 1);
      EXPECT_TRUE(q.Put(4, &cancel));
      EXPECT_EQ(q.TryTake(), 4);
    }
    // For capacity 0 this also shows that the cancelled hand-over offer was withdrawn, not left
    // visible.
    EXPECT_EQ(q.Size(), 0u) << "a cancelled Put must not leave its item behind";
    EXPECT_FALSE(IsReadable(q.Fd()));
  }
}

// With no thread on the other side, neither try operation can complete a hand-over, and nothing is
// stored.
TEST(QueueTest, HandOverTryOpsNeedAPartner) {
  Queue<int> q(0);
  EXPECT_EQ(q.Capacity(), 0u);
  EXPECT_FALSE(q.TryPut(1)) << "no taker is waiting";
  EXPECT_FALSE(q.TryTake()) << "no putter is offering";
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(IsReadable(q.Fd()));
}

TEST(QueueTest, HandOverPutReturnsOnlyOnceTaken) {
  Queue<std::string> q(0);
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    EXPECT_TRUE(q.Put("x"));
    returned = true;
  });
  // The offer becomes visible to takers while Put is still blocked.
  ASSERT_TRUE(Eventually([&] { return IsReadable(q.Fd()); }));
  // The pending offer already counts toward Size even though Put has not returned.
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(q.TryPut("y")) << "one offer at a time";

  // Unlike the empty case above, TryTake succeeds because an offer is pending, and taking it is
  // what releases the putter.
  EXPECT_EQ(q.TryTake(), "x");
  putter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, HandOverTryPutReachesWaitingTakers) {
  // Both a blocking Take and a Select with a Recv case count as waiting.
  for (bool viaSelect : {false, true}) {
    SCOPED_TRACE(viaSelect);
    Queue<int> q(0);
    std::optional<int> got;
    std::thread taker([&] {
      if (viaSelect) {
        // Select returns 0, the index of the Recv case, after storing the item in got.
        EXPECT_EQ(Select({Recv(q, got)}, seconds(10)), 0);
      } else {
        got = q.Take();
      }
    });
    // TryPut succeeds only once the taker thread is actually waiting, so Eventually retries; each
    // failed attempt leaves nothing behind.
    ASSERT_TRUE(Eventually([&] { return q.TryPut(5); }));
    taker.join();
    EXPECT_EQ(got, 5);
    // After one hand-over there is no waiting taker, so a further TryPut is refused again.
    EXPECT_FALSE(q.TryPut(6)) << "the taker is gone";
  }
}

// Four blocking Puts race on a hand-over queue; the values 0 to 3 may arrive in any order.
TEST(QueueTest, HandOverOffersQueueUpOneAtATime) {
  Queue<int> q(0);
  constexpr int kPutters = 4;
  std::vector<std::thread> putters;
  for (int i = 0; i < kPutters; ++i) putters.emplace_back([&q, i] { EXPECT_TRUE(q.Put(i)); });
  std::vector<bool> seen(kPutters);
  for (int i = 0; i < kPutters; ++i) {
    auto v = q.Take();
    ASSERT_TRUE(v);
    // seen catches a value delivered twice; four takes without a repeat mean all four values
    // arrived.
    EXPECT_FALSE(seen[*v]);
    seen[*v] = true;
    // Only one offer is visible at a time; the other putters wait without adding to Size.
    EXPECT_LE(q.Size(), 1u);
  }
  for (auto& t : putters) t.join();
  EXPECT_FALSE(q.TryTake());
}

// Several producers and consumers with every kind of put and take, and a stop
// signal that cancels the blocked ones half-way. Whatever the interleaving,
// the items reported as put are exactly the items taken (or still queued),
// each once, and every consumer sees each producer's items in order.
TEST(QueueTest, StressExactAccountingWithCancellation) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  // 4 * 2000 * 3 / 4 = 6000 of the 8000 possible items are taken before stop is raised.
  constexpr int kStopAfter = kProducers * kPerProducer * 3 / 4;

  for (size_t cap : {0u, 1u, 7u, 1024u}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    Signal stop;
    std::atomic<int> taken{0};
    // put[p][i] records what each put call reported; items never tried because stop came first
    // stay false.
    std::vector<std::vector<bool>> put(kProducers, std::vector<bool>(kPerProducer));
    std::vector<std::vector<int>> got(kConsumers);

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer && !stop.Raised(); ++i) {
          int v = p * kPerProducer + i;
          // Even producers use only the cancellable Put; odd ones try TryPut first and fall back
          // to Put. The value encodes producer and position, e.g. producer 3 item 5 is 3 * 2000 +
          // 5 = 6005.
          put[p][i] = p % 2 == 0 ? q.Put(v, &stop) : (q.TryPut(v) || q.Put(v, &stop));
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          std::optional<int> v;
          // c % 3 maps consumers 0 to 3 onto blocking Take, Select, TryTake and blocking Take
          // again.
          switch (c % 3) {
            case 0:
              v = q.Take(&stop);
              break;
            case 1: {
              std::optional<int> out;
              // Index 0 is the Recv case; 1 means stop was raised.
              int i = Select({Recv(q, out), Done(stop)});
              if (i == 0) {
                EXPECT_TRUE(out.has_value()) << "Recv taken without an item";
              }
              v = std::move(out);
              break;
            }
            default:
              v = q.TryTake();
              // Polling consumers yield between empty tries, but stop yielding once stop is raised
              // so they can exit.
              if (!v && !stop.Raised()) std::this_thread::yield();
          }
          if (!v) {
            // A consumer exits only after an empty result once stop is raised; otherwise it
            // retries.
            if (stop.Raised()) return;
            continue;
          }
          got[c].push_back(*v);
          // fetch_add gives each count to one thread, so exactly one consumer sees 6000 and raises
          // stop.
          if (taken.fetch_add(1) + 1 == kStopAfter) stop.Raise();
        }
      });
    }
    for (auto& t : threads) t.join();
    // rest collects items still queued after every thread has exited, which count as delivered.
    std::vector<int> rest;
    while (auto v = q.TryTake()) rest.push_back(*v);
    // A hand-over queue keeps nothing from a blocking Put; only a TryPut made
    // for a Select that then took Done() may still be on offer.
    if (cap == 0) {
      // Odd producers are the ones that use TryPut, so any leftover must satisfy v / 2000 % 2 ==
      // 1.
      EXPECT_LE(rest.size(), 1u);
      for (int v : rest) {
        EXPECT_EQ(v / kPerProducer % 2, 1) << "leftover from a blocking Put";
      }
    }

    // count[v] tallies how often each value was seen across all consumers and leftovers.
    std::vector<int> count(kProducers * kPerProducer);
    for (const auto& g : got) {
      // last is reset for each consumer because order is only promised within one consumer's own
      // sequence.
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        ++count[v];
        // For example, a consumer that saw 2003 and then 2001 fails, since position 1 is not above
        // 3 for producer 1.
        EXPECT_GT(v % kPerProducer, last[v / kPerProducer]) << "out of order";
        last[v / kPerProducer] = v % kPerProducer;
      }
    }
    for (int v : rest) ++count[v];
    int putCount = 0;
    for (int v = 0; v < kProducers * kPerProducer; ++v) {
      bool wasPut = put[v / kPerProducer][v % kPerProducer];
      putCount += wasPut;
      // A reported put must be seen exactly once; a failed or untried put must never be seen, so
      // cancellation leaves no item behind.
      ASSERT_EQ(count[v], wasPut ? 1 : 0) << "item " << v;
    }
    // At least 6000 items were taken before stop was raised, so at least that many puts succeeded.
    EXPECT_GE(putCount, kStopAfter);
  }
}

}  // namespace
}  // namespace velto::sync
