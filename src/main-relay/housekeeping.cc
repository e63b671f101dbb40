/*
 * Holds the two housekeeping tasks. Each one blocks in sync::Select on its tickers and on the
 * optional stop signal, and returns once Select reports a case other than its tick cases. The
 * sweep loop hands the attempt store a monotonic cutoff. The counting loop drains the packet
 * loop's cidBatch records into a private ActiveTracker, and at each count tick it publishes the
 * number of active CIDs through an atomic.
 */
#include "main-relay/housekeeping.h"

#include <algorithm>
#include <optional>

#include "main-relay/conncount/active_tracker.h"
#include "sync/select.h"
#include "sync/timer.h"

namespace velto::relay {

void attemptSweepLoop(state::AttemptStore& store, const HousekeepingConfig& cfg) {
  sync::Ticker ticker(cfg.sweepInterval);
  for (;;) {
    // Select returns the index of the ready case, here 0 for the tick. Any other index ends the
    // loop.
    switch (sync::Select({sync::Tick(ticker), sync::Done(cfg.stop)})) {
      case 0:
        // With the defaults, a sweep at 10:05 removes attempts last touched before 10:02.
        store.Sweep(cfg.clock->Now() - cfg.attemptMaxAge);
        break;
      default:
        return;
    }
  }
}

void connectionsCountingLoop(BatchQueue& batches, std::atomic<uint64_t>& activeConnections,
                             const HousekeepingConfig& cfg) {
  conncount::ActiveTracker tracker = conncount::NewActiveTracker();
  sync::Ticker ticker(cfg.countInterval);
  sync::Ticker drainTicker(cfg.drainInterval);
  // Every queued record, in order, with the whole seconds of its read.
  auto drain = [&] {
    while (std::optional<cidBatch> record = batches.TryTake()) {
      // seenAt holds whole seconds, so every record from the same second gets one timestamp.
      const WallTime seen{seconds(record->seenAt)};
      // Clamping n to [0, cids.size()] keeps the loop inside the array. For example, n = 7 with 5
      // cids adds only 5.
      const int64_t n = std::clamp<int64_t>(record->n, 0, record->cids.size());
      for (int64_t i = 0; i < n; i++) tracker.Add(record->cids[i], seen);
    }
  };
  for (;;) {
    switch (sync::Select({sync::Tick(drainTicker), sync::Tick(ticker), sync::Done(cfg.stop)})) {
      case 0:
        drain();
        break;
      case 1:
        // Draining before counting makes the count include every record queued up to this tick.
        drain();
        activeConnections.store(tracker.Count(cfg.clock->WallNow() - cfg.activeWindow));
        break;
      default:
        return;
    }
  }
}

}  // namespace velto::relay
