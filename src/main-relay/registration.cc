/*
 * Admits CIDs into the forward table when a host's "heyyy" datagram or a client's ClientHello
 * names one, and records the sender's endpoint in that session. Both handlers look the CID up in
 * the table first and only then consume it from the attempt store's ready set. That way, whichever
 * message arrives first creates the session and the other finds it. A ClientHello yields a
 * forwarding target only after the host address is set.
 */
#include "main-relay/registration.h"

#include "base/error.h"
#include "base/log.h"
#include "main-relay/utils/cid.h"

namespace velto::relay {

namespace {

// Bytes 5 … 12, least significant first.
uint64_t heyyyCID(std::span<const uint8_t> d) {
  uint64_t cid = 0;
  // The loop counts down from 12 to 5, so byte 12 becomes the most significant: bytes 5 to 12
  // reading 01 00 00 00 00 00 00 00 give a CID of 1.
  for (size_t i = 12; i >= 5; i--) cid = (cid << 8) | d[i];
  return cid;
}

}  // namespace

void handleHeyyy(state::AttemptStore& store, state::ForwardTable& table,
                 std::span<const uint8_t> datagram, const Endpoint& source) {
  // heyyyCID reads up to index 12, so this length check must come before it.
  if (datagram.size() < kHeyyySize) return;
  const uint64_t cid = heyyyCID(datagram);

  if (state::Session* s = table.Lookup(cid)) {
    if (!s->HostAddr.IsSet()) s->HostAddr = source;
    return;
  }
  if (!store.ConsumeCID(cid)) {
    log::Debug("heyyy cid unkown", {{"error", "unknown CID"}, {"cid", cid}, {"from", source}});
    return;
  }
  state::Session* s = table.Insert(cid);
  if (s == nullptr) {
    // The CID was consumed and is lost until the backend makes it ready anew.
    log::Error("heyyy registration failure",
               {{"error", "insert failed"}, {"cid", cid}, {"from", source}});
    return;
  }
  log::Info("host registered", {{"cid", cid}, {"from", source}});
  s->HostAddr = source;
}

std::optional<Endpoint> handleClientHello(state::AttemptStore& store, state::ForwardTable& table,
                                          std::span<const uint8_t> datagram,
                                          const Endpoint& source) {
  const Result<uint64_t> parsed = utils::ParseHandshakeCID(datagram, utils::kHandshakeClientHello);
  if (!parsed.ok()) {
    const Error err = parsed.error();
    log::Debug("failed to parse CID from ClientHello", {{"error", err}, {"from", source}});
    return std::nullopt;
  }
  const uint64_t cid = *parsed;

  // A ClientHello repeated after the host has registered finds the session here and needs no ready
  // CID; only the client address is updated.
  state::Session* s = table.Lookup(cid);
  if (s == nullptr) {
    if (!store.ConsumeCID(cid)) {
      log::Debug("ClientHello for unknown CID", {{"cid", cid}, {"from", source}});
      return std::nullopt;
    }
    s = table.Insert(cid);
    if (s == nullptr) {
      log::Debug("ClientHello insert failed", {{"cid", cid}, {"from", source}});
      return std::nullopt;
    }
  }
  if (s->HostAddr.IsSet()) {
    s->ClientAddr = source;
    log::Info("client registered", {{"cid", cid}, {"from", source}, {"host", s->HostAddr}});
    return s->HostAddr;
  }
  // The session waits for the host; the client's next ClientHello registers it.
  log::Debug("ClientHello before host heyyy", {{"cid", cid}, {"from", source}});
  return std::nullopt;
}

}  // namespace velto::relay
