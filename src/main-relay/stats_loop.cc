/*
 * Samples the host metrics and the relay's traffic counters at each tick and sends them to the
 * backend as one "relay_stats" message. statsLoop holds the state carried between ticks (the
 * previous CPU sample and the previous tick time) and passes it by reference to reportStats, which
 * updates both. The byte counters are reset on each report, so the bit rates cover only the time
 * since the last tick. A metric that fails to read is logged and left absent; the report is still
 * sent.
 */
#include "main-relay/stats_loop.h"

#include "base/log.h"
#include "sync/select.h"
#include "sync/timer.h"

namespace velto::relay {

int64_t bitsPerSecond(uint64_t bytes, Duration elapsed) {
  // Guards the division below. The 1e9 factor treats elapsed's count as nanoseconds: 3,750,000
  // bytes over 3e9 gives 30,000,000 bits * 1e9 / 3e9 = 10,000,000.
  if (elapsed.count() <= 0) return 0;
  double bits = static_cast<double>(bytes) * 8.0;
  double perSecond = bits * 1e9 / static_cast<double>(elapsed.count());
  return static_cast<int64_t>(perSecond);
}

int64_t timeDelta(MonoTime later, MonoTime earlier) {
  auto d = std::chrono::duration_cast<Duration>(later - earlier).count();
  if (d <= 0) return 0;
  // Truncates: 2.9e9 gives 2.
  return d / 1000000000;
}

void reportStats(ControlChannel& control, const StatsCounters& counters, MonoTime startTime,
                 systemstats::CPUSample& prevCPU, MonoTime& prevTick,
                 const StatsLoopOptions& options) {
  std::optional<double> cpu;
  // On failure prevCPU is kept, so the next good sample measures from the last good one.
  if (auto sample = systemstats::CPUBusySample(*options.os); !sample.ok()) {
    log::Warn("failed to read cpu stats", {{"error", sample.error()}});
  } else {
    cpu = systemstats::CPUBusyPercent(prevCPU, *sample);
    prevCPU = *sample;
  }

  // exchange reads and zeroes in one step, so bytes added concurrently fall into the next interval
  // instead of being lost.
  uint64_t clientBytes = counters.clientBytes->exchange(0);
  uint64_t hostBytes = counters.hostBytes->exchange(0);

  MonoTime now = options.clock->Now();
  WallTime wallNow = options.clock->WallNow();
  // Uses the real time since the last report rather than the nominal interval, so a late tick
  // still gives the right rate.
  Duration interval = std::chrono::duration_cast<Duration>(now - prevTick);

  std::optional<double> memory;
  if (auto m = systemstats::MemoryUsedPercent(*options.os); !m.ok()) {
    log::Warn("failed to read memory stats", {{"error", m.error()}});
  } else {
    memory = *m;
  }
  std::optional<double> disk;
  if (auto d = systemstats::DiskUsedPercent(*options.os); !d.ok()) {
    log::Warn("failed to read disk stats", {{"error", d.error()}});
  } else {
    disk = *d;
  }

  ws::RelayStatsData data;
  data.ActiveConnectionsCount = static_cast<int64_t>(counters.activeConnections->load());
  data.CPUBusyPercent = cpu;
  data.ClientBitsPerSecond = bitsPerSecond(clientBytes, interval);
  data.DiskUsedPercent = disk;
  data.HostBitsPerSecond = bitsPerSecond(hostBytes, interval);
  data.MemoryPercent = memory;
  data.UptimeSeconds = timeDelta(now, startTime);
  data.Version = std::string(kVersion);

  log::Debug("reporting relay stats", {{"active_connections_count", data.ActiveConnectionsCount},
                                       {"client_bps", data.ClientBitsPerSecond},
                                       {"cpu_busy_percent", derefOrNil(data.CPUBusyPercent)},
                                       {"disk_used_percent", derefOrNil(data.DiskUsedPercent)},
                                       {"host_bps", data.HostBitsPerSecond},
                                       {"memory_percent", derefOrNil(data.MemoryPercent)}});

  ws::Message msg;
  msg.Action = "relay_stats";
  msg.Timestamp = wallNow;
  msg.Data = std::move(data);
  control.Send(std::move(msg));

  // Updated only after the rates above have used the old value.
  prevTick = now;
}

void statsLoop(ControlChannel& control, StatsCounters counters, MonoTime startTime,
               systemstats::CPUSample initialCPU, const StatsLoopOptions& options) {
  systemstats::CPUSample prevCPU = initialCPU;
  // The first interval is measured from startTime.
  MonoTime prevTick = startTime;
  sync::Ticker ticker(options.interval);
  while (true) {
    // Index 0 is the tick; any other index means stop was raised.
    int which = sync::Select({sync::Tick(ticker), sync::Done(options.stop)});
    if (which != 0) return;
    reportStats(control, counters, startTime, prevCPU, prevTick, options);
  }
}

}  // namespace velto::relay
