#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tavrino::bench {

// Reads a server's CPU time and resident memory from /proc. With no pid (0)
// every reading is -1, so a run without a known server still reports.
class HubProbe {
 public:
  explicit HubProbe(pid_t pid) : pid_(pid) {}

  bool enabled() const { return pid_ > 0; }
  // utime + stime of every thread, in seconds; -1 when unreadable.
  double cpu_seconds() const;
  // VmRSS in KiB; -1 when unreadable.
  std::int64_t rss_kib() const { return status_kib("VmRSS:"); }
  // VmHWM, the peak resident memory since the server started, in KiB.
  std::int64_t hwm_kib() const { return status_kib("VmHWM:"); }

 private:
  std::int64_t status_kib(std::string_view field) const;

  pid_t pid_;
};

}  // namespace tavrino::bench
