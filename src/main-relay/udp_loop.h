// The relay's data plane: udpLoop reads datagrams from the relay socket in
// batches of up to 32, answers probes, hands registrations to
// handleHeyyy/handleClientHello, forwards every datagram of a registered
// pair to the other end in one batched send per batch, adds the forwarded
// bytes to the traffic counters and reports the forwarded CIDs to the
// active-connection tracker as cidBatch records.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/utils/udp_io_linux.h"
#include "sync/queue.h"

namespace velto::relay {

// The CIDs forwarded from one batch, sent by value to the active-connection
// tracker: one record per read instead of one message per datagram.
struct cidBatch {
  int64_t n = 0;       // valid entries in cids, 0 … 32
  int64_t seenAt = 0;  // Unix seconds at which the batch's read returned
  std::array<uint64_t, utils::kBatchSize> cids{};

  // Appends cid unless it repeats the entry just before it (A, A, B, A gives
  // A, B, A). At most one call per datagram of a batch, so n stays ≤ 32.
  void add(uint64_t cid) {
    if (n > 0 && cids[n - 1] == cid) return;
    if (n < static_cast<int64_t>(cids.size())) cids[n++] = cid;
  }
};

// Records queued for the tracker: the packet loop puts without waiting and
// drops (with a warning) when full; connectionsCountingLoop takes.
using BatchQueue = sync::Queue<cidBatch>;
inline constexpr size_t kBatchQueueCapacity = 10000;

// The packet loop's I/O, one call per batch (plus one per probe reply), so
// the loop's logic can run over in-memory batches.
class BatchIO {
 public:
  virtual ~BatchIO() = default;
  // Blocks for at least one datagram; see PacketReader::Read. Packets stay
  // valid until the next Read. An error ends the loop.
  virtual Result<size_t> Read(std::span<utils::Packet> out) = 0;
  // See PacketWriter::Write.
  virtual utils::SockErr Write(std::span<const utils::Packet> packets) = 0;
  // One datagram outside the batch: the probe reply.
  virtual utils::SockErr SendTo(std::span<const uint8_t> datagram, const Endpoint& to) = 0;
};

// BatchIO on the relay socket, through a PacketReader and a PacketWriter.
class SocketBatchIO final : public BatchIO {
 public:
  explicit SocketBatchIO(utils::RelaySocket& sock);

  Result<size_t> Read(std::span<utils::Packet> out) override { return reader_->Read(out); }
  utils::SockErr Write(std::span<const utils::Packet> packets) override {
    return writer_->Write(packets);
  }
  utils::SockErr SendTo(std::span<const uint8_t> datagram, const Endpoint& to) override {
    return sock_.SendTo(datagram, to);
  }

 private:
  utils::RelaySocket& sock_;
  const std::unique_ptr<utils::PacketReader> reader_;
  const std::unique_ptr<utils::PacketWriter> writer_;
};

// The forward table's clock in the relay: the wall clock's Unix second as of
// the read of the batch being handled, so a lookup reads no clock of its
// own. The packet loop sets it before each batch; only the packet-loop task
// touches it, through the loop and the table.
class BatchSeconds {
 public:
  void Set(int64_t unixSeconds) { now_ = static_cast<uint32_t>(unixSeconds); }
  // A table clock reading this; it must outlive the table.
  state::NowFunc NowFunc() const {
    return {[](const void* ctx) { return static_cast<const BatchSeconds*>(ctx)->now_; }, this};
  }

 private:
  uint32_t now_ = 0;
};

// The shared objects the packet loop works on; all must outlive it.
struct PacketLoopDeps {
  state::AttemptStore& store;  // shared, internally locked
  state::ForwardTable& table;  // used by the packet loop alone
  BatchQueue& batches;
  std::atomic<uint64_t>& clientBytes;  // bytes forwarded client → host
  std::atomic<uint64_t>& hostBytes;    // bytes forwarded host → client
  const Clock& clock = RealClock();    // wall clock, for cidBatch::seenAt
  // The table's clock when it is a BatchSeconds; set to each batch's seenAt.
  BatchSeconds* tableSeconds = nullptr;
};

// The loop with its batch buffers. Owned and run by one task; nothing in it
// is thread-safe except through the shared objects' own guards.
class PacketLoop {
 public:
  PacketLoop(BatchIO& io, const PacketLoopDeps& deps);
  PacketLoop(const PacketLoop&) = delete;
  PacketLoop& operator=(const PacketLoop&) = delete;

  // Reads and handles batches until a read fails (for instance because the
  // relay socket was closed); logs nothing about that failure.
  void Run();

  // Handles one received batch (at most the first 32 packets are looked at)
  // whose read returned at Unix second seenAt: classification, probe
  // replies, registration, one Write of the forwarded datagrams (views of
  // the packets' own bytes), the counters, and one cidBatch record. Never
  // allocates unless a log line at an enabled level is written.
  void ProcessBatch(std::span<const utils::Packet> in, int64_t seenAt);

 private:
  BatchIO& io_;
  const PacketLoopDeps deps_;
  std::array<utils::Packet, utils::kBatchSize> in_;   // filled by Read
  std::array<utils::Packet, utils::kBatchSize> out_;  // forwarded datagrams of the batch
};

// Runs the packet loop on sock until a receive fails, which Close() of the
// socket brings about. The socket must outlive the call. tableSeconds, when
// given, is the table's clock.
void udpLoop(utils::RelaySocket& sock, state::AttemptStore& store, state::ForwardTable& table,
             BatchQueue& batches, std::atomic<uint64_t>& clientBytes,
             std::atomic<uint64_t>& hostBytes, BatchSeconds* tableSeconds = nullptr);

}  // namespace velto::relay
