// LatencyHistogram: a fixed-size log-linear histogram of nanosecond values
// (64 sub-buckets per power of two, so every recorded value is known to
// within 1/64 of itself) that records without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velto::bench {

class LatencyHistogram {
 public:
  // Values below 64 ns get a bucket each; above, 64 buckets per doubling up
  // to 2^63 ns.
  static constexpr int kSubBits = 6;
  static constexpr size_t kBuckets = (64 - kSubBits + 1) << kSubBits;

  void Record(uint64_t ns) {
    buckets_[Index(ns)]++;
    count_++;
  }
  void Merge(const LatencyHistogram& other);
  void Reset();

  uint64_t Count() const { return count_; }
  // The value at quantile q (0 … 1): the middle of the bucket that holds the
  // ceil(q × count)-th smallest value; 0 when empty.
  uint64_t Quantile(double q) const;

  static size_t Index(uint64_t ns) {
    if (ns < (uint64_t{1} << kSubBits)) return static_cast<size_t>(ns);
    const int msb = 63 - __builtin_clzll(ns);
    const int shift = msb - kSubBits;
    const uint64_t sub = (ns >> shift) & ((uint64_t{1} << kSubBits) - 1);
    return (static_cast<size_t>(shift + 1) << kSubBits) | static_cast<size_t>(sub);
  }
  // The smallest value that falls into bucket i, and the bucket's width.
  static uint64_t Lower(size_t i);
  static uint64_t Width(size_t i);

 private:
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
};

}  // namespace velto::bench
