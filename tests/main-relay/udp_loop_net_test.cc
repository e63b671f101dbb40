// udpLoop on a real relay socket, with hosts, clients and third parties as
// loopback UDP sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "main-relay/relay_testing.h"
#include "main-relay/udp_loop.h"
#include "main-relay/udp_peer.h"
#include "main-relay/utils/dtls_packets.h"
#include "sync/signal.h"

namespace velto::relay {
namespace {

using testing::Bytes;
using testing::UDPPeer;
namespace dtls = utils::testing;

constexpr uint64_t kCID = state::fullCID(0x01020304, 0x0a0b0c0d);

class UDPLoopNetTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = utils::RelaySocket::Listen(v6() ? *Endpoint::Parse("[::1]:0")
                                             : Endpoint::V4(127, 0, 0, 1, 0));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sock = std::move(s).value();
    relayAddr = sock->LocalAddr().value();
    loop = std::thread([this] {
      udpLoop(*sock, *store, *table, batches, clientBytes, hostBytes);
      returned.Raise();
    });
  }
  void TearDown() override {
    if (loop.joinable()) stopLoop();
  }
  // Closes the socket, as main does at shutdown, and waits for the loop.
  void stopLoop() {
    sock->Close();
    EXPECT_TRUE(returned.WaitFor(std::chrono::seconds(5))) << "udpLoop still running after Close";
    loop.join();
  }
  bool v6() const { return GetParam(); }

  std::unique_ptr<state::AttemptStore> store = state::NewAttemptStore();
  std::unique_ptr<state::ForwardTable> table = state::NewForwardTable().value();
  BatchQueue batches{kBatchQueueCapacity};
  std::atomic<uint64_t> clientBytes{0};
  std::atomic<uint64_t> hostBytes{0};
  std::unique_ptr<utils::RelaySocket> sock;
  Endpoint relayAddr;
  sync::Signal returned;
  std::thread loop;
};

INSTANTIATE_TEST_SUITE_P(Loopback, UDPLoopNetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(UDPLoopNetTest, AnswersProbes) {
  UDPPeer peer(v6());
  for (const char* probe : {"probe", "probe123"}) {
    peer.SendTo(testing::bytesOf(probe), relayAddr);
    auto d = peer.Recv();
    ASSERT_TRUE(d) << probe;
    EXPECT_EQ(d->bytes, testing::bytesOf("probak"));
    EXPECT_EQ(d->from, relayAddr);
  }
}

TEST_P(UDPLoopNetTest, PairsHostAndClientAndForwardsBothWays) {
  UDPPeer host(v6()), client(v6()), third(v6());
  testing::makeReady(*store, kCID);

  host.SendTo(dtls::cat({testing::bytesOf("heyyy"), dtls::cidBytes(kCID)}), relayAddr);
  const Bytes hello = testing::hello(1, dtls::cidExtension(kCID));
  client.SendTo(hello, relayAddr);
  auto d = host.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, hello);
  EXPECT_EQ(d->from, relayAddr);

  const Bytes up = dtls::cidRecord(kCID, dtls::filler(1200, 0x5a));
  client.SendTo(up, relayAddr);
  d = host.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, up);

  const Bytes down = dtls::cidRecord(kCID, dtls::filler(60000, 0xc3));
  host.SendTo(down, relayAddr);
  d = client.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, down);
  EXPECT_EQ(d->from, relayAddr);

  // A third party that knows the CID gets nothing through: the client's
  // next record, sent after it, is the next thing the host sees.
  third.SendTo(dtls::cidRecord(kCID, dtls::filler(10, 0xee)), relayAddr);
  const Bytes next = dtls::cidRecord(kCID, dtls::filler(20, 0x11));
  client.SendTo(next, relayAddr);
  d = host.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, next);
  EXPECT_FALSE(client.RecvNow());
  EXPECT_FALSE(third.RecvNow());

  stopLoop();
  EXPECT_EQ(clientBytes.load(), up.size() + next.size());
  EXPECT_EQ(hostBytes.load(), down.size());
  // Peers keep the family they came with: an IPv4 peer of the dual-stack
  // socket is stored as IPv4 and compares equal to its own address.
  const state::Session* s = table->Lookup(kCID);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->HostAddr, host.Addr());
  EXPECT_EQ(s->ClientAddr, client.Addr());
  EXPECT_EQ(s->HostAddr.family, v6() ? Endpoint::Family::kV6 : Endpoint::Family::kV4);
  size_t records = 0;
  while (auto b = batches.TryTake()) {
    ASSERT_EQ(b->n, 1);
    EXPECT_EQ(b->cids[0], kCID);
    records++;
  }
  EXPECT_EQ(records, 3u);
}

TEST_P(UDPLoopNetTest, CloseEndsTheLoopBlockedInRead) {
  // A probe round trip shows the loop is up; it then waits in Read.
  UDPPeer peer(v6());
  peer.SendTo(testing::bytesOf("probe"), relayAddr);
  ASSERT_TRUE(peer.Recv());
  stopLoop();
}

}  // namespace
}  // namespace velto::relay
