// The generator's traffic over loopback: through the baseline forwarder,
// and through the relay's data plane (the harness with the pairs' CIDs made
// ready up front), where it registers pairs and checks that every datagram
// reaches its pair's other end. Rates are low and nothing here is timed:
// the figures belong to the benchmark.
#include "load/traffic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "load/child.h"
#include "load/plan.h"

namespace velto::bench {
namespace {

std::string binary(const std::string& name) {
  const char* dir = std::getenv("VELTO_BINARY_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/bench/" + name;
}

LoadSettings gentle() {
  LoadSettings s;
  s.payload = 128;
  s.rate = 20000;
  s.warmup = milliseconds(50);
  s.measure = milliseconds(200);
  s.drain = milliseconds(100);
  return s;
}

void expectSane(const LoadResult& r) {
  EXPECT_GT(r.sent, 0u);
  EXPECT_GT(r.delivered, 0u);
  EXPECT_LE(r.deliveredOfSent, r.sent);
  EXPECT_EQ(r.misdelivered, 0u);
  EXPECT_GT(r.latency.Count(), 0u);
  EXPECT_GT(r.p99, 0u);
  EXPECT_GE(r.p99, r.p50);
  EXPECT_GT(r.peakRSSKiB, 0u);
}

TEST(TrafficTest, ThroughTheBaselineForwarder) {
  const std::string path = binary("velto-baseline-forwarder");
  if (path.empty() || access(path.c_str(), X_OK) != 0) GTEST_SKIP() << "no forwarder binary";
  struct Case {
    const char* name;
    bool reflect;
    Delivery delivery;
  };
  constexpr Case kCases[] = {{"fixed destination", false, Delivery::kLoopback},
                             {"reflector", true, Delivery::kSameEnd}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sock = GeneratorSocket::Open(1 << 20).value();
    ChildOptions opts;
    opts.pipeStdout = true;
    const std::string mode =
        c.reflect ? "-reflect" : "-dest=127.0.0.1:" + std::to_string(sock->Port());
    auto fwd = Child::Start({path, "-port=0", mode}, opts).value();
    const auto line = fwd->ReadLine(milliseconds(5000));
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->rfind("port ", 0), 0u) << *line;
    const Target target{static_cast<uint16_t>(std::stoi(line->substr(5))), fwd->Pid(), c.delivery};
    ASSERT_FALSE(WaitForForwarder(*sock, target, milliseconds(5000)));

    const auto pairs = MakePairs(3, 1);
    const Result<LoadResult> r = RunLoad(*sock, target, pairs, gentle());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    expectSane(*r);
    // Checked against the wrong delivery, the datagrams count as misdelivered.
    const Target wrong{target.port, target.pid, Delivery::kOtherEnd};
    const Result<LoadResult> w = RunLoad(*sock, wrong, pairs, gentle());
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_GT(w->misdelivered, 0u);
    fwd->Stop();
  }
}

TEST(TrafficTest, RegistersPairsWithTheRelayDataPlaneAndDeliversToTheOtherEnd) {
  const std::string path = binary("velto-bench-dataplane");
  if (path.empty() || access(path.c_str(), X_OK) != 0) GTEST_SKIP() << "no harness binary";
  auto sock = GeneratorSocket::Open(1 << 20).value();
  const auto pairs = MakePairs(40, 2);
  char dir[] = "/tmp/velto-traffic-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ready = std::string(dir) + "/ready.txt";
  {
    std::ofstream f(ready);
    // The last pair is never made ready: its set-up must fail.
    for (size_t i = 0; i + 1 < pairs.size(); i++) {
      f << pairs[i].clientHalf << " " << pairs[i].hostHalf << "\n";
    }
  }
  // The harness must be told its port (with port 0 we would not learn it):
  // take one that the system has just handed out.
  auto probe = GeneratorSocket::Open(1 << 16).value();
  const uint16_t port = probe->Port();
  probe.reset();
  ChildOptions opts;
  opts.logPath = std::string(dir) + "/relay.log";
  auto relay =
      Child::Start({path, "-udp-port=" + std::to_string(port), "-ready=" + ready}, opts).value();
  const Target target{port, relay->Pid(), Delivery::kOtherEnd};
  ASSERT_FALSE(WaitForForwarder(*sock, target, milliseconds(5000)));

  const std::span<const Pair> known(pairs.data(), pairs.size() - 1);
  const Result<SetupResult> setup = SetupPairs(*sock, target, known, milliseconds(10000));
  ASSERT_TRUE(setup.ok()) << setup.error().Message();
  EXPECT_EQ(setup->verified, known.size());

  const Result<SetupResult> unknown =
      SetupPairs(*sock, target, std::span<const Pair>(&pairs.back(), 1), milliseconds(500));
  EXPECT_FALSE(unknown.ok());

  const Result<LoadResult> r = RunLoad(*sock, target, known, gentle());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  expectSane(*r);
  relay->Stop();
  std::remove(ready.c_str());
  std::remove(opts.logPath.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace velto::bench
