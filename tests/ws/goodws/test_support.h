// Test seams for goodws: a scripted in-memory stream and access to the
// connection's internals.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"
#include "ws/goodws/goodws.h"

namespace velto::goodws {

// A net::Stream that plays back scripted reads and records writes and
// deadlines. Each Read returns bytes of one scripted chunk only, so chunks
// model separate arrivals; after the script it fails with `end` (EOF unless
// set). Writes are kept one entry per Write call. The test keeps the state
// through a shared_ptr after the stream has been moved away.
class ScriptedStream : public net::Stream {
 public:
  struct State {
    std::mutex mu;
    std::deque<std::string> reads;
    Error end = net::kEOF;
    std::vector<std::string> writes;  // one per Write call
    size_t writeCalls = 0;
    bool keepWrites = true;                 // false: count writes but store only 16 bytes of each
    std::optional<size_t> failWritesAfter;  // fail every Write after this many
    Error writeError;
    std::optional<MonoTime> readDeadline, writeDeadline;
    std::vector<std::optional<MonoTime>> deadlineHistory;  // SetDeadline calls only
    bool closed = false;
    size_t bytesRead = 0;
  };

  explicit ScriptedStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<size_t> Read(void* buf, size_t len) override {
    std::lock_guard lock(state_->mu);
    if (len == 0) return size_t{0};
    if (state_->reads.empty()) return state_->end;
    std::string& chunk = state_->reads.front();
    size_t n = std::min(len, chunk.size());
    std::memcpy(buf, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) state_->reads.pop_front();
    state_->bytesRead += n;
    return n;
  }

  Error Write(const void* data, size_t len) override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Error::New("write on closed scripted stream");
    if (state_->failWritesAfter && state_->writeCalls >= *state_->failWritesAfter) {
      return state_->writeError;
    }
    ++state_->writeCalls;
    size_t keep = state_->keepWrites ? len : std::min<size_t>(len, 16);
    state_->writes.emplace_back(static_cast<const char*>(data), keep);
    return {};
  }

  Error Close() override {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    return {};
  }

  void SetReadDeadline(std::optional<MonoTime> t) override {
    std::lock_guard lock(state_->mu);
    state_->readDeadline = t;
  }
  void SetWriteDeadline(std::optional<MonoTime> t) override {
    std::lock_guard lock(state_->mu);
    state_->writeDeadline = t;
  }

 private:
  std::shared_ptr<State> state_;
};

struct WebSocketPeer {
  static std::unique_ptr<WebSocket> Make(std::unique_ptr<net::Stream> s, const Options& o = {}) {
    BufferedReader br(s.get());
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(s), br, o));
  }
  static Error WriteFrame(WebSocket& ws, std::string_view payload, uint8_t opcode, bool fin,
                          Duration timeout) {
    return ws.writeFrame(
        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), opcode, fin,
        timeout);
  }
  static void Shutdown(WebSocket& ws, uint16_t code) { ws.shutdown(code); }
  static size_t WriteBufferSize(const WebSocket& ws) { return ws.writeBuffer_.size(); }
};

// A random source that hands out 0x01, 0x02, 0x03, ... across calls.
inline std::function<Error(std::span<uint8_t>)> CountingRandom() {
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = ++*next;
    return Error();
  };
}

// One client frame taken apart.
struct ClientFrame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  MaskKey key{};
  std::string payload;  // unmasked
};

// Splits bytes into frames (masked or not); fails the test on leftovers.
std::vector<ClientFrame> ParseFrames(std::string_view bytes);

}  // namespace velto::goodws
