// CPU busy share of the machine, from the aggregate "cpu" line of /proc/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "main-relay/systemstats/os.h"

namespace velto::systemstats {

// One reading of the aggregate CPU time counters, in jiffies. The zero
// sample is a valid starting point: a percentage against it covers the time
// since boot.
struct CPUSample {
  uint64_t IdleJiffies = 0;   // idle + iowait
  uint64_t TotalJiffies = 0;  // user + nice + system + idle + iowait + irq + softirq + steal

  friend bool operator==(const CPUSample&, const CPUSample&) = default;
};

// Reads /proc/stat afresh. Errors: "read /proc/stat: <cause>" (cause kept),
// and "parse /proc/stat: aggregate cpu line not found" when no usable
// aggregate line is there or one of its numbers is malformed. On error the
// caller goes on with CPUSample{}.
Result<CPUSample> CPUBusySample(const OS& os = RealOS());

// Busy share of the time between two samples, 0 to 100 with two decimals.
// 0 when no tick elapsed or idle grew more than total (counters reset).
double CPUBusyPercent(CPUSample previous, CPUSample current);

// The counters of the first line whose first field is exactly "cpu" and that
// has at least four numbers after it; per-CPU lines ("cpu0") never match.
// Up to eight numbers are read (guest columns are not), missing ones count as
// 0, and sums wrap modulo 2^64. nullopt when no line matches, or when one of
// the numbers of the first matching line is not an unsigned decimal.
std::optional<CPUSample> parseProcStatCPULine(std::string_view text);

}  // namespace velto::systemstats
