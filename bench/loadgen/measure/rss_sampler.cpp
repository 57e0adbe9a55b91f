/*
 * Keeps a running maximum of the probe's VmRSS in a background thread, which stop() joins before
 * it reads the peak.
 */
#include "measure/rss_sampler.h"

#include <algorithm>
#include <chrono>

namespace tavrino::bench {

RssSampler::RssSampler(const HubProbe& probe) : probe_(probe) {
  thread_ = std::thread([this] {
    for (;;) {
      const std::int64_t now = probe_.rss_kib();
      peak_kib_.store(std::max(peak_kib_.load(std::memory_order_relaxed), now), std::memory_order_relaxed);
      if (stopping_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

RssSampler::~RssSampler() { stop(); }

std::int64_t RssSampler::stop() {
  stopping_.store(true, std::memory_order_release);
  // Already joined when the destructor follows an explicit stop(), and a second join would throw.
  if (thread_.joinable()) thread_.join();
  return peak_kib_.load(std::memory_order_relaxed);
}

}  // namespace tavrino::bench
