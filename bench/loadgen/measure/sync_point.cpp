/*
 * Holds the caller at a named file, created here and then polled every 20 ms until it disappears
 * or the deadline passes.
 */
#include "measure/sync_point.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "measure/clock.h"

namespace tavrino::bench {

bool SyncPoint::pause(const std::string& name, double max_seconds) const {
  if (dir_.empty()) return true;
  const std::string path = dir_ + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fclose(file);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(max_seconds * 1e9);
  while (access(path.c_str(), F_OK) == 0) {
    if (now_ns() >= deadline) {
      // Without this the abandoned file would still look like a waiting run.
      std::remove(path.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrino::bench
