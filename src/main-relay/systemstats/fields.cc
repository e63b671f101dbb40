/*
 * Parses unsigned decimal numbers for the /proc parsers.
 */
#include "main-relay/systemstats/fields.h"

#include <limits>

namespace velto::systemstats {

std::optional<uint64_t> parseDecimalU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Stops before v * 10 + d could exceed 2^64 - 1, so nothing wraps.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace velto::systemstats
