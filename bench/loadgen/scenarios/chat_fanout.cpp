/*
 * Measures one chat run: logs the fleet in, runs the chat phase inside a CPU window, then compares
 * lines received with lines expected. Both sync pauses lie outside the window, so waiting for a
 * tool is not counted in it.
 */
#include <algorithm>

#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "scenarios/scenarios.h"
#include "users/fleet.h"

namespace tavrino::bench {

namespace {

// Per-receiver, per-sender sequence tracking costs 4 bytes a pair.
constexpr std::uint64_t kMaxOrderPairs = 50'000'000;

}  // namespace

// N users in the room, S of them talking; every line must reach all N,
// senders included, in each sender's order.
Result Scenarios::chat_fanout() {
  const std::uint32_t n = options_.users;
  const std::uint32_t s = std::min(options_.senders, n);
  Result r = started("chat");
  r.s = s;
  r.rate = options_.rate;
  Plan plan = plan_for(n);
  plan.senders = s;
  // Options::parse() refuses chat without senders, so s is not 0 here; a rate of 1000 over 10
  // senders gives 100 each.
  plan.rate_per_sender = options_.rate / s;
  plan.window = options_.window;
  // The cast keeps a large n * s from wrapping in 32 bits.
  plan.check_order = static_cast<std::uint64_t>(n) * s <= kMaxOrderPairs;
  Fleet fleet(plan, threads_for(n), hard_deadline_ns_);
  if (!log_in(fleet, n)) r.timed_out = fleet.past_hard_deadline();
  sync_.pause("ready", 60);

  CpuWindow cpu(probe_);
  cpu.begin();
  const ChatPhase phase = chat_phase(fleet, 0, 2000);
  const std::int64_t start = phase.start_ns;
  const std::int64_t last = phase.last_ns;
  const std::uint64_t expected = phase.expected;
  cpu.end(last);
  sync_.pause("done", 60);

  const std::uint64_t received = fleet.total(kChatReceived);
  r.delivered = received;
  r.duration_s = static_cast<double>(last - start) / 1e9;
  if (r.duration_s > 0) r.lines_per_s = r.ops_per_s = static_cast<double>(received) / r.duration_s;
  r.lost = received < expected ? static_cast<std::int64_t>(expected - received) : 0;
  // Surplus lines count as errors: 1003 received of 1000 expected leaves lost at 0 and adds 3
  // errors.
  if (received > expected) r.errors += static_cast<std::int64_t>(received - expected);
  if (cpu.hub_seconds() >= 0 && received > 0) r.cpu_ns_per_op = cpu.hub_seconds() * 1e9 / static_cast<double>(received);
  finish(r, cpu, fleet, n);
  const WorkerStats stats = fleet.merged_stats();
  set_latency(r, stats.chat);
  return r;
}

}  // namespace tavrino::bench
