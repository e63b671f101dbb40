/*
 * Keeps each CID's last-seen whole Unix second in a map, and prunes stale entries whenever the
 * CIDs are counted.
 */
#include "main-relay/conncount/active_tracker.h"

namespace velto::conncount {

void ActiveTracker::Add(uint64_t cid, WallTime seen) { lastSeen_[cid] = UnixSeconds(seen); }

size_t ActiveTracker::Count(WallTime cutoff) {
  const int64_t min = UnixSeconds(cutoff);
  // Pruning on every count keeps CIDs that are no longer seen from piling up. For example, with a
  // cutoff at 100.7 s, min is 100, so an entry at 100 stays and one at 99 goes.
  std::erase_if(lastSeen_, [min](const auto& entry) { return entry.second < min; });
  return lastSeen_.size();
}

}  // namespace velto::conncount
