#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "measure/hub_probe.h"

namespace tavrino::bench {

// Samples, every 50 ms on its own thread from construction until stop(), the
// server's VmRSS and the kernel's TCP buffer memory, and keeps the largest of
// each. The TCP figure is the whole machine's (every network namespace
// shares it): what the server's sockets hold for readers that do not read
// shows there, not in its VmRSS. A peak between two samples shows only in
// VmHWM.
class PeakSampler {
 public:
  explicit PeakSampler(const HubProbe& probe);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling after one last sample. -1 for what could not be read.
  void stop();
  std::int64_t rss_kib() const { return rss_kib_.load(std::memory_order_relaxed); }
  std::int64_t tcp_kib() const { return tcp_kib_.load(std::memory_order_relaxed); }

  // The "mem" of /proc/net/sockstat's TCP line (pages), in KiB; -1 when unreadable.
  static std::int64_t read_tcp_kib();

 private:
  const HubProbe& probe_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> rss_kib_{-1};
  std::atomic<std::int64_t> tcp_kib_{-1};
  std::thread thread_;
};

}  // namespace tavrino::bench
