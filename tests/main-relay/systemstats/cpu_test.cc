/*
 * Tests the CPU reading in three layers. Parsing pulls idle and total jiffies out of the aggregate
 * "cpu" line of /proc/stat. CPUBusyPercent turns two samples into a busy percentage rounded to two
 * decimals. CPUBusySample reads /proc/stat through an OS and wraps both read failures and parse
 * failures. The first two are table-driven; FakeOS supplies file text and injected errors for the
 * third.
 */
#include "main-relay/systemstats/cpu.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "main-relay/systemstats/fake_os.h"

namespace velto::systemstats {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  bool found;
  uint64_t idle;
  uint64_t total;
};

// 2^64-1 is the largest value the parser accepts.
constexpr uint64_t kMax = UINT64_MAX;

// Idle is the 4th plus 5th numbers, and total is the sum of the first eight. At least four numbers
// are needed, and missing ones count as 0. Only a line named exactly "cpu" is used, and a
// too-short one is skipped. A malformed value among the first eight ends the search with no
// result. Sums wrap modulo 2^64, so 2^64-1 + 1 + 1 gives a total of 1.
constexpr ParseCase kParseCases[] = {
    {"full line with guest columns", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\n",
     true, 80, 100},
    {"every counted column lands", "cpu 1 2 4 8 16 32 64 128 256 512\n", true, 8 + 16, 255},
    {"real layout", "cpu  4705 356 584 3699 23 23 0 0 0 0\nintr 114930548 113199788 3\n", true,
     3722, 9390},
    {"four numbers, the rest count as 0", "cpu 1 2 3 4\n", true, 4, 10},
    {"three numbers are too few", "cpu 1 2 3\n", false, 0, 0},
    {"short line skipped, later aggregate used", "cpu 1 2 3\ncpu 1 1 1 7 1\n", true, 8, 11},
    {"per-cpu line first is never used", "cpu0 9 9 9 9 9\ncpu 1 1 1 1 1\n", true, 2, 5},
    {"only per-cpu lines", "cpu0 1 2 3 4 5\ncpu1 1 2 3 4 5\n", false, 0, 0},
    {"name must be exact", "CPU 1 2 3 4 5\ncpus 1 2 3 4 5\n", false, 0, 0},
    {"leading blanks and tabs", "  \tcpu\t1  2\t3 4 5\r\n", true, 9, 15},
    {"no trailing line feed", "intr 1\ncpu 0 0 0 5 5", true, 10, 10},
    {"non-numeric value", "cpu 1 2 x 4 5\n", false, 0, 0},
    {"negative value", "cpu 1 2 -3 4 5\n", false, 0, 0},
    {"plus sign", "cpu 1 2 +3 4 5\n", false, 0, 0},
    {"hexadecimal", "cpu 1 2 0x3 4 5\n", false, 0, 0},
    {"above 2^64-1", "cpu 18446744073709551616 0 0 0 0\n", false, 0, 0},
    {"2^64-1 is a number", "cpu 18446744073709551615 0 0 0 0\n", true, 0, kMax},
    {"bad value stops the search", "cpu 1 2 x 4 5\ncpu 1 1 1 1 1\n", false, 0, 0},
    {"bad ninth column is not read", "cpu 1 1 1 1 1 1 1 1 junk\n", true, 2, 8},
    {"sums wrap", "cpu 18446744073709551615 0 0 1 1\n", true, 2, 1},
    {"empty text", "", false, 0, 0},
    {"blank lines only", "\n\n   \n", false, 0, 0},
};

TEST(ParseProcStatCPULineTest, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    const std::optional<CPUSample> s = parseProcStatCPULine(c.text);
    ASSERT_EQ(s.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(s->IdleJiffies, c.idle);
      EXPECT_EQ(s->TotalJiffies, c.total);
    }
  }
}

struct PercentCase {
  const char* name;
  CPUSample previous;
  CPUSample current;
  double want;
};

// Busy is the total delta minus the idle delta, over the total delta, times 100, with both deltas
// taken modulo 2^64. For example, idle +90 of +100 is 10%. The result is 0 when the total did not
// move or when the idle delta exceeds it; going backwards wraps into exactly that case.
constexpr PercentCase kPercentCases[] = {
    {"10 busy of 100", {80, 100}, {170, 200}, 10},
    {"identical samples", {80, 100}, {80, 100}, 0},
    {"idle +1 of +3", {0, 0}, {1, 3}, 66.67},
    {"idle +2 of +3", {0, 0}, {2, 3}, 33.33},
    {"idle did not grow", {50, 100}, {50, 103}, 100},
    {"from the zero sample", {}, {80, 100}, 20},
    {"idle grew more than total", {0, 0}, {5, 3}, 0},
    {"counters went backwards", {80, 100}, {10, 20}, 0},
    // r * 100 * 100 is 1437.4999..., which rounds down; r * 10000 would give
    // 1437.5 and round up to 14.38.
    {"multiplications one after the other", {0, 0}, {137, 160}, 14.37},
    // 1/32 gives exactly 312.5 hundredths: halves round away from zero.
    {"half rounds up", {0, 0}, {31, 32}, 3.13},
    {"differences wrap like the counters", {kMax - 9, kMax - 99}, {80, 0}, 10},
};

// EXPECT_DOUBLE_EQ allows a few ULPs, so the rounded result must match the two-decimal literal
// almost exactly.
TEST(CPUBusyPercentTest, Cases) {
  for (const PercentCase& c : kPercentCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(CPUBusyPercent(c.previous, c.current), c.want);
  }
}

TEST(CPUBusySampleTest, ReadsAggregateLine) {
  FakeOS os;
  // The per-cpu line repeats the same numbers and is not added in: the result is 80 idle of 100.
  os.files["/proc/stat"] = "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n";
  Result<CPUSample> s = CPUBusySample(os);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(*s, (CPUSample{80, 100}));
}

// Read failures gain a "read /proc/stat: " prefix but keep their errno and identity. A parse
// failure carries no cause.
TEST(CPUBusySampleTest, Errors) {
  FakeOS os;
  Result<CPUSample> missing = CPUBusySample(os);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "read /proc/stat: open /proc/stat: No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  const Error readErr = Error::FromErrno("read /proc/stat", EIO);
  // fileErrors take precedence over files, so this error wins even if text is set later.
  os.fileErrors["/proc/stat"] = readErr;
  Result<CPUSample> failed = CPUBusySample(os);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "read /proc/stat: read /proc/stat: Input/output error");
  EXPECT_TRUE(failed.error().Is(readErr));

  os.fileErrors.clear();
  os.files["/proc/stat"] = "cpu0 1 2 3 4 5\nintr 1 2\n";
  Result<CPUSample> bad = CPUBusySample(os);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse /proc/stat: aggregate cpu line not found");
  EXPECT_FALSE(bad.error().Cause());
}

}  // namespace
}  // namespace velto::systemstats
