/*
 * Tests ActiveTracker, which keeps the last Add time for each CID and counts the CIDs whose time
 * is not before a cutoff, compared in whole seconds. Each Count also drops the entries it leaves
 * out, so a later, earlier cutoff cannot bring them back.
 */
#include "main-relay/conncount/active_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::conncount {
namespace {

constexpr int64_t kS = 1'772'615'730;  // some Unix second

WallTime at(int64_t secs, milliseconds extra = milliseconds(0)) {
  return WallTime(seconds(secs)) + extra;
}

TEST(ActiveTrackerTest, CountRules) {
  struct Add {
    uint64_t cid;
    int64_t sec;
    int ms;
  };
  struct Count {
    int64_t cutoffSec;
    int cutoffMs;
    size_t want;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<Count> counts;  // in order, each dropping what it leaves out
  };
  // Both times are cut to whole seconds before comparing. An entry at kS plus 999 ms therefore
  // goes for a cutoff of kS+1, and stays gone at a cutoff of kS because that first Count removed
  // it.
  const Case cases[] = {
      {"empty", {}, {{kS, 0, 0}}},
      {"entry in the cutoff's second stays", {{1, kS, 0}}, {{kS, 0, 1}, {kS, 999, 1}}},
      {"fractions are dropped from both", {{1, kS, 900}}, {{kS, 100, 1}}},
      {"entry below the cutoff's second goes", {{1, kS, 999}}, {{kS + 1, 0, 0}, {kS, 0, 0}}},
      {"each CID counts once", {{1, kS, 0}, {1, kS, 0}, {2, kS, 0}, {1, kS, 0}}, {{kS, 0, 2}}},
      {"the last Add wins even when older",
       {{1, kS + 10, 0}, {1, kS, 0}, {2, kS + 10, 0}},
       {{kS + 1, 0, 1}}},
      {"a later Add keeps an entry alive",
       {{1, kS, 0}, {2, kS, 0}, {1, kS + 31, 0}},
       {{kS - 30, 0, 2}, {kS + 1, 0, 1}, {kS + 31, 0, 1}, {kS + 32, 0, 0}}},
      {"CID 0 is a CID like any other", {{0, kS, 0}}, {{kS, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTracker t = NewActiveTracker();
    for (const Add& a : c.adds) t.Add(a.cid, at(a.sec, milliseconds(a.ms)));
    for (const Count& n : c.counts) {
      EXPECT_EQ(t.Count(at(n.cutoffSec, milliseconds(n.cutoffMs))), n.want)
          << "cutoff " << n.cutoffSec - kS;
    }
  }
}

TEST(ActiveTrackerTest, ExactForManyCIDs) {
  constexpr uint64_t kN = 200'000;
  ActiveTracker t = NewActiveTracker();
  // The multiplier is odd, so the kN products are distinct CIDs; the odd-numbered half get kS+1
  // and survive a cutoff of kS+1.
  for (uint64_t cid = 1; cid <= kN; cid++) t.Add(cid * 0x9e3779b97f4a7c15ULL, at(kS + cid % 2));
  EXPECT_EQ(t.Count(at(kS)), kN);
  EXPECT_EQ(t.Count(at(kS + 1)), kN / 2);
  EXPECT_EQ(t.Count(at(kS + 2)), 0u);
}

}  // namespace
}  // namespace velto::conncount
