// Feeds batches of arbitrary datagrams from a handful of sources through the
// packet loop's batch handling. Each datagram sits in a buffer of exactly its
// own size, so a read past its end is caught; and no datagram may be sent
// anywhere but to an address that registered ("heyyy" or ClientHello) before.
//
// Input: records of [source index (1 byte)][length (2 bytes, big-endian)]
// [bytes]; every 32 records (or the end of the input) make one batch.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/log.h"
#include "main-relay/registration.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/state/forward_table.h"
#include "main-relay/udp_loop.h"

namespace {

using namespace velto;

// Records what the loop sends; reads are not used.
class RecordingIO final : public relay::BatchIO {
 public:
  Result<size_t> Read(std::span<utils::Packet>) override { return utils::ErrSocketClosed; }
  utils::SockErr Write(std::span<const utils::Packet> packets) override {
    if (packets.empty() || packets.size() > utils::kBatchSize) std::abort();
    for (const utils::Packet& p : packets) sent.push_back(p.Addr);
    return {};
  }
  utils::SockErr SendTo(std::span<const uint8_t>, const Endpoint&) override { return {}; }
  std::vector<Endpoint> sent;
};

// The ready CIDs: the first is registered before the input runs, the
// second is left for the input to register. The host's half comes first on
// the wire: 01 00 00 00 02 00 00 00 and 03 00 00 00 04 00 00 00.
constexpr uint64_t kPaired = state::fullCID(2, 1);
constexpr uint64_t kReady = state::fullCID(4, 3);

const Endpoint kSources[] = {
    Endpoint::V4(203, 0, 113, 5, 7000),             // host of kPaired
    *Endpoint::Parse("[2001:db8::9]:4000"),         // client of kPaired
    Endpoint::V4(192, 0, 2, 66, 4000),              // a third party
    Endpoint::V4(203, 0, 113, 5, 7001),             // the host's address, another port
    *Endpoint::Parse("[2001:db8::9%3]:4000"),       // the client's address with a zone
    *Endpoint::Parse("[::ffff:203.0.113.5]:7000"),  // the host's address in mapped form
};

bool isRegistration(std::span<const uint8_t> d) {
  if (d.size() >= 5 && std::memcmp(d.data(), "heyyy", 5) == 0) return true;
  return d.size() >= 14 && d[0] == 22 && d[13] == 1;
}

bool contains(const std::vector<Endpoint>& v, const Endpoint& e) {
  for (const Endpoint& x : v) {
    if (x == e) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const log::Logger silent(log::kError + 1, [](std::string_view) {});
  log::SetDefault(&silent);

  auto store = state::NewAttemptStore();
  auto table = state::NewForwardTable().value();
  relay::BatchQueue batches(4);
  std::atomic<uint64_t> clientBytes{0}, hostBytes{0};
  RecordingIO io;
  relay::PacketLoop loop(io, {*store, *table, batches, clientBytes, hostBytes});

  store->RecordAnswer("paired", static_cast<uint32_t>(kPaired));
  store->RecordOffer("paired", static_cast<uint32_t>(kPaired >> 32));
  store->RecordAnswer("ready", static_cast<uint32_t>(kReady));
  store->RecordOffer("ready", static_cast<uint32_t>(kReady >> 32));
  state::Session* s = table->Insert(kPaired);
  store->ConsumeCID(kPaired);
  s->HostAddr = kSources[0];
  s->ClientAddr = kSources[1];
  std::vector<Endpoint> registered = {kSources[0], kSources[1]};

  std::vector<std::unique_ptr<uint8_t[]>> owned;
  std::vector<utils::Packet> batch;
  auto flush = [&] {
    io.sent.clear();
    loop.ProcessBatch(batch, 1772615730);
    for (const Endpoint& to : io.sent) {
      if (!contains(registered, to)) std::abort();
    }
    batch.clear();
    owned.clear();
    while (batches.TryTake()) {
    }
  };

  size_t p = 0;
  while (p + 3 <= size) {
    const Endpoint& from = kSources[data[p] % std::size(kSources)];
    size_t len = (size_t{data[p + 1]} << 8) | data[p + 2];
    p += 3;
    len = std::min(len, size - p);
    owned.push_back(std::make_unique<uint8_t[]>(len));
    if (len > 0) std::memcpy(owned.back().get(), data + p, len);
    p += len;
    const std::span<uint8_t> d(owned.back().get(), len);
    // A registration that succeeds can only name this source; remember it
    // before the batch runs, as the loop may forward to it within the batch.
    if (isRegistration(d) && !contains(registered, from)) registered.push_back(from);
    batch.push_back({d, from});
    if (batch.size() == utils::kBatchSize) flush();
  }
  if (!batch.empty()) flush();
  log::SetDefault(nullptr);
  return 0;
}
