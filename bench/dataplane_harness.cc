// The relay's data plane without its control connection, for benchmarking
// the packet path on its own: the relay socket, attempt store, forward
// table, batch queue, connection counting and udpLoop exactly as the relay
// process sets them up, with the CIDs read from a file made ready in the
// attempt store up front instead of announced by a backend.
//
//   velto-bench-dataplane -udp-port=N -ready=FILE
//
// FILE holds one "client_half host_half" pair of decimal numbers per line.
// Logs like the relay (info level) to standard output; runs until killed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "main-relay/housekeeping.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/udp_loop.h"
#include "main-relay/utils/udp_io_linux.h"

using namespace velto;

int main(int argc, char** argv) {
  int port = 0;
  std::string readyPath;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a.starts_with("-udp-port=")) {
      port = std::atoi(argv[i] + 10);
    } else if (a.starts_with("-ready=")) {
      readyPath = std::string(a.substr(7));
    } else {
      std::fprintf(stderr, "usage: %s -udp-port=N -ready=FILE\n", argv[0]);
      return 2;
    }
  }
  static const log::Logger processLog(log::kInfo, log::StdoutSink());
  log::SetDefault(&processLog);

  auto sock = utils::RelaySocket::ListenPort(static_cast<uint16_t>(port));
  if (!sock.ok()) {
    log::Error("failed to listen on UDP", {{"error", sock.error()}});
    return 1;
  }
  constexpr int kBuffer = 8 << 20;  // as the relay asks
  (void)(*sock)->SetReadBuffer(kBuffer);
  (void)(*sock)->SetWriteBuffer(kBuffer);
  utils::LogSocketBuffers(**sock, kBuffer);

  auto* store = state::NewAttemptStore().release();
  if (!readyPath.empty()) {
    std::ifstream in(readyPath);
    uint64_t clientHalf = 0, hostHalf = 0;
    size_t n = 0;
    while (in >> clientHalf >> hostHalf) {
      const std::string id = "bench-" + std::to_string(n++);
      store->RecordOffer(id, static_cast<uint32_t>(clientHalf));
      store->RecordAnswer(id, static_cast<uint32_t>(hostHalf));
    }
    log::Info("attempts ready", {{"n", n}});
  }
  auto* tableSeconds = new relay::BatchSeconds();  // the table's clock, as in the relay
  auto table = state::NewForwardTable(tableSeconds->NowFunc());
  if (!table.ok()) {
    log::Error("failed to create forward table", {{"error", table.error()}});
    return 1;
  }
  auto* batches = new relay::BatchQueue(relay::kBatchQueueCapacity);
  auto* counters = new std::atomic<uint64_t>[3] {};
  std::thread([batches, counters] {
    relay::connectionsCountingLoop(*batches, counters[2]);
  }).detach();
  log::Info("relay starting", {{"udp_port", port}});
  relay::udpLoop(**sock, *store, **table, *batches, counters[0], counters[1], tableSeconds);
  return 0;
}
