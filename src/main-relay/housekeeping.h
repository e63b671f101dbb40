// The relay's two housekeeping tasks: attemptSweepLoop drops connection
// attempts that nobody completed, and connectionsCountingLoop turns the CIDs
// the packet loop forwards into the number of active connections.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "main-relay/state/attempt_store.h"
#include "main-relay/udp_loop.h"
#include "sync/signal.h"

namespace velto::relay {

// Intervals and seams of the housekeeping loops. The defaults are the
// production values; tests shorten the intervals, substitute the clock and
// stop the loops with stop.
struct HousekeepingConfig {
  // Sweep every 5 minutes for attempts silent for more than 3: an attempt
  // goes between 3 and 8 minutes after its last offer or answer.
  Duration sweepInterval = minutes(5);
  Duration attemptMaxAge = minutes(3);
  // Publish every 3 s the CIDs forwarded within the last 30 s.
  Duration countInterval = seconds(3);
  Duration activeWindow = seconds(30);
  // The counting loop takes the queued records in bulk at this interval (and
  // at every count) instead of waking for each record: one wake-up per
  // record, that is per batch of the packet loop, cost the relay a second
  // busy thread under load. Every 20 ms is 50 wake-ups a second, and even at
  // 200,000 single-datagram batches a second the queue then holds at most
  // 4000 of its 10000 records.
  Duration drainInterval = milliseconds(20);
  // Now() for the sweep cutoff (the attempt store's clock), WallNow() for the
  // counting window.
  const Clock* clock = &RealClock();
  // When raised, the loops return. In production it is never given (null),
  // and the loops run until the process ends.
  const sync::Signal* stop = nullptr;
};

// At every sweepInterval, sweeps store with the cutoff now − attemptMaxAge.
// The first sweep runs one interval after the start; a late tick is not made
// up for.
void attemptSweepLoop(state::AttemptStore& store, const HousekeepingConfig& cfg = {});

// Takes cidBatch records from batches into a private ActiveTracker and, at
// every countInterval, stores into activeConnections the number of CIDs seen
// at or after the second of now − activeWindow. The only consumer of
// batches and the only writer of activeConnections, which reads 0 until the
// first tick.
void connectionsCountingLoop(BatchQueue& batches, std::atomic<uint64_t>& activeConnections,
                             const HousekeepingConfig& cfg = {});

}  // namespace velto::relay
