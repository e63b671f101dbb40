/*
 * Tests DiskUsedPercent, which calls statfs on "/" through an OS and reports the share of blocks
 * not available to ordinary users, passing statfs errno values through as errors.
 */
#include "main-relay/systemstats/disk.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "main-relay/systemstats/fake_os.h"

namespace velto::systemstats {
namespace {

struct Case {
  const char* name;
  FsBlocks fs;
  double want;
};

// Used is (blocks - available) / blocks × 100, so {3, 2} gives 1/3 = 33.33. Zero blocks, or
// available above blocks, yields 0.
constexpr Case kCases[] = {
    // Whatever the superuser may still use beyond the 100 blocks counts as used.
    {"reserved blocks count as used", {1000, 100}, 90},
    {"empty file system", {1000, 1000}, 0},
    {"full file system", {1000, 0}, 100},
    {"one third used", {3, 2}, 33.33},
    {"no blocks", {0, 0}, 0},
    {"available above blocks", {100, 200}, 0},
};

TEST(DiskUsedPercentTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOS os;
    os.fs = c.fs;
    Result<double> p = DiskUsedPercent(os);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_DOUBLE_EQ(*p, c.want);
    EXPECT_EQ(os.lastStatfsPath, "/");
  }
}

TEST(DiskUsedPercentTest, StatfsError) {
  FakeOS os;
  os.statfsErrno = EACCES;
  Result<double> p = DiskUsedPercent(os);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "statfs /: Permission denied");
  EXPECT_EQ(p.error().Errno(), EACCES);
}

}  // namespace
}  // namespace velto::systemstats
