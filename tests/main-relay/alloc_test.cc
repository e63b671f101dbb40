// Nothing on the per-datagram path allocates: operator new is counted on
// this thread around the handling of prepared batches and around batched
// I/O on a real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "main-relay/relay_testing.h"
#include "main-relay/udp_loop.h"
#include "main-relay/udp_peer.h"
#include "main-relay/utils/dtls_packets.h"
#include "support/alloc_counter.h"

namespace velto::relay {
namespace {

using testing::Bytes;
namespace dtls = utils::testing;

// Counts this thread's allocations while fn runs.
template <typename F>
long allocationsDuring(F&& fn) {
  ::velto::testing::AllocationCounter counter;
  fn();
  return static_cast<long>(counter.Count());
}

constexpr uint64_t kCID = state::fullCID(7, 9);
const Endpoint kHost = Endpoint::V4(203, 0, 113, 5, 7000);
const Endpoint kClient = Endpoint::V4(198, 51, 100, 9, 4000);
const Endpoint kThird = Endpoint::V4(192, 0, 2, 66, 4000);

TEST(AllocationTest, HandlingABatchAllocatesNothing) {
  // The production level: per-datagram lines are debug and stay unwritten.
  log::Logger quiet(log::kInfo, [](std::string_view) {});
  log::SetDefault(&quiet);

  FakeClock clock;
  auto store = state::NewAttemptStore(clock);
  auto table = state::NewForwardTable(state::ClockNowFunc(clock)).value();
  BatchQueue batches(kBatchQueueCapacity);
  std::atomic<uint64_t> clientBytes{0}, hostBytes{0};
  testing::FakeBatchIO io;
  PacketLoop loop(io, {*store, *table, batches, clientBytes, hostBytes, clock});

  testing::makeReady(*store, kCID);
  Bytes hey = dtls::cat({testing::bytesOf("heyyy"), dtls::cidBytes(kCID)});
  Bytes hello = testing::hello(1, dtls::cidExtension(kCID));
  const utils::Packet registration[] = {{hey, kHost}, {hello, kClient}};
  loop.ProcessBatch(registration, 1);
  ASSERT_EQ(table->Lookup(kCID)->ClientAddr, kClient);

  // Every kind of datagram the loop sees after registration. (A ClientHello
  // that registers its client again writes an info line, which formats; it
  // comes once per handshake, not per datagram.)
  std::vector<Bytes> data = {
      dtls::cidRecord(kCID, dtls::filler(1200)),
      dtls::cidRecord(kCID, dtls::filler(60)),
      dtls::cat({dtls::record(22, dtls::filler(40, 16)), dtls::cidRecord(kCID)}),
      dtls::cidRecord(0x1234),
      testing::bytesOf("probe"),
      {},
      dtls::filler(13, 25),
      hey,
      testing::hello(1, dtls::extension(54, {4, 1, 2, 3, 4})),
  };
  std::vector<utils::Packet> batch;
  const Endpoint from[] = {kClient, kHost,   kClient, kClient, kThird,
                           kClient, kClient, kHost,   kThird};
  while (batch.size() < utils::kBatchSize) {
    const size_t i = batch.size() % data.size();
    batch.push_back({data[i], from[i]});
  }
  batch.push_back({data[0], kThird});  // beyond 32: ignored

  // One round first: the CID parser builds its constant errors on first use.
  loop.ProcessBatch(batch, 2);
  EXPECT_EQ(allocationsDuring([&] {
              for (int round = 0; round < 100; round++) {
                // Keeps the fake's records within their reserve.
                io.written.clear();
                io.writeSizes.clear();
                io.replies.clear();
                loop.ProcessBatch(batch, 2);
              }
            }),
            0);
  EXPECT_GT(clientBytes.load(), 0u);
  EXPECT_GT(hostBytes.load(), 0u);

  io.writeErr = EPERM;  // the failure path too
  EXPECT_EQ(allocationsDuring([&] { loop.ProcessBatch(batch, 3); }), 0);
  log::SetDefault(nullptr);
}

TEST(AllocationTest, BatchedSocketIOAllocatesNothing) {
  auto sock = utils::RelaySocket::Listen(Endpoint::V4(127, 0, 0, 1, 0)).value();
  const Endpoint relayAddr = sock->LocalAddr().value();
  auto reader = utils::NewPacketReader(*sock);
  auto writer = utils::NewPacketWriter(*sock);
  testing::UDPPeer peer(false);
  for (int i = 0; i < 32; i++) peer.SendTo(Bytes(100 + i, 1), relayAddr);
  std::array<utils::Packet, utils::kBatchSize> in;

  size_t n = 0;
  utils::SockErr werr;
  EXPECT_EQ(allocationsDuring([&] {
              auto r = reader->Read(in);
              if (!r.ok()) return;
              n = *r;
              for (size_t i = 0; i < n; i++) in[i].Addr = peer.Addr();
              werr = writer->Write(std::span<const utils::Packet>(in.data(), n));
              if (!werr) werr = sock->SendTo(in[0].Buf, peer.Addr());
            }),
            0);
  EXPECT_EQ(n, 32u);
  EXPECT_FALSE(werr);
  for (int i = 0; i < 33; i++) ASSERT_TRUE(peer.Recv());
}

}  // namespace
}  // namespace velto::relay
