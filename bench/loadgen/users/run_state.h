#pragma once

#include <atomic>
#include <cstdint>

#include "users/phase.h"

namespace tavrino::bench {

// Written by the driving thread, read by every worker; in_flight is shared by
// all of them so the login concurrency bound holds across threads.
struct RunState {
  std::atomic<Phase> phase{Phase::kLogin};
  std::atomic<std::uint32_t> connect_upto{0};  // clients below this index connect
  std::atomic<std::int64_t> phase_start_ns{0};  // when the current phase's traffic starts
  std::atomic<std::int32_t> in_flight{0};       // connects started, own $Hello not yet seen
};

}  // namespace tavrino::bench
