#pragma once

// The fault soak's hostile clients as a crowd: when each of them starts, and
// what must have come of each kind by the end. The kinds themselves are
// defined in hostile_crowd.cpp; the lines a good client must get from a
// hostile are in the Soak's hostile records.

#include <cstddef>
#include <functional>
#include <vector>

#include "tests/soak/soak_plan.h"

namespace tavrino::soak {

class Conn;
class Soak;
class CommandFlooder;
class LongLiner;
class NulSender;
class Reconnect;

class HostileCrowd {
 public:
  explicit HostileCrowd(Soak& soak) : soak_(soak) {}
  // Records every hostile and when it starts, all within kHostileStarts of start.
  void schedule(Clock::time_point start);
  // Starts those that are due; quick ones only while there is room for them.
  void tick(Clock::time_point now);
  // Gives up on the quick connections not yet started; returns how many.
  std::size_t stop_starting();
  // Those the hub has to close or answer in full have seen it through.
  bool settled() const;
  // What each kind got: command floods answered in full, endless lines cut
  // off, taken nicks refused.
  void check_outcomes() const;

 private:
  struct Start {
    Clock::time_point at;
    std::function<void()> open;
  };

  // A random time within window from the start.
  Clock::time_point within(Clock::duration window);
  void add(Clock::time_point when, bool quick, std::function<void()> open);
  // Makes the client of hostile record id (-1: one that never logs in) and
  // ties the record to it.
  template <class T, class... Args>
  T& make_hostile(int id, Args&&... args);
  void open_short(Conn& c);
  void schedule_quick();
  void schedule_bursters();
  void schedule_stalled();
  void schedule_floods();
  void schedule_nul_senders();
  void schedule_spoofers();
  void schedule_amplifiers();
  void schedule_lurkers();

  Soak& soak_;
  Clock::time_point start_;
  // Earliest first. Quick connections wait for room; the others start on time.
  std::vector<Start> quick_starts_;
  std::vector<Start> other_starts_;
  std::size_t quick_started_ = 0;
  std::size_t others_started_ = 0;
  std::vector<std::function<void(Clock::time_point)>> tickers_;
  std::vector<CommandFlooder*> command_flooders_;
  std::vector<LongLiner*> long_liners_;
  std::vector<NulSender*> nul_senders_;
  std::vector<Reconnect*> refused_reconnects_;
  int short_lived_ = 0;
};

}  // namespace tavrino::soak
