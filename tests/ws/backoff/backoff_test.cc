/*
 * Tests Backoff, whose Increment returns growing delays. For the i-th call (from 0) it takes a
 * half range h = base / 2 shifted left by min(i, kMaxAttempts) in nanoseconds. It asks the Source
 * for a draw given h, clamps the draw to [0, h) and returns h plus the draw. Attempts counts calls
 * up to kMaxAttempts, and Reset starts the count over. Fixed sources pin exact values, and
 * degenerate bases check that the arithmetic stays non-negative and saturates.
 */
#include "ws/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velto::backoff {
namespace {

// A source that always returns the same fraction of its range.
Backoff::Source fraction(int64_t num, int64_t den) {
  // Divides before multiplying, so fraction(1, 2) of 500000000 gives 250000000.
  return [num, den](int64_t n) { return n / den * num; };
}

TEST(BackoffTest, ExactSequenceWithFixedSource) {
  struct Case {
    const char* name;
    Backoff::Source source;
    int64_t (*want)(int64_t half);  // expected delay in ns for a given half range
  };
  // The last two sources break the [0, n) contract: n is held down to n - 1 and -5 is raised to 0.
  const Case cases[] = {
      {"lowest draw", [](int64_t) { return int64_t{0}; }, [](int64_t h) { return h; }},
      {"middle draw", fraction(1, 2), [](int64_t h) { return h + h / 2; }},
      {"highest draw", [](int64_t n) { return n - 1; }, [](int64_t h) { return 2 * h - 1; }},
      // A source that breaks its contract is held to the range.
      {"too high", [](int64_t n) { return n; }, [](int64_t h) { return 2 * h - 1; }},
      {"negative", [](int64_t) { return int64_t{-5}; }, [](int64_t h) { return h; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(seconds(1), c.source);
    EXPECT_EQ(b.Attempts(), 0);
    // 0.5 s, 1 s, 2 s, ... 512 s and then 512 s for good.
    for (int i = 0; i < 14; ++i) {
      // For example i = 11 shifts by 10 and gives 512000000000 ns, the 512 s cap.
      const int64_t half = int64_t{500'000'000} << std::min(i, kMaxAttempts);
      EXPECT_EQ(b.Increment(), nanoseconds(c.want(half))) << "increment " << i + 1;
      EXPECT_EQ(b.Attempts(), std::min(i + 1, kMaxAttempts));
    }
  }
}

TEST(BackoffTest, ResetStartsOver) {
  Backoff b(seconds(1), [](int64_t) { return int64_t{0}; });
  // Twelve increments leave Attempts at the cap of 10.
  for (int i = 0; i < 12; ++i) (void)b.Increment();
  EXPECT_EQ(b.Attempts(), 10);
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0);
  // After Reset the first delay is again 500 ms, the half range plus a zero draw.
  EXPECT_EQ(b.Increment(), milliseconds(500));
  EXPECT_EQ(b.Attempts(), 1);
}

TEST(BackoffTest, SourceAsksForTheHalfRange) {
  std::vector<int64_t> asked;
  Backoff b(seconds(1), [&](int64_t n) {
    asked.push_back(n);
    return int64_t{0};
  });
  for (int i = 0; i < 3; ++i) (void)b.Increment();
  // The source is always handed the half range h, not the full delay or the draw's upper bound.
  EXPECT_EQ(asked, (std::vector<int64_t>{500'000'000, 1'000'000'000, 2'000'000'000}));
}

TEST(BackoffTest, DefaultSourceStaysInRange) {
  Backoff b(seconds(1));
  for (int i = 0; i < 200; ++i) {
    // The real source must keep every delay in [h, 2h).
    const int exp = std::min(i, kMaxAttempts);
    const Duration half = milliseconds(500) * (int64_t{1} << exp);
    const Duration d = b.Increment();
    EXPECT_GE(d, half);
    EXPECT_LT(d, 2 * half);
  }
}

// A 1 ns base halves to 0 by integer division, and zero and negative bases also give a first delay
// of 0.
TEST(BackoffTest, DegenerateBasesNeitherCrashNorGoNegative) {
  struct Case {
    const char* name;
    Duration interval;
    Duration firstWant;
  };
  const Case cases[] = {
      {"zero", nanoseconds(0), nanoseconds(0)},
      {"one nanosecond", nanoseconds(1), nanoseconds(0)},
      {"negative", seconds(-1), nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.interval, [](int64_t) { return int64_t{0}; });
    EXPECT_EQ(b.Increment(), c.firstWant);
    for (int i = 0; i < 12; ++i) EXPECT_GE(b.Increment(), Duration(0));
  }
  // A base so large that doubling leaves 64 bits saturates instead of wrapping.
  Backoff huge(Duration::max() / 4, [](int64_t) { return int64_t{0}; });
  Duration prev(0);
  for (int i = 0; i < 12; ++i) {
    const Duration d = huge.Increment();
    EXPECT_GE(d, prev);
    prev = d;
  }
  EXPECT_EQ(prev, Duration::max() / 2);
}

}  // namespace
}  // namespace velto::backoff
