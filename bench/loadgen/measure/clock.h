#pragma once

#include <time.h>

#include <cstdint>

namespace tavrino::bench {

// Monotonic nanoseconds. Every thread of the process reads the same clock, so
// a stamp written by a sender can be subtracted on the receiving side.
inline std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tavrino::bench
