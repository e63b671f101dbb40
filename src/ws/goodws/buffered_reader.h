// A fixed 4096-byte read buffer over a stream. The handshake reads the
// response head through it, and the connection keeps it afterwards, so bytes
// that arrived together with the head stay there as the first frame bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "net/stream.h"

namespace velto::goodws {

// Not thread-safe: one reader. Does not own the stream.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedReader(net::Stream* stream) : stream_(stream) {}

  // The bytes held and not yet consumed.
  std::span<const uint8_t> Buffered() const {
    return std::span<const uint8_t>(buf_.data() + start_, end_ - start_);
  }
  void Consume(size_t n) { start_ += n; }

  // When the buffer is empty, one Read of the stream into it; returns the
  // Read's error. Does nothing while bytes are held.
  Error Fill() {
    if (start_ < end_) return {};
    start_ = end_ = 0;
    Result<size_t> n = stream_->Read(buf_.data(), buf_.size());
    if (!n) return n.error();
    end_ = *n;
    return {};
  }

  // Reads straight from the stream into out, bypassing the buffer. Only
  // while the buffer is empty: for large payloads, saving a copy.
  Result<size_t> ReadDirect(std::span<uint8_t> out) {
    return stream_->Read(out.data(), out.size());
  }

 private:
  net::Stream* stream_;  // static after construction; not owned
  std::array<uint8_t, kSize> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace velto::goodws
