#pragma once

#include <array>
#include <cstdint>

namespace tavrino::bench {

// Log-linear latency histogram in nanoseconds: 64 buckets per power of two
// (about 1.5% resolution), so millions of samples cost a fixed 30 KiB and
// per-thread copies merge by addition.
class Histogram {
 public:
  void record(std::int64_t ns);
  void merge(const Histogram& other);

  std::uint64_t count() const { return count_; }
  // Upper edge of the bucket holding quantile q (0..1), in nanoseconds.
  std::int64_t quantile(double q) const;
  std::int64_t max() const { return max_; }

 private:
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = 2 * kSub + (63 - kSubBits) * kSub;

  static int bucket_of(std::uint64_t v);
  static std::int64_t upper_edge(int bucket);

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace tavrino::bench
