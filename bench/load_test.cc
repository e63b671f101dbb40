// The load generator's pure parts: the latency histogram, the traffic plan
// and its datagrams (checked against the relay's own CID parser), and the
// /proc parsers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "load/histogram.h"
#include "load/plan.h"
#include "load/proc.h"
#include "main-relay/utils/cid.h"

namespace velto::bench {
namespace {

// The values sit at bucket edges (63/64/65, 127/128), in the middle of the range and at the top,
// up to the largest uint64, so Index must stay below kBuckets even for ~0, and the bucket it picks
// must start at or below v and reach past it.
TEST(LatencyHistogramTest, BucketsCoverEveryValueWithinOneSixtyFourth) {
  for (uint64_t v :
       {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{65}, uint64_t{127},
        uint64_t{128}, uint64_t{1000}, uint64_t{123456789}, uint64_t{1} << 40, ~uint64_t{0}}) {
    SCOPED_TRACE(v);
    const size_t i = LatencyHistogram::Index(v);
    ASSERT_LT(i, LatencyHistogram::kBuckets);
    EXPECT_LE(LatencyHistogram::Lower(i), v);
    EXPECT_LE(v - LatencyHistogram::Lower(i), LatencyHistogram::Width(i) - 1);
    // Bucket width may be at most max(v, 64)/64, so values under 64 get width-1 buckets and are
    // exact; for v = 1000 the width is at most 15, an error under 1/64.
    EXPECT_LE(LatencyHistogram::Width(i) * 64, std::max<uint64_t>(v, 64));
  }
}

TEST(LatencyHistogramTest, Quantiles) {
  LatencyHistogram h;
  // With nothing recorded, Quantile returns 0 rather than failing.
  EXPECT_EQ(h.Quantile(0.5), 0u);
  // 1 … 10,000 µs once each.
  for (uint64_t us = 1; us <= 10000; us++) h.Record(us * 1000);
  struct Case {
    double q;
    double want;
  };
  // With 10,000 evenly spaced samples, quantile q lies near q × 10,000 µs; for example 0.99 gives
  // 9,900 µs, which is 9.9e6 ns. The tolerance want/64 matches the bucket resolution checked
  // above.
  constexpr Case kCases[] = {{0.5, 5000e3}, {0.99, 9900e3}, {0.999, 9990e3}, {1.0, 10000e3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.q);
    EXPECT_NEAR(static_cast<double>(h.Quantile(c.q)), c.want, c.want / 64);
  }
  LatencyHistogram other;
  for (int i = 0; i < 10000; i++) other.Record(1);
  // Merge adds the other histogram's counts. Ten thousand samples of 1 ns plus the 10,000 spread
  // ones make 20,000, and half of them now equal 1, so the median falls exactly on 1; small values
  // are exact.
  h.Merge(other);
  EXPECT_EQ(h.Count(), 20000u);
  EXPECT_EQ(h.Quantile(0.5), 1u);
}

TEST(PlanTest, EveryEndpointIsDistinctAndAHostAddress) {
  // Ten thousand pairs with salt 3; every pair holds a host and a client address, so 20,000
  // distinct addresses are expected.
  const auto pairs = MakePairs(10000, 3);
  std::set<uint32_t> addrs;
  std::set<uint64_t> cids;
  for (const Pair& p : pairs) {
    for (in_addr a : {p.host, p.client}) {
      const uint32_t h = ntohl(a.s_addr);
      EXPECT_EQ(h >> 24, 127u);
      EXPECT_NE(h & 0xff, 0u);
      EXPECT_NE(h & 0xff, 255u);
      addrs.insert(h);
    }
    EXPECT_NE(p.clientHalf, 0u);
    EXPECT_NE(p.hostHalf, 0u);
    // The CID places the client half in the upper 32 bits and the host half in the lower 32.
    EXPECT_EQ(p.cid, (uint64_t{p.clientHalf} << 32) | p.hostHalf);
    cids.insert(p.cid);
  }
  EXPECT_EQ(addrs.size(), 20000u);
  EXPECT_EQ(cids.size(), 10000u);
  // Other salts give other CIDs.
  EXPECT_EQ(cids.count(MakePairs(1, 4)[0].cid), 0u);
  // Flow 2i goes client → host, 2i+1 host → client.
  EXPECT_EQ(SourceOf(pairs[7], 14).s_addr, pairs[7].client.s_addr);
  EXPECT_EQ(DestinationOf(pairs[7], 14).s_addr, pairs[7].host.s_addr);
  EXPECT_EQ(SourceOf(pairs[7], 15).s_addr, pairs[7].host.s_addr);
  EXPECT_EQ(DestinationOf(pairs[7], 15).s_addr, pairs[7].client.s_addr);
}

TEST(PlanTest, RecordsCarryTheirFieldsAndTheRelayReadsTheirCID) {
  for (size_t size : {size_t{64}, size_t{512}, size_t{1200}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> rec(size);
    // InitRecord prepares the buffer before WriteRecord fills in the CID and the fields at this
    // size.
    InitRecord(rec);
    const uint64_t cid = 0x1122334455667788ULL;
    WriteRecord(rec, cid, 99, RecordFields{12345, 987654321012345ULL, RecordKind::kVerify});
    // The relay's own parser must find the very CID that WriteRecord placed, at every payload
    // size.
    const utils::PacketCID parsed = utils::ParsePacketCID(rec);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.cid, cid);
    const auto f = ReadRecord(rec);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->flow, 12345u);
    EXPECT_EQ(f->sentNs, 987654321012345ULL);
    EXPECT_EQ(f->kind, RecordKind::kVerify);
    // The DTLS length field covers the rest of the datagram.
    EXPECT_EQ(size_t{rec[19]} << 8 | rec[20], size - 21);
  }
  // A buffer with a different first byte and zeros after it is not taken for a record.
  std::vector<uint8_t> other(64, 0);
  other[0] = 25;
  EXPECT_FALSE(ReadRecord(other).has_value());
  // Twenty bytes is shorter than the 21-byte header implied by the length check above, so
  // ReadRecord rejects it.
  EXPECT_FALSE(ReadRecord(std::vector<uint8_t>(20, 25)).has_value());
}

TEST(PlanTest, RegistrationDatagramsNameTheCID) {
  // Client half 7, host half 9.
  const uint64_t cid = (uint64_t{7} << 32) | 9;
  const auto hey = HeyyyDatagram(cid);
  // After "heyyy" come the host half and then the client half, each as 4 little-endian bytes.
  const std::vector<uint8_t> want = {'h', 'e', 'y', 'y', 'y', 9, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(hey, want);

  const auto hello = ClientHelloDatagram(cid);
  ASSERT_GE(hello.size(), 14u);
  // Content type 22 (handshake), and at offset 13, just past the DTLS record header, handshake
  // type 1 (ClientHello).
  EXPECT_EQ(hello[0], 22);
  EXPECT_EQ(hello[13], 1);
  const Result<uint64_t> parsed = utils::ParseHandshakeCID(hello, 1);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(*parsed, cid);
  EXPECT_EQ(utils::ParsePacketCID(hello).cid, cid);
  // The same CID must come back through the handshake parser, the packet parser and the
  // generator's own ClientHelloCID.
  EXPECT_EQ(ClientHelloCID(hello), cid);
  EXPECT_FALSE(ClientHelloCID(hey).has_value());
}

TEST(ProcTest, Parsers) {
  // A command name with spaces and a parenthesis; utime 250, stime 50.
  const std::string stat =
      "4242 (udp loop) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 12345 "
      "1000000 500 18446744073709551615";
  // The sum 250 + 50 = 300 comes out only if fields are counted after the last ')', since the
  // command name itself contains ") x".
  EXPECT_EQ(ParseStatCPUTicks(stat), 300u);
  // A line that ends before the utime and stime fields yields nullopt.
  EXPECT_FALSE(ParseStatCPUTicks("4242 (x) S 1 2").has_value());

  const std::string status =
      "Name:\tvelto-relay\nVmPeak:\t  80000 kB\nVmHWM:\t   12345 kB\n"
      "VmRSS:\t   11111 kB\n";
  EXPECT_EQ(ParseStatusKiB(status, "VmHWM"), 12345u);
  EXPECT_EQ(ParseStatusKiB(status, "VmRSS"), 11111u);
  // A key that is absent from the status text yields nullopt, not 0.
  EXPECT_FALSE(ParseStatusKiB(status, "VmSwap").has_value());

  const auto cpu = ParseMachineCPU("cpu  100 5 50 1000 20 3 7 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(cpu.has_value());
  // Busy counts user, nice, system, irq and softirq (160) and leaves out idle and iowait. Total
  // adds those two back in (1180).
  EXPECT_EQ(cpu->busy, 100u + 5 + 50 + 3 + 7);
  EXPECT_EQ(cpu->total, 100u + 5 + 50 + 1000 + 20 + 3 + 7);

  // Port 41000 is A028; the last column is the drop count.
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  1: 00000000:A028 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
      "0 111 2 0000000000000000 17\n"
      "  2: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
      "0 112 2 0000000000000000 99\n";
  // Only the row whose local port is 41000 counts. A port with no row gives nullopt.
  EXPECT_EQ(ParseUDPDrops(udp, 41000), 17u);
  EXPECT_FALSE(ParseUDPDrops(udp, 41001).has_value());
}

}  // namespace
}  // namespace velto::bench
