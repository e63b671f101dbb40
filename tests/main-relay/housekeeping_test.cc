#include "main-relay/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main-relay/relay_testing.h"
#include "sync/signal.h"

namespace velto::relay {
namespace {

using testing::waitUntil;

// A FakeClock that counts how often the monotonic time was read, which tells
// the test that sweeps have run.
class CountingClock : public Clock {
 public:
  explicit CountingClock(FakeClock& fake) : fake_(fake) {}
  MonoTime Now() const override {
    reads.fetch_add(1);
    return fake_.Now();
  }
  WallTime WallNow() const override { return fake_.WallNow(); }
  mutable std::atomic<int> reads{0};

 private:
  FakeClock& fake_;
};

TEST(HousekeepingTest, SweepRemovesAttemptsOlderThanTheMaximumAge) {
  FakeClock fake;
  CountingClock clock(fake);
  auto store = state::NewAttemptStore(fake);
  store->RecordOffer("a", 7);
  store->RecordAnswer("a", 9);
  fake.Advance(minutes(3));  // exactly the maximum age: the attempt stays

  sync::Signal stop;
  HousekeepingConfig cfg;
  cfg.sweepInterval = milliseconds(1);
  cfg.clock = &clock;
  cfg.stop = &stop;
  std::thread loop([&] { attemptSweepLoop(*store, cfg); });

  EXPECT_TRUE(waitUntil([&] { return clock.reads.load() >= 3; }));
  EXPECT_EQ(store->AttemptCount(), 1u);
  EXPECT_TRUE(store->IsReady(state::fullCID(7, 9)));

  fake.Advance(nanoseconds(1));
  EXPECT_TRUE(waitUntil([&] { return store->AttemptCount() == 0; }));
  EXPECT_FALSE(store->IsReady(state::fullCID(7, 9)));

  stop.Raise();
  loop.join();
}

TEST(HousekeepingTest, CountsCIDsSeenWithinTheWindow) {
  FakeClock clock;
  const int64_t s = UnixSeconds(clock.WallNow());
  BatchQueue batches(kBatchQueueCapacity);
  std::atomic<uint64_t> active{0};
  sync::Signal stop;
  HousekeepingConfig cfg;
  cfg.countInterval = milliseconds(1);
  cfg.clock = &clock;
  cfg.stop = &stop;
  std::thread loop([&] { connectionsCountingLoop(batches, active, cfg); });

  auto put = [&](int64_t seenAt, std::initializer_list<uint64_t> cids, int64_t n = -1) {
    cidBatch b;
    b.seenAt = seenAt;
    for (uint64_t cid : cids) b.cids[b.n++] = cid;
    if (n >= 0) b.n = n;
    ASSERT_TRUE(batches.TryPut(b));
  };
  // 1, 2, 1 counts two; only the first n entries of a record are read (4 is
  // beyond n); an older record lowers 6's entry.
  put(s, {1, 2, 1});
  put(s, {3, 4}, 1);
  put(s + 5, {6});
  put(s, {6});
  EXPECT_TRUE(waitUntil([&] { return batches.Size() == 0 && active.load() == 4; }))
      << active.load();

  // 30 s later every CID of second s is still counted; one second more and
  // none is.
  clock.Advance(seconds(30));
  put(s, {7});
  EXPECT_TRUE(waitUntil([&] { return batches.Size() == 0 && active.load() == 5; }))
      << active.load();
  clock.Advance(seconds(1));
  EXPECT_TRUE(waitUntil([&] { return active.load() == 0; })) << active.load();

  stop.Raise();
  loop.join();
}

}  // namespace
}  // namespace velto::relay
