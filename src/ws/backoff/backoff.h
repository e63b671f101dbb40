// Backoff: randomised, exponentially growing delays between connection
// attempts. The n-th delay after a Reset lies in [interval × 2^(n-1) / 2,
// interval × 2^(n-1)), with the exponent capped at 10.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace velto::backoff {

// The largest number of doublings; with a base of 1 s the delay then stays
// in [512 s, 1024 s).
inline constexpr int kMaxAttempts = 10;

// Not thread-safe: a Backoff belongs to the one task that uses it.
class Backoff {
 public:
  // Returns a whole number drawn uniformly from [0, n); called only with
  // n > 0. Tests pass a fixed source to get exact delays.
  using Source = std::function<int64_t(int64_t n)>;

  // Draws from a uniform generator of its own, seeded from std::random_device.
  explicit Backoff(Duration interval);
  Backoff(Duration interval, Source source);

  // The next delay; counts one more attempt, up to kMaxAttempts.
  Duration Increment();
  // Starts the sequence again from the shortest delay.
  void Reset() { attempts_ = 0; }
  // Delays handed out since the last Reset, at most kMaxAttempts.
  int Attempts() const { return attempts_; }

 private:
  Duration interval_;  // static after construction
  int attempts_ = 0;
  Source source_;
};

}  // namespace velto::backoff
