/*
 * Sorts samples into a fixed array of buckets and finds quantiles by walking the counts. bucket_of
 * and upper_edge mirror each other, so a change to one needs the same change in the other.
 */
#include "measure/histogram.h"

#include <bit>

namespace tavrino::bench {

int Histogram::bucket_of(std::uint64_t v) {
  if (v < 2 * kSub) return static_cast<int>(v);
  const int msb = 63 - std::countl_zero(v);
  const int shift = msb - kSubBits;
  // For v = 200, msb is 7, shift 1 and top 100, which gives bucket 164; upper_edge(164) gets top
  // 100 back and returns 201, the last value in that bucket.
  const auto top = static_cast<int>(v >> shift);  // in [kSub, 2*kSub)
  return 2 * kSub + (shift - 1) * kSub + (top - kSub);
}

std::int64_t Histogram::upper_edge(int bucket) {
  if (bucket < 2 * kSub) return bucket;
  const int rel = bucket - 2 * kSub;
  const int shift = rel / kSub + 1;
  const std::uint64_t top = static_cast<std::uint64_t>(rel % kSub + kSub);
  return static_cast<std::int64_t>(((top + 1) << shift) - 1);
}

void Histogram::record(std::int64_t ns) {
  if (ns < 0) ns = 0;
  ++buckets_[static_cast<std::size_t>(bucket_of(static_cast<std::uint64_t>(ns)))];
  ++count_;
  if (ns > max_) max_ = ns;
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  if (other.max_ > max_) max_ = other.max_;
}

std::int64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
  // Ranks count from 0, so q = 1 would otherwise point past the last sample.
  if (rank >= count_) rank = count_ - 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen > rank) {
      const std::int64_t edge = upper_edge(static_cast<int>(i));
      return edge < max_ ? edge : max_;
    }
  }
  return max_;
}

}  // namespace tavrino::bench
