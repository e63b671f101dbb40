/*
 * Merges and clears histograms, and maps bucket indices back to values so that Quantile can report
 * the middle of a bucket.
 */
#include "load/histogram.h"

#include <cmath>

namespace velto::bench {

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < kBuckets; i++) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

void LatencyHistogram::Reset() {
  buckets_.fill(0);
  count_ = 0;
}

uint64_t LatencyHistogram::Lower(size_t i) {
  const size_t group = i >> kSubBits;
  const uint64_t sub = i & ((size_t{1} << kSubBits) - 1);
  if (group == 0) return sub;
  const int shift = static_cast<int>(group) - 1;
  // For i = 130: group 2, sub 2, shift 1, so the bucket starts at (64 | 2) << 1 = 132 and Width
  // gives 2.
  return ((uint64_t{1} << kSubBits) | sub) << shift;
}

uint64_t LatencyHistogram::Width(size_t i) {
  const size_t group = i >> kSubBits;
  return group == 0 ? 1 : uint64_t{1} << (group - 1);
}

uint64_t LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  // For count 10 and q = 0.95, rank is ceil(9.5) = 10; q = 0 is raised to rank 1, the smallest
  // value.
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; i++) {
    seen += buckets_[i];
    if (seen >= rank) return Lower(i) + Width(i) / 2;
  }
  return Lower(kBuckets - 1);
}

}  // namespace velto::bench
