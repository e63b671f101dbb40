#include "main-relay/utils/cid.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

namespace velto::utils {

namespace {

// Offsets in a DTLS record and in a hello message inside a handshake record.
constexpr size_t kRecordHeaderLen = 13;
constexpr size_t kRecordLengthAt = 11;  // 2 bytes, big-endian
constexpr size_t kRecordCIDAt = 11;     // in a connection-ID record, 8 bytes
constexpr size_t kHandshakeTypeAt = 13;
// Record header (13), handshake header (12), version (2) and random (32).
constexpr size_t kSessionIDLengthAt = 59;
constexpr uint16_t kExtConnectionID = 54;
constexpr size_t kCIDLen = 8;

enum class HelloError : uint8_t {
  kNone,
  kShortSessionID,
  kShortCookieLength,
  kShortCipherSuitesLength,
  kShortCompressionLength,
  kShortExtensionsLength,
  kExtensionNotFound,
  kShortCIDExtension,
  kUnexpectedCIDLength,  // the length byte comes back beside it
};

struct HelloResult {
  HelloError err;
  uint8_t cidLen;  // for kUnexpectedCIDLength
  uint64_t cid;
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One unaligned load on little-endian machines (all the relay runs on).
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The walk of ParseHandshakeCID, reporting failures as codes so that the
// per-datagram path builds no Error.
HelloResult parseHello(std::span<const uint8_t> d, uint8_t kind) {
  const size_t len = d.size();
  if (len <= kSessionIDLengthAt) return {HelloError::kShortSessionID, 0, 0};
  const size_t s = d[kSessionIDLengthAt];
  size_t p;
  if (kind == kHandshakeClientHello) {
    if (len <= 60 + s) return {HelloError::kShortCookieLength, 0, 0};
    const size_t c = d[60 + s];
    if (len < 63 + s + c) return {HelloError::kShortCipherSuitesLength, 0, 0};
    const size_t k = be16(&d[61 + s + c]);
    if (len <= 63 + s + c + k) return {HelloError::kShortCompressionLength, 0, 0};
    const size_t m = d[63 + s + c + k];
    p = 66 + s + c + k + m;  // past the extensions length, which is not read
  } else {
    p = 65 + s;  // past cipher suite, compression method, extensions length
  }
  if (len < p) return {HelloError::kShortExtensionsLength, 0, 0};
  // Bounded by the datagram alone, not by the extensions, handshake or
  // record lengths. p grows by at least 4 per step.
  while (true) {
    if (len < p + 4) return {HelloError::kExtensionNotFound, 0, 0};
    const uint16_t type = be16(&d[p]);
    const size_t extLen = be16(&d[p + 2]);
    if (type == kExtConnectionID) {
      if (len <= p + 4) return {HelloError::kShortCIDExtension, 0, 0};
      const uint8_t n = d[p + 4];
      if (n == kCIDLen && len >= p + 5 + kCIDLen) return {HelloError::kNone, 0, le64(&d[p + 5])};
      // An 8-byte CID cut short by the end of the datagram lands here too.
      return {HelloError::kUnexpectedCIDLength, n, 0};
    }
    p += 4 + extLen;
  }
}

const Error& unexpectedCIDLength(uint8_t n) {
  // One constant per possible length byte, built on first use.
  static const std::array<Error, 256> errs = [] {
    std::array<Error, 256> a;
    for (size_t i = 0; i < a.size(); i++) {
      a[i] = Error::New("unexpected CID length " + std::to_string(i));
    }
    return a;
  }();
  return errs[n];
}

const Error& helloError(HelloError code, uint8_t cidLen) {
  static const Error kShortSessionID = Error::New("packet too short for session ID");
  static const Error kShortCookieLength = Error::New("packet too short for cookie length");
  static const Error kShortCipherSuitesLength =
      Error::New("packet too short for cipher suites length");
  static const Error kShortCompressionLength =
      Error::New("packet too short for compression methods length");
  static const Error kShortExtensionsLength = Error::New("packet too short for extensions length");
  static const Error kExtensionNotFound = Error::New("CID extension not found");
  static const Error kShortCIDExtension = Error::New("packet too short for CID extension");
  static const Error kNone;
  switch (code) {
    case HelloError::kShortSessionID:
      return kShortSessionID;
    case HelloError::kShortCookieLength:
      return kShortCookieLength;
    case HelloError::kShortCipherSuitesLength:
      return kShortCipherSuitesLength;
    case HelloError::kShortCompressionLength:
      return kShortCompressionLength;
    case HelloError::kShortExtensionsLength:
      return kShortExtensionsLength;
    case HelloError::kExtensionNotFound:
      return kExtensionNotFound;
    case HelloError::kShortCIDExtension:
      return kShortCIDExtension;
    case HelloError::kUnexpectedCIDLength:
      return unexpectedCIDLength(cidLen);
    case HelloError::kNone:
      break;
  }
  return kNone;
}

// The first connection-ID record of a flight: steps from record header to
// record header while a whole header is present.
PacketCID scanForType25(std::span<const uint8_t> d) {
  const size_t len = d.size();
  for (size_t p = 0; len >= p + kRecordHeaderLen;) {
    if (d[p] == kContentConnectionID && len >= p + kRecordCIDAt + kCIDLen) {
      return {le64(&d[p + kRecordCIDAt]), true};
    }
    p += kRecordHeaderLen + be16(&d[p + kRecordLengthAt]);
  }
  return {};
}

}  // namespace

Result<uint64_t> ParseHandshakeCID(std::span<const uint8_t> datagram, uint8_t kind) {
  const HelloResult r = parseHello(datagram, kind);
  if (r.err != HelloError::kNone) return helloError(r.err, r.cidLen);
  return r.cid;
}

PacketCID ParsePacketCID(std::span<const uint8_t> datagram) {
  const size_t len = datagram.size();
  if (len < kRecordHeaderLen + 1) return {};
  const uint8_t content = datagram[0];
  if (content == kContentConnectionID && len >= kRecordCIDAt + kCIDLen) {
    return {le64(&datagram[kRecordCIDAt]), true};
  }
  if (content == kContentHandshake) {
    const uint8_t kind = datagram[kHandshakeTypeAt];
    if (kind == kHandshakeClientHello || kind == kHandshakeServerHello) {
      const HelloResult r = parseHello(datagram, kind);
      if (r.err == HelloError::kNone) return {r.cid, true};
    }
  }
  return scanForType25(datagram);
}

}  // namespace velto::utils
