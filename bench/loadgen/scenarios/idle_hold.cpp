#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// N users log in and then say nothing; what the server spends holding them
// is its CPU over the silent stretch and its resident memory at the end.
Result Scenarios::idle_hold() {
  const std::uint32_t n = options_.users;
  Result r = started(options_.at_once ? "idle-at-once" : "idle");
  Fleet fleet(plan_for(n), threads_for(n), hard_deadline_ns_);
  const std::int64_t setup_start = now_ns();
  if (!log_in(fleet, n)) r.timed_out = fleet.past_hard_deadline();
  r.drain_s = static_cast<double>(now_ns() - setup_start) / 1e9;
  sync_.pause("ready", 60);

  const std::uint64_t bytes_before = fleet.total(kBytesReceived);
  CpuWindow cpu(probe_);
  cpu.begin();
  const std::int64_t start = now_ns();
  sleep_until(start + static_cast<std::int64_t>(options_.seconds * 1e9));
  cpu.end();
  sync_.pause("done", 60);

  r.duration_s = static_cast<double>(now_ns() - start) / 1e9;
  // Bytes the silent room was sent anyway (keep-alives and the like).
  r.delivered = fleet.total(kBytesReceived) - bytes_before;
  finish(r, cpu, fleet, n);
  return r;
}

}  // namespace tavrino::bench
