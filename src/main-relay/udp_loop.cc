#include "main-relay/udp_loop.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "main-relay/registration.h"
#include "main-relay/utils/cid.h"

namespace velto::relay {

namespace {

constexpr uint8_t kProbak[] = {'p', 'r', 'o', 'b', 'a', 'k'};

bool startsWith(std::span<const uint8_t> d, const char (&prefix)[6]) {
  return d.size() >= 5 && std::memcmp(d.data(), prefix, 5) == 0;
}

// A DTLS handshake record (content type 22) holding a ClientHello
// (handshake type 1 at offset 13).
bool isClientHello(std::span<const uint8_t> d) {
  return d.size() >= 14 && d[0] == utils::kContentHandshake &&
         d[13] == utils::kHandshakeClientHello;
}

}  // namespace

SocketBatchIO::SocketBatchIO(utils::RelaySocket& sock)
    : sock_(sock), reader_(utils::NewPacketReader(sock)), writer_(utils::NewPacketWriter(sock)) {}

PacketLoop::PacketLoop(BatchIO& io, const PacketLoopDeps& deps) : io_(io), deps_(deps) {}

void PacketLoop::Run() {
  for (;;) {
    const Result<size_t> n = io_.Read(in_);
    if (!n.ok()) return;
    const int64_t seenAt = UnixSeconds(deps_.clock.WallNow());
    ProcessBatch(std::span<const utils::Packet>(in_.data(), std::min(*n, in_.size())), seenAt);
  }
}

void PacketLoop::ProcessBatch(std::span<const utils::Packet> in, int64_t seenAt) {
  if (in.size() > utils::kBatchSize) in = in.first(utils::kBatchSize);
  if (deps_.tableSeconds != nullptr) deps_.tableSeconds->Set(seenAt);
  cidBatch batch;
  batch.seenAt = seenAt;
  size_t nout = 0;
  uint64_t clientBytes = 0;
  uint64_t hostBytes = 0;

  for (const utils::Packet& p : in) {
    const std::span<const uint8_t> d = p.Buf;
    const Endpoint& source = p.Addr;
    // Empty datagrams, and the empty packets a reader returns for a source
    // that is not an IP address, are skipped.
    if (d.empty() || !source.IsSet()) continue;

    if (startsWith(d, "probe")) {
      const utils::SockErr werr = io_.SendTo(kProbak, source);
      if (log::Enabled(log::kDebug)) {
        const Error err = werr.ToError();
        log::Debug("probe received", {{"from", source}, {"write_err", err}});
      }
      continue;
    }
    if (startsWith(d, "heyyy")) {
      handleHeyyy(deps_.store, deps_.table, d, source);
      continue;
    }
    if (isClientHello(d)) {
      // Forwarded to the host, but neither counted nor reported as traffic.
      if (const auto host = handleClientHello(deps_.store, deps_.table, d, source)) {
        out_[nout++] = utils::Packet{p.Buf, *host};
      }
      continue;
    }

    const utils::PacketCID found = utils::ParsePacketCID(d);
    if (!found.ok) continue;
    const state::Session* s = deps_.table.Lookup(found.cid);
    if (s == nullptr) continue;
    if (source == s->ClientAddr) {
      // A pair whose client and host share an Endpoint goes to the host.
      if (!s->HostAddr.IsSet()) continue;
      out_[nout++] = utils::Packet{p.Buf, s->HostAddr};
      clientBytes += d.size();
      batch.add(found.cid);
    } else if (source == s->HostAddr && s->ClientAddr.IsSet()) {
      out_[nout++] = utils::Packet{p.Buf, s->ClientAddr};
      hostBytes += d.size();
      batch.add(found.cid);
    }
    // Anyone else who knows the CID gets nothing forwarded (the lookup has
    // still refreshed the session).
  }

  if (nout > 0) {
    const utils::SockErr werr = io_.Write(std::span<const utils::Packet>(out_.data(), nout));
    if (werr) {
      if (log::Enabled(log::kDebug)) {
        const Error err = werr.ToError();
        log::Debug("batched write failed", {{"n", nout}, {"error", err}});
      }
    } else {
      deps_.clientBytes.fetch_add(clientBytes, std::memory_order_relaxed);
      deps_.hostBytes.fetch_add(hostBytes, std::memory_order_relaxed);
    }
  }

  if (batch.n > 0 && !deps_.batches.TryPut(batch)) {
    log::Warn("active connection tracker backlog full, dropping update", {{"n", batch.n}});
  }
}

void udpLoop(utils::RelaySocket& sock, state::AttemptStore& store, state::ForwardTable& table,
             BatchQueue& batches, std::atomic<uint64_t>& clientBytes,
             std::atomic<uint64_t>& hostBytes, BatchSeconds* tableSeconds) {
  SocketBatchIO io(sock);
  PacketLoop loop(
      io, PacketLoopDeps{store, table, batches, clientBytes, hostBytes, RealClock(), tableSeconds});
  loop.Run();
}

}  // namespace velto::relay
