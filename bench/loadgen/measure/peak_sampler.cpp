/*
 * Runs one background loop that raises two atomic maxima, one from the probe and one from
 * /proc/net/sockstat. stop() and the destructor end the loop with a join, and the peaks are final
 * once that returns.
 */
#include "measure/peak_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrino::bench {

namespace {

// Load and store need no compare-exchange, since the sampling thread alone writes the peaks.
void keep_max(std::atomic<std::int64_t>& peak, std::int64_t now) {
  peak.store(std::max(peak.load(std::memory_order_relaxed), now), std::memory_order_relaxed);
}

}  // namespace

PeakSampler::PeakSampler(const HubProbe& probe) : probe_(probe) {
  thread_ = std::thread([this] {
    for (;;) {
      keep_max(rss_kib_, probe_.rss_kib());
      keep_max(tcp_kib_, read_tcp_kib());
      if (stopping_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

PeakSampler::~PeakSampler() { stop(); }

void PeakSampler::stop() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::int64_t PeakSampler::read_tcp_kib() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("TCP:")) continue;
    // "TCP: inuse 5 orphan 0 tw 0 alloc 7 mem 2"
    std::istringstream fields(line.substr(4));
    std::string name;
    long long value = 0;
    while (fields >> name >> value) {
      // With 4096-byte pages, a mem of 2 gives 2 * 4 = 8 KiB.
      if (name == "mem") return value * (sysconf(_SC_PAGESIZE) / 1024);
    }
  }
  return -1;
}

}  // namespace tavrino::bench
