/*
 * Exercises the Linux relay socket with its batched packet reader and writer on IPv4 and IPv6
 * loopback. Each test gets a fresh RelaySocket on an ephemeral port, plus a PacketReader and a
 * PacketWriter built on that same socket, and talks to it through UDPPeer test peers. Reads and
 * writes are checked for whole datagrams, source and destination addresses, a cap of 32 packets
 * per call, a failed send cutting a batch short, and Close waking a blocked Read. The last tests
 * check the log lines that report granted socket buffer sizes against a request.
 */
#include "main-relay/utils/udp_io_linux.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>
#include <string>
#include <vector>

#include "base/log.h"
#include "main-relay/relay_testing.h"
#include "main-relay/udp_peer.h"

namespace velto::utils {
namespace {

using relay::testing::Bytes;
using relay::testing::UDPPeer;
using relay::testing::untimedLines;
using ::testing::ElementsAre;

// Builds a payload of size bytes, each equal to i truncated to 8 bits, so the first byte tags the
// packet (i = 33 gives 33, i = 300 would give 44). A size of 0 yields an empty payload with no
// tag.
Bytes numbered(size_t i, size_t size) {
  Bytes b(size, static_cast<uint8_t>(i));
  if (!b.empty()) b[0] = static_cast<uint8_t>(i);
  return b;
}

// Runs over an IPv4 and an IPv6 loopback. The relay socket is always the
// dual-stack kind: for IPv4 it is bound to ::ffff:127.0.0.1, so IPv4 peers
// arrive as mapped addresses, as they do on the relay's wildcard socket.
class UDPIOTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; the real one is read back through LocalAddr into
    // relayAddr, which is where peers send.
    auto s =
        RelaySocket::Listen(v6() ? *Endpoint::Parse("[::1]:0") : Endpoint::V4(127, 0, 0, 1, 0));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sock = std::move(s).value();
    relayAddr = sock->LocalAddr().value();
    // Reader and writer both work on the one socket, so closing sock also ends their calls, as
    // CloseEndsABlockedRead checks.
    reader = NewPacketReader(*sock);
    writer = NewPacketWriter(*sock);
  }
  bool v6() const { return GetParam(); }
  // Largest UDP payload: 65535 minus the 8-byte UDP header for IPv6, whose length field excludes
  // its own header, and minus a further 20-byte IPv4 header for IPv4.
  size_t maxPayload() const { return v6() ? 65527 : 65507; }

  std::unique_ptr<RelaySocket> sock;
  Endpoint relayAddr;
  std::unique_ptr<PacketReader> reader;
  std::unique_ptr<PacketWriter> writer;
  // 40 slots, more than the 32 a single Read fills, so the cap shows up instead of the buffer
  // size.
  std::vector<Packet> out = std::vector<Packet>(40);
};

// The bool parameter names the instances IPv4 (false) and IPv6 (true).
INSTANTIATE_TEST_SUITE_P(Loopback, UDPIOTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(UDPIOTest, SocketIsDualStack) {
  // The relay socket is AF_INET6 in both instances, yet its address keeps the family it was asked
  // for.
  EXPECT_EQ(sock->Family(), AF_INET6);
  EXPECT_EQ(relayAddr.family, v6() ? Endpoint::Family::kV6 : Endpoint::Family::kV4);
  if (v6()) return;  // binding a plain IPv6 address makes the kernel set IPV6_V6ONLY itself
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(sock->Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
}

TEST_P(UDPIOTest, ReadReturnsWholeDatagramsWithTheirSources) {
  UDPPeer a(v6()), b(v6());
  const Bytes big = numbered(7, maxPayload());
  // All three datagrams are queued before Read, so one call returns them in arrival order: a
  // one-byte one, an empty one from a second peer, and a maximum-size one.
  a.SendTo({'x'}, relayAddr);
  b.SendTo({}, relayAddr);
  a.SendTo(big, relayAddr);

  auto n = reader->Read(out);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(Bytes(out[0].Buf.begin(), out[0].Buf.end()), Bytes{'x'});
  EXPECT_EQ(out[1].Buf.size(), 0u) << "an empty datagram is returned, with its source";
  // The empty datagram must still carry its sender, b, not a.
  EXPECT_EQ(out[1].Addr, b.Addr());
  EXPECT_EQ(Bytes(out[2].Buf.begin(), out[2].Buf.end()), big);
  // An IPv4 peer is an IPv4 Endpoint, not ::ffff:127.0.0.1, so it equals
  // what the peer itself sees.
  EXPECT_EQ(out[0].Addr, a.Addr());
  EXPECT_EQ(out[0].Addr.family, v6() ? Endpoint::Family::kV6 : Endpoint::Family::kV4);
  EXPECT_EQ(out[2].Buf.size_bytes(), maxPayload());
}

// 40 datagrams wait but one Read takes at most 32; the next Read returns the remaining 8.
TEST_P(UDPIOTest, ReadFillsAtMost32) {
  UDPPeer a(v6());
  for (size_t i = 0; i < 40; i++) a.SendTo(numbered(i, 3), relayAddr);

  auto n = reader->Read(out);  // 40 entries offered
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 32u);
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(out[i].Buf[0], i);
  n = reader->Read(out);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 8u);
  // The second batch starts with the 33rd packet, whose tag is 32, so nothing was lost or
  // reordered between calls.
  EXPECT_EQ(out[0].Buf[0], 32);

  // Nothing to fill: returns at once instead of waiting for a datagram.
  n = reader->Read(std::span<Packet>());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_P(UDPIOTest, WriteSendsEachPacketToItsDestination) {
  UDPPeer a(v6()), b(v6());
  Bytes one = numbered(1, 100), two = numbered(2, maxPayload()), three = numbered(3, 1);
  // Three packets to two peers; a must receive one and three in that order, b only two.
  const Packet batch[] = {{one, a.Addr()}, {two, b.Addr()}, {three, a.Addr()}};
  // A falsy SockErr means every packet was sent.
  ASSERT_FALSE(writer->Write(batch));

  auto d = a.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, one);
  // Replies appear to come from the address the peers send to.
  EXPECT_EQ(d->from, relayAddr);
  d = a.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, three);
  d = b.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, two);

  EXPECT_FALSE(writer->Write({})) << "an empty batch succeeds";
}

TEST_P(UDPIOTest, WriteSendsOnlyTheFirst32) {
  UDPPeer a(v6());
  std::vector<Bytes> bytes;
  for (size_t i = 0; i < 40; i++) bytes.push_back(numbered(i, 4));
  std::vector<Packet> batch;
  for (Bytes& b : bytes) batch.push_back({b, a.Addr()});
  ASSERT_FALSE(writer->Write(batch));
  const Bytes sentinel = {'e', 'n', 'd'};
  // Sent after the batch on the same socket; over loopback it arrives after any batch packet, so
  // if a 33rd packet had gone out it would come before the sentinel.
  ASSERT_FALSE(sock->SendTo(sentinel, a.Addr()));

  for (size_t i = 0; i < 32; i++) {
    auto d = a.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytes[i]);
  }
  auto d = a.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, sentinel) << "packets after the 32nd are not sent";
}

TEST_P(UDPIOTest, FailedSendDropsTheRestOfTheBatch) {
  UDPPeer a(v6());
  Endpoint portZero = a.Addr();
  // With port zero the sendmmsg call fails, here with EINVAL.
  portZero.port = 0;  // the kernel refuses to send there
  Bytes one = {1}, two = {2}, three = {3};

  const Packet failsFirst[] = {{one, portZero}, {two, a.Addr()}};
  SockErr err = writer->Write(failsFirst);
  // The code is the errno of the failed send, and the message prefixes the call name.
  EXPECT_EQ(err.code, EINVAL);
  EXPECT_EQ(err.ToError().Message(), "sendmmsg: Invalid argument");

  // Here the first packet is sent, the second fails and the third is dropped; in the earlier batch
  // the failure came first, so nothing was sent.
  const Packet failsSecond[] = {{one, a.Addr()}, {two, portZero}, {three, a.Addr()}};
  err = writer->Write(failsSecond);
  EXPECT_EQ(err.code, EINVAL);

  // a must see only the `one` from failsSecond and then the sentinel: neither packet after a
  // failure went out.
  const Bytes sentinel = {'e', 'n', 'd'};
  ASSERT_FALSE(sock->SendTo(sentinel, a.Addr()));
  auto d = a.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, one);
  d = a.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, sentinel);
}

TEST_P(UDPIOTest, CloseEndsABlockedRead) {
  // Read runs on another thread; the future carries its result back.
  auto blocked = std::async(std::launch::async, [&] { return reader->Read(out); });
  // The read is waiting (or about to); either way Close must end it.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  sock->Close();
  // Five seconds bounds the wait, so a Read that Close never ends fails the test instead of
  // hanging it.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Read still blocked after Close";
  const Result<size_t> r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrSocketClosed));

  // Everything after Close fails at once.
  EXPECT_TRUE(reader->Read(out).error().Is(ErrSocketClosed));
  Bytes one = {1};
  const Packet batch[] = {{one, relayAddr}};
  // Write and SendTo report EBADF, while Read and SetReadBuffer report ErrSocketClosed.
  EXPECT_EQ(writer->Write(batch).code, EBADF);
  EXPECT_EQ(sock->SendTo(one, relayAddr).code, EBADF);
  EXPECT_TRUE(sock->SetReadBuffer(1 << 16).Is(ErrSocketClosed));
  sock->Close();  // idempotent
}

TEST_P(UDPIOTest, PortInUseIsRecognisable) {
  // relayAddr holds the port already bound, so a second Listen on it must fail with EADDRINUSE.
  auto again = RelaySocket::Listen(relayAddr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Errno(), EADDRINUSE);
  EXPECT_THAT(again.error().Message(), ::testing::HasSubstr("bind: Address already in use"));
}

TEST_P(UDPIOTest, LogsTheGrantedBufferSizes) {
  // Sets both buffers to 64 KiB first, so the first log line reports 65536 each way.
  ASSERT_FALSE(sock->SetReadBuffer(1 << 16));
  ASSERT_FALSE(sock->SetWriteBuffer(1 << 16));
  log::Capture cap{log::kDebug};
  // Granted matches the request, so this logs at INFO.
  LogSocketBuffers(*sock, 1 << 16);
  // Far above any net.core.rmem_max: the kernel grants less.
  LogSocketBuffers(*sock, 1 << 30);
  sock->Close();
  // Reading sizes from a closed socket fails and is logged as a WARN with the error.
  LogSocketBuffers(*sock, 1 << 16);
  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=INFO msg=\"UDP socket buffers\" read=65536 write=65536",
                          "level=WARN msg=\"UDP socket buffers smaller than requested; raise "
                          "net.core.rmem_max and net.core.wmem_max (see readme)\" read=65536 "
                          "write=65536 requested=1073741824",
                          "level=WARN msg=\"failed to read UDP socket buffer sizes\" "
                          "error=\"use of closed relay socket\""));
}

// LogSocketBufferSizes halves the kernel's reported sizes before comparing them: 16777216 logs as
// 8388608, which equals the request and logs INFO; 425984 gives 212992 and 16777214 gives 8388607,
// each below 8388608, so those log WARN with the request.
TEST(UDPIOLogTest, BufferReportAgainstTheRequest) {
  struct Case {
    int kernelRead, kernelWrite, requested;
    const char* want;
  };
  constexpr Case kCases[] = {
      {16777216, 16777216, 8388608,
       "level=INFO msg=\"UDP socket buffers\" read=8388608 write=8388608"},
      {425984, 16777216, 8388608,
       "level=WARN msg=\"UDP socket buffers smaller than requested; raise net.core.rmem_max and "
       "net.core.wmem_max (see readme)\" read=212992 write=8388608 requested=8388608"},
      {16777216, 16777214, 8388608,
       "level=WARN msg=\"UDP socket buffers smaller than requested; raise net.core.rmem_max and "
       "net.core.wmem_max (see readme)\" read=8388608 write=8388607 requested=8388608"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    log::Capture cap{log::kDebug};
    LogSocketBufferSizes(c.kernelRead, c.kernelWrite, c.requested);
    EXPECT_THAT(untimedLines(cap), ElementsAre(c.want));
  }
}

}  // namespace
}  // namespace velto::utils
