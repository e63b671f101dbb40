// The WebSocket frame format, without any I/O: EncodeFrame builds one masked
// client frame in a caller's buffer, and FrameDecoder is fed bytes and hands
// back whole frames, so both can be driven from memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::goodws {

// Largest message the client accepts: the payload of all its frames together.
inline constexpr uint64_t kMessageSizeLimit = 64ull << 20;  // 67,108,864 bytes
// Largest header a client frame can have: 2 bytes, an 8-byte length and the
// 4-byte masking key.
inline constexpr size_t kMaxFrameHeader = 14;
// Write splits messages into frames of at most this many payload bytes, which
// keeps the reused write buffer at 32 KiB + 14 bytes.
inline constexpr size_t kWritePieceSize = 32768;

inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

using MaskKey = std::array<uint8_t, 4>;

// "websocket: write too large": a frame payload of more than
// kMessageSizeLimit - kMaxFrameHeader bytes.
extern const Error kErrWriteTooLarge;

// XORs byte i of data with key[i % 4], in place.
void MaskPayload(std::span<uint8_t> data, const MaskKey& key);

// Writes one masked frame (header, key, masked copy of payload) at the start
// of out, which must hold at least payload.size() + kMaxFrameHeader bytes, and
// returns the frame's length. The payload itself is not changed.
size_t EncodeFrame(std::span<uint8_t> out, std::span<const uint8_t> payload, uint8_t opcode,
                   bool fin, const MaskKey& key);

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;  // unmasked; owned by whoever takes the frame
};

// Decodes one frame at a time from bytes fed in any pieces. Not thread-safe.
//
//   FrameDecoder d;
//   while (!d.Done()) { auto n = d.Feed(bytes, max); ... drop *n bytes ... }
//   Frame f = d.Take();
//
// The payload buffer is allocated with the frame's exact length, and only
// after that length has passed the size check.
class FrameDecoder {
 public:
  // Consumes bytes from the front of data, never beyond the end of the current
  // frame, and returns how many. Fails with "websocket: message too large (%d
  // bytes)" as soon as the declared length exceeds max (unsigned); the
  // decoder must then be Reset before further use.
  Result<size_t> Feed(std::span<const uint8_t> data, uint64_t max);

  // A whole frame has been decoded and waits for Take.
  bool Done() const { return stage_ == Stage::kDone; }
  // Hands the decoded frame over and starts on the next one.
  Frame Take();
  // Drops any partly decoded frame.
  void Reset();

  // While the decoder waits for payload bytes, the part of the payload buffer
  // still to be filled (empty otherwise). A caller may read into it directly
  // and then report the count with CommitPayload, instead of calling Feed.
  std::span<uint8_t> PayloadRoom();
  void CommitPayload(size_t n);

  // Where the decoder stands, for reporting a stream that ended or failed:
  // the message naming the field being read ("websocket: failed to read
  // header", "... extended length (16)", "... extended length (64)",
  // "... mask key", "... payload"), and whether some but not all of that
  // field's bytes have arrived.
  std::string_view FieldMessage() const;
  bool InsideField() const { return have_ > 0; }

 private:
  enum class Stage { kHeader, kLength16, kLength64, kMaskKey, kPayload, kDone };

  // Moves to the next stage once the current field is complete.
  Error advance(uint64_t max);
  void startPayload();

  Stage stage_ = Stage::kHeader;
  std::array<uint8_t, 8> field_{};  // bytes of the current fixed-size field
  size_t need_ = 2;                 // size of the current field
  size_t have_ = 0;                 // bytes of the current field received so far
  bool masked_ = false;
  MaskKey key_{};
  uint64_t length_ = 0;
  Frame frame_;
};

}  // namespace velto::goodws
