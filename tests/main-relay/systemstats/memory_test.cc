/*
 * Tests the memory reading. parseProcMeminfo picks the MemTotal and MemAvailable values out of
 * /proc/meminfo text. MemoryUsedPercent reads that file through an OS and reports the share of the
 * total that is not available, rounded to two decimals. Read failures keep their cause, while a
 * missing key gives a parse error without one.
 */
#include "main-relay/systemstats/memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "main-relay/systemstats/fake_os.h"

namespace velto::systemstats {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  bool found;
  uint64_t total;
  uint64_t available;
};

// A name counts only exactly as written and followed by a colon, with an unsigned decimal on the
// same line. Any unit is ignored. The last well-formed line for each name wins, and malformed
// lines are skipped rather than failing. Both names must be found.
constexpr ParseCase kParseCases[] = {
    {"real layout",
     "MemTotal:       16318480 kB\nMemFree:         1433472 kB\n"
     "MemAvailable:    9837440 kB\nBuffers:          362580 kB\n",
     true, 16318480, 9837440},
    {"order does not matter", "MemAvailable: 250 kB\nMemTotal: 1000 kB\n", true, 1000, 250},
    {"unit is optional and ignored", "MemTotal: 1000\nMemAvailable: 250 MB\n", true, 1000, 250},
    {"later line overrides", "MemTotal: 1\nMemAvailable: 2\nMemTotal: 1000\nMemAvailable: 250\n",
     true, 1000, 250},
    {"malformed later line does not override",
     "MemTotal: 1000 kB\nMemAvailable: 250 kB\nMemTotal: lots kB\n", true, 1000, 250},
    {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 250 kB\n", false, 0, 0},
    {"no MemTotal", "MemFree: 1000 kB\nMemAvailable: 250 kB\n", false, 0, 0},
    {"name without colon", "MemTotal 1000 kB\nMemAvailable 250 kB\n", false, 0, 0},
    {"name must be exact", "memtotal: 1000\nMemTotal:: 5\nMemAvailable: 250\n", false, 0, 0},
    {"negative number skipped", "MemTotal: 1000\nMemAvailable: -250\n", false, 0, 0},
    {"number too large skipped", "MemTotal: 18446744073709551616\nMemAvailable: 1\n", false, 0, 0},
    {"line with one field", "MemTotal:\n1000\nMemAvailable: 1\n", false, 0, 0},
    {"blanks, tabs, CR and no final line feed", "\t MemTotal:\t1000 kB\r\nMemAvailable: 250", true,
     1000, 250},
    {"empty text", "", false, 0, 0},
};

TEST(ParseProcMeminfoTest, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    const std::optional<meminfo> m = parseProcMeminfo(c.text);
    ASSERT_EQ(m.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(m->total, c.total);
      EXPECT_EQ(m->available, c.available);
    }
  }
}

struct PercentCase {
  const char* name;
  const char* text;
  double want;
};

// Used is (total - available) / total × 100, so 1 kB available of 3 kB gives 66.67. A zero total,
// or available above total, yields 0.
constexpr PercentCase kPercentCases[] = {
    {"three quarters used", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 75},
    {"two thirds used", "MemTotal: 3 kB\nMemAvailable: 1 kB\n", 66.67},
    {"all available", "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0},
    {"none available", "MemTotal: 1000 kB\nMemAvailable: 0 kB\n", 100},
    {"available above total", "MemTotal: 1000 kB\nMemAvailable: 1001 kB\n", 0},
    {"total zero", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0},
    {"huge figures", "MemTotal: 18446744073709551615\nMemAvailable: 0\n", 100},
};

TEST(MemoryUsedPercentTest, Cases) {
  for (const PercentCase& c : kPercentCases) {
    SCOPED_TRACE(c.name);
    FakeOS os;
    os.files["/proc/meminfo"] = c.text;
    Result<double> p = MemoryUsedPercent(os);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_DOUBLE_EQ(*p, c.want);
  }
}

TEST(MemoryUsedPercentTest, Errors) {
  FakeOS os;
  Result<double> missing = MemoryUsedPercent(os);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "read /proc/meminfo: open /proc/meminfo: No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // The injected EACCES error comes back as the cause, so Is still matches it through the
  // wrapping.
  const Error denied = Error::FromErrno("open /proc/meminfo", EACCES);
  os.fileErrors["/proc/meminfo"] = denied;
  Result<double> failed = MemoryUsedPercent(os);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(denied));

  os.fileErrors.clear();
  os.files["/proc/meminfo"] = "MemTotal: 1000 kB\nMemFree: 250 kB\n";
  Result<double> bad = MemoryUsedPercent(os);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse /proc/meminfo: MemTotal or MemAvailable not found");
  EXPECT_FALSE(bad.error().Cause());
}

}  // namespace
}  // namespace velto::systemstats
