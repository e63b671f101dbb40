/*
 * Builds masked WebSocket frames and decodes incoming ones incrementally. FrameDecoder is a stage
 * machine: Feed gathers each fixed-size field (header, extended length, mask key) into field_
 * until need_ bytes are in, then advance reads it and sets the next stage and size. Payload bytes
 * land in frame_.payload, through Feed or through PayloadRoom plus CommitPayload; the last byte
 * unmasks it and reaches kDone, and Take hands the frame out and resets.
 */
#include "ws/goodws/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace velto::goodws {

const Error kErrWriteTooLarge = Error::New("websocket: write too large");

void MaskPayload(std::span<uint8_t> data, const MaskKey& key) {
  // Eight bytes at a time: the key repeats every four bytes, so a word of the
  // key twice lines up with every 8-byte block that starts at a multiple of 8.
  uint8_t pattern[8];
  // Example: key a b c d gives the pattern a b c d a b c d; i & 3 is the position within the key.
  for (size_t i = 0; i < 8; ++i) pattern[i] = key[i & 3];
  uint64_t word;
  std::memcpy(&word, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t block;
    std::memcpy(&block, data.data() + i, 8);
    block ^= word;
    std::memcpy(data.data() + i, &block, 8);
  }
  // The tail starts at a multiple of 8, so i & 3 still matches each byte's offset in the key.
  for (; i < data.size(); ++i) data[i] ^= key[i & 3];
}

// out must hold 6 to 14 header bytes (key included) plus the payload; a 300-byte payload takes the
// 16-bit form and writes 2 + 2 + 4 + 300 = 308 bytes.
size_t EncodeFrame(std::span<uint8_t> out, std::span<const uint8_t> payload, uint8_t opcode,
                   bool fin, const MaskKey& key) {
  const uint64_t n = payload.size();
  size_t pos = 0;
  out[pos++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  if (n <= 125) {
    // The mask bit is set in every length form because a key always follows.
    out[pos++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 65535) {
    out[pos++] = 0x80 | 126;
    out[pos++] = static_cast<uint8_t>(n >> 8);
    out[pos++] = static_cast<uint8_t>(n);
  } else {
    out[pos++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[pos++] = static_cast<uint8_t>(n >> shift);
  }
  std::memcpy(out.data() + pos, key.data(), key.size());
  pos += key.size();
  if (n > 0) std::memcpy(out.data() + pos, payload.data(), n);
  // Masks the copy in place, leaving the caller's payload untouched.
  MaskPayload(out.subspan(pos, n), key);
  return pos + n;
}

// Returns how many bytes of data it used; a partial field stays in field_ for the next call, and
// bytes after a completed frame are left unused until Take.
Result<size_t> FrameDecoder::Feed(std::span<const uint8_t> data, uint64_t max) {
  size_t used = 0;
  while (stage_ != Stage::kDone) {
    if (stage_ == Stage::kPayload) {
      std::span<uint8_t> room = PayloadRoom();
      size_t n = std::min(room.size(), data.size() - used);
      if (n > 0) std::memcpy(room.data(), data.data() + used, n);
      used += n;
      CommitPayload(n);
      if (stage_ != Stage::kDone) break;  // input exhausted
      continue;
    }
    size_t n = std::min(need_ - have_, data.size() - used);
    if (n > 0) std::memcpy(field_.data() + have_, data.data() + used, n);
    have_ += n;
    used += n;
    if (have_ < need_) break;  // input exhausted
    if (Error err = advance(max)) return err;
  }
  return used;
}

Error FrameDecoder::advance(uint64_t max) {
  switch (stage_) {
    case Stage::kHeader: {
      frame_.fin = (field_[0] & 0x80) != 0;
      frame_.opcode = field_[0] & 0x0F;
      masked_ = (field_[1] & 0x80) != 0;
      length_ = field_[1] & 0x7F;
      have_ = 0;
      if (length_ == 126) {
        stage_ = Stage::kLength16;
        need_ = 2;
        return {};
      }
      if (length_ == 127) {
        stage_ = Stage::kLength64;
        need_ = 8;
        return {};
      }
      break;
    }
    case Stage::kLength16:
      length_ = (uint64_t{field_[0]} << 8) | field_[1];
      have_ = 0;
      break;
    case Stage::kLength64:
      length_ = 0;
      for (size_t i = 0; i < 8; ++i) length_ = (length_ << 8) | field_[i];
      have_ = 0;
      break;
    case Stage::kMaskKey:
      std::memcpy(key_.data(), field_.data(), key_.size());
      have_ = 0;
      startPayload();
      return {};
    case Stage::kPayload:
    case Stage::kDone:
      return {};
  }
  // The length is known: check it before anything else is read.
  if (length_ > max) {
    return Error::New("websocket: message too large (" + std::to_string(length_) + " bytes)");
  }
  if (masked_) {
    stage_ = Stage::kMaskKey;
    need_ = 4;
    return {};
  }
  startPayload();
  return {};
}

void FrameDecoder::startPayload() {
  frame_.payload.assign(static_cast<size_t>(length_), '\0');
  have_ = 0;
  // An empty payload needs no unmasking, so it goes straight to kDone.
  stage_ = length_ == 0 ? Stage::kDone : Stage::kPayload;
}

std::span<uint8_t> FrameDecoder::PayloadRoom() {
  if (stage_ != Stage::kPayload) return {};
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(frame_.payload.data()),
                            frame_.payload.size())
      .subspan(have_);
}

void FrameDecoder::CommitPayload(size_t n) {
  have_ += n;
  // Unmasking waits for the whole payload because MaskPayload counts key offsets from the first
  // byte.
  if (have_ < frame_.payload.size()) return;
  if (masked_) {
    MaskPayload(std::span(reinterpret_cast<uint8_t*>(frame_.payload.data()), frame_.payload.size()),
                key_);
  }
  have_ = 0;
  stage_ = Stage::kDone;
}

Frame FrameDecoder::Take() {
  Frame f = std::move(frame_);
  Reset();
  return f;
}

void FrameDecoder::Reset() {
  stage_ = Stage::kHeader;
  need_ = 2;
  have_ = 0;
  masked_ = false;
  length_ = 0;
  frame_ = Frame{};
}

std::string_view FrameDecoder::FieldMessage() const {
  switch (stage_) {
    case Stage::kHeader:
    case Stage::kDone:
      return "websocket: failed to read header";
    case Stage::kLength16:
      return "websocket: failed to read extended length (16)";
    case Stage::kLength64:
      return "websocket: failed to read extended length (64)";
    case Stage::kMaskKey:
      return "websocket: failed to read mask key";
    case Stage::kPayload:
      return "websocket: failed to read payload";
  }
  return "websocket: failed to read header";
}

}  // namespace velto::goodws
