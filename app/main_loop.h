#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hub/hub.h"
#include "net/acceptor.h"
#include "net/limits.h"
#include "net/poller.h"
#include "net/socket.h"

namespace tavrino {

class Connections;
class Console;
class StopSignals;
class UserList;

// The hub's process around the hub: the listener and what accepting needs,
// the stop signals, the console's title and lines, the memory given back
// after a busy stretch, and the loop of passes. Each pass waits for
// readiness, takes the pending connections (at most kAcceptBatch) into the
// hub's pass (Hub::pass), then keeps the title current and writes the
// console lines of the pass. Between passes it sleeps in the kernel until
// something is ready, unless work is already waiting.
class MainLoop {
 public:
  using Clock = Hub::Clock;
  using Now = Hub::Now;

  // Listens on port (0: any free one). Check listening() afterwards. limits:
  // what connections may hold and how long an ending may take; clock: the
  // time every deadline is kept by (a test brings one it can move on).
  MainLoop(std::uint16_t port, Console& console, const Limits& limits = {}, Now clock = Clock::now);
  // Serves on a listener made elsewhere (Socket::take_listener, with the
  // error it gave).
  MainLoop(std::unique_ptr<Socket> listener, int listen_error, Console& console, const Limits& limits = {},
           Now clock = Clock::now);

  // From now on a pending stop signal ends run() after the pass it is seen
  // in. Throws std::system_error when the poller cannot watch them.
  void stop_on(StopSignals& signals);
  bool stop_requested() const { return stop_requested_; }

  bool listening() const { return listener_->is_open(); }
  // When not listening: the errno that kept the port from being opened.
  int listen_error() const { return listen_error_; }
  std::uint16_t port() const { return listener_->local_port(); }
  // One pass; waits at most max_wait_ms (-1: as long as it takes) for
  // readiness. Returns how many events, closed users and newcomers it acted
  // on.
  std::size_t pass(int max_wait_ms = -1);
  // Passes until the listener closes after a hard accept error, or a stop
  // signal came.
  void run();

  Hub& hub() { return hub_; }
  UserList& users() { return hub_.users(); }
  Connections& connections() { return hub_.connections(); }
  // What the hub keeps for its connections together: what the budget bounds.
  std::size_t held_bytes() const { return hub_.held_bytes(); }
  Socket& listener() { return *listener_; }
  // Connections that have sent their last byte and wait for their peer's end.
  std::size_t lingering() const { return hub_.lingering(); }

 private:
  // The events that were not the hub's: a pending connection, a stop, room
  // on the console. Takes up to kAcceptBatch pending connections into
  // handles.
  void admit(std::span<const Poller::Event> others, std::vector<int>& handles);
  // The title, the console lines of the pass, and the console's backlog.
  void show_state();
  // After a busy stretch, once the loop is quiet, gives memory back.
  void keep_memory_in_step(std::size_t work);

  void watch_listener();
  // Has the poller report room while the console holds lines it did not
  // take, so a quiet hub still writes them as soon as it can.
  void watch_console();
  void update_title(int count);
  // Gives back to the system what a busy stretch left behind: the whole
  // policy of giving memory back, what goes at once and what waits for the
  // quiet, is told there.
  void release_idle_memory();
  // Accepting failed for want of memory or descriptors: the listener is
  // not watched until the pause is over, instead of waking every pass.
  void pause_accepting();
  // Watches the listener again once the pause is over; true then. Until
  // then, lowers wait_ms to the time left.
  bool resume_accepting(int& wait_ms);

  Console& console_;
  Now clock_;
  Hub hub_;
  int listen_error_ = 0;  // before listener_, which sets it
  std::unique_ptr<Socket> listener_;
  Acceptor acceptor_;
  StopSignals* stop_signals_ = nullptr;
  bool stop_requested_ = false;
  bool connection_pending_ = false;  // the listener is worth trying in this pass
  int shown_count_ = -1;             // the count in the title; -1 until first written
  int console_watched_ = -1;         // the console's descriptor while the poller watches it
  bool trim_due_ = false;            // a busy pass has run since memory was last given back
  std::optional<Clock::time_point> accept_paused_until_;
};

}  // namespace tavrino
