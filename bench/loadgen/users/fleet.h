#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "users/counter.h"
#include "users/phase.h"
#include "users/plan.h"
#include "users/run_state.h"
#include "users/worker_stats.h"

namespace tavrino::bench {

class Worker;

// All simulated users of one run, spread over worker threads, plus the waits
// the driving thread needs. Every wait polls with a deadline and never runs
// past the run's hard deadline.
class Fleet {
 public:
  Fleet(const Plan& plan, std::uint32_t threads, std::int64_t hard_deadline_ns);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const Plan& plan() const { return plan_; }
  void connect_upto(std::uint32_t clients);
  // Changes phase and waits until every worker has acted on it. start_ns,
  // when given, is when the phase's timed traffic begins.
  bool set_phase(Phase phase, std::int64_t start_ns = 0);
  void stop();

  std::uint64_t total(Counter counter) const;
  std::int64_t latest(Counter counter) const;
  // The earliest stamp of the workers that set one; 0 when none did.
  std::int64_t earliest(Counter counter) const;

  // Until `clients` have their own $Hello (or failed).
  bool wait_logged_in(std::uint32_t clients, std::int64_t deadline_ns) const;
  // Until nothing has arrived for quiet_ms.
  bool wait_quiet(std::uint32_t quiet_ms, std::int64_t deadline_ns) const;
  // Until counter reaches target; also returns when nothing has arrived for
  // quiet_ms (progress stopped) or at the deadline. True: target reached.
  bool wait_count(Counter counter, std::uint64_t target, std::uint32_t quiet_ms, std::int64_t deadline_ns) const;
  bool past_hard_deadline() const;
  std::int64_t clamp(std::int64_t deadline_ns) const;

  // Merged samples of every worker; stops the fleet first.
  WorkerStats merged_stats();

 private:
  Plan plan_;
  RunState run_;
  std::int64_t hard_deadline_ns_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tavrino::bench
