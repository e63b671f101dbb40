/*
 * Tracks signalling attempts by ID under one mutex. An offer records the client's 32-bit CID half
 * and an answer records the host's; once the other half is non-zero, the CID formed from both
 * enters the ready set. ConsumeCID takes a ready CID out for the registration handlers. Remove and
 * Sweep drop attempts, together with the CID their current halves form. Every public method locks
 * mu_, and the Locked helpers expect it to be held already.
 */
#include "main-relay/state/attempt_store.h"

namespace velto::state {

AttemptStore::AttemptStore(const Clock& clock) : clock_(clock) {}

std::unique_ptr<AttemptStore> NewAttemptStore(const Clock& clock) {
  return std::make_unique<AttemptStore>(clock);
}

Attempt& AttemptStore::attemptLocked(std::string_view id) {
  auto it = byAttemptID_.find(id);
  // An unseen ID gets an Attempt with both halves zero, so an answer may arrive before its offer
  // and the later call completes the pair.
  if (it == byAttemptID_.end()) it = byAttemptID_.emplace(std::string(id), Attempt{}).first;
  return it->second;
}

void AttemptStore::dropLocked(const Attempt& a) {
  // An attempt with a zero half never had a CID of its own in the ready set;
  // any CID made ready from it stays until a registration consumes it.
  if (a.ClientCIDHalf != 0 && a.HostCIDHalf != 0) {
    readyCIDs_.erase(fullCID(a.ClientCIDHalf, a.HostCIDHalf));
  }
}

void AttemptStore::RecordOffer(std::string_view id, uint32_t clientHalf) {
  recordHalf(id, &Attempt::ClientCIDHalf, &Attempt::HostCIDHalf, clientHalf);
}

void AttemptStore::RecordAnswer(std::string_view id, uint32_t hostHalf) {
  recordHalf(id, &Attempt::HostCIDHalf, &Attempt::ClientCIDHalf, hostHalf);
}

void AttemptStore::recordHalf(std::string_view id, uint32_t Attempt::*half,
                              uint32_t Attempt::*otherHalf, uint32_t value) {
  const MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Attempt& a = attemptLocked(id);
  a.*half = value;
  a.LastSeen = now;
  if (a.*otherHalf != 0) readyCIDs_.insert(fullCID(a.ClientCIDHalf, a.HostCIDHalf));
}

bool AttemptStore::ConsumeCID(uint64_t cid) {
  std::lock_guard lock(mu_);
  // Returns true only for the first call on a ready CID; a repeat, or a CID that was never made
  // ready, returns false.
  return readyCIDs_.erase(cid) != 0;
}

void AttemptStore::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = byAttemptID_.find(id);
  if (it == byAttemptID_.end()) return;
  dropLocked(it->second);
  byAttemptID_.erase(it);
}

void AttemptStore::Sweep(MonoTime cutoff) {
  std::lock_guard lock(mu_);
  std::erase_if(byAttemptID_, [&](const auto& entry) {
    // Attempts seen at or after cutoff stay; strictly older ones are removed along with their
    // ready CID.
    if (entry.second.LastSeen >= cutoff) return false;
    dropLocked(entry.second);
    return true;
  });
}

size_t AttemptStore::AttemptCount() const {
  std::lock_guard lock(mu_);
  return byAttemptID_.size();
}

size_t AttemptStore::ReadyCount() const {
  std::lock_guard lock(mu_);
  return readyCIDs_.size();
}

bool AttemptStore::IsReady(uint64_t cid) const {
  std::lock_guard lock(mu_);
  return readyCIDs_.contains(cid);
}

}  // namespace velto::state
