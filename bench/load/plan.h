// The traffic plan of the load generator: which pairs exist, which loopback
// address each host and client sends from, which CID each pair uses, and the
// layout of the connection-ID records that carry the generator's own fields
// (flow, send time) through a forwarder and back.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velto::bench {

// Smallest payload the generator sends: the record header plus its fields.
inline constexpr size_t kMinPayload = 64;
// Pairs one plan can address: 254 host numbers in each of 256 /24s.
inline constexpr uint32_t kMaxPairs = 254 * 256;

// One host/client pair. Both ends send from the generator's one socket
// (same port) with a source address of their own, so the relay sees two
// distinct Endpoints per pair and 2 × pairs in all.
struct Pair {
  uint64_t cid = 0;
  uint32_t clientHalf = 0;  // high 32 bits of cid, announced in the offer
  uint32_t hostHalf = 0;    // low 32 bits of cid, announced in the answer
  in_addr host{};           // 127.1.x.y
  in_addr client{};         // 127.2.x.y
};

// A flow is one direction of one pair: flow 2i is pair i's client → host,
// flow 2i+1 its host → client.
inline constexpr uint32_t FlowPair(uint32_t flow) { return flow / 2; }
inline constexpr bool FlowFromClient(uint32_t flow) { return flow % 2 == 0; }

// Pair i's addresses are 127.1.(i/254).(i%254+1) (host) and 127.2.… (client):
// never .0 or .255 in the last byte. salt makes the CIDs of different relay
// runs differ; the CID halves are never 0.
std::vector<Pair> MakePairs(uint32_t n, uint32_t salt);
in_addr SourceOf(const Pair& p, uint32_t flow);
in_addr DestinationOf(const Pair& p, uint32_t flow);

// A record's own fields, as the generator writes them after the DTLS
// connection-ID record header (content type 25, version, epoch 1, 48-bit
// sequence number, the CID least significant byte first at offset 11, the
// body length).
enum class RecordKind : uint8_t { kLoad = 0, kVerify = 1 };
struct RecordFields {
  uint32_t flow = 0;
  uint64_t sentNs = 0;  // CLOCK_MONOTONIC at the send
  RecordKind kind = RecordKind::kLoad;
};

// Offsets of the fields that WriteRecord fills per datagram.
inline constexpr size_t kSeqOffset = 5;
inline constexpr size_t kCIDOffset = 11;
inline constexpr size_t kMagicOffset = 21;
inline constexpr size_t kFlowOffset = 25;
inline constexpr size_t kSentOffset = 29;
inline constexpr size_t kKindOffset = 37;
inline constexpr uint32_t kMagic = 0x424c5456;  // "VTLB" little-endian

// Writes the constant part of a record of out.size() bytes (≥ kMinPayload):
// header, body length, magic, filler.
void InitRecord(std::span<uint8_t> out);
// Fills in the per-datagram fields of a record that InitRecord prepared.
void WriteRecord(std::span<uint8_t> out, uint64_t cid, uint64_t seq, const RecordFields& f);
// The fields of a record that the generator wrote, or nothing for anything
// else.
std::optional<RecordFields> ReadRecord(std::span<const uint8_t> in);

// The host's registration: "heyyy" and the CID least significant byte first.
std::vector<uint8_t> HeyyyDatagram(uint64_t cid);
// A DTLS 1.2 ClientHello record whose connection_id extension (type 54)
// holds the 8-byte CID.
std::vector<uint8_t> ClientHelloDatagram(uint64_t cid);
// The CID of a ClientHello built by ClientHelloDatagram, or nothing.
std::optional<uint64_t> ClientHelloCID(std::span<const uint8_t> in);

}  // namespace velto::bench
