// Frame reading: the same bytes must decode to the same frames whether they
// arrive at once or in pieces, and a connection's ReadMessage over them must
// hand out exactly the messages and pings that the frames make.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/stream.h"
#include "ws/goodws/frame.h"
#include "ws/goodws/goodws.h"

namespace velto::goodws {
// Builds connections over any stream (the class befriends this name).
struct WebSocketPeer {
  static std::unique_ptr<WebSocket> Make(std::unique_ptr<net::Stream> s) {
    BufferedReader br(s.get());
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(s), br, Options{}));
  }
};
}  // namespace velto::goodws

namespace {

using velto::goodws::Frame;
using velto::goodws::FrameDecoder;

// Small limits keep allocations small: a declared length above max fails
// before anything is allocated.
constexpr uint64_t kMax = 1 << 16;

struct Outcome {
  std::vector<Frame> frames;
  std::string error;
};

Outcome decode(const uint8_t* data, size_t size, size_t step) {
  Outcome out;
  FrameDecoder d;
  size_t pos = 0;
  while (pos < size) {
    size_t n = step == 0 ? size - pos : std::min(step, size - pos);
    std::span<const uint8_t> piece(data + pos, n);
    while (!piece.empty()) {
      velto::Result<size_t> used = d.Feed(piece, kMax);
      if (!used.ok()) {
        out.error = used.error().Message();
        return out;
      }
      if (*used > piece.size()) __builtin_trap();
      piece = piece.subspan(*used);
      if (d.Done()) {
        Frame f = d.Take();
        if (f.payload.size() > kMax) __builtin_trap();
        out.frames.push_back(std::move(f));
      } else if (*used == 0) {
        __builtin_trap();  // input left but nothing consumed
      }
    }
    pos += n;
  }
  return out;
}

// Plays back bytes in pieces of `step`, then ends.
class PiecesStream : public velto::net::Stream {
 public:
  PiecesStream(const uint8_t* data, size_t size, size_t step)
      : data_(data, data + size), step_(step) {}
  velto::Result<size_t> Read(void* buf, size_t len) override {
    if (len == 0) return size_t{0};
    if (pos_ == data_.size()) return velto::net::kEOF;
    size_t n = std::min({len, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  velto::Error Write(const void*, size_t) override { return {}; }
  velto::Error Close() override { return {}; }
  void SetReadDeadline(std::optional<velto::MonoTime>) override {}
  void SetWriteDeadline(std::optional<velto::MonoTime>) override {}

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

// What ReadMessage should hand out for these frames: text messages joined
// from their fragments and ping payloads ("P" + payload; "T" + text), up to
// the first close frame.
std::vector<std::string> model(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  std::string fragment;
  uint8_t op = 0;
  for (const Frame& f : frames) {
    if (f.opcode == 0x8) break;
    if (f.opcode == 0x9) {
      out.push_back("P" + f.payload);
      continue;
    }
    if (f.opcode == 0x1 || f.opcode == 0x2) {
      op = f.opcode;
      fragment = f.payload;
    } else if (f.opcode == 0x0 && op != 0) {
      fragment += f.payload;
    } else {
      continue;  // pong, reserved, or a continuation of nothing
    }
    if (!f.fin) continue;
    if (op == 0x1) out.push_back("T" + fragment);
    op = 0;
    fragment.clear();
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.frames.size() != b.frames.size()) return false;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    if (a.frames[i].fin != b.frames[i].fin || a.frames[i].opcode != b.frames[i].opcode ||
        a.frames[i].payload != b.frames[i].payload) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the second pass.
  size_t step = 1 + data[0] % 17;
  data += 1;
  size -= 1;
  Outcome whole = decode(data, size, 0);
  Outcome pieces = decode(data, size, step);
  if (!same(whole, pieces)) __builtin_trap();
  if (!whole.error.empty()) return 0;  // keeps the connection pass free of large frames

  // A joined message may exceed kMax, never the connection's own limit.
  std::unique_ptr<velto::goodws::WebSocket> ws =
      velto::goodws::WebSocketPeer::Make(std::make_unique<PiecesStream>(data, size, step));
  std::vector<std::string> got;
  for (;;) {
    velto::Result<velto::goodws::WebSocket::Received> m = ws->ReadMessage();
    if (!m.ok()) break;
    got.push_back((m->ping ? "P" : "T") + m->payload);
  }
  if (got != model(whole.frames)) __builtin_trap();
  return 0;
}
