// ParsePacketCID over the layouts relayed datagrams have.
#include <benchmark/benchmark.h>

#include "main-relay/utils/cid.h"
#include "main-relay/utils/dtls_packets.h"

namespace velto::utils {
namespace {

using namespace velto::utils::testing;

constexpr uint64_t kCID = 0x0000000700000009ULL;

void run(benchmark::State& state, const Bytes& datagram) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParsePacketCID(datagram));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}

void BM_ParsePacketCID_ConnectionIDRecord(benchmark::State& state) {
  run(state, cidRecord(kCID, filler(1200)));
}
BENCHMARK(BM_ParsePacketCID_ConnectionIDRecord);

// Handshake and ChangeCipherSpec records of epoch 0, then the encrypted
// Finished in a connection-ID record.
void BM_ParsePacketCID_Flight(benchmark::State& state) {
  run(state, cat({record(22, filler(100)), record(20, {1}), cidRecord(kCID, filler(60))}));
}
BENCHMARK(BM_ParsePacketCID_Flight);

// A ClientHello with a cookie, 20 cipher suites and five extensions before
// connection_id.
void BM_ParsePacketCID_ClientHello(benchmark::State& state) {
  Bytes exts;
  for (uint16_t t : {0, 10, 11, 13, 23}) append(exts, extension(t, filler(12)));
  append(exts, cidExtension(kCID));
  run(state, clientHello(exts, 0, 32, 40, 1));
}
BENCHMARK(BM_ParsePacketCID_ClientHello);

}  // namespace
}  // namespace velto::utils
