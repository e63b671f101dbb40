// The real operating-system access, on this machine.
#include "main-relay/systemstats/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "main-relay/systemstats/systemstats.h"

namespace velto::systemstats {
namespace {

// 10,000 numbered lines come to 98,890 bytes, and they must come back byte for byte.
TEST(ReadWholeFileTest, ReadsPastChunkSizeAndProcFiles) {
  // mkdtemp replaces the XXXXXX suffix in place and creates a fresh directory.
  char dir[] = "/tmp/systemstats_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/big";
  std::string want;
  for (int i = 0; i < 10000; ++i) want += "line " + std::to_string(i) + "\n";
  std::ofstream(path) << want;

  Result<std::string> got = readWholeFile(path);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, want);
  std::remove(path.c_str());

  // The error has only the "open <path>" message and errno. The "read ..." prefix seen in the CPU
  // and memory tests is added by those callers.
  Result<std::string> empty = readWholeFile(std::string(dir) + "/none");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Errno(), ENOENT);
  EXPECT_EQ(empty.error().Message(),
            "open " + std::string(dir) + "/none: No such file or directory");
  rmdir(dir);

  // /proc files report size 0; the content must still come through.
  Result<std::string> stat = readWholeFile("/proc/stat");
  ASSERT_TRUE(stat.ok()) << stat.error().Message();
  // rfind with position 0 acts as a starts-with check; the aggregate "cpu " line leads /proc/stat.
  EXPECT_EQ(stat->rfind("cpu ", 0), 0u);

  Result<std::string> directory = readWholeFile("/");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Errno(), EISDIR);
}

// The live readings: each succeeds and lands in range. This is what the
// statistics task runs every few seconds.
TEST(RealOSTest, LiveReadings) {
  // Two back-to-back samples may be identical, which gives 0 and still lies in range.
  Result<CPUSample> first = CPUBusySample();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_GT(first->TotalJiffies, 0u);
  EXPECT_LE(first->IdleJiffies, first->TotalJiffies);
  Result<CPUSample> second = CPUBusySample();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  const double cpu = CPUBusyPercent(*first, *second);
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);

  Result<double> mem = MemoryUsedPercent();
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);

  Result<double> disk = DiskUsedPercent();
  ASSERT_TRUE(disk.ok()) << disk.error().Message();
  EXPECT_GE(*disk, 0);
  EXPECT_LE(*disk, 100);
}

// Failure comes back as the errno value itself, here ENOENT, and success as 0.
TEST(RealOSTest, StatfsErrno) {
  FsBlocks fs;
  EXPECT_EQ(RealOS().Statfs("/nonexistent/velto/path", fs), ENOENT);
  EXPECT_EQ(RealOS().Statfs("/", fs), 0);
  EXPECT_GT(fs.blocks, 0u);
}

}  // namespace
}  // namespace velto::systemstats
