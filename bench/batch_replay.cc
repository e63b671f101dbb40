// velto-batch-replay: the relay's per-batch work on a replayed stream of
// batches, without system calls, for counting what it costs per forwarded
// datagram: heap allocations (on the replaying thread), wall time, and,
// run under callgrind, user-space instructions.
//
// It registers -pairs pairs in a real forward table and attempt store (a
// "heyyy" and a ClientHello each, through the packet loop), then hands the
// loop -batches batches of 32 connection-ID records that go round the pairs'
// flows both ways, through an in-memory BatchIO whose Write only counts.
// The cidBatch records are taken off the batch queue after every batch, as
// the relay's counting task does.
//
//   velto-batch-replay -pairs=10000 -batches=20000 -size=64
//   valgrind --tool=callgrind --toggle-collect='velto::relay::PacketLoop::ProcessBatch*'
//       velto-batch-replay -batches=2000
//
// Prints one JSON object. Under callgrind, the counts collected before the
// measured replay (registration, a warm-up pass) are zeroed, so the dump
// holds the measured batches only.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VELTO_ZERO_STATS() CALLGRIND_ZERO_STATS
#else
#define VELTO_ZERO_STATS() \
  do {                     \
  } while (0)
#endif

#include "base/endpoint.h"
#include "base/flags.h"
#include "base/log.h"
#include "load/plan.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/udp_loop.h"
#include "main-relay/utils/udp_io_linux.h"
#include "support/alloc_counter.h"

namespace velto::bench {
namespace {

// The packet loop's I/O as nothing but counters: Read ends the loop (it is
// never run), Write and SendTo succeed at once.
class CountingBatchIO final : public relay::BatchIO {
 public:
  Result<size_t> Read(std::span<utils::Packet>) override { return utils::ErrSocketClosed; }
  utils::SockErr Write(std::span<const utils::Packet> packets) override {
    written += packets.size();
    return {};
  }
  utils::SockErr SendTo(std::span<const uint8_t>, const Endpoint&) override {
    replies++;
    return {};
  }
  uint64_t written = 0;
  uint64_t replies = 0;
};

Endpoint endpointOf(in_addr a, uint16_t port) {
  const uint32_t h = ntohl(a.s_addr);
  return Endpoint::V4(static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                      static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), port);
}

// This thread's CPU time: unlike wall time, it leaves out the time the
// machine's other work takes the CPU away.
double threadCPUNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Kept out of line so that profiles show the replay as one frame.
[[gnu::noinline]] void replay(relay::PacketLoop& loop, std::span<const utils::Packet> ring,
                              size_t flows, int64_t batches, int64_t seenAt,
                              relay::BatchQueue& queue) {
  size_t at = 0;
  for (int64_t b = 0; b < batches; b++) {
    loop.ProcessBatch(ring.subspan(at, utils::kBatchSize), seenAt);
    while (queue.TryTake()) {
    }
    at = (at + utils::kBatchSize) % flows;
  }
}

int run(int64_t pairCount, int64_t batches, int64_t size) {
  // The production level: per-datagram lines are debug and stay unwritten.
  static const log::Logger quiet(log::kInfo, [](std::string_view) {});
  log::SetDefault(&quiet);

  auto store = state::NewAttemptStore();
  relay::BatchSeconds tableSeconds;  // the table's clock, as in the relay
  auto table = state::NewForwardTable(tableSeconds.NowFunc());
  if (!table.ok()) {
    std::fprintf(stderr, "forward table: %s\n", table.error().Message().c_str());
    return 1;
  }
  relay::BatchQueue queue(relay::kBatchQueueCapacity);
  std::atomic<uint64_t> clientBytes{0}, hostBytes{0};
  CountingBatchIO io;
  relay::PacketLoop loop(
      io, {*store, **table, queue, clientBytes, hostBytes, RealClock(), &tableSeconds});
  const int64_t seenAt = UnixSeconds(RealClock().WallNow());

  constexpr uint16_t kPort = 40000;
  const auto pairs = MakePairs(static_cast<uint32_t>(pairCount), 1);
  for (size_t i = 0; i < pairs.size(); i++) {
    const std::string id = "replay-" + std::to_string(i);
    store->RecordOffer(id, pairs[i].clientHalf);
    store->RecordAnswer(id, pairs[i].hostHalf);
  }
  // Registration, 16 pairs (32 datagrams) per batch.
  {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<utils::Packet> batch;
    for (size_t i = 0; i < pairs.size(); i++) {
      bytes.push_back(HeyyyDatagram(pairs[i].cid));
      bytes.push_back(ClientHelloDatagram(pairs[i].cid));
    }
    for (size_t i = 0; i < bytes.size(); i++) {
      const Pair& p = pairs[i / 2];
      batch.push_back({bytes[i], endpointOf(i % 2 == 0 ? p.host : p.client, kPort)});
      if (batch.size() == utils::kBatchSize || i + 1 == bytes.size()) {
        loop.ProcessBatch(batch, seenAt);
        while (queue.TryTake()) {
        }
        batch.clear();
      }
    }
  }
  if (io.written != pairs.size()) {
    std::fprintf(stderr, "only %llu of %zu ClientHellos were forwarded\n",
                 static_cast<unsigned long long>(io.written), pairs.size());
    return 1;
  }

  // One record per flow, and the first 32 again at the end so that every
  // batch is one contiguous run of the ring.
  const size_t flows = pairs.size() * 2;
  std::vector<uint8_t> storage(flows * static_cast<size_t>(size));
  std::vector<utils::Packet> ring;
  ring.reserve(flows + utils::kBatchSize);
  for (uint32_t f = 0; f < flows; f++) {
    std::span<uint8_t> rec(&storage[f * static_cast<size_t>(size)], static_cast<size_t>(size));
    InitRecord(rec);
    const Pair& p = pairs[FlowPair(f)];
    WriteRecord(rec, p.cid, f, RecordFields{f, 0, RecordKind::kLoad});
    ring.push_back({rec, endpointOf(SourceOf(p, f), kPort)});
  }
  for (size_t i = 0; i < utils::kBatchSize; i++) ring.push_back(ring[i % flows]);

  // Warm-up: one pass over every flow (and at least 100 batches).
  const int64_t warm = std::max<int64_t>(100, static_cast<int64_t>(flows / utils::kBatchSize) + 1);
  replay(loop, ring, flows, warm, seenAt, queue);

  io.written = 0;
  VELTO_ZERO_STATS();
  long allocations = 0;
  const double t0 = threadCPUNs();
  {
    velto::testing::AllocationCounter counter;
    replay(loop, ring, flows, batches, seenAt, queue);
    allocations = static_cast<long>(counter.Count());
  }
  const double t1 = threadCPUNs();

  const double datagrams = static_cast<double>(batches) * utils::kBatchSize;
  const double ns = t1 - t0;
  std::printf(
      "{\"pairs\": %lld, \"size\": %lld, \"batches\": %lld, \"datagrams\": %.0f, "
      "\"forwarded\": %llu, \"allocations\": %ld, \"allocations_per_datagram\": %.6f, "
      "\"cpu_ns_per_datagram\": %.2f}\n",
      static_cast<long long>(pairCount), static_cast<long long>(size),
      static_cast<long long>(batches), datagrams, static_cast<unsigned long long>(io.written),
      allocations, static_cast<double>(allocations) / datagrams, ns / datagrams);
  return io.written == static_cast<uint64_t>(datagrams) ? 0 : 1;
}

}  // namespace
}  // namespace velto::bench

int main(int argc, char** argv) {
  int64_t pairs = 10000, batches = 20000, size = 64;
  velto::flags::FlagSet fs("velto-batch-replay");
  fs.Int("pairs", &pairs, 10000, "registered pairs whose flows the stream goes round");
  fs.Int("batches", &batches, 20000, "measured batches of 32 datagrams");
  fs.Int("size", &size, 64, "datagram size in bytes (at least 64)");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (velto::Error err = fs.Parse(args); err) return err.Is(velto::flags::kErrHelp) ? 0 : 2;
  if (pairs < 1 || pairs > velto::bench::kMaxPairs || batches < 1 ||
      size < static_cast<int64_t>(velto::bench::kMinPayload) || size > 65535) {
    std::fprintf(stderr, "-pairs, -batches or -size out of range\n");
    return 2;
  }
  return velto::bench::run(pairs, batches, size);
}
