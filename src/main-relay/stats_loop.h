// The statistics report: every 3 s the relay tells the backend its active
// connections, client and host bit rates, CPU, memory and disk use, uptime and
// version.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "main-relay/control_loop.h"
#include "main-relay/systemstats/systemstats.h"
#include "main-relay/version.h"
#include "sync/signal.h"

namespace velto::relay {

// bytes * 8 * 1e9 / elapsed, each step in double precision, truncated toward
// zero; 0 when elapsed is not positive.
int64_t bitsPerSecond(uint64_t bytes, Duration elapsed);

// Whole seconds from earlier to later, remainder dropped; 0 when later is not
// after earlier.
int64_t timeDelta(MonoTime later, MonoTime earlier);

// The value for the debug line: the number, or <nil> when absent.
inline std::optional<double> derefOrNil(const std::optional<double>& v) { return v; }

struct StatsCounters {
  std::atomic<uint64_t>* clientBytes;
  std::atomic<uint64_t>* hostBytes;
  std::atomic<uint64_t>* activeConnections;
};

struct StatsLoopOptions {
  Duration interval = seconds(3);
  const Clock* clock = &RealClock();
  const systemstats::OS* os = &systemstats::RealOS();
  // Ends the loop when raised; the relay never raises it.
  const sync::Signal* stop = nullptr;
};

// Reports one tick's statistics through control.Send. prevCPU and prevTick are
// the loop's state: updated in place.
void reportStats(ControlChannel& control, const StatsCounters& counters, MonoTime startTime,
                 systemstats::CPUSample& prevCPU, MonoTime& prevTick,
                 const StatsLoopOptions& options);

// Reports at every tick until options.stop is raised (in the relay: never).
void statsLoop(ControlChannel& control, StatsCounters counters, MonoTime startTime,
               systemstats::CPUSample initialCPU, const StatsLoopOptions& options = {});

}  // namespace velto::relay
