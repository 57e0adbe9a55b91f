#include <cstdio>
#include <optional>

#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "measure/listen_counters.h"
#include "measure/peak_sampler.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// N users arrive as fast as the bounded concurrency lets them. The room has
// drained when every user knows every other one: from the $NickList it asked
// for, or from the $Hello of anyone who arrived after it. Without nick lists
// each pair owes at least one $Hello, N*(N-1)/2 in all.
//
// login-info: each user sends a $MyINFO of --info-bytes and, as real clients
// do, asks $GetINFO of every nick its $NickList names. The room has drained
// when every user has every other's $MyINFO (a reply or the broadcast of a
// later arrival); the server's peak memory over the storm is sampled.
Result Scenarios::login_storm() {
  const std::uint32_t n = options_.users;
  const bool info = options_.scenario == "login-info";
  Result r = started(info ? (options_.at_once ? "login-info-at-once" : "login-info")
                          : (options_.at_once ? "login-at-once" : "login"));
  Plan plan = plan_for(n);
  plan.ask_info = info;
  plan.nicklist = plan.nicklist || info;
  plan.track_known = plan.nicklist && !info;
  Fleet fleet(plan, threads_for(n), hard_deadline_ns_);
  sync_.pause("ready", 60);
  const std::int64_t drops_before = ListenCounters::read_drops();
  std::optional<PeakSampler> peaks;
  if (info) peaks.emplace(probe_);
  CpuWindow cpu(probe_);
  cpu.begin();
  const std::int64_t start = now_ns();
  fleet.connect_upto(n);
  fleet.wait_logged_in(n, deadline_after(options_.drain_seconds));
  const std::int64_t logged_in_at = fleet.latest(kLastLoginNs);
  const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1);
  const Counter measure = info ? kInfoKnown : plan.track_known ? kKnown : kHellos;
  const std::uint64_t expected = info || plan.track_known ? pairs : pairs / 2;
  const bool drained = fleet.wait_count(measure, expected, options_.quiet_ms, deadline_after(options_.drain_seconds));
  const std::int64_t drained_at = drained ? now_ns() : fleet.latest(kLastReceiveNs);
  fleet.wait_quiet(options_.quiet_ms, deadline_after(options_.drain_seconds));
  cpu.end(fleet.latest(kLastReceiveNs));
  if (peaks) {
    peaks->stop();
    r.rss_peak_kib = peaks->rss_kib();
    r.tcp_peak_kib = peaks->tcp_kib();
    r.rss_hwm_kib = probe_.hwm_kib();
  }
  sync_.pause("done", 60);

  const std::uint64_t logged_in = fleet.total(kLoggedIn);
  const std::uint64_t heard = fleet.total(measure);
  r.delivered = logged_in;
  r.duration_s = static_cast<double>(logged_in_at - start) / 1e9;
  if (r.duration_s > 0) r.ops_per_s = static_cast<double>(logged_in) / r.duration_s;
  r.drain_s = static_cast<double>(drained_at - start) / 1e9;
  // Pairs where one user never heard of the other (or never got its info).
  r.lost = heard < expected ? static_cast<std::int64_t>(expected - heard) : 0;
  const std::int64_t drops_after = ListenCounters::read_drops();
  if (drops_before >= 0 && drops_after >= 0) r.listen_drops = drops_after - drops_before;
  if (cpu.hub_seconds() >= 0 && logged_in > 0) {
    r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(logged_in);
  }
  finish(r, cpu, fleet, n);
  if (info) {
    std::printf("  $GetINFO sent while logging in: %llu; $MyINFO received: %llu (%u bytes each sent)\n",
                static_cast<unsigned long long>(fleet.total(kInfoAsked)),
                static_cast<unsigned long long>(fleet.total(kMyInfos)), options_.info_bytes);
  }
  const WorkerStats stats = fleet.merged_stats();
  set_latency(r, stats.login);
  return r;
}

}  // namespace tavrino::bench
