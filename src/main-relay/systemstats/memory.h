// Share of the machine's memory in use, from /proc/meminfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "main-relay/systemstats/os.h"

namespace velto::systemstats {

// (MemTotal - MemAvailable) / MemTotal as a percentage with two decimals,
// read afresh. 0 without error when MemTotal is 0 or MemAvailable exceeds it.
// Errors: "read /proc/meminfo: <cause>" (cause kept), and "parse
// /proc/meminfo: MemTotal or MemAvailable not found".
Result<double> MemoryUsedPercent(const OS& os = RealOS());

// The two figures of /proc/meminfo that the percentage needs, in the file's
// unit (kB).
struct meminfo {
  uint64_t total = 0;
  uint64_t available = 0;

  friend bool operator==(const meminfo&, const meminfo&) = default;
};

// Lines whose second field is not an unsigned decimal are skipped; a later
// "MemTotal:" or "MemAvailable:" line overrides an earlier one; the unit is
// ignored. nullopt unless both were seen.
std::optional<meminfo> parseProcMeminfo(std::string_view text);

}  // namespace velto::systemstats
