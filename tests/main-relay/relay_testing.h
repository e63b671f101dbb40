// Helpers shared by the packet-loop, registration and housekeeping tests: an
// in-memory BatchIO, log-line trimming, bounded waits, ready CIDs and CIDs
// with a chosen home slot in the forward table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/log.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/udp_loop.h"
#include "main-relay/utils/dtls_packets.h"
#include "main-relay/utils/udp_io_linux.h"

namespace velto::relay::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An in-memory BatchIO: Read hands out prepared batches (then fails, which
// ends PacketLoop::Run), Write and SendTo record what they were given. The
// record vectors are reserved up front so that recording doesn't allocate.
class FakeBatchIO final : public BatchIO {
 public:
  FakeBatchIO() {
    written.reserve(1024);
    writeSizes.reserve(64);
    replies.reserve(64);
  }

  // Queues a batch for Read; the packets must stay valid until it is read
  // and processed.
  void AddReadBatch(std::vector<utils::Packet> batch) { reads_.push_back(std::move(batch)); }

  Result<size_t> Read(std::span<utils::Packet> out) override {
    if (reads_.empty()) return utils::ErrSocketClosed;
    std::vector<utils::Packet> batch = std::move(reads_.front());
    reads_.pop_front();
    const size_t n = std::min(batch.size(), out.size());
    std::copy_n(batch.begin(), n, out.begin());
    return n;
  }

  utils::SockErr Write(std::span<const utils::Packet> packets) override {
    writeSizes.push_back(packets.size());
    if (writeErr != 0) return {writeErr, "sendmmsg"};
    for (const utils::Packet& p : packets) written.push_back(p);
    return {};
  }

  utils::SockErr SendTo(std::span<const uint8_t> datagram, const Endpoint& to) override {
    replies.push_back({datagram, to});
    return {sendErr, "sendto"};
  }

  // Views recorded by Write; they point into the caller's datagrams.
  std::vector<utils::Packet> written;
  std::vector<size_t> writeSizes;  // one entry per Write call
  struct Reply {
    std::span<const uint8_t> bytes;
    Endpoint to;
  };
  std::vector<Reply> replies;  // SendTo calls
  int writeErr = 0;            // errno Write fails with, 0 for success
  int sendErr = 0;             // errno SendTo fails with

 private:
  std::deque<std::vector<utils::Packet>> reads_;
};

// A hello record (kind 1 ClientHello, 2 ServerHello) with these extensions.
inline Bytes hello(uint8_t kind, Bytes extensions) {
  utils::testing::Hello h;
  h.kind = kind;
  h.extensions = std::move(extensions);
  return utils::testing::helloRecord(h);
}

// A log line without its time stamp: "level=... msg=... key=value ...".
inline std::string untimed(const std::string& line) {
  const size_t at = line.find("level=");
  return at == std::string::npos ? line : line.substr(at);
}

inline std::vector<std::string> untimedLines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const std::string& l : cap.Lines()) out.push_back(untimed(l));
  return out;
}

// Polls cond every millisecond until it holds or timeout passes.
inline bool waitUntil(const std::function<bool()>& cond,
                      Duration timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Makes cid ready in store as the backend would (answer, then offer), under
// an attempt ID of its own. The host's half (low 32 bits) must be non-zero.
inline void makeReady(state::AttemptStore& store, uint64_t cid) {
  const std::string id = "attempt-" + std::to_string(cid);
  store.RecordAnswer(id, static_cast<uint32_t>(cid));
  store.RecordOffer(id, static_cast<uint32_t>(cid >> 32));
}

// Inverts state::mix, so tests can pick CIDs by home slot.
inline uint64_t unxorshift(uint64_t y, int s) {
  uint64_t x = y;
  for (int i = 0; i < 64 / s + 1; i++) x = y ^ (x >> s);
  return x;
}
inline uint64_t inverseMod64(uint64_t a) {
  uint64_t inv = a;  // right in the low 3 bits for odd a; each step doubles that
  for (int i = 0; i < 5; i++) inv *= 2 - a * inv;
  return inv;
}
inline uint64_t unmix(uint64_t x) {
  x = unxorshift(x, 31);
  x *= inverseMod64(0x94d049bb133111ebULL);
  x = unxorshift(x, 27);
  x *= inverseMod64(0xbf58476d1ce4e5b9ULL);
  return unxorshift(x, 30);
}
// The k-th CID (k ≥ 1) whose home slot is slot.
inline uint64_t cidWithHomeSlot(size_t slot, uint64_t k) {
  return unmix((k << 20) | (slot & state::kForwardTableMask));
}

}  // namespace velto::relay::testing
