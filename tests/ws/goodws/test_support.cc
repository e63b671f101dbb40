/*
 * Splits raw client bytes into WebSocket frames for tests. When a header or payload is cut short
 * it records a test failure and returns the frames read so far.
 */
#include "test_support.h"

#include <gtest/gtest.h>

namespace velto::goodws {

std::vector<ClientFrame> ParseFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 2) {
      ADD_FAILURE() << "truncated frame header at " << pos;
      return frames;
    }
    ClientFrame f;
    f.fin = byte(pos) & 0x80;
    f.opcode = byte(pos) & 0x0F;
    f.masked = byte(pos + 1) & 0x80;
    uint64_t len = byte(pos + 1) & 0x7F;
    pos += 2;
    // A length byte of 126 means a 16-bit and 127 a 64-bit big-endian length follows; for example,
    // 126 then bytes 0x01 0x00 give 256.
    size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra > 0) {
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = (len << 8) | byte(pos + i);
      pos += extra;
    }
    if (f.masked) {
      for (size_t i = 0; i < 4; ++i) f.key[i] = byte(pos + i);
      pos += 4;
    }
    if (bytes.size() - pos < len) {
      ADD_FAILURE() << "truncated payload at " << pos;
      return frames;
    }
    f.payload = std::string(bytes.substr(pos, len));
    if (f.masked) {
      // A masked payload is recovered by XOR with the key byte at index i mod 4.
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    }
    pos += len;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace velto::goodws
