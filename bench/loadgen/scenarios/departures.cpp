#include <algorithm>

#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// N users log in; then M of them, spread evenly over the list (every other
// one when half leave: a router going down takes users who came at any
// time, not the newest), reset their connections at the same moment, each
// worker its share without pause. The figure is the time from the first
// reset until every stayer has heard every leaver's $Quit. Each stayer must
// hear each leaver's once and never a stayer's.
Result Scenarios::departures() {
  const std::uint32_t n = options_.users;
  const std::uint32_t m = options_.leaving;
  Result r = started("departures");
  r.s = m;
  Plan plan = plan_for(n);
  plan.leaving = m;
  Fleet fleet(plan, threads_for(n), hard_deadline_ns_);
  if (!log_in(fleet, n)) r.timed_out = fleet.past_hard_deadline();
  sync_.pause("ready", 60);

  // A little ahead, so every worker has seen the phase when the resets are due.
  const std::int64_t start = now_ns() + 20'000'000;
  fleet.set_phase(Phase::kDepart, start);
  sleep_until(start);
  CpuWindow cpu(probe_);
  cpu.begin();
  const std::uint64_t expected = static_cast<std::uint64_t>(n - m) * m;
  // A server sweeping one departure at a time still sends something every
  // pass; 10 s with nothing at all is a stall.
  fleet.wait_count(kQuitsHeard, expected, std::max(options_.quiet_ms, 10'000u), deadline_after(options_.drain_seconds));
  const std::int64_t last = fleet.latest(kLastQuitNs);
  cpu.end(last);
  // A repeated $Quit, or one of a stayer, can come after the last awaited one.
  fleet.wait_quiet(options_.quiet_ms, deadline_after(options_.drain_seconds));
  sync_.pause("done", 60);

  const std::uint64_t heard = fleet.total(kQuitsHeard);
  const std::int64_t first = fleet.earliest(kFirstResetNs);
  r.delivered = heard;
  if (first > 0 && last > first) r.duration_s = static_cast<double>(last - first) / 1e9;
  // How long the bench itself took to reset them all.
  if (first > 0) r.drain_s = static_cast<double>(fleet.latest(kLastResetNs) - first) / 1e9;
  if (r.duration_s > 0) {
    r.ops_per_s = static_cast<double>(m) / r.duration_s;
    r.lines_per_s = static_cast<double>(heard) / r.duration_s;
  }
  r.lost = heard < expected ? static_cast<std::int64_t>(expected - heard) : 0;
  r.errors += static_cast<std::int64_t>(fleet.total(kQuitRepeats) + fleet.total(kQuitStrays));
  if (cpu.hub_seconds() >= 0 && heard > 0) r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(heard);
  finish(r, cpu, fleet, n);
  const WorkerStats stats = fleet.merged_stats();
  set_latency(r, stats.departed);
  return r;
}

}  // namespace tavrino::bench
