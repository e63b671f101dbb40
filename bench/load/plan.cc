#include "load/plan.h"

#include <arpa/inet.h>

#include <cstring>

namespace velto::bench {

namespace {

void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

in_addr loopback(uint8_t side, uint32_t i) {
  const uint32_t a = (127u << 24) | (uint32_t{side} << 16) | ((i / 254) << 8) | (i % 254 + 1);
  in_addr out{};
  out.s_addr = htonl(a);
  return out;
}

// Offsets inside the ClientHello that ClientHelloDatagram builds: the
// extensions start at 69 (no session ID, no cookie, one cipher suite, one
// compression method); the CID follows the extension header and its
// length byte.
constexpr size_t kHelloExtOffset = 69;
constexpr size_t kHelloCIDOffset = kHelloExtOffset + 5;
constexpr size_t kHelloSize = kHelloCIDOffset + 8;

}  // namespace

std::vector<Pair> MakePairs(uint32_t n, uint32_t salt) {
  std::vector<Pair> pairs(n);
  for (uint32_t i = 0; i < n; i++) {
    Pair& p = pairs[i];
    // Distinct, non-zero halves; the salt moves whole runs apart.
    p.clientHalf = 0x10000000u + (salt << 20) + i + 1;
    p.hostHalf = 0x20000000u + (salt << 20) + i + 1;
    p.cid = (uint64_t{p.clientHalf} << 32) | p.hostHalf;
    p.host = loopback(1, i);
    p.client = loopback(2, i);
  }
  return pairs;
}

in_addr SourceOf(const Pair& p, uint32_t flow) { return FlowFromClient(flow) ? p.client : p.host; }
in_addr DestinationOf(const Pair& p, uint32_t flow) {
  return FlowFromClient(flow) ? p.host : p.client;
}

void InitRecord(std::span<uint8_t> out) {
  std::memset(out.data(), 0x5a, out.size());
  const uint16_t bodyLen = static_cast<uint16_t>(out.size() - 21);
  const uint8_t header[] = {25, 0xfe, 0xfd, 0, 1};  // type, DTLS 1.2, epoch 1
  std::memcpy(out.data(), header, sizeof header);
  out[19] = static_cast<uint8_t>(bodyLen >> 8);
  out[20] = static_cast<uint8_t>(bodyLen);
  putLE32(&out[kMagicOffset], kMagic);
}

void WriteRecord(std::span<uint8_t> out, uint64_t cid, uint64_t seq, const RecordFields& f) {
  for (int i = 0; i < 6; i++) out[kSeqOffset + i] = static_cast<uint8_t>(seq >> (8 * (5 - i)));
  putLE64(&out[kCIDOffset], cid);
  putLE32(&out[kFlowOffset], f.flow);
  putLE64(&out[kSentOffset], f.sentNs);
  out[kKindOffset] = static_cast<uint8_t>(f.kind);
}

std::optional<RecordFields> ReadRecord(std::span<const uint8_t> in) {
  if (in.size() < kMinPayload || in[0] != 25 || getLE32(&in[kMagicOffset]) != kMagic) {
    return std::nullopt;
  }
  RecordFields f;
  f.flow = getLE32(&in[kFlowOffset]);
  f.sentNs = getLE64(&in[kSentOffset]);
  f.kind = static_cast<RecordKind>(in[kKindOffset]);
  return f;
}

std::vector<uint8_t> HeyyyDatagram(uint64_t cid) {
  std::vector<uint8_t> out = {'h', 'e', 'y', 'y', 'y', 0, 0, 0, 0, 0, 0, 0, 0};
  putLE64(&out[5], cid);
  return out;
}

std::vector<uint8_t> ClientHelloDatagram(uint64_t cid) {
  std::vector<uint8_t> out(kHelloSize, 0);
  const uint16_t recordLen = kHelloSize - 13;
  const uint32_t bodyLen = recordLen - 12;
  // Record header: handshake (22), DTLS 1.2, epoch 0, sequence 0, length.
  out[0] = 22;
  out[1] = 0xfe;
  out[2] = 0xfd;
  out[11] = static_cast<uint8_t>(recordLen >> 8);
  out[12] = static_cast<uint8_t>(recordLen);
  // Handshake header: ClientHello, length, message_seq 0, fragment offset 0,
  // fragment length = length.
  out[13] = 1;
  for (int i = 0; i < 3; i++) {
    out[14 + i] = static_cast<uint8_t>(bodyLen >> (8 * (2 - i)));
    out[22 + i] = static_cast<uint8_t>(bodyLen >> (8 * (2 - i)));
  }
  out[25] = 0xfe;  // client_version
  out[26] = 0xfd;
  for (size_t i = 27; i < 59; i++) out[i] = static_cast<uint8_t>(cid >> (i % 8 * 8)) ^ 0x6b;
  out[59] = 0;     // session ID length
  out[60] = 0;     // cookie length
  out[62] = 2;     // cipher suites length (big-endian 2)
  out[63] = 0xc0;  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
  out[64] = 0x2b;
  out[65] = 1;                    // one compression method: null
  out[68] = 13;                   // extensions length
  out[kHelloExtOffset + 1] = 54;  // connection_id
  out[kHelloExtOffset + 3] = 9;   // extension length
  out[kHelloExtOffset + 4] = 8;   // CID length
  putLE64(&out[kHelloCIDOffset], cid);
  return out;
}

std::optional<uint64_t> ClientHelloCID(std::span<const uint8_t> in) {
  if (in.size() < kHelloSize || in[0] != 22 || in[13] != 1 || in[kHelloExtOffset] != 0 ||
      in[kHelloExtOffset + 1] != 54 || in[kHelloExtOffset + 4] != 8) {
    return std::nullopt;
  }
  return getLE64(&in[kHelloCIDOffset]);
}

}  // namespace velto::bench
