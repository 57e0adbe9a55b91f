#include "scenarios/scenarios.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "measure/clock.h"
#include "measure/cpu_window.h"
#include "users/fleet.h"

namespace tavrino::bench {

namespace {

std::uint32_t default_threads(std::uint32_t clients) {
  // hardware_concurrency() may return 0 when the count is unknown. With 16 cores the pick is 5;
  // with 2 cores the division gives 0 and the clamp lifts it to 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // About a third of the machine, leaving the rest to the server under test.
  const std::uint32_t pick = std::clamp(cores / 3, 1u, 8u);
  return std::max(1u, std::min(pick, clients));
}

}  // namespace

// The time budget starts running here, and the memory baseline is read before any fleet exists, so
// finish() can charge the growth to the users.
Scenarios::Scenarios(const Options& options, const HubProbe& probe)
    : options_(options),
      probe_(probe),
      sync_(options.sync_dir),
      threads_(options.threads),
      hard_deadline_ns_(now_ns() + static_cast<std::int64_t>(options.max_seconds * 1e9)),
      rss_base_kib_(probe.rss_kib()) {}

Result Scenarios::run() {
  const std::string& s = options_.scenario;
  if (s == "login" || s == "login-info") return login_storm();
  if (s == "chat") return chat_fanout();
  if (s == "pm") return pm_round_trip();
  if (s == "info") return info_storm();
  if (s == "silent" || s == "silent-pm") return silent_stall(s == "silent-pm");
  if (s == "departures") return departures();
  return idle_hold();
}

Plan Scenarios::plan_for(std::uint32_t clients) const {
  Plan plan;
  plan.server.sin_family = AF_INET;
  plan.server.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.host.c_str(), &plan.server.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + options_.host);
  }
  plan.clients = clients;
  plan.concurrency = options_.concurrency;
  plan.at_once = options_.at_once;
  plan.nicklist = options_.nicklist;
  plan.spread = clients > options_.spread_above;
  plan.per_address = options_.per_address;
  plan.lock_timeout_ns = static_cast<std::int64_t>(options_.lock_timeout * 1e9);
  plan.text_bytes = options_.text_bytes;
  plan.info_bytes = options_.info_bytes;
  return plan;
}

Result Scenarios::started(const char* name) const {
  Result r;
  r.scenario = name;
  r.target = options_.target;
  r.n = options_.users;
  r.rss_base_kib = rss_base_kib_;
  return r;
}

std::uint32_t Scenarios::threads_for(std::uint32_t clients) const {
  return threads_ != 0 ? std::min(threads_, clients) : default_threads(clients);
}

bool Scenarios::log_in(Fleet& fleet, std::uint32_t clients) const {
  fleet.connect_upto(clients);
  // Quiet is awaited even after a failed login, so that leftover traffic does not run into the
  // measured phase. Each wait gets its own drain_seconds.
  const bool all = fleet.wait_logged_in(clients, deadline_after(options_.drain_seconds));
  const bool quiet = fleet.wait_quiet(options_.quiet_ms, deadline_after(options_.drain_seconds));
  return all && quiet;
}

Scenarios::ChatPhase Scenarios::chat_phase(Fleet& fleet, std::uint64_t receivers, std::uint32_t quiet_ms) const {
  ChatPhase phase{};
  // A little ahead, so every worker sees the phase before the first line is due.
  phase.start_ns = now_ns() + 20'000'000;
  fleet.set_phase(Phase::kChat, phase.start_ns);
  sleep_until(phase.start_ns + static_cast<std::int64_t>(options_.seconds * 1e9));
  fleet.set_phase(Phase::kDrain);
  // Read after the change to kDrain, when the workers have been told to stop sending. 100 lines
  // sent to 50 receivers make 5000 expected receipts.
  if (receivers == 0) receivers = fleet.total(kLoggedIn);
  phase.expected = fleet.total(kChatSent) * receivers;
  fleet.wait_count(kChatReceived, phase.expected, std::max(options_.quiet_ms, quiet_ms),
                   deadline_after(options_.drain_seconds));
  phase.last_ns = fleet.latest(kLastChatNs);
  return phase;
}

void Scenarios::set_latency(Result& r, const Histogram& latency) {
  r.p50_us = static_cast<double>(latency.quantile(0.50)) / 1e3;
  r.p99_us = static_cast<double>(latency.quantile(0.99)) / 1e3;
  r.max_us = static_cast<double>(latency.max()) / 1e3;
}

void Scenarios::finish(Result& r, const CpuWindow& cpu, const Fleet& fleet, std::uint32_t users) const {
  r.hub_cpu_pct = cpu.hub_percent();
  r.bench_cpu_pct = cpu.bench_percent();
  r.rss_kib = probe_.rss_kib();
  // A negative reading counts as unavailable and leaves the figure alone. Growth of 2000 KiB over
  // 100 users gives 20480 bytes each.
  if (r.rss_kib >= 0 && r.rss_base_kib >= 0 && users > 0) {
    r.rss_per_user_b = static_cast<double>(r.rss_kib - r.rss_base_kib) * 1024.0 / users;
  }
  const std::uint64_t closed = fleet.total(kClosed);
  // With 100 clients, 95 logged in and 3 closed, 2 are stuck. The comparison below keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t settled = fleet.total(kLoggedIn) + closed;
  // Closed connections, lines out of order, and logins that never finished.
  const std::uint64_t stuck = settled < fleet.plan().clients ? fleet.plan().clients - settled : 0;
  // Adds to what the scenario has already counted, such as cut lines.
  r.errors += static_cast<std::int64_t>(closed + fleet.total(kOrderErrors) + stuck);
  r.retries = static_cast<std::int64_t>(fleet.total(kRetries));
  r.bytes_received = fleet.total(kBytesReceived);
  r.timed_out = r.timed_out || fleet.past_hard_deadline();
}

std::int64_t Scenarios::deadline_after(double seconds) const {
  return std::min(now_ns() + static_cast<std::int64_t>(seconds * 1e9), hard_deadline_ns_);
}

void Scenarios::sleep_until(std::int64_t when_ns) const {
  when_ns = std::min(when_ns, hard_deadline_ns_);
  for (std::int64_t now = now_ns(); now < when_ns; now = now_ns()) {
    // Short slices with a fresh clock reading each time, so an early wake-up cannot end the wait
    // too soon.
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(when_ns - now, 10'000'000)));
  }
}

}  // namespace tavrino::bench
