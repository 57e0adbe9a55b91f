/*
 * Samples the CPU time of the hub and of this process at both ends of a window and keeps the
 * differences, so begin() must come first.
 */
#include "measure/cpu_window.h"

#include <sys/resource.h>

#include "measure/clock.h"

namespace tavrino::bench {

double CpuWindow::own_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void CpuWindow::begin() {
  start_ns_ = now_ns();
  hub_start_ = probe_.cpu_seconds();
  bench_start_ = own_seconds();
}

void CpuWindow::end(std::int64_t last_activity_ns) {
  const std::int64_t stop = last_activity_ns > start_ns_ ? last_activity_ns : now_ns();
  wall_s_ = static_cast<double>(stop - start_ns_) / 1e9;
  const double hub_now = probe_.cpu_seconds();
  // Without this check, a failed sample of -1 would enter the subtraction as a time.
  hub_s_ = hub_start_ < 0 || hub_now < 0 ? -1 : hub_now - hub_start_;
  bench_s_ = own_seconds() - bench_start_;
}

}  // namespace tavrino::bench
