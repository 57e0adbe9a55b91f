#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "measure/hub_probe.h"

namespace tavrino::bench {

// Samples the server's VmRSS every 50 ms on its own thread, from
// construction until stop(), and keeps the largest. A peak between two
// samples shows only in VmHWM.
class RssSampler {
 public:
  explicit RssSampler(const HubProbe& probe);
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  // Stops sampling (takes one last sample) and returns the peak in KiB; -1
  // when the server could not be read.
  std::int64_t stop();

 private:
  const HubProbe& probe_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> peak_kib_{-1};
  std::thread thread_;
};

}  // namespace tavrino::bench
