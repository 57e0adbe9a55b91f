/*
 * Reads a process's counters from /proc afresh on each call. A disabled probe, a process that is
 * gone or a field that is not found gives -1, which callers must check before calculating with it.
 */
#include "measure/hub_probe.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrino::bench {

double HubProbe::cpu_seconds() const {
  if (!enabled()) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces; fields are counted after its ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After ')' comes field 3 (state); utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The times are in clock ticks: at 100 per second, 250 + 50 ticks make 3 seconds.
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::int64_t HubProbe::status_kib(std::string_view field) const {
  if (!enabled()) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field needs its colon, as in "VmRSS:": strtoll then skips the blanks and stops at the
    // unit, while a leftover colon would make it return 0.
    if (line.starts_with(field)) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace tavrino::bench
