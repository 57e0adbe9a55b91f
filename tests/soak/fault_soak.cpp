// Hundreds of clients at once against the real tavrino binary on port 411.
//
// Well-behaved clients (w000..w299) log in one after another, then chat, send
// private messages, change and ask for info, ask for the nick list and leave
// one after another. Every line each of them must get is known: the hub keeps
// the order of what one sender causes, so each receiver's stream is checked
// per source, line for line, complete and in order, with nothing else in it.
// Meanwhile hostile clients connect and reset before login, reset in the
// middle of a burst, log in and never read while others fill their queues,
// flood commands, send megabyte lines that never end, random bytes, NULs and
// control bytes, try to speak for others, and reconnect thousands of times.
// What a hostile client that logged in causes must reach every well-behaved
// client alike.
//
// Afterwards the hub must be running and take a new login, must hold exactly
// the descriptors it held before any client came, and its peak resident
// memory must be within the bound worked out in soak_checks.cpp.
//
// Usage: fault_soak PATH_TO_TAVRINO [--sanitized]
// Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
// be had for want of privilege.
//
// The clients are in well_behaved.cpp and hostile_crowd.cpp, the checks
// after the chaos in soak_checks.cpp.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/soak/hub_process.h"
#include "tests/soak/soak.h"
#include "tests/soak/verdict.h"
#include "tests/soak/well_behaved.h"

namespace tavrino::soak {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Soak::filler(int max) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;!?-_+*/$<>()[]{}#%&=~'\"";
  std::string text;
  for (int n = random(max + 1); n > 0; --n) {
    if (random(40) == 0) {
      text += "\xc3\xa9";  // UTF-8 as clients send it
    } else {
      text += kChars[static_cast<std::size_t>(random(static_cast<int>(kChars.size())))];
    }
  }
  return text;
}

bool Soak::run_until(const std::function<bool()>& done, Clock::duration limit, Clock::duration every) {
  auto until = Clock::now() + limit;
  auto next_check = Clock::now();
  auto next_sample = Clock::now();
  for (;;) {
    loop.poll_once();
    if (stopped()) return false;
    auto now = Clock::now();
    tick(now);
    if (now >= next_sample) {
      next_sample = now + milliseconds(20);
      if (!hub_.running()) {
        fail_and_stop("the hub is no longer running");
        return false;
      }
      most_fds_ = std::max(most_fds_, hub_.descriptors());
    }
    if (now >= next_check) {
      next_check = now + every;
      if (done()) return true;
    }
    if (now >= until) return done();
  }
}

void Soak::tick(Clock::time_point now) {
  for (WellBehaved* g : good) g->tick(loop, now);
  crowd_.tick(now);
}

std::string Soak::expected_joining(int i) const {
  std::string text(kLockLine);
  text += "$Supports UserCommand NoHello|$Hello " + good_nick(i) + "|$HubName TestTavrino|$NickList ";
  for (int j = 0; j <= i; ++j) text += (j > 0 ? "$$" : "") + good_nick(j);
  text += "|";
  for (int j = i + 1; j < kGood; ++j) {
    text += "$Hello " + good_nick(j) + "|" + good[static_cast<std::size_t>(j)]->info + "|";
  }
  return text;
}

// One after another, so that everyone's login stream is known exactly.
void Soak::join_all() {
  for (int i = 0; i < kGood; ++i) {
    WellBehaved& g = make<WellBehaved>(i);
    good.push_back(&g);
    good_index[g.nick] = i;
    if (!loop.open(g) || !run_until([&g] { return g.joined; }, seconds(5), milliseconds(0))) {
      fail(g.nick + " could not log in");
      return;
    }
  }
  check_joining();
}

// Each login stream, byte for byte.
void Soak::check_joining() {
  std::vector<std::string> expected;
  for (int i = 0; i < kGood; ++i) expected.push_back(expected_joining(i));
  run_until(
      [&] {
        for (int i = 0; i < kGood; ++i) {
          if (good[static_cast<std::size_t>(i)]->joining.size() < expected[static_cast<std::size_t>(i)].size()) {
            return false;
          }
        }
        return true;
      },
      seconds(5));
  for (int i = 0; i < kGood; ++i) {
    const std::string& got = good[static_cast<std::size_t>(i)]->joining;
    const std::string& want = expected[static_cast<std::size_t>(i)];
    if (got == want) continue;
    auto at =
        static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    fail(good_nick(i) + ": login stream differs at byte " + std::to_string(at) + ": got \"" +
         shown(std::string_view(got).substr(at)) + "\", expected \"" + shown(std::string_view(want).substr(at)) + "\"");
  }
}

void Soak::chaos() {
  phase = Phase::kChaos;
  auto start = Clock::now();
  for (WellBehaved* g : good) g->next_send = start + milliseconds(random(300));
  crowd_.schedule(start);
  run_until([] { return false; }, kChaosTime);
  std::size_t quick_left = crowd_.stop_starting();
  if (quick_left > 0 && !stopped()) std::printf("soak: %zu quick connections were not made in time\n", quick_left);
}

// One after another, each once it has all it is owed, the $Quit of the one
// before it included.
void Soak::leave_in_order() {
  phase = Phase::kLeaving;
  for (WellBehaved* g : good) {
    if (!run_until([g] { return g->complete(); }, seconds(5), milliseconds(0))) {
      fail_and_stop(g->nick + " still waits for " + g->missing() + " before leaving");
      return;
    }
    log[static_cast<std::size_t>(g->index)].push_back({"$Quit " + g->nick, Scope::kLater});
    g->hung_up = true;
    loop.finish(*g);
  }
}

int Soak::run() {
  baseline_fds_ = hub_.descriptors();
  idle_kib_ = hub_.resident_kib();
  auto begin = Clock::now();
  join_all();
  auto joined = Clock::now();
  if (failures() == 0) {
    for (void (Soak::*step)() : {&Soak::chaos, &Soak::calm_down, &Soak::check_hostiles, &Soak::ask_nick_lists,
                                 &Soak::leave_in_order, &Soak::final_checks}) {
      if (!stopped()) (this->*step)();
    }
  }
  report(joined - begin, Clock::now() - joined);
  if (stopped()) {
    std::printf("soak: stopped at the first failure above\n");
    // Resets leave no TIME_WAIT on port 411 behind for the next test.
    for (auto& c : conns_) {
      if (c->fd >= 0) hang_up(*c);
    }
  }
  return failures() == 0 ? 0 : 1;
}

}  // namespace tavrino::soak

int main(int argc, char** argv) {
  using namespace tavrino::soak;
  if (argc < 2) {
    std::fprintf(stderr, "usage: fault_soak PATH_TO_TAVRINO [--sanitized]\n");
    return 2;
  }
  bool sanitized = argc > 2 && std::string_view(argv[2]) == "--sanitized";
  // Hundreds of sockets at once.
  take_descriptor_limit();
  HubProcess hub(argv[1]);
  if (std::optional<int> status = hub.start_or_exit_status()) return *status;
  std::uint64_t seed = 411;
  if (const char* text = std::getenv("TAVRINO_SOAK_SEED")) seed = std::strtoull(text, nullptr, 10);
  std::printf("soak: seed %llu\n", static_cast<unsigned long long>(seed));
  return end_test(hub, Soak(hub, sanitized, seed).run(), "soak");
}
