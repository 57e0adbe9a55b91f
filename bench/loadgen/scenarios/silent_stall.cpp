#include <algorithm>

#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "measure/peak_sampler.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

// One chatter (u0) sends lines of --text-bytes with --window unechoed; R
// ordinary readers (u1.., u1 also counts departures) read everything, and N
// silent users, logged in like everyone else, read nothing from the start of
// the measured phase on. With flood, one more user sends the silent ones
// private messages of --text-bytes, each of its target's own bytes, as fast
// as the server reads them. Every reader, the chatter and the flooder
// included, must get every line whole and in order; the server may close
// silent users (counted from the $Quit the observer hears), no one else.
Result Scenarios::silent_stall(bool flood) {
  const std::uint32_t n = options_.users;
  const std::uint32_t readers = options_.readers;
  const std::uint32_t talkers = 1 + readers + (flood ? 1 : 0);
  Result r = started(flood ? "silent-pm" : "silent");
  r.s = readers;
  Plan plan = plan_for(talkers + n);
  plan.senders = 1;
  plan.window = options_.window;
  plan.check_order = true;
  plan.observer = 1;
  plan.silent_from = talkers;
  plan.silent_rcvbuf = static_cast<int>(options_.silent_rcvbuf);
  // "<u0> " and the padded text.
  plan.whole_line_bytes = 5 + std::max<std::size_t>(options_.text_bytes, 1);
  if (flood) {
    plan.pm_flooder = readers + 1;
    plan.pm_bytes = options_.text_bytes;
  }
  Fleet fleet(plan, threads_for(talkers + n), hard_deadline_ns_);
  if (!log_in(fleet, talkers + n)) r.timed_out = fleet.past_hard_deadline();
  sync_.pause("ready", 60);

  PeakSampler peaks(probe_);
  CpuWindow cpu(probe_);
  cpu.begin();
  // A server starved of socket memory can hold a reader's lines back for
  // seconds; only what never comes is lost.
  const ChatPhase phase = chat_phase(fleet, talkers, 10'000);
  const std::int64_t start = phase.start_ns;
  const std::int64_t last = phase.last_ns;
  const std::uint64_t expected = phase.expected;
  cpu.end(last);
  // Departures the server announced after the last line still count.
  fleet.wait_quiet(options_.quiet_ms, deadline_after(options_.drain_seconds));
  peaks.stop();
  r.rss_peak_kib = peaks.rss_kib();
  r.tcp_peak_kib = peaks.tcp_kib();
  r.rss_hwm_kib = probe_.hwm_kib();
  sync_.pause("done", 60);

  const std::uint64_t received = fleet.total(kChatReceived);
  r.delivered = received;
  // Nothing received at all leaves no last line to time.
  if (last > start) r.duration_s = static_cast<double>(last - start) / 1e9;
  if (r.duration_s > 0) r.lines_per_s = r.ops_per_s = static_cast<double>(received) / r.duration_s;
  r.lost = received < expected ? static_cast<std::int64_t>(expected - received) : 0;
  r.errors += static_cast<std::int64_t>(fleet.total(kCutLines));
  if (received > expected) r.errors += static_cast<std::int64_t>(received - expected);
  r.silent_closed = static_cast<std::int64_t>(std::max(fleet.total(kSilentQuits), fleet.total(kSilentHungUp)));
  r.flood_sent = fleet.total(kPmFlood);
  if (cpu.hub_seconds() >= 0 && received > 0) r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(received);
  finish(r, cpu, fleet, talkers + n);
  const WorkerStats stats = fleet.merged_stats();
  set_latency(r, stats.chat);
  return r;
}

}  // namespace tavrino::bench
