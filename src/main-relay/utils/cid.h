// Finding the CID in the cleartext parts of DTLS 1.2 datagrams with
// connection IDs (content type 25, extension type 54). Nothing is decrypted,
// every offset is checked against the datagram's length before it is read,
// and nothing is kept.
//
// A CID is 8 bytes on the wire read least significant byte first, so the
// host's half comes first. Lengths inside records are big-endian.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velto::utils {

// DTLS content types and handshake types the relay looks at.
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentConnectionID = 25;
inline constexpr uint8_t kHandshakeClientHello = 1;
inline constexpr uint8_t kHandshakeServerHello = 2;

struct PacketCID {
  uint64_t cid = 0;
  bool ok = false;  // false: the datagram names no CID
};

// The CID of a relayed datagram: from a connection-ID record at the start,
// from the connection_id extension of a ClientHello or ServerHello, or from
// the first connection-ID record of a flight of several records. A CID of 0
// read from the wire is returned with ok = true. Runs for every datagram:
// never allocates.
PacketCID ParsePacketCID(std::span<const uint8_t> datagram);

// The CID in the connection_id extension of the hello message in datagram,
// a handshake record whose handshake type the caller has checked. kind 1
// reads the ClientHello layout, any other value the ServerHello layout. The
// extensions are walked up to the end of the datagram; only an 8-byte
// connection ID is accepted. The errors are constants, created once, so a
// failure doesn't allocate either; their texts:
//   "packet too short for session ID", "packet too short for cookie length",
//   "packet too short for cipher suites length",
//   "packet too short for compression methods length",
//   "packet too short for extensions length", "CID extension not found",
//   "packet too short for CID extension", "unexpected CID length <n>".
Result<uint64_t> ParseHandshakeCID(std::span<const uint8_t> datagram, uint8_t kind);

}  // namespace velto::utils
