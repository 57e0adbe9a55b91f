#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "hub/user_list.h"
#include "net/connections.h"
#include "net/limits.h"
#include "net/poller.h"

namespace tavrino {

class Console;
class User;

// The hub itself: its users, their connections and the poller that watches
// them, served one pass at a time. Whatever drives it (the loop, a test, the
// fuzzer) brings the clock and the newcomers: the pass reads the time only
// from now, and takes in only the handles admit hands over.
class Hub {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Called once a pass, after the wait, with the events that were not the
  // hub's own (the listener's, say): appends to handles what is to be
  // adopted in this pass, in order of arrival.
  using Admit = std::function<void(std::span<const Poller::Event> others, std::vector<int>& handles)>;

  // limits: what connections may hold and how long an ending may take (a
  // test makes them small).
  explicit Hub(Console& console, const Limits& limits = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // One pass. Waits at most max_wait_ms (-1: as long as it takes) for
  // readiness, less when something is due sooner, and not at all while a
  // closed user waits for its sweep; ends what is due; adopts what admit
  // hands over; then every user with input handles it in list order, the
  // newcomers last, every closed user is swept, and what the pass queued is
  // written. Returns how many events, closed users and newcomers it acted
  // on.
  std::size_t pass(int max_wait_ms, const Now& now, const Admit& admit);

  Poller& poller() { return poller_; }
  UserList& users() { return users_; }
  const UserList& users() const { return users_; }
  Connections& connections() { return connections_; }
  // What the hub keeps for its connections together: what the budget bounds.
  std::size_t held_bytes() const { return connections_.held_bytes(); }
  // Connections that have sent their last byte and wait for their peer's end.
  std::size_t lingering() const { return connections_.lingering(); }
  // Gives back the room a busy stretch grew the lists to, and the blocks
  // of texts kept for reuse.
  void shrink();

 private:
  // Declared in the order they depend on each other, so they are destroyed
  // users first: a user's connection gives its queue back to connections_
  // and its handle to poller_ as it goes.
  Poller poller_;
  Connections connections_;
  UserList users_;
  // The pass's own lists, kept for their room.
  std::vector<Poller::Event> others_;
  std::vector<int> handles_;
  std::vector<User*> ready_;
  std::vector<User*> newcomers_;
};

}  // namespace tavrino
