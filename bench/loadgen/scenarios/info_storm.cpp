#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// A newcomer joins a room of N users who all sent $MyINFO and asks for each
// of them with $GetINFO at once; latency is from that burst to each reply.
Result Scenarios::info_storm() {
  const std::uint32_t n = options_.users;
  Result r = started("info");
  Plan plan = plan_for(n + 1);
  plan.newcomer = n;
  plan.info_targets = n;
  Fleet fleet(plan, threads_for(n + 1), hard_deadline_ns_);
  bool ready = log_in(fleet, n);
  ready = log_in(fleet, n + 1) && ready;
  if (!ready) r.timed_out = fleet.past_hard_deadline();
  sync_.pause("ready", 60);

  CpuWindow cpu(probe_);
  cpu.begin();
  fleet.set_phase(Phase::kInfo);
  fleet.wait_count(kInfoReplies, n, options_.quiet_ms, deadline_after(options_.drain_seconds));
  cpu.end(fleet.latest(kLastInfoNs));
  sync_.pause("done", 60);

  const std::uint64_t replies = fleet.total(kInfoReplies);
  r.delivered = replies;
  r.lost = static_cast<std::int64_t>(n - std::min<std::uint64_t>(n, replies));
  if (cpu.hub_seconds() >= 0 && replies > 0) r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(replies);
  finish(r, cpu, fleet, n + 1);
  const WorkerStats stats = fleet.merged_stats();
  // The newcomer's worker stamps the burst, so the last reply's latency is
  // the storm's length without the driving thread's polling in it.
  r.duration_s = static_cast<double>(stats.info.max()) / 1e9;
  if (r.duration_s > 0) r.ops_per_s = static_cast<double>(replies) / r.duration_s;
  set_latency(r, stats.info);
  return r;
}

}  // namespace tavrino::bench
