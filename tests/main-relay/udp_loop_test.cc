/*
 * Tests PacketLoop, which sorts each received datagram into a probe, a registration, a DTLS record
 * carrying a CID, or junk, and forwards records between the host and client that the forward table
 * holds for that CID. A Harness connects the loop to a fake batch IO, an attempt store, a forward
 * table, a bounded queue of CID batches and two byte counters. Tests feed batches through
 * ProcessBatch or Run. They then check what the fake wrote or replied, the counters, the queued
 * cidBatches and the table. Sessions are usually registered through the loop itself: makeReady
 * puts the CID in the store, then the host sends "heyyy" and the client sends a ClientHello.
 */
#include "main-relay/udp_loop.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "main-relay/relay_testing.h"
#include "main-relay/utils/cid.h"
#include "main-relay/utils/dtls_packets.h"

namespace velto::relay {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::untimedLines;
namespace dtls = utils::testing;

// Two distinct CIDs built by state::fullCID; most tests pair kCID, and kOtherCID is only made
// ready or paired where a test needs a second session.
constexpr uint64_t kCID = state::fullCID(7, 9);
constexpr uint64_t kOtherCID = state::fullCID(8, 10);
// The batch time that Harness::process passes to every ProcessBatch; counted CID batches must
// carry it back unchanged as seenAt.
constexpr int64_t kSeenAt = 1772615730;
const Endpoint kHost = Endpoint::V4(203, 0, 113, 5, 7000);
const Endpoint kClient = Endpoint::V4(198, 51, 100, 9, 4000);
const Endpoint kThird = Endpoint::V4(192, 0, 2, 66, 4000);
// Same address as kClient but a different port, so the tests can show that a session matches whole
// endpoints and not just the address.
const Endpoint kClientOtherPort = Endpoint::V4(198, 51, 100, 9, 4001);

// The literal text followed by the CID's eight wire bytes, least significant first; sent from the
// host for a ready CID, it registers the host side.
Bytes heyyy(uint64_t cid) { return dtls::cat({testing::bytesOf("heyyy"), dtls::cidBytes(cid)}); }
// A ClientHello whose connection_id extension carries the CID; sent from the client after the
// host's heyyy, it registers the client side.
Bytes clientHello(uint64_t cid) { return testing::hello(1, dtls::cidExtension(cid)); }
// A connection-ID record has 11 header bytes, 8 CID bytes and a 2-byte length before the body, so
// the default body of 24 gives a 45-byte datagram.
Bytes record(uint64_t cid, size_t bodySize = 24) {
  return dtls::cidRecord(cid, dtls::filler(bodySize));
}

// The packet loop over in-memory batches, with its own store, table, queue
// and counters.
struct Harness {
  // Tests pass 1 here so the queue fills after a single counted batch.
  explicit Harness(size_t queueCapacity = kBatchQueueCapacity) : batches(queueCapacity) {}

  // A packet viewing a copy of b that lives as long as the harness.
  utils::Packet packet(Bytes b, const Endpoint& from) {
    // A deque keeps existing elements in place on push_back, so spans handed out earlier stay
    // valid; a vector could reallocate under them.
    data.push_back(std::move(b));
    return {std::span<uint8_t>(data.back()), from};
  }
  // Every batch gets the same time, kSeenAt, so tests can compare seenAt exactly.
  void process(const std::vector<utils::Packet>& batch) { loop.ProcessBatch(batch, kSeenAt); }

  // Registers a session through the loop itself (host first), then forgets
  // what the registration wrote.
  void pair(uint64_t cid, const Endpoint& host, const Endpoint& client) {
    // The CID must be ready in the store before the heyyy, or registration has nothing to match.
    testing::makeReady(*store, cid);
    // The heyyy must come before the ClientHello: a ClientHello for a ready CID without a host is
    // dropped, as one case below shows.
    process({packet(heyyy(cid), host), packet(clientHello(cid), client)});
    // ASSERT in a void helper only returns from pair; the calling test keeps running after a
    // failure.
    ASSERT_EQ(table->Lookup(cid)->ClientAddr, client);
    // Registration forwards the ClientHello to the host, so the writes are cleared to leave only
    // the test's own traffic. Replies and the CID queue are not touched, and the uncounted cases
    // below rely on registration queuing no CID batch.
    io.written.clear();
    io.writeSizes.clear();
  }

  // Takes batches until TryTake reports the queue empty, in the order they were queued.
  std::vector<cidBatch> drainBatches() {
    std::vector<cidBatch> out;
    while (auto b = batches.TryTake()) out.push_back(*b);
    return out;
  }

  FakeClock clock;
  // Members are constructed in declaration order, so store, table, batches, counters, io and clock
  // all exist before loop binds references to them.
  std::unique_ptr<state::AttemptStore> store = state::NewAttemptStore(clock);
  std::unique_ptr<state::ForwardTable> table =
      state::NewForwardTable(state::ClockNowFunc(clock)).value();
  BatchQueue batches;
  std::atomic<uint64_t> clientBytes{0};
  std::atomic<uint64_t> hostBytes{0};
  testing::FakeBatchIO io;
  // The loop takes the store, the table, the queue, both counters and the clock by reference, so
  // tests see its effects directly through these members.
  PacketLoop loop{io, PacketLoopDeps{*store, *table, batches, clientBytes, hostBytes, clock}};
  std::deque<Bytes> data;  // stable addresses for the packets' bytes
};

// Only the first n entries of the cids array are filled; the rest are ignored.
std::vector<uint64_t> cidsOf(const cidBatch& b) {
  return std::vector<uint64_t>(b.cids.begin(), b.cids.begin() + b.n);
}

// One datagram against a session of kCID between kHost and kClient (and a
// ready but unregistered kOtherCID).
TEST(PacketLoopTest, ClassifiesAndForwardsOneDatagram) {
  enum Want { kNothing, kProbak, kToHost, kToClient };
  struct Case {
    const char* name;
    Bytes (*datagram)();
    const Endpoint& from;
    Want want;
    // When true, the datagram's full size goes to the counter for its direction, and kCID is
    // queued in one batch.
    bool counted;  // bytes counted and CID reported
  };
  const Case kCases[] = {
      {"probe", [] { return testing::bytesOf("probe"); }, kThird, kProbak, false},
      {"probe with more bytes", [] { return testing::bytesOf("probe123"); }, kClient, kProbak,
       false},
      {"prob is no probe", [] { return testing::bytesOf("prob"); }, kClient, kNothing, false},
      {"probe before a CID record is never forwarded",
       [] {
         // The probe prefix decides the class, so the valid record after it is never looked at.
         return dtls::cat({testing::bytesOf("probe"), record(kCID)});
       },
       kClient, kProbak, false},
      {"heyyy with 3 more bytes", [] { return testing::bytesOf("heyyy\x01\x02\x03"); }, kClient,
       kNothing, false},
      {"heyyy is never forwarded",
       [] {
         return dtls::cat({heyyy(kCID), record(kCID)});
       },
       kClient, kNothing, false},
      {"heyyy of a third party moves no host", [] { return heyyy(kCID); }, kThird, kNothing, false},
      {"zero length", [] { return Bytes{}; }, kClient, kNothing, false},
      {"record from the client", [] { return record(kCID); }, kClient, kToHost, true},
      {"record from the host", [] { return record(kCID, 500); }, kHost, kToClient, true},
      {"record from a third party", [] { return record(kCID); }, kThird, kNothing, false},
      {"record from the client's address on another port", [] { return record(kCID); },
       kClientOtherPort, kNothing, false},
      {"record of an unknown CID", [] { return record(0x1234); }, kClient, kNothing, false},
      {"record of a ready but unregistered CID", [] { return record(kOtherCID); }, kClient,
       kNothing, false},
      {"13 bytes", [] { return dtls::filler(13, 25); }, kClient, kNothing, false},
      {"record of CID 0", [] { return record(0); }, kClient, kNothing, false},
      {"ClientHello goes to the host uncounted", [] { return clientHello(kCID); }, kClient, kToHost,
       false},
      {"rejected ClientHello is dropped although a record follows",
       [] {
         // A connection_id extension whose length byte is 4 is rejected. ParsePacketCID on its own
         // would fall back to the trailing record and find kCID, but the loop still drops the
         // whole datagram.
         return dtls::cat({testing::hello(1, dtls::extension(54, {4, 1, 2, 3, 4})), record(kCID)});
       },
       kClient, kNothing, false},
      {"ClientHello for a ready CID before its host", [] { return clientHello(kOtherCID); },
       kClient, kNothing, false},
      {"flight: handshake record, then a CID record",
       [] {
         // A non-hello handshake record (type 22) comes first; the CID is taken from the second
         // record, and the datagram is forwarded and counted like a bare record.
         return dtls::cat({dtls::record(22, dtls::filler(40, 16)), record(kCID)});
       },
       kClient, kToHost, true},
      {"ServerHello from the host", [] { return testing::hello(2, dtls::cidExtension(kCID)); },
       kHost, kToClient, true},
  };
  // Each case gets a fresh harness and session, so no case sees another's writes, counters or
  // queue.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.pair(kCID, kHost, kClient);
    // Ready in the store but never paired, so its records and ClientHello have no session to
    // reach.
    testing::makeReady(*h.store, kOtherCID);

    const utils::Packet p = h.packet(c.datagram(), c.from);
    h.process({p});

    if (c.want == kProbak) {
      ASSERT_EQ(h.io.replies.size(), 1u);
      EXPECT_EQ(Bytes(h.io.replies[0].bytes.begin(), h.io.replies[0].bytes.end()),
                testing::bytesOf("probak"));
      EXPECT_EQ(h.io.replies[0].to, c.from);
    } else {
      EXPECT_THAT(h.io.replies, IsEmpty());
    }
    if (c.want == kToHost || c.want == kToClient) {
      ASSERT_EQ(h.io.writeSizes, std::vector<size_t>{1});
      EXPECT_EQ(h.io.written[0].Addr, c.want == kToHost ? kHost : kClient);
      // Forwarding reuses the receive buffer: the written packet points at the same bytes, with no
      // copy.
      EXPECT_EQ(h.io.written[0].Buf.data(), p.Buf.data()) << "sent from the receive buffer";
      EXPECT_EQ(h.io.written[0].Buf.size(), p.Buf.size());
    } else {
      EXPECT_THAT(h.io.writeSizes, IsEmpty());
    }
    const uint64_t size = p.Buf.size();
    // Client-to-host traffic counts as clientBytes and host-to-client traffic as hostBytes, using
    // the whole datagram size including headers.
    EXPECT_EQ(h.clientBytes.load(), c.counted && c.want == kToHost ? size : 0);
    EXPECT_EQ(h.hostBytes.load(), c.counted && c.want == kToClient ? size : 0);
    const auto batches = h.drainBatches();
    if (c.counted) {
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_EQ(cidsOf(batches[0]), std::vector<uint64_t>{kCID});
      EXPECT_EQ(batches[0].seenAt, kSeenAt);
    } else {
      EXPECT_THAT(batches, IsEmpty());
    }
    // The session itself is never moved by any of these datagrams.
    EXPECT_EQ(h.table->Lookup(kCID)->HostAddr, kHost);
    EXPECT_EQ(h.table->Lookup(kCID)->ClientAddr, kClient);
  }
}

TEST(PacketLoopTest, HalfOpenAndSelfPairedSessions) {
  Harness h;
  // A client known but no host: its records go nowhere.
  state::Session* s = h.table->Insert(kCID);
  s->ClientAddr = kClient;
  // Client and host on one Endpoint: its records go to the host, as client bytes.
  state::Session* self = h.table->Insert(kOtherCID);
  self->ClientAddr = kThird;
  // With both ends on kThird, a record from kThird is treated as coming from the client: it goes
  // to the host address and counts as client bytes.
  self->HostAddr = kThird;

  const Bytes r = record(kOtherCID);
  h.process({h.packet(record(kCID), kClient), h.packet(r, kThird)});
  // One write only: the half-open session's record has no host to go to.
  ASSERT_EQ(h.io.written.size(), 1u);
  EXPECT_EQ(h.io.written[0].Addr, kThird);
  EXPECT_EQ(h.clientBytes.load(), r.size());
  EXPECT_EQ(h.hostBytes.load(), 0u);
}

TEST(PacketLoopTest, ThirdPartyRefreshesTheSession) {
  Harness h;
  h.pair(kCID, kHost, kClient);
  // Moves the clock 20 s past registration so the refresh shows up as a new LastActive.
  h.clock.Advance(seconds(20));
  h.process({h.packet(record(kCID), kThird)});
  EXPECT_THAT(h.io.writeSizes, IsEmpty());
  // LastActive holds 32-bit seconds, so the wall time is narrowed the same way before comparing.
  const auto now = static_cast<uint32_t>(UnixSeconds(h.clock.WallNow()));
  // Read through HomeSlot because the refreshed entry is the one in the CID's home slot of the
  // table.
  EXPECT_EQ(h.table->Slot(state::HomeSlot(kCID))->LastActive, now);
}

// In the relay the table's clock is the time of the batch being handled.
TEST(PacketLoopTest, TableOnBatchSecondsTakesEachBatchsTime) {
  Harness h;
  BatchSeconds seconds;
  // A second table whose clock is BatchSeconds, so its time comes from each batch and not from the
  // FakeClock.
  auto table = state::NewForwardTable(seconds.NowFunc()).value();
  // Passing &seconds lets the loop set the batch time before it touches the table.
  PacketLoop loop{h.io, PacketLoopDeps{*h.store, *table, h.batches, h.clientBytes, h.hostBytes,
                                       h.clock, &seconds}};
  testing::makeReady(*h.store, kCID);
  const Bytes hey = heyyy(kCID);
  // A heyyy alone registers the host and stamps the session with this batch's time.
  loop.ProcessBatch(std::vector<utils::Packet>{h.packet(hey, kHost)}, 1'000'000);
  EXPECT_EQ(table->Lookup(kCID)->LastActive, 1'000'000u);
  const Bytes r = record(kCID);
  // The time (1 << 32) + 7 = 4294967303 keeps only its low 32 bits in LastActive, giving 7.
  loop.ProcessBatch(std::vector<utils::Packet>{h.packet(r, kHost)}, (int64_t{1} << 32) + 7);
  EXPECT_EQ(table->Lookup(kCID)->LastActive, 7u);
}

TEST(PacketLoopTest, FullBatchOfOneSessionIsOneWrite) {
  Harness h;
  h.pair(kCID, kHost, kClient);
  std::vector<utils::Packet> batch;
  uint64_t total = 0;
  // Bodies of 100 to 131 bytes give 32 datagrams of different sizes for one session.
  for (size_t i = 0; i < 32; i++) {
    batch.push_back(h.packet(record(kCID, 100 + i), kClient));
    total += batch.back().Buf.size();
  }
  h.process(batch);

  // All 32 datagrams leave in one batched write, in order, each from its own receive buffer.
  EXPECT_EQ(h.io.writeSizes, std::vector<size_t>{32});
  for (size_t i = 0; i < 32; i++) {
    EXPECT_EQ(h.io.written[i].Buf.data(), batch[i].Buf.data());
    EXPECT_EQ(h.io.written[i].Addr, kHost);
  }
  EXPECT_EQ(h.clientBytes.load(), total);
  const auto batches = h.drainBatches();
  ASSERT_EQ(batches.size(), 1u);
  // 32 consecutive records of one CID collapse to a single entry.
  EXPECT_EQ(batches[0].n, 1);
  EXPECT_EQ(batches[0].cids[0], kCID);
}

TEST(PacketLoopTest, CidBatchCollapsesOnlyConsecutiveRepeats) {
  Harness h;
  h.pair(kCID, kHost, kClient);
  // Endpoints distinct from kHost and kClient, so the two sessions share no address.
  const Endpoint otherHost = Endpoint::V4(203, 0, 113, 6, 7000);
  const Endpoint otherClient = Endpoint::V4(198, 51, 100, 10, 4000);
  h.pair(kOtherCID, otherHost, otherClient);

  // A (client), A (host), B: A, B.
  h.process({h.packet(record(kCID), kClient), h.packet(record(kCID), kHost),
             h.packet(record(kOtherCID), otherClient)});
  // A, B, A: all three.
  h.process({h.packet(record(kCID), kClient), h.packet(record(kOtherCID), otherHost),
             h.packet(record(kCID), kHost)});
  // Datagrams that are not forwarded add nothing: A, (third party A), A gives A.
  h.process({h.packet(record(kCID), kClient), h.packet(record(kCID), kThird),
             h.packet(record(kCID), kClient)});

  // Each ProcessBatch that forwards a record queues exactly one batch, so three calls give three.
  const auto batches = h.drainBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(cidsOf(batches[0]), (std::vector<uint64_t>{kCID, kOtherCID}));
  EXPECT_EQ(cidsOf(batches[1]), (std::vector<uint64_t>{kCID, kOtherCID, kCID}));
  EXPECT_EQ(cidsOf(batches[2]), (std::vector<uint64_t>{kCID}));
}

// Host and client register and talk within one batch; only the records count.
TEST(PacketLoopTest, RegistrationAndRecordsInOneBatch) {
  Harness h;
  testing::makeReady(*h.store, kCID);
  const Bytes fromClient = record(kCID, 10);
  const Bytes fromHost = record(kCID, 20);
  h.process({h.packet(heyyy(kCID), kHost), h.packet(clientHello(kCID), kClient),
             h.packet(fromClient, kClient), h.packet(fromHost, kHost)});

  // One batched write of three in arrival order: the forwarded ClientHello to the host, the
  // client's record to the host, then the host's record to the client.
  EXPECT_EQ(h.io.writeSizes, std::vector<size_t>{3});
  ASSERT_EQ(h.io.written.size(), 3u);
  EXPECT_EQ(h.io.written[0].Addr, kHost);
  EXPECT_EQ(h.io.written[0].Buf[0], utils::kContentHandshake);
  EXPECT_EQ(h.io.written[1].Addr, kHost);
  EXPECT_EQ(h.io.written[2].Addr, kClient);
  // The ClientHello is forwarded but not counted, so clientBytes holds only the client record's
  // size.
  EXPECT_EQ(h.clientBytes.load(), fromClient.size());
  EXPECT_EQ(h.hostBytes.load(), fromHost.size());
  const auto batches = h.drainBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(cidsOf(batches[0]), std::vector<uint64_t>{kCID});
}

TEST(PacketLoopTest, FailedWriteCountsNothingButReportsTheCIDs) {
  Harness h;
  h.pair(kCID, kHost, kClient);
  log::Capture cap{log::kDebug};
  // The fake fails every batched write with EPERM, but still records the sizes it was asked to
  // write.
  h.io.writeErr = EPERM;
  h.process({h.packet(record(kCID), kClient), h.packet(record(kCID), kHost)});

  EXPECT_EQ(h.io.writeSizes, std::vector<size_t>{2});
  EXPECT_EQ(h.clientBytes.load(), 0u);
  EXPECT_EQ(h.hostBytes.load(), 0u);
  EXPECT_THAT(untimedLines(cap), ElementsAre("level=DEBUG msg=\"batched write failed\" n=2 "
                                             "error=\"sendmmsg: Operation not permitted\""));
  // CIDs are queued even though nothing was sent.
  EXPECT_EQ(h.drainBatches().size(), 1u);
}

TEST(PacketLoopTest, FullBatchQueueWarnsOncePerBatchAndForwardingGoesOn) {
  Harness h(1);
  h.pair(kCID, kHost, kClient);
  // Capacity 1, so the queue is full before the batch under test.
  h.process({h.packet(record(kCID), kClient)});  // fills the queue
  log::Capture cap{log::kInfo};
  // The three records trigger one warning for the whole batch, not one per record.
  h.process({h.packet(record(kCID), kClient), h.packet(record(kCID), kHost),
             h.packet(record(kCID), kClient)});
  h.process({h.packet(testing::bytesOf("probe"), kClient)});  // no CIDs: no record, no warning

  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=WARN msg=\"active connection tracker backlog full, dropping "
                          "update\" n=1"));
  // Forwarding does not wait for the queue: both batches are written in full.
  EXPECT_EQ(h.io.writeSizes, (std::vector<size_t>{1, 3}));
  // Only the first batch's CIDs are in the queue; the second's were dropped.
  EXPECT_EQ(h.drainBatches().size(), 1u);
}

TEST(PacketLoopTest, ProbeReplyOutcomeIsLogged) {
  Harness h;
  log::Capture cap{log::kDebug};
  h.process({h.packet(testing::bytesOf("probe"), kThird)});
  // Only the second probe's reply fails, so the log shows both <nil> and the sendto error.
  h.io.sendErr = ECONNREFUSED;
  h.process({h.packet(testing::bytesOf("probe"), kThird)});
  EXPECT_THAT(untimedLines(cap),
              ElementsAre("level=DEBUG msg=\"probe received\" from=192.0.2.66:4000 write_err=<nil>",
                          "level=DEBUG msg=\"probe received\" from=192.0.2.66:4000 "
                          "write_err=\"sendto: Connection refused\""));
}

TEST(PacketLoopTest, RunHandlesBatchesUntilReadFails) {
  Harness h;
  h.pair(kCID, kHost, kClient);
  // Each AddReadBatch is what one read returns; once they are used up, the next read fails and Run
  // returns.
  h.io.AddReadBatch({h.packet(record(kCID), kClient)});
  h.io.AddReadBatch({h.packet(record(kCID), kHost), h.packet(testing::bytesOf("probe"), kHost)});
  h.loop.Run();  // returns once the fake's reads run out

  // One write per batch, each holding a single record; the probe in the second batch is answered
  // through a reply, not a write.
  EXPECT_EQ(h.io.writeSizes, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(h.io.replies.size(), 1u);
  const auto batches = h.drainBatches();
  ASSERT_EQ(batches.size(), 2u);
  // In Run, seenAt comes from the clock's wall time and not from kSeenAt.
  EXPECT_EQ(batches[0].seenAt, UnixSeconds(h.clock.WallNow()));
}

// Arbitrary bytes from arbitrary sources: nothing is read outside a datagram
// (the sanitizer build checks that) and nothing goes anywhere but to the two
// registered ends of the one session.
TEST(PacketLoopTest, ArbitraryDatagramsGoNowhereElse) {
  // Captures only warnings and above, so debug lines from 20000 datagrams are not printed.
  log::Capture quiet{log::kWarn};
  Harness h;
  h.pair(kCID, kHost, kClient);
  const Endpoint sources[] = {kHost,
                              kClient,
                              kThird,
                              kClientOtherPort,
                              *Endpoint::Parse("[2001:db8::1]:4000"),
                              *Endpoint::Parse("[::ffff:198.51.100.9]:4000")};
  const Bytes seeds[] = {record(kCID),
                         clientHello(kCID),
                         heyyy(kCID),
                         dtls::cat({dtls::record(22, dtls::filler(40, 16)), record(kCID)}),
                         testing::hello(2, dtls::cidExtension(kCID)),
                         testing::bytesOf("probe")};
  // A fixed seed makes every run feed the same 20000 datagrams.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; i++) {
    Bytes d = seeds[rng() % std::size(seeds)];
    switch (rng() % 4) {
      case 0:  // flip bytes
        for (int k = rng() % 4; k >= 0 && !d.empty(); k--) d[rng() % d.size()] = rng();
        break;
      case 1:  // cut short
        d.resize(rng() % (d.size() + 1));
        break;
      case 2:  // random bytes, now and then up to the largest datagram
        // One datagram in 16 is sized up to 65535 bytes; only the first 120 bytes are random, and
        // the rest repeat one value.
        d.assign(rng() % 16 == 0 ? rng() % 65536 : rng() % 120, static_cast<uint8_t>(rng()));
        for (size_t k = 0; k < std::min<size_t>(d.size(), 120); k++) d[k] = rng();
        break;
      default:  // grow
        d.resize(d.size() + rng() % 64, static_cast<uint8_t>(rng()));
    }
    const Endpoint& from = sources[rng() % std::size(sources)];
    // Only written is cleared, so the check below sees this datagram's writes alone.
    h.io.written.clear();
    h.process({h.packet(std::move(d), from)});
    // The loop has finished with the spans, so dropping the bytes keeps memory flat across
    // iterations.
    h.data.clear();
    const state::Session* s = h.table->Lookup(kCID);
    for (const utils::Packet& p : h.io.written) {
      // The session is looked up fresh each time, so the check holds even if a datagram moved an
      // end.
      ASSERT_TRUE(p.Addr == s->HostAddr || p.Addr == s->ClientAddr) << p.Addr.String();
    }
  }
  // No datagram in the run, whatever its source or content, moved the host.
  EXPECT_EQ(h.table->Lookup(kCID)->HostAddr, kHost);
}

}  // namespace
}  // namespace velto::relay
