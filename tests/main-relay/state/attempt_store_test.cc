/*
 * Checks the attempt store through scripts: each case gets a fresh store on a fake clock and runs
 * its steps in order. An offer supplies a CID's high half and an answer its low half. The steps
 * record, remove, sweep and consume, then check readiness and the number of attempts held. A final
 * test races producers, a sweeper and a consumer to show each CID is consumed exactly once.
 */
#include "main-relay/state/attempt_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velto::state {
namespace {

// The first argument fills the high 32 bits and the second the low, with no spill between them at
// either extreme.
TEST(FullCIDTest, ClientHalfIsHigh) {
  EXPECT_EQ(fullCID(7, 9), 0x0000000700000009ULL);
  EXPECT_EQ(fullCID(0xffffffffu, 0), 0xffffffff00000000ULL);
  EXPECT_EQ(fullCID(0, 0xffffffffu), 0x00000000ffffffffULL);
}

// One step of a script run against a store and a fake clock.
enum class Op {
  kOffer,     // RecordOffer(id, v)
  kAnswer,    // RecordAnswer(id, v)
  kRemove,    // Remove(id)
  kAdvance,   // move the clock forward by v nanoseconds
  kSweep,     // Sweep(now - v nanoseconds)
  kConsume,   // ConsumeCID(v) must return want
  kReady,     // v must be ready (want) or not
  kAttempts,  // the store must hold v attempts
};

// One scripted action; id is read only by the record and remove ops, and v is a half, a CID, a
// duration or a count according to op.
struct Step {
  Op op;
  const char* id;
  uint64_t v;
  // The expected result for kConsume and kReady, ignored by the other ops.
  bool want = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Offer 7 with answer 9, and offer 8 with answer 9.
constexpr uint64_t kCID79 = 0x0000000700000009ULL;
constexpr uint64_t kCID89 = 0x0000000800000009ULL;
constexpr uint64_t kSecond = 1'000'000'000;

// In the refresh case, "old" is last seen at 0 s and "a" at 100 s; at 200 s a cutoff of 20 s
// removes only "old", leaving one attempt.
const std::vector<Case>& cases() {
  // In the cutoff cases the attempt is last seen at the clock's start. After 180 s, v = 180 s puts
  // the cutoff at that very instant and the attempt is kept, while v = 180 s − 1 ns moves it one
  // nanosecond later and the attempt goes. So only attempts seen strictly before the cutoff are
  // swept. Consuming never removes an attempt, and a CID whose client half is 0 stays ready after
  // its attempt is removed or swept.
  static const std::vector<Case> kCases = {
      {"offer then answer: consumed once",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kConsume, "", kCID79, true},
        {Op::kConsume, "", kCID79, false},
        {Op::kAttempts, "", 1}}},
      {"answer then offer",
       {{Op::kAnswer, "a", 9}, {Op::kOffer, "a", 7}, {Op::kConsume, "", kCID79, true}}},
      {"offer alone makes nothing ready",
       {{Op::kOffer, "a", 7},
        {Op::kConsume, "", kCID79, false},
        {Op::kConsume, "", 0x0000000700000000ULL, false},
        {Op::kAttempts, "", 1}}},
      {"halves of different attempts don't combine",
       {{Op::kOffer, "a", 7}, {Op::kAnswer, "b", 9}, {Op::kReady, "", kCID79, false}}},
      {"remove before consume",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kRemove, "a", 0},
        {Op::kConsume, "", kCID79, false},
        {Op::kAttempts, "", 0}}},
      {"remove of an unknown attempt",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kRemove, "zzz", 0},
        {Op::kAttempts, "", 1},
        {Op::kConsume, "", kCID79, true}}},
      {"repeated answer after consume makes the CID ready again",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kConsume, "", kCID79, true},
        {Op::kAnswer, "a", 9},
        {Op::kConsume, "", kCID79, true}}},
      {"second offer: both CIDs ready, remove takes only the current one",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kOffer, "a", 8},
        {Op::kReady, "", kCID79, true},
        {Op::kReady, "", kCID89, true},
        {Op::kRemove, "a", 0},
        {Op::kReady, "", kCID79, true},
        {Op::kReady, "", kCID89, false}}},
      {"offer with half 0 after an answer: ready, and stays through remove",
       {{Op::kAnswer, "a", 9},
        {Op::kOffer, "a", 0},
        {Op::kReady, "", 9, true},
        {Op::kRemove, "a", 0},
        {Op::kAttempts, "", 0},
        {Op::kReady, "", 9, true}}},
      {"offer with half 0 after an answer: ready, and stays through sweep",
       {{Op::kAnswer, "a", 9},
        {Op::kOffer, "a", 0},
        {Op::kAdvance, "", 10 * kSecond},
        {Op::kSweep, "", 0},
        {Op::kAttempts, "", 0},
        {Op::kReady, "", 9, true}}},
      {"two attempts sharing a CID: removing either takes it out",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kOffer, "b", 7},
        {Op::kAnswer, "b", 9},
        {Op::kRemove, "b", 0},
        {Op::kReady, "", kCID79, false},
        {Op::kAttempts, "", 1}}},
      {"sweep keeps an attempt seen exactly at the cutoff",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kAdvance, "", 180 * kSecond},
        {Op::kSweep, "", 180 * kSecond},
        {Op::kAttempts, "", 1},
        {Op::kReady, "", kCID79, true}}},
      {"sweep removes an attempt seen a nanosecond before the cutoff",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kAdvance, "", 180 * kSecond},
        {Op::kSweep, "", 180 * kSecond - 1},
        {Op::kAttempts, "", 0},
        {Op::kReady, "", kCID79, false}}},
      {"each offer or answer refreshes the attempt",
       {{Op::kOffer, "a", 7},
        {Op::kOffer, "old", 1},
        {Op::kAdvance, "", 100 * kSecond},
        {Op::kAnswer, "a", 9},
        {Op::kAdvance, "", 100 * kSecond},
        {Op::kSweep, "", 180 * kSecond},
        {Op::kAttempts, "", 1},
        {Op::kReady, "", kCID79, true}}},
      {"a consumed CID stays consumed through sweep",
       {{Op::kOffer, "a", 7},
        {Op::kAnswer, "a", 9},
        {Op::kConsume, "", kCID79, true},
        {Op::kAdvance, "", kSecond},
        {Op::kSweep, "", 0},
        {Op::kReady, "", kCID79, false},
        {Op::kAttempts, "", 0}}},
  };
  return kCases;
}

TEST(AttemptStoreTest, Scripts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // Fresh clock and store per case, so no case sees another's attempts.
    auto store = NewAttemptStore(clock);
    int i = 0;
    for (const Step& s : c.steps) {
      // Numbers steps from 0, so a failure names the step within the named case.
      SCOPED_TRACE("step " + std::to_string(i++));
      switch (s.op) {
        case Op::kOffer:
          store->RecordOffer(s.id, static_cast<uint32_t>(s.v));
          break;
        case Op::kAnswer:
          store->RecordAnswer(s.id, static_cast<uint32_t>(s.v));
          break;
        case Op::kRemove:
          store->Remove(s.id);
          break;
        case Op::kAdvance:
          clock.Advance(nanoseconds(s.v));
          break;
        case Op::kSweep:
          // Sweep takes an absolute cutoff, v before the fake clock's current time, so v = 0 cuts
          // at now.
          store->Sweep(clock.Now() - nanoseconds(s.v));
          break;
        case Op::kConsume:
          EXPECT_EQ(store->ConsumeCID(s.v), s.want);
          break;
        case Op::kReady:
          EXPECT_EQ(store->IsReady(s.v), s.want);
          break;
        case Op::kAttempts:
          EXPECT_EQ(store->AttemptCount(), s.v);
          break;
      }
    }
  }
}

// Offers, answers, consumes and sweeps from four threads: every CID is
// consumed exactly once. Meant to run under ThreadSanitizer too.
TEST(AttemptStoreTest, ConcurrentUse) {
  constexpr uint32_t kAttempts = 2000;
  auto store = NewAttemptStore(RealClock());
  std::atomic<bool> producersDone{false};
  std::vector<std::atomic<int>> consumed(kAttempts);

  auto id = [](uint32_t i) { return "attempt-" + std::to_string(i); };
  std::thread offers([&] {
    // Client halves i + 1 are never 0, so all 2000 CIDs are distinct and built from both halves.
    for (uint32_t i = 0; i < kAttempts; i++) store->RecordOffer(id(i), i + 1);
  });
  std::thread answers([&] {
    // Every attempt shares host half 0xabc; an answer may land before or after its offer.
    for (uint32_t i = 0; i < kAttempts; i++) store->RecordAnswer(id(i), 0xabc);
  });
  std::thread sweeper([&] {
    // A cutoff in the past: nothing is ever old enough.
    const MonoTime past = RealClock().Now() - hours(1);
    while (!producersDone.load()) store->Sweep(past);
  });
  auto consumeAll = [&] {
    for (uint32_t i = 0; i < kAttempts; i++) {
      // A count above one would show a CID handed out twice.
      if (store->ConsumeCID(fullCID(i + 1, 0xabc))) consumed[i]++;
    }
  };
  std::thread consumer([&] {
    while (!producersDone.load()) consumeAll();
  });
  offers.join();
  answers.join();
  // Set only after both producers finish, so every CID is ready before the loops stop.
  producersDone = true;
  sweeper.join();
  consumer.join();
  // A last pass on this thread picks up CIDs made ready after the consumer's final pass.
  consumeAll();

  for (uint32_t i = 0; i < kAttempts; i++) ASSERT_EQ(consumed[i].load(), 1) << i;
  // Consuming leaves attempts in place and the sweep cutoff is an hour back, so nothing is ready
  // yet all 2000 attempts remain.
  EXPECT_EQ(store->ReadyCount(), 0u);
  EXPECT_EQ(store->AttemptCount(), kAttempts);
}

}  // namespace
}  // namespace velto::state
