#pragma once

#include <cstdint>

#include "measure/hub_probe.h"

namespace tavrino::bench {

// CPU used by the server and by this process between begin() and end(), as a
// percentage of one core over the wall time between them.
class CpuWindow {
 public:
  explicit CpuWindow(const HubProbe& probe) : probe_(probe) {}

  void begin();
  // Reads the CPU counters now; the wall time ends at last_activity_ns when
  // given, so a quiet tail spent confirming the end does not dilute the load.
  void end(std::int64_t last_activity_ns = 0);

  double wall_seconds() const { return wall_s_; }
  double hub_seconds() const { return hub_s_; }   // -1 when not sampled
  double hub_percent() const { return hub_s_ < 0 || wall_s_ <= 0 ? -1 : 100 * hub_s_ / wall_s_; }
  double bench_percent() const { return wall_s_ <= 0 ? -1 : 100 * bench_s_ / wall_s_; }

 private:
  static double own_seconds();

  const HubProbe& probe_;
  std::int64_t start_ns_ = 0;
  double hub_start_ = -1;
  double bench_start_ = 0;
  double wall_s_ = 0;
  double hub_s_ = -1;
  double bench_s_ = 0;
};

}  // namespace tavrino::bench
