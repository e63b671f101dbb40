// AttemptStore: collects the two CID halves of each connection attempt that
// the backend announces and keeps the set of full CIDs that are ready to be
// admitted into the forward table by a host or client registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"

namespace velto::state {

// The full CID of an attempt: the client's half (from the offer) is the high
// 32 bits, the host's half (from the answer) the low 32 bits.
constexpr uint64_t fullCID(uint32_t clientHalf, uint32_t hostHalf) {
  return (uint64_t{clientHalf} << 32) | uint64_t{hostHalf};
}

struct Attempt {
  uint32_t ClientCIDHalf = 0;  // from the offer; 0 = not known yet
  uint32_t HostCIDHalf = 0;    // from the answer; 0 = not known yet
  MonoTime LastSeen;           // when the last offer or answer was recorded
};

// Thread-safe: every operation holds one mutex from start to end and never
// calls out of the store while holding it. No operation fails; unknown
// attempt IDs and CIDs are ignored.
class AttemptStore {
 public:
  // clock stamps LastSeen with its monotonic time; it must outlive the store.
  explicit AttemptStore(const Clock& clock = RealClock());
  AttemptStore(const AttemptStore&) = delete;
  AttemptStore& operator=(const AttemptStore&) = delete;

  // Records the client's half of attempt id (overwriting an earlier one) and
  // refreshes LastSeen, creating the attempt if needed. If the host's half is
  // already known, the full CID becomes ready, even when half is 0.
  void RecordOffer(std::string_view id, uint32_t clientHalf);
  // The mirror image of RecordOffer for the host's half.
  void RecordAnswer(std::string_view id, uint32_t hostHalf);

  // Takes cid out of the ready set; false if it was not ready. The attempt
  // itself stays, so a later offer or answer makes the CID ready again.
  bool ConsumeCID(uint64_t cid);

  // Forgets attempt id and, when both its halves are non-zero, takes their
  // full CID out of the ready set.
  void Remove(std::string_view id);

  // Removes, as Remove does, every attempt whose LastSeen is strictly before
  // cutoff.
  void Sweep(MonoTime cutoff);

  // For inspection.
  size_t AttemptCount() const;
  size_t ReadyCount() const;
  bool IsReady(uint64_t cid) const;

 private:
  // Lets the attempt map be searched with a string_view without building a
  // std::string.
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Attempt& attemptLocked(std::string_view id);
  // Sets the half of id's attempt that half names, and makes the full CID
  // ready once the other half is known.
  void recordHalf(std::string_view id, uint32_t Attempt::*half, uint32_t Attempt::*otherHalf,
                  uint32_t value);
  void dropLocked(const Attempt& a);

  const Clock& clock_;  // static after construction
  mutable std::mutex mu_;
  std::unordered_map<std::string, Attempt, IDHash, std::equal_to<>> byAttemptID_;  // guarded by mu_
  std::unordered_set<uint64_t> readyCIDs_;                                         // guarded by mu_
};

std::unique_ptr<AttemptStore> NewAttemptStore(const Clock& clock = RealClock());

}  // namespace velto::state
