#include "main-relay/state/forward_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velto::state {
namespace {

// A table clock that tests set by hand and that counts its readings.
struct TestNow {
  uint32_t now = 1000;
  mutable int reads = 0;
  NowFunc Func() const {
    return {[](const void* ctx) {
              const auto* t = static_cast<const TestNow*>(ctx);
              t->reads++;
              return t->now;
            },
            this};
  }
};

// mix is a bijection, so CIDs with any chosen home slot come from running it
// backwards over (k << 20 | slot).
uint64_t unshift(uint64_t y, int r) {
  uint64_t x = y;
  for (int i = 0; i < 64 / r + 1; i++) x = y ^ (x >> r);
  return x;
}

uint64_t inverse(uint64_t a) {  // of an odd number, modulo 2^64 (Newton's method)
  uint64_t x = a;
  for (int i = 0; i < 6; i++) x *= 2 - a * x;
  return x;
}

uint64_t unmix(uint64_t x) {
  x = unshift(x, 31);
  x *= inverse(0x94d049bb133111ebULL);
  x = unshift(x, 27);
  x *= inverse(0xbf58476d1ce4e5b9ULL);
  return unshift(x, 30);
}

// n distinct non-zero CIDs whose home slot is slot.
std::vector<uint64_t> cidsAt(size_t slot, int n) {
  std::vector<uint64_t> out;
  for (uint64_t k = 1; static_cast<int>(out.size()) < n; k++) {
    const uint64_t cid = unmix(k << 20 | slot);
    if (cid == 0) continue;
    EXPECT_EQ(HomeSlot(cid), slot);
    out.push_back(cid);
  }
  return out;
}

class ForwardTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = NewForwardTable(clock_.Func());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    table_ = std::move(*t);
  }

  // The slot whose session is s (which must be in the table), searched over
  // the whole index.
  size_t indexOf(const Session* s) const {
    for (size_t i = 0; i < kForwardTableSlots; i++) {
      if (table_->Slot(i) == s) return i;
    }
    ADD_FAILURE() << "session not in any slot";
    return kForwardTableSlots;
  }
  // The CID held by slot i; 0 for a slot never used.
  uint64_t cidAt(size_t i) const {
    const Session* s = table_->Slot(i);
    return s == nullptr ? 0 : s->CID;
  }

  TestNow clock_;
  std::unique_ptr<ForwardTable> table_;
};

TEST(MixTest, SplitMix64Finaliser) {
  // Known outputs of the finaliser; unmix must undo it.
  EXPECT_EQ(mix(0), 0u);
  EXPECT_EQ(mix(1), 0x5692161d100b05e5ULL);
  for (uint64_t v : {1ULL, 42ULL, 0xdeadbeefcafef00dULL, ~0ULL}) EXPECT_EQ(unmix(mix(v)), v);
}

TEST_F(ForwardTableTest, ZeroCIDIsNeverStoredAndDoesNotReadTheClock) {
  EXPECT_EQ(table_->Lookup(0), nullptr);
  EXPECT_EQ(table_->Insert(0), nullptr);
  EXPECT_EQ(clock_.reads, 0);
  EXPECT_EQ(cidAt(HomeSlot(0)), 0u);
}

TEST_F(ForwardTableTest, InsertThenLookup) {
  const uint64_t cid = 0x0000000700000009ULL;
  EXPECT_EQ(table_->Lookup(cid), nullptr);
  EXPECT_EQ(clock_.reads, 0) << "a miss must not read the clock";

  Session* s = table_->Insert(cid);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(clock_.reads, 1);
  EXPECT_EQ(indexOf(s), HomeSlot(cid));
  EXPECT_EQ(s->CID, cid);
  EXPECT_EQ(s->LastActive, 1000u);
  EXPECT_FALSE(s->ClientAddr.IsSet());
  EXPECT_FALSE(s->HostAddr.IsSet());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);

  s->HostAddr = Endpoint::V4(203, 0, 113, 5, 7000);
  clock_.now = 1600;  // idle for 10 minutes, slot never reused: still found
  EXPECT_EQ(table_->Lookup(cid), s);
  EXPECT_EQ(s->LastActive, 1600u);
  EXPECT_EQ(s->HostAddr, Endpoint::V4(203, 0, 113, 5, 7000));
}

// The CIDs of cidsAt share their home slot and also the bits of mix that
// the index keeps beside the pool index, so telling them apart takes the
// session's own CID.
TEST_F(ForwardTableTest, CollidingCIDsTakeTheFollowingSlots) {
  const size_t home = 4242;
  const auto cids = cidsAt(home, 3);
  Session* a = table_->Insert(cids[0]);
  Session* b = table_->Insert(cids[1]);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(indexOf(a), home);
  EXPECT_EQ(indexOf(b), home + 1);
  EXPECT_EQ(table_->Lookup(cids[0]), a);
  EXPECT_EQ(table_->Lookup(cids[1]), b);
  EXPECT_EQ(table_->Lookup(cids[2]), nullptr);
}

TEST_F(ForwardTableTest, ProbeSequenceWrapsAtTheEndOfTheTable) {
  const size_t home = kForwardTableSlots - 6;
  const auto cids = cidsAt(home, kProbeLength + 1);
  for (int i = 0; i < kProbeLength; i++) {
    Session* s = table_->Insert(cids[i]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(indexOf(s), (home + i) % kForwardTableSlots) << i;
  }
  EXPECT_EQ(indexOf(table_->Lookup(cids[5])), kForwardTableSlots - 1);
  EXPECT_EQ(indexOf(table_->Lookup(cids[6])), 0u);
  EXPECT_EQ(indexOf(table_->Lookup(cids[15])), 9u);
  // Slot 10 is outside the probe sequence even though it is free.
  EXPECT_EQ(table_->Insert(cids[16]), nullptr);
  EXPECT_EQ(cidAt(10), 0u);

  // A take-over past the wrap is found by later lookups.
  clock_.now += kStaleSeconds;
  for (int i = 0; i < 6; i++) ASSERT_NE(table_->Lookup(cids[i]), nullptr);
  Session* s = table_->Insert(cids[16]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(indexOf(s), 0u);
  EXPECT_EQ(table_->Lookup(cids[16]), s);
  EXPECT_EQ(table_->Lookup(cids[6]), nullptr);
  EXPECT_EQ(table_->Lookup(cids[7]), table_->Slot(1));
}

TEST_F(ForwardTableTest, FullProbeSequenceAndTakeOverOfTheFirstStaleSlot) {
  const size_t home = 77;
  const auto cids = cidsAt(home, kProbeLength + 1);
  for (int i = 0; i < kProbeLength; i++) ASSERT_NE(table_->Insert(cids[i]), nullptr);

  clock_.now = 1010;  // refresh the first five
  for (int i = 0; i < 5; i++) ASSERT_NE(table_->Lookup(cids[i]), nullptr);

  clock_.now = 1029;  // every slot active within 29 s
  EXPECT_EQ(table_->Insert(cids[16]), nullptr);
  for (int i = 0; i < kProbeLength; i++) EXPECT_EQ(cidAt(home + i), cids[i]);

  clock_.now = 1030;  // slots 5..15 are 30 s idle; slot 5 comes first
  Session* s = table_->Insert(cids[16]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(indexOf(s), home + 5);
  EXPECT_EQ(table_->Lookup(cids[5]), nullptr) << "the displaced CID is gone";
  EXPECT_EQ(table_->Lookup(cids[16]), s);
  EXPECT_NE(table_->Lookup(cids[6]), nullptr) << "stale sessions keep working";
}

TEST_F(ForwardTableTest, StaleSlotBeforeAnEmptySlotWins) {
  const size_t home = 99;
  const auto cids = cidsAt(home, 6);
  clock_.now = 100;
  for (int i = 0; i < 5; i++) ASSERT_NE(table_->Insert(cids[i]), nullptr);
  clock_.now = 120;
  for (int i : {0, 1, 3, 4}) ASSERT_NE(table_->Lookup(cids[i]), nullptr);
  clock_.now = 130;
  Session* s = table_->Insert(cids[5]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(indexOf(s), home + 2);
  EXPECT_EQ(cidAt(home + 5), 0u);
}

TEST_F(ForwardTableTest, InsertOfAHeldCIDRestartsItsOwnSlot) {
  const size_t home = 500;
  const auto cids = cidsAt(home, 2);
  Session* first = table_->Insert(cids[0]);
  Session* held = table_->Insert(cids[1]);  // at home + 1
  ASSERT_NE(held, nullptr);
  held->HostAddr = Endpoint::V4(10, 0, 0, 1, 1);
  held->ClientAddr = Endpoint::V4(10, 0, 0, 2, 2);

  // Slot home is stale and would be a candidate, but the CID already lives
  // further on: it is restarted there, never duplicated.
  clock_.now = 1040;
  Session* again = table_->Insert(cids[1]);
  EXPECT_EQ(again, held);
  EXPECT_FALSE(again->HostAddr.IsSet());
  EXPECT_FALSE(again->ClientAddr.IsSet());
  EXPECT_EQ(again->LastActive, 1040u);
  EXPECT_EQ(again->CID, cids[1]);
  EXPECT_EQ(table_->Lookup(cids[0]), first);
}

TEST_F(ForwardTableTest, Staleness) {
  struct Case {
    const char* name;
    uint32_t lastActive;
    uint32_t now;
    bool stale;
  };
  constexpr Case kCases[] = {
      {"29 s idle is fresh", 971, 1000, false},
      {"30 s idle is stale", 970, 1000, true},
      {"0 s idle is fresh", 1000, 1000, false},
      {"clock stepped back one second", 1001, 1000, true},
      {"29 s across the 32-bit wrap", 0xfffffff0u, 0x0000000du, false},
      {"30 s across the 32-bit wrap", 0xfffffff0u, 0x0000000eu, true},
  };
  size_t home = 1000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    home += 100;
    const auto cids = cidsAt(home, 2);
    clock_.now = c.lastActive;
    ASSERT_NE(table_->Insert(cids[0]), nullptr);
    clock_.now = c.now;
    Session* s = table_->Insert(cids[1]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(indexOf(s), c.stale ? home : home + 1);
    EXPECT_EQ(table_->Lookup(cids[0]) != nullptr, !c.stale);
  }
}

// The probe algorithm written out over a plain array of slots, as the
// reference for the table's index and pool.
class ReferenceTable {
 public:
  struct Slot {
    uint64_t cid = 0;
    uint32_t lastActive = 0;
  };
  // The slot holding cid, or -1.
  long Lookup(uint64_t cid, uint32_t now) {
    const size_t home = HomeSlot(cid);
    for (size_t i = 0; i < kProbeLength; i++) {
      Slot& s = slots_[(home + i) & kForwardTableMask];
      if (s.cid == cid) {
        s.lastActive = now;
        return static_cast<long>((home + i) & kForwardTableMask);
      }
      if (s.cid == 0) return -1;
    }
    return -1;
  }
  long Insert(uint64_t cid, uint32_t now) {
    const size_t home = HomeSlot(cid);
    long candidate = -1;
    for (size_t i = 0; i < kProbeLength; i++) {
      const size_t at = (home + i) & kForwardTableMask;
      Slot& s = slots_[at];
      if (s.cid == cid) {
        s.lastActive = now;
        return static_cast<long>(at);
      }
      if (candidate < 0 && (s.cid == 0 || now - s.lastActive >= kStaleSeconds)) {
        candidate = static_cast<long>(at);
      }
      if (s.cid == 0) break;
    }
    if (candidate >= 0) slots_[candidate] = {cid, now};
    return candidate;
  }

 private:
  std::unordered_map<size_t, Slot> slots_;
};

// Random inserts and lookups of CIDs crowded onto a few home slots (one of
// them wrapping at the end of the table), with a clock that moves on by up to
// 12 s, give the same slots and sessions as the reference.
TEST_F(ForwardTableTest, AgreesWithTheReferenceAlgorithm) {
  std::vector<uint64_t> cids;
  for (size_t home : {size_t{3000}, size_t{3004}, size_t{3009}, kForwardTableSlots - 3}) {
    for (uint64_t cid : cidsAt(home, 12)) cids.push_back(cid);
  }
  ReferenceTable ref;
  std::mt19937_64 rng(11);
  for (int op = 0; op < 20000; op++) {
    SCOPED_TRACE(op);
    if (rng() % 4 == 0) clock_.now += static_cast<uint32_t>(rng() % 13);
    const uint64_t cid = cids[rng() % cids.size()];
    const bool insert = rng() % 3 == 0;
    const long want = insert ? ref.Insert(cid, clock_.now) : ref.Lookup(cid, clock_.now);
    Session* got = insert ? table_->Insert(cid) : table_->Lookup(cid);
    ASSERT_EQ(got != nullptr, want >= 0) << (insert ? "insert" : "lookup");
    if (got == nullptr) continue;
    ASSERT_EQ(got, table_->Slot(static_cast<size_t>(want)));
    ASSERT_EQ(got->CID, cid);
    ASSERT_EQ(got->LastActive, clock_.now);
    if (insert) {
      ASSERT_FALSE(got->HostAddr.IsSet());
      got->HostAddr = Endpoint::V4(10, 0, 0, 1, static_cast<uint16_t>(op));
    }
  }
}

TEST(ForwardTableClockTest, DefaultIsTheWallClockInSeconds) {
  auto t = NewForwardTable();
  ASSERT_TRUE(t.ok());
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  Session* s = (*t)->Insert(12345);
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->LastActive, before);
  EXPECT_LE(s->LastActive, after);
}

TEST(ForwardTableClockTest, InjectedClockIsTruncatedTo32Bits) {
  FakeClock clock;
  clock.SetWall(WallTime(seconds((int64_t{1} << 32) + 5)));
  auto t = NewForwardTable(ClockNowFunc(clock));
  ASSERT_TRUE(t.ok());
  Session* s = (*t)->Insert(12345);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LastActive, 5u);
}

// Resident memory in KiB, from /proc/self/status.
// Resident pages of the table's own mapping, by mincore: unlike the
// process's VmRSS it is not moved by sanitizer shadow memory or other threads.
long residentPages(std::span<const std::byte> mem) {
  const long page = sysconf(_SC_PAGESIZE);
  auto start = reinterpret_cast<uintptr_t>(mem.data()) & ~static_cast<uintptr_t>(page - 1);
  auto end = reinterpret_cast<uintptr_t>(mem.data() + mem.size());
  std::vector<unsigned char> vec((end - start + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, vec.data()) != 0) return -1;
  long n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

TEST(ForwardTableMemoryTest, ResidentMemoryFollowsTheNumberOfSessions) {
  auto t = NewForwardTable();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(residentPages((*t)->Memory()), 0);
  // 10,000 sessions on random slots: the 8 MiB index (2048 pages) and 157
  // pages of sessions. With the sessions in the slots themselves, they would
  // touch about 7,500 of 16,384 pages.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; i++) ASSERT_NE((*t)->Insert(rng() | 1), nullptr);
  for (int i = 0; i < 1000; i++) EXPECT_EQ((*t)->Lookup(rng() | 1), nullptr);
  const long resident = residentPages((*t)->Memory());
  EXPECT_GT(resident, 157);
  EXPECT_LT(resident, 2048 + 157 + 8);
}

}  // namespace
}  // namespace velto::state
