#pragma once

#include <string>
#include <utility>

namespace tavrino::bench {

// Lets an outside tool (strace, perf) attach to the server for exactly the
// measured phase: pause() creates DIR/NAME and waits, at most max_seconds,
// for someone to remove it. Without a directory it does nothing.
class SyncPoint {
 public:
  explicit SyncPoint(std::string dir) : dir_(std::move(dir)) {}

  // False when the file could not be made or was not removed in time.
  bool pause(const std::string& name, double max_seconds) const;

 private:
  std::string dir_;
};

}  // namespace tavrino::bench
