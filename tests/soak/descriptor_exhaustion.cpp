// The real binary with 64 descriptors in all (soft and hard limit alike, as
// the hub raises its soft limit to the hard one). With every descriptor in
// use the hub must keep running, drop each further connection at once rather
// than spin on it, stay at a low CPU share while connections keep arriving,
// serve the clients it holds, and accept again once they leave.
//
// Usage: descriptor_exhaustion PATH_TO_TAVRINO
// Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
// be had for want of privilege.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/soak/hub_process.h"

namespace tavrino::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr rlim_t kLimit = 64;
constexpr int kExtra = 10;  // connections tried past the limit while filling
constexpr auto kArrivals = seconds(3);
constexpr auto kArrivalGap = milliseconds(20);
// A hub that spins on a connection it cannot take burns a whole CPU.
constexpr double kMaxCpuShare = 0.2;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL: %s\n", what.c_str());
}

enum class Outcome { kGreeted, kDropped, kOther };

// Connects and reads the greeting: the lock line, or an end without a byte.
Outcome try_connect(int* fd_out) {
  int fd = connect_blocking(seconds(2));
  if (fd < 0) return Outcome::kOther;
  // Waiting unread when the hub drops the connection, this makes the drop a
  // reset, which leaves no FIN_WAIT2 on port 411 behind for the next test.
  send_all(fd, "$Key x|");
  bool closed = false;
  std::string got = read_bytes(fd, kLockLine.size(), seconds(2), &closed);
  if (got == kLockLine) {
    *fd_out = fd;
    return Outcome::kGreeted;
  }
  reset_close(fd);
  return closed && got.empty() ? Outcome::kDropped : Outcome::kOther;
}

bool wait_for_descriptors(HubProcess& hub, int count) {
  for (auto until = Clock::now() + seconds(5); Clock::now() < until;) {
    if (hub.descriptors() == count) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Fills every free descriptor; returns the connections the hub took.
std::vector<int> fill(int capacity, int* dropped) {
  std::vector<int> held;
  *dropped = 0;
  for (int i = 0; i < capacity + kExtra; ++i) {
    int fd = -1;
    Outcome outcome = try_connect(&fd);
    if (outcome == Outcome::kGreeted) held.push_back(fd);
    if (outcome == Outcome::kDropped) ++*dropped;
  }
  return held;
}

void release(std::vector<int>& held) {
  for (int fd : held) reset_close(fd);
  held.clear();
}

// before: what the client has yet to read ahead of its welcome.
bool login(int fd, const std::string& nick, const std::string& before = "") {
  send_all(fd, "$ValidateNick " + nick + "|");
  std::string welcome = before + "$Supports UserCommand NoHello|$Hello " + nick + "|";
  return read_bytes(fd, welcome.size(), seconds(2)) == welcome;
}

int run(HubProcess& hub) {
  const int baseline = hub.descriptors();
  const int capacity = static_cast<int>(kLimit) - baseline;
  std::printf("exhaustion: %d descriptors at start, room for %d connections\n", baseline, capacity);

  int dropped = 0;
  std::vector<int> held = fill(capacity, &dropped);
  check(static_cast<int>(held.size()) == capacity,
        "the hub took " + std::to_string(held.size()) + " connections, room was for " + std::to_string(capacity));
  check(dropped == kExtra, std::to_string(dropped) + " of the " + std::to_string(kExtra) +
                               " connections past the limit were dropped at once");
  // The hub reopens its spare descriptor only after the drop our client saw.
  check(wait_for_descriptors(hub, static_cast<int>(kLimit)),
        "hub holds " + std::to_string(hub.descriptors()) + " descriptors when full, the limit is " +
            std::to_string(kLimit));

  // Full, with connections still arriving: each is dropped, the hub idles.
  long cpu_before = hub.cpu_ticks();
  auto start = Clock::now();
  int arrivals = 0;
  int arrivals_dropped = 0;
  for (auto next = start; Clock::now() - start < kArrivals; next += kArrivalGap) {
    std::this_thread::sleep_until(next);
    int fd = -1;
    Outcome outcome = try_connect(&fd);
    ++arrivals;
    if (outcome == Outcome::kDropped) ++arrivals_dropped;
    if (outcome == Outcome::kGreeted) held.push_back(fd);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double share = static_cast<double>(hub.cpu_ticks() - cpu_before) / ticks_per_second() / elapsed;
  std::printf("exhaustion: %d arrivals while full in %.1f s, %d dropped; hub cpu share %.3f\n", arrivals, elapsed,
              arrivals_dropped, share);
  check(arrivals_dropped == arrivals, std::to_string(arrivals - arrivals_dropped) + " of " + std::to_string(arrivals) +
                                          " arrivals while full were not dropped");
  check(share < kMaxCpuShare,
        "hub cpu share " + std::to_string(share) + " while full, more than " + std::to_string(kMaxCpuShare));
  check(hub.running(), "the hub stopped while full");

  // The clients it holds are served as ever.
  if (held.size() >= 2) {
    check(login(held[0], "first") && login(held[1], "second", "$Hello first|"),
          "no login for a client held while full");
    send_all(held[0], "<first> still here|");
    const std::string chat = "<first> still here|";
    check(read_bytes(held[0], chat.size() + 14, seconds(2)) == "$Hello second|" + chat,
          "first did not see second and its own chat");
    check(read_bytes(held[1], chat.size(), seconds(2)) == chat, "chat between held clients did not arrive");
  }

  // Once they leave, the hub takes connections again, as many as before.
  release(held);
  check(wait_for_descriptors(hub, baseline), "hub holds " + std::to_string(hub.descriptors()) +
                                                 " descriptors after its clients left, " + std::to_string(baseline) +
                                                 " at start");
  int fd = -1;
  check(try_connect(&fd) == Outcome::kGreeted, "no lock line for a new client after the others left");
  if (fd >= 0) {
    check(login(fd, "again"), "no login for a new client after the others left");
    reset_close(fd);
  }
  check(wait_for_descriptors(hub, baseline), "descriptors not back to the start");
  held = fill(capacity, &dropped);
  check(static_cast<int>(held.size()) == capacity, "the second time the hub took " + std::to_string(held.size()) +
                                                       " connections, room was for " + std::to_string(capacity));
  release(held);
  check(wait_for_descriptors(hub, baseline), "descriptors not back to the start after the second fill");
  check(hub.running(), "the hub is no longer running");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tavrino::soak

int main(int argc, char** argv) {
  using namespace tavrino::soak;
  if (argc < 2) {
    std::fprintf(stderr, "usage: descriptor_exhaustion PATH_TO_TAVRINO\n");
    return 2;
  }
  HubProcess hub(argv[1], kLimit);
  if (std::optional<int> status = hub.start_or_exit_status()) return *status;
  return end_test(hub, run(hub), "exhaustion");
}
