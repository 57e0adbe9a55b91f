#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// Two extra users play ping-pong with private messages, one in flight at a
// time, while N others sit in the room; a message that never arrives stalls
// the game and is reported as lost.
Result Scenarios::pm_round_trip() {
  const std::uint32_t n = options_.users;
  Result r = started("pm");
  Plan plan = plan_for(n + 2);
  plan.pinger = n;
  plan.ponger = n + 1;
  plan.pm_rounds = options_.pm_rounds;
  Fleet fleet(plan, threads_for(n + 2), hard_deadline_ns_);
  if (!log_in(fleet, n + 2)) r.timed_out = fleet.past_hard_deadline();
  sync_.pause("ready", 60);

  CpuWindow cpu(probe_);
  cpu.begin();
  const std::int64_t start = now_ns();
  const std::int64_t deadline = deadline_after(options_.seconds);
  fleet.set_phase(Phase::kRoundTrip);
  const bool all = fleet.wait_count(kPmRounds, options_.pm_rounds, std::max(options_.quiet_ms, 1000u), deadline);
  const std::int64_t stopped = now_ns();
  fleet.set_phase(Phase::kDrain);
  cpu.end();
  sync_.pause("done", 60);

  const std::uint64_t rounds = fleet.total(kPmRounds);
  r.delivered = rounds;
  r.duration_s = static_cast<double>(stopped - start) / 1e9;
  if (r.duration_s > 0) r.ops_per_s = static_cast<double>(rounds) / r.duration_s;
  // Stopping early without reaching the count means a message went missing.
  r.lost = !all && stopped < deadline ? 1 : 0;
  if (cpu.hub_seconds() >= 0 && rounds > 0) r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(rounds);
  finish(r, cpu, fleet, n + 2);
  const WorkerStats stats = fleet.merged_stats();
  set_latency(r, stats.pm);
  return r;
}

}  // namespace tavrino::bench
