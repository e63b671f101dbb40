// Feeds arbitrary datagrams to the CID parsers: neither may read outside the
// datagram, and a datagram whose hello walk succeeds must give the same CID
// through ParsePacketCID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "main-relay/utils/cid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const velto::utils::PacketCID packet = velto::utils::ParsePacketCID(datagram);
  if (!packet.ok && packet.cid != 0) std::abort();

  const velto::Result<uint64_t> client = velto::utils::ParseHandshakeCID(datagram, 1);
  const velto::Result<uint64_t> server = velto::utils::ParseHandshakeCID(datagram, 2);
  if (!client.ok() && client.error().Message().empty()) std::abort();
  if (!server.ok() && server.error().Message().empty()) std::abort();

  // The datagram is a hello that ParsePacketCID walks itself (and no
  // connection-ID record comes first).
  if (size >= 14 && data[0] == 22 && (data[13] == 1 || data[13] == 2)) {
    const auto& walked = data[13] == 1 ? client : server;
    if (walked.ok() && (!packet.ok || packet.cid != *walked)) std::abort();
  }
  return 0;
}
