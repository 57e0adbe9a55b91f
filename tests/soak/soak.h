#pragma once

// The fault soak's run, and what it shares with its clients: the loop, the
// random source, the log of what each well-behaved client caused, and the
// record of every hostile that may log in.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/soak/client_loop.h"
#include "tests/soak/hostile_crowd.h"
#include "tests/soak/hub_process.h"
#include "tests/soak/soak_plan.h"

namespace tavrino::soak {

class WellBehaved;

// Who gets a line a good client caused.
enum class Scope : std::uint8_t { kAll, kOthers, kOnly, kLater };
struct Event {
  std::string line;
  Scope scope;
  int only = -1;  // for kOnly
};

inline bool delivered(const Event& e, int source, int receiver) {
  switch (e.scope) {
    case Scope::kAll:
      return true;
    case Scope::kOthers:
      return receiver != source;
    case Scope::kOnly:
      return receiver == e.only;
    case Scope::kLater:
      return receiver > source;
  }
  return false;
}

// A hostile client that may log in, and the lines from it every good client
// must then get.
struct Hostile {
  std::string nick;
  std::vector<std::string> relayed;
  bool all_relayed = true;  // false: any prefix, the same for everyone
  bool stalls = false;      // never reads: the hub has to drop it
  bool dropped_by_hub = false;
  Conn* conn = nullptr;
};

enum class Phase { kJoining, kChaos, kCalm, kLeaving };

class Soak {
 public:
  Soak(HubProcess& hub, bool sanitized, std::uint64_t seed)
      : rng(seed), hub_(hub), sanitized_(sanitized), crowd_(*this) {}
  int run();

  // Shared with the clients.
  Loop loop;
  Phase phase = Phase::kJoining;
  std::mt19937_64 rng;
  std::vector<std::vector<Event>> log = std::vector<std::vector<Event>>(kGood);
  std::vector<WellBehaved*> good;
  std::unordered_map<std::string, int> good_index;
  std::vector<Hostile> hostiles;
  std::unordered_map<std::string, int> hostile_index;

  int random(int below) { return static_cast<int>(rng() % static_cast<std::uint64_t>(below)); }
  std::string filler(int max);
  int add_hostile(Hostile h) {
    hostile_index[h.nick] = static_cast<int>(hostiles.size());
    hostiles.push_back(std::move(h));
    return static_cast<int>(hostiles.size()) - 1;
  }
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto conn = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T& made = *conn;
    conns_.push_back(std::move(conn));
    return made;
  }
  void hang_up(Conn& c) {
    c.hung_up = true;
    loop.reset(c);
  }

 private:
  // Runs the loop until done() (asked every `every`) or limit has passed.
  bool run_until(const std::function<bool()>& done, Clock::duration limit,
                 Clock::duration every = std::chrono::milliseconds(20));
  void tick(Clock::time_point now);
  // fault_soak.cpp: the run.
  void join_all();
  void check_joining();
  std::string expected_joining(int i) const;
  void chaos();
  void leave_in_order();
  // soak_checks.cpp: the waits and checks after the chaos.
  void calm_down();
  void check_hostiles();
  void ask_nick_lists();
  void final_checks();
  // Each good client still owed a line says which, and the run stops: any
  // later wait for them would only time out.
  void stop_unless_complete(const std::string& when);
  void report(Clock::duration joining, Clock::duration rest);

  HubProcess& hub_;
  bool sanitized_;
  std::vector<std::unique_ptr<Conn>> conns_;
  HostileCrowd crowd_;
  int baseline_fds_ = 0;
  int most_fds_ = 0;
  long idle_kib_ = 0;
};

}  // namespace tavrino::soak
