#include "ws/backoff/backoff.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <utility>

namespace velto::backoff {

namespace {

Backoff::Source defaultSource() {
  // The generator is shared by copies of the source, which all belong to the
  // same Backoff and so to the same task.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(*gen); };
}

}  // namespace

Backoff::Backoff(Duration interval) : Backoff(interval, defaultSource()) {}

Backoff::Backoff(Duration interval, Source source)
    : interval_(interval), source_(std::move(source)) {}

Duration Backoff::Increment() {
  // interval × 2^attempts, saturating instead of wrapping for bases so large
  // that the product leaves 64 bits; a negative base counts as 0.
  const int64_t base = std::max<int64_t>(interval_.count(), 0);
  const int64_t raw = base > (std::numeric_limits<int64_t>::max() >> attempts_)
                          ? std::numeric_limits<int64_t>::max()
                          : base << attempts_;
  if (attempts_ < kMaxAttempts) ++attempts_;
  const int64_t half = raw / 2;
  if (half <= 0) return Duration(0);  // a base below 2 ns leaves nothing to draw from
  const int64_t r = std::clamp<int64_t>(source_(half), 0, half - 1);
  return Duration(half + r);
}

}  // namespace velto::backoff
