// Host and client registration: a host's "heyyy" datagram or a client's DTLS
// ClientHello admits a CID that the backend made ready into the forward
// table and records the sender's Endpoint in its session.
//
// Both run on the packet-loop task only, which alone uses the forward table;
// the attempt store is reached only through its own locked ConsumeCID.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/endpoint.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"

namespace velto::relay {

// "heyyy" (5 bytes), then the CID (8 bytes, least significant first); any
// further bytes are ignored.
inline constexpr size_t kHeyyySize = 13;

// Registers source as the host of the CID named by a "heyyy" datagram. A
// known session gets its host address only if it has none yet; a host
// address, once set, is never replaced. An unknown CID is admitted only if
// it is ready in store, which it then stops being. Datagrams shorter than 13
// bytes are ignored. No reply is sent.
void handleHeyyy(state::AttemptStore& store, state::ForwardTable& table,
                 std::span<const uint8_t> datagram, const Endpoint& source);

// Registers source as the client of the CID in the connection_id extension
// of a ClientHello, admitting a ready CID as handleHeyyy does. Returns the
// session's host address, to which the caller forwards the ClientHello, once
// the host is known; the client address is then moved to source. Returns
// nothing (and stores no client address) when the CID can't be read, is
// neither in the table nor ready, finds no free slot, or the host has not
// registered yet.
std::optional<Endpoint> handleClientHello(state::AttemptStore& store, state::ForwardTable& table,
                                          std::span<const uint8_t> datagram,
                                          const Endpoint& source);

}  // namespace velto::relay
