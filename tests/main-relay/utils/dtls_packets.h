// Builders of DTLS 1.2 datagrams with connection IDs, laid out byte for byte
// as peers send them, for tests, benchmarks and seed corpora.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace velto::utils::testing {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The wire form of a CID: least significant byte first.
inline Bytes cidBytes(uint64_t cid) {
  Bytes out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(cid >> (8 * i)));
  return out;
}

inline Bytes filler(size_t n, uint8_t value = 0xa5) { return Bytes(n, value); }

// A plain record: 13-byte header (type, version, epoch, sequence, length)
// and body.
inline Bytes record(uint8_t type, const Bytes& body, uint16_t epoch = 0) {
  Bytes out = {
      type, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch), 0, 0, 0,
      0,    0,    7};
  append(out, be16(static_cast<uint16_t>(body.size())));
  append(out, body);
  return out;
}

// A connection-ID record (type 25): the CID sits between the sequence number
// and the length.
inline Bytes cidRecord(uint64_t cid, const Bytes& body = filler(24)) {
  Bytes out = {25, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9};
  append(out, cidBytes(cid));
  append(out, be16(static_cast<uint16_t>(body.size())));
  append(out, body);
  return out;
}

inline Bytes extension(uint16_t type, const Bytes& body) {
  return cat({be16(type), be16(static_cast<uint16_t>(body.size())), body});
}

// The connection_id extension: one length byte, then the CID bytes.
inline Bytes cidExtension(uint64_t cid) { return extension(54, cat({{8}, cidBytes(cid)})); }

struct Hello {
  uint8_t kind = 1;  // 1 ClientHello, 2 ServerHello
  uint8_t sessionIDLen = 0;
  uint8_t cookieLen = 0;         // ClientHello only
  uint16_t cipherSuitesLen = 2;  // ClientHello only
  uint8_t compressionLen = 1;    // ClientHello only
  Bytes extensions;
  // Written into the extensions length field instead of the true length.
  std::optional<uint16_t> extensionsLenField;
};

// A handshake record holding one hello message. The session ID length sits
// at offset 59; the extensions start at 66+s+c+k+m (ClientHello) or 65+s
// (ServerHello).
inline Bytes helloRecord(const Hello& h) {
  Bytes body = {0xfe, 0xfd};       // protocol version
  append(body, filler(32, 0x11));  // random
  body.push_back(h.sessionIDLen);
  append(body, filler(h.sessionIDLen, 0x22));
  if (h.kind == 1) {
    body.push_back(h.cookieLen);
    append(body, filler(h.cookieLen, 0x33));
    append(body, be16(h.cipherSuitesLen));
    append(body, filler(h.cipherSuitesLen, 0xc0));
    body.push_back(h.compressionLen);
    append(body, filler(h.compressionLen, 0x00));
  } else {
    append(body, {0xc0, 0x2b, 0x00});  // cipher suite, compression method
  }
  append(body, be16(h.extensionsLenField.value_or(static_cast<uint16_t>(h.extensions.size()))));
  append(body, h.extensions);
  const auto len = static_cast<uint32_t>(body.size());
  const Bytes len24 = {static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                       static_cast<uint8_t>(len)};
  // Handshake header: type, length, message_seq, fragment_offset, fragment_length.
  Bytes msg = cat({{h.kind}, len24, {0, 0}, {0, 0, 0}, len24, body});
  return record(22, msg);
}

inline Bytes clientHello(const Bytes& extensions, uint8_t sessionIDLen = 0, uint8_t cookieLen = 0,
                         uint16_t cipherSuitesLen = 2, uint8_t compressionLen = 1) {
  Hello h;
  h.kind = 1;
  h.sessionIDLen = sessionIDLen;
  h.cookieLen = cookieLen;
  h.cipherSuitesLen = cipherSuitesLen;
  h.compressionLen = compressionLen;
  h.extensions = extensions;
  return helloRecord(h);
}

inline Bytes serverHello(const Bytes& extensions, uint8_t sessionIDLen = 0) {
  Hello h;
  h.kind = 2;
  h.sessionIDLen = sessionIDLen;
  h.extensions = extensions;
  return helloRecord(h);
}

inline Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

}  // namespace velto::utils::testing
