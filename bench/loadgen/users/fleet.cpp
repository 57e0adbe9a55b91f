/*
 * Starts the worker threads of one run and lets the driving thread steer and watch them. Orders go
 * out through the atomics in run_, and progress comes back as counters that the workers publish
 * and the waits poll. Sample histograms are not published that way, so merged_stats() ends the
 * workers before reading them, and no phase can follow it.
 */
#include "users/fleet.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "measure/clock.h"
#include "users/worker.h"

namespace tavrino::bench {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr std::int64_t kPhaseAckNs = 5'000'000'000;

}  // namespace

Fleet::Fleet(const Plan& plan, std::uint32_t threads, std::int64_t hard_deadline_ns)
    : plan_(plan), hard_deadline_ns_(hard_deadline_ns) {
  // A few seconds past the driver's own deadline, so it can still stop them.
  plan_.stop_ns = hard_deadline_ns + 5'000'000'000;
  // stop_ns has to be set before this line, where the workers are given the plan. They are started
  // only after all of them have been built.
  for (std::uint32_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(plan_, run_, i, threads));
  for (auto& worker : workers_) worker->start();
}

Fleet::~Fleet() { stop(); }

// Relaxed order is enough, as no other data is handed over with this number.
void Fleet::connect_upto(std::uint32_t clients) { run_.connect_upto.store(clients, std::memory_order_relaxed); }

bool Fleet::set_phase(Phase phase, std::int64_t start_ns) {
  // Kept when not given: a worker still finishing a pass of the old phase
  // must not see its schedule move.
  if (start_ns != 0) run_.phase_start_ns.store(start_ns, std::memory_order_relaxed);
  // Release order, so that a worker which reads the new phase with acquire also sees the start
  // time stored above.
  run_.phase.store(phase, std::memory_order_release);
  const std::int64_t deadline = clamp(now_ns() + kPhaseAckNs);
  for (;;) {
    const bool all = std::all_of(workers_.begin(), workers_.end(),
                                 [phase](const auto& worker) { return worker->seen_phase() == phase; });
    if (all) return true;
    // The new phase stays set after a timeout; false says only that some worker has not confirmed
    // it.
    if (now_ns() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void Fleet::stop() {
  run_.phase.store(Phase::kStop, std::memory_order_release);
  // The destructor stops the fleet again after merged_stats(), so join() must accept repeated
  // calls.
  for (auto& worker : workers_) worker->join();
}

std::uint64_t Fleet::total(Counter counter) const {
  std::uint64_t sum = 0;
  // Workers publish at different moments, so the sum is no snapshot of a single instant.
  for (const auto& worker : workers_) sum += worker->published(counter);
  return sum;
}

std::int64_t Fleet::latest(Counter counter) const {
  std::uint64_t last = 0;
  for (const auto& worker : workers_) last = std::max(last, worker->published(counter));
  return static_cast<std::int64_t>(last);
}

std::int64_t Fleet::earliest(Counter counter) const {
  std::uint64_t first = 0;
  for (const auto& worker : workers_) {
    const std::uint64_t stamp = worker->published(counter);
    // Zero means that a worker has no stamp. Stamps of 0, 700 and 500 give 500, not 0.
    if (stamp != 0 && (first == 0 || stamp < first)) first = stamp;
  }
  return static_cast<std::int64_t>(first);
}

bool Fleet::wait_logged_in(std::uint32_t clients, std::int64_t deadline_ns) const {
  deadline_ns = clamp(deadline_ns);
  for (;;) {
    const std::uint64_t done = total(kLoggedIn) + total(kClosed);
    // Closed clients end the wait early: 98 logged in and 2 closed out of 100 return false at
    // once.
    if (done >= clients) return total(kLoggedIn) >= clients;
    if (now_ns() >= deadline_ns) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Fleet::wait_quiet(std::uint32_t quiet_ms, std::int64_t deadline_ns) const {
  deadline_ns = clamp(deadline_ns);
  const std::int64_t quiet_ns = static_cast<std::int64_t>(quiet_ms) * 1'000'000;
  for (;;) {
    const std::int64_t now = now_ns();
    if (now - latest(kLastReceiveNs) >= quiet_ns) return true;
    if (now >= deadline_ns) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Fleet::wait_count(Counter counter, std::uint64_t target, std::uint32_t quiet_ms,
                       std::int64_t deadline_ns) const {
  deadline_ns = clamp(deadline_ns);
  const std::int64_t quiet_ns = static_cast<std::int64_t>(quiet_ms) * 1'000'000;
  const std::int64_t started = now_ns();
  for (;;) {
    if (total(counter) >= target) return true;
    const std::int64_t now = now_ns();
    // Silence is counted from this call at the earliest. Otherwise a last receipt 3 s ago would
    // end a wait with quiet_ms of 1000 on its first pass.
    const std::int64_t last = std::max(latest(kLastReceiveNs), started);
    // Counted again, because the target may have been reached since the check above.
    if (now - last >= quiet_ns || now >= deadline_ns) return total(counter) >= target;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Fleet::past_hard_deadline() const { return now_ns() >= hard_deadline_ns_; }

std::int64_t Fleet::clamp(std::int64_t deadline_ns) const { return std::min(deadline_ns, hard_deadline_ns_); }

WorkerStats Fleet::merged_stats() {
  stop();
  WorkerStats all;
  for (const auto& worker : workers_) {
    const WorkerStats& s = worker->stats();
    all.login.merge(s.login);
    all.chat.merge(s.chat);
    all.pm.merge(s.pm);
    all.info.merge(s.info);
    all.departed.merge(s.departed);
    // Takes the earliest stamp, skipping workers that sent no chat and still hold 0.
    if (s.first_chat_ns != 0 && (all.first_chat_ns == 0 || s.first_chat_ns < all.first_chat_ns)) {
      all.first_chat_ns = s.first_chat_ns;
    }
  }
  return all;
}

}  // namespace tavrino::bench
