// ActiveTracker: remembers when each forwarded CID was last seen and counts
// the CIDs seen since a cutoff, forgetting the older ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/clock.h"

namespace velto::conncount {

// Not thread-safe: owned by the one task that counts connections.
class ActiveTracker {
 public:
  // Sets cid's entry to the whole Unix seconds of seen, replacing any earlier
  // entry, even a later one.
  void Add(uint64_t cid, WallTime seen);

  // Drops every entry whose seconds are below the Unix seconds of cutoff and
  // returns how many remain. An entry in cutoff's own second stays.
  size_t Count(WallTime cutoff);

 private:
  std::unordered_map<uint64_t, int64_t> lastSeen_;  // CID -> Unix seconds
};

inline ActiveTracker NewActiveTracker() { return ActiveTracker(); }

}  // namespace velto::conncount
