// The fault soak's waits and checks once the chaos is over, and its figures.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "net/limits.h"
#include "tests/soak/soak.h"
#include "tests/soak/verdict.h"
#include "tests/soak/well_behaved.h"

namespace tavrino::soak {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Memory bound. A connection holds at most kMaxPendingCommand + kReadSize
// bytes of unframed input, in a string whose capacity may be twice that:
// 2 * (64 + 4) KiB = 136 KiB. Its output queue closes it past
// kMaxQueuedBytes, and the backlog string holding the queue may have twice
// that capacity: 16 MiB. Only a client that stops reading fills its queue (the
// stalled and the amplifying ones); every other drains its queue as it comes.
// With at most kMostConnections open at once:
//   peak <= idle + stalled * 2 * kMaxQueuedBytes
//                + kMostConnections * 2 * (kMaxPendingCommand + kReadSize) + 32 MiB
// where the 32 MiB cover readers' short queues, a pass's text blocks and the
// allocator's rounding. Sanitizer builds also keep freed memory in
// quarantine (256 MiB by default) and pad and shadow every allocation, so
// there the bound is 3 * that + 256 MiB.
long memory_bound_kib(long idle_kib, bool sanitized) {
  const long stalled = kStalled + kAmplifiers;
  const long queue_kib = static_cast<long>(2 * kMaxQueuedBytes / 1024);
  const long input_kib = static_cast<long>(2 * (kMaxPendingCommand + kReadSize) / 1024);
  long bound = idle_kib + stalled * queue_kib + kMostConnections * input_kib + 32 * 1024;
  return sanitized ? 3 * bound + 256 * 1024 : bound;
}

}  // namespace

// Every hostile still connected is reset; then the hub must let go of all of
// them and every good client must have got what it is owed.
void Soak::calm_down() {
  phase = Phase::kCalm;
  // Those the hub has to close or answer in full get time to see it through.
  run_until([this] { return crowd_.settled(); }, seconds(15));
  for (auto& c : conns_) {
    if (dynamic_cast<WellBehaved*>(c.get()) == nullptr && c->fd >= 0) hang_up(*c);
  }
  bool calm = run_until(
      [this] {
        if (hub_.descriptors() != baseline_fds_ + kGood) return false;
        for (WellBehaved* g : good) {
          for (const Seen& s : g->seen) {
            if (s.state == 1) return false;
          }
          if (!g->complete()) return false;
        }
        return true;
      },
      seconds(20));
  if (calm || stopped()) return;
  fail("not calm 20 s after the hostiles left: hub descriptors " + std::to_string(hub_.descriptors()) + " for " +
       std::to_string(kGood) + " good clients, " + std::to_string(baseline_fds_) + " at start");
  stop_unless_complete("after the hostiles left");
}

void Soak::stop_unless_complete(const std::string& when) {
  int waiting = 0;
  for (WellBehaved* g : good) {
    if (g->complete()) continue;
    // A lost line leaves most of them waiting for the same one.
    if (++waiting <= 3) fail(g->nick + " still waits for " + g->missing());
  }
  if (waiting > 0) fail_and_stop(std::to_string(waiting) + " good clients still wait for lines " + when);
}

void Soak::check_hostiles() {
  const WellBehaved& first = *good[0];
  for (std::size_t id = 0; id < hostiles.size(); ++id) {
    const Hostile& h = hostiles[id];
    Seen reference = id < first.seen.size() ? first.seen[id] : Seen{};
    for (const WellBehaved* g : good) {
      Seen s = id < g->seen.size() ? g->seen[id] : Seen{};
      if (s.state != reference.state || s.lines != reference.lines) {
        fail(h.nick + ": " + g->nick + " saw " + std::to_string(s.lines) + " lines, state " + std::to_string(s.state) +
             "; " + first.nick + " saw " + std::to_string(reference.lines) + ", state " +
             std::to_string(reference.state));
        break;
      }
    }
    if (reference.state == 1) fail(h.nick + ": arrived and never left");
    if (h.all_relayed && reference.state == 2 && reference.lines != h.relayed.size()) {
      fail(h.nick + ": " + std::to_string(reference.lines) + " of its " + std::to_string(h.relayed.size()) +
           " lines relayed");
    }
    if (h.stalls) check(h.dropped_by_hub, h.nick + ": never read, yet the hub did not drop it");
  }
  crowd_.check_outcomes();
}

void Soak::ask_nick_lists() {
  // Closed users are swept one per pass; let the last of the hostiles go.
  run_until([] { return false; }, milliseconds(300));
  std::string list = "$NickList ";
  for (int i = 0; i < kGood; ++i) list += (i > 0 ? "$$" : "") + good_nick(i);
  for (WellBehaved* g : good) {
    log[static_cast<std::size_t>(g->index)].push_back({list, Scope::kOnly, g->index});
    loop.send(*g, "$GetNickList|");
  }
  if (!run_until([this] { return std::all_of(good.begin(), good.end(), [](WellBehaved* g) { return g->complete(); }); },
                 seconds(10)) &&
      !stopped()) {
    stop_unless_complete("after asking for the nick list");
  }
}

void Soak::final_checks() {
  bool swept = run_until([this] { return hub_.descriptors() == baseline_fds_; }, seconds(10));
  check(swept, "hub holds " + std::to_string(hub_.descriptors()) + " descriptors after everyone left, " +
                   std::to_string(baseline_fds_) + " before anyone came");
  int fd = connect_blocking(seconds(5));
  check(fd >= 0, "no new connection after the soak");
  if (fd >= 0) {
    std::string lock = read_bytes(fd, kLockLine.size(), seconds(5));
    check(lock == kLockLine, "a new client after the soak got \"" + shown(lock) + "\" instead of the lock");
    send_all(fd, "$ValidateNick final|$GetNickList|");
    const std::string welcome = "$Supports UserCommand NoHello|$Hello final|$NickList final|";
    std::string got = read_bytes(fd, welcome.size(), seconds(5));
    check(got == welcome, "a new login after the soak got \"" + shown(got) + "\"");
    close(fd);
  }
  check(run_until([this] { return hub_.descriptors() == baseline_fds_; }, seconds(5)),
        "hub holds " + std::to_string(hub_.descriptors()) + " descriptors after the last client, " +
            std::to_string(baseline_fds_) + " before");
  check(hub_.running(), "the hub is no longer running");
}

void Soak::report(Clock::duration joining, Clock::duration rest) {
  long peak = hub_.peak_resident_kib();
  long bound = memory_bound_kib(idle_kib_, sanitized_);
  check(peak > 0 && peak <= bound,
        "hub peak resident memory " + std::to_string(peak) + " KiB, bound " + std::to_string(bound) + " KiB");
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (WellBehaved* g : good) {
    bytes += g->bytes_in;
    lines += g->lines_checked;
  }
  int logged_hostiles = 0;
  int dropped = 0;
  for (const Hostile& h : hostiles) {
    logged_hostiles += !good.empty() && good[0]->seen.size() > static_cast<std::size_t>(&h - hostiles.data()) &&
                       good[0]->seen[static_cast<std::size_t>(&h - hostiles.data())].state != 0;
    dropped += h.dropped_by_hub ? 1 : 0;
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  std::printf("soak: %d good clients, %zu connections in all, %d hostile logins seen, %d stalled clients dropped\n",
              kGood, conns_.size(), logged_hostiles, dropped);
  std::printf("soak: good clients checked %llu lines (%.1f MiB) after login\n", static_cast<unsigned long long>(lines),
              static_cast<double>(bytes) / (1 << 20));
  std::printf(
      "soak: hub descriptors %d before, at most %d, %d after; resident %ld KiB idle, %ld KiB peak, bound %ld KiB\n",
      baseline_fds_, most_fds_, hub_.descriptors(), idle_kib_, peak, bound);
  std::printf("soak: hub cpu %.1f s; logins %lld ms, the rest %lld ms\n",
              static_cast<double>(hub_.cpu_ticks()) / ticks_per_second(), static_cast<long long>(ms(joining)),
              static_cast<long long>(ms(rest)));
}

}  // namespace tavrino::soak
