/*
 * Tests the relay's statistics reporting: two arithmetic helpers, a single reportStats call, and
 * the statsLoop thread. reportStats runs against a fake clock, a FakeOS serving fixed /proc texts
 * and block counts, and a channel that records what it is sent. Each call reads and zeroes the
 * client and host byte counters. It samples CPU, memory and disk, logs the readings at DEBUG and
 * sends one relay_stats message. It then overwrites the caller's previous CPU sample and tick, so
 * the next call measures its interval from this one.
 */
#include "main-relay/stats_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/log.h"
#include "sync/timer.h"

namespace velto::relay {
namespace {

// bitsPerSecond multiplies bytes by 8, divides by the elapsed seconds and truncates. For example,
// 3,000,000 bytes over 3 s is 24,000,000 bits / 3 = 8,000,000. The final check sends 2^63 bytes
// over 2^62 ns, which is 2^66 bits over 2^62 ns, or 16 bits per ns: 16,000,000,000 per second.
TEST(StatsTest, BitsPerSecond) {
  struct Case {
    uint64_t bytes;
    Duration elapsed;
    int64_t want;
  };
  // A zero or negative interval yields 0 instead of a division.
  const Case kCases[] = {
      {3000000, seconds(3), 8000000},
      {1, seconds(3), 2},  // 2.67 truncated
      {0, seconds(3), 0},
      {100, Duration(0), 0},
      {100, -seconds(1), 0},
      {125, seconds(1), 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(bitsPerSecond(c.bytes, c.elapsed), c.want);
  }
  // Counts of 2^63 and above convert correctly: 2^62 bytes over 2^40 ns.
  EXPECT_EQ(bitsPerSecond(uint64_t{1} << 63, nanoseconds(int64_t{1} << 62)), 16000000000);
}

// timeDelta gives the whole seconds from the second time to the first, truncated. A time before
// the reference clamps to 0, so 2999 ms counts as 2.
TEST(StatsTest, TimeDelta) {
  // Starting at 100 s keeps t0 minus 5 s a valid 95 s point on the monotonic scale.
  MonoTime t0(seconds(100));
  struct Case {
    Duration d;
    int64_t want;
  };
  const Case kCases[] = {{milliseconds(2999), 2},
                         {seconds(3), 3},
                         {Duration(0), 0},
                         {-seconds(5), 0},
                         {hours(1), 3600}};
  for (const Case& c : kCases) {
    EXPECT_EQ(timeDelta(t0 + c.d, t0), c.want);
  }
}

// Host metrics from fixed texts; a missing entry fails like an unreadable
// file.
class FakeOS : public systemstats::OS {
 public:
  // An absent path fails with ENOENT and an "open <path>" message, like a real failed open.
  Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return Error::FromErrno("open " + path, ENOENT);
    return it->second;
  }
  // Returns an errno-style code: 0 fills out, any other value leaves out untouched.
  int Statfs(const std::string&, systemstats::FsBlocks& out) const override {
    if (statfsErr != 0) return statfsErr;
    out = blocks;
    return 0;
  }
  std::map<std::string, std::string> files;
  // 250 of 1000 blocks available is what produces the 75% disk figure expected below.
  systemstats::FsBlocks blocks{1000, 250};
  int statfsErr = 0;
};

// Connect always succeeds, and PollEvents never yields an event. Every Send is kept in order in
// sent, so the test can inspect exactly what a report produced.
class RecordingChannel : public ControlChannel {
 public:
  Error Connect(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  void Disconnect(bool) override {}
  void Send(ws::Message m) override { sent.push_back(std::move(m)); }
  std::optional<ws::Event> PollEvents() override { return std::nullopt; }
  std::vector<ws::Message> sent;
};

TEST(StatsTest, ReportCarriesEveryFieldAndSwapsCountersToZero) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  log::Capture cap;
  FakeClock clock;
  FakeOS os;
  // Fields are user, nice, system, idle, iowait. Idle plus iowait is 800, the total is 1000, so
  // 200 jiffies are busy: 20% against the zero previous sample.
  os.files["/proc/stat"] = "cpu  100 0 100 700 100 0 0 0 0 0\n";
  // 250 kB available of 1000 kB total means 75% of memory is in use.
  os.files["/proc/meminfo"] = "MemTotal: 1000 kB\nMemAvailable: 250 kB\n";
  // Over 3 s, 3,000,000 client bytes give 8,000,000 bps and 1 host byte gives 2. The active count
  // is passed through unchanged.
  std::atomic<uint64_t> client{3000000}, host{1}, active{2};
  RecordingChannel channel;
  StatsLoopOptions opt;
  opt.clock = &clock;
  opt.os = &os;
  MonoTime start = clock.Now();
  systemstats::CPUSample prev{};  // the initial sample failed
  MonoTime prevTick = start;
  // Three seconds of fake time become both the measured interval and the uptime.
  clock.Advance(seconds(3));
  reportStats(channel, {&client, &host, &active}, start, prev, prevTick, opt);

  ASSERT_EQ(channel.sent.size(), 1u);
  const ws::Message& m = channel.sent[0];
  EXPECT_EQ(m.Action, "relay_stats");
  EXPECT_EQ(m.Timestamp, clock.WallNow());
  EXPECT_TRUE(m.To.empty() && m.From.empty() && m.AttemptID.empty() && m.Metadata.empty());
  // Data is a variant; std::get throws if the payload is anything other than RelayStatsData.
  const auto& d = std::get<ws::RelayStatsData>(*m.Data);
  EXPECT_EQ(d.ActiveConnectionsCount, 2);
  EXPECT_EQ(d.ClientBitsPerSecond, 8000000);
  EXPECT_EQ(d.HostBitsPerSecond, 2);
  EXPECT_EQ(d.UptimeSeconds, 3);
  EXPECT_EQ(d.Version, "v0.1.6");
  // Asserted rather than expected, because the checks below dereference all three optionals.
  ASSERT_TRUE(d.CPUBusyPercent && d.MemoryPercent && d.DiskUsedPercent);
  EXPECT_DOUBLE_EQ(*d.CPUBusyPercent, 20.0);  // 200 busy of 1000 jiffies against zero
  EXPECT_DOUBLE_EQ(*d.MemoryPercent, 75.0);
  EXPECT_DOUBLE_EQ(*d.DiskUsedPercent, 75.0);
  // Only the byte counters are swapped to zero, so the next interval starts fresh; the active
  // count is left as it was.
  EXPECT_EQ(client.load(), 0u);
  EXPECT_EQ(host.load(), 0u);
  // The tick and CPU sample now hold this report's values, and the next report measures from them.
  EXPECT_EQ(prevTick, clock.Now());
  EXPECT_EQ(prev.TotalJiffies, 1000u);

  // The log fields appear in alphabetical key order. Whole-number percents print without decimals.
  auto lines = cap.Find("reporting relay stats");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"reporting relay stats\" active_connections_count=2 "
                          "client_bps=8000000 cpu_busy_percent=20 disk_used_percent=75 host_bps=2 "
                          "memory_percent=75"),
            std::string::npos)
      << lines[0];
  auto json = m.MarshalJSON();
  ASSERT_TRUE(json.ok());
  // The first 24 characters are exactly the opening brace, the action key and its value, and the
  // comma, so action must be the first key.
  EXPECT_EQ(json->substr(0, 24), "{\"action\":\"relay_stats\",");
}

TEST(StatsTest, FailedReadingsAreNullAndTheReportStillGoes) {
  log::Capture cap;
  FakeClock clock;
  // Both /proc reads fail with ENOENT, and the EACCES from statfs makes the disk reading fail too.
  FakeOS os;  // no /proc files at all
  os.statfsErr = EACCES;
  std::atomic<uint64_t> client{0}, host{0}, active{0};
  RecordingChannel channel;
  StatsLoopOptions opt;
  opt.clock = &clock;
  opt.os = &os;
  systemstats::CPUSample prev{10, 100};
  // The previous tick equals the current time, so the interval is zero.
  MonoTime prevTick = clock.Now();
  reportStats(channel, {&client, &host, &active}, clock.Now(), prev, prevTick, opt);

  ASSERT_EQ(channel.sent.size(), 1u);
  const auto& d = std::get<ws::RelayStatsData>(*channel.sent[0].Data);
  EXPECT_FALSE(d.CPUBusyPercent || d.MemoryPercent || d.DiskUsedPercent);
  EXPECT_EQ(d.ClientBitsPerSecond, 0);                 // an interval of zero
  EXPECT_EQ(prev, (systemstats::CPUSample{10, 100}));  // the last good sample is kept
  EXPECT_EQ(cap.Find("failed to read cpu stats").size(), 1u);
  EXPECT_EQ(cap.Find("failed to read memory stats").size(), 1u);
  EXPECT_EQ(cap.Find("failed to read disk stats").size(), 1u);
  // Absent readings are logged as <nil>.
  EXPECT_NE(cap.Find("reporting relay stats")[0].find(
                "cpu_busy_percent=<nil> disk_used_percent=<nil> host_bps=0 memory_percent=<nil>"),
            std::string::npos);
  auto json = channel.sent[0].MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"cpu_busy_percent\":null"), std::string::npos) << *json;
}

TEST(StatsTest, LoopReportsAtEveryTickUntilStopped) {
  log::Capture cap;
  FakeOS os;
  std::atomic<uint64_t> client{0}, host{0}, active{0};
  RecordingChannel channel;
  sync::Signal stop;
  StatsLoopOptions opt;
  // A 2 ms interval leaves room for about 15 ticks in the 30 ms sleep; only 3 are required, which
  // allows for scheduling delays.
  opt.interval = milliseconds(2);
  opt.os = &os;
  opt.stop = &stop;
  std::thread t([&] { statsLoop(channel, {&client, &host, &active}, RealClock().Now(), {}, opt); });
  // The recording channel is only read after the join.
  sync::Sleep(milliseconds(30));
  // Raising the signal ends statsLoop, and join waits for it to return before sent is read.
  stop.Raise();
  t.join();
  EXPECT_GE(channel.sent.size(), 3u);
}

}  // namespace
}  // namespace velto::relay
