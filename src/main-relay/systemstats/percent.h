// The rounding that every host-metric percentage goes through.
#pragma once

#include <cmath>

namespace velto::systemstats {

// A ratio as a percentage with at most two decimals: round(r * 100 * 100) / 100,
// the two multiplications done one after the other (not as one * 10000, which
// rounds some ratios differently, 23/160 for one) and halves rounded away
// from zero.
inline double roundPercent(double ratio) {
  const double hundredths = ratio * 100.0 * 100.0;
  return std::round(hundredths) / 100.0;
}

}  // namespace velto::systemstats
