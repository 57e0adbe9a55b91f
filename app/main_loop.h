#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hub/user_list.h"
#include "net/acceptor.h"
#include "net/connections.h"
#include "net/limits.h"
#include "net/poller.h"
#include "net/socket.h"

namespace tavrino {

class Console;
class StopSignals;

// The hub's state and its loop. Each pass: wait for readiness, end what
// ends on time, take the pending connections (at most kAcceptBatch), serve
// the users (every user with input handles it in list order, the newcomers
// last, every closed user is swept, what the pass queued is written), then
// keep the title current and write the console lines of the pass. Between
// passes it sleeps in the kernel until something is ready, unless work is
// already waiting.
class MainLoop {
 public:
  // Listens on port (0: any free one). Check listening() afterwards. limits:
  // what connections may hold and how long an ending may take (a test makes
  // them small).
  MainLoop(std::uint16_t port, Console& console, const Limits& limits = {});
  // Serves on a listener made elsewhere (Socket::take_listener, with the
  // error it gave).
  MainLoop(std::unique_ptr<Socket> listener, int listen_error, Console& console, const Limits& limits = {});

  // From now on a pending stop signal ends run() after the pass it is seen
  // in. Throws std::system_error when the poller cannot watch them.
  void stop_on(StopSignals& signals);
  bool stop_requested() const { return stop_requested_; }

  bool listening() const { return listener_->is_open(); }
  // When not listening: the errno that kept the port from being opened.
  int listen_error() const { return listen_error_; }
  std::uint16_t port() const { return listener_->local_port(); }
  // One pass; waits at most max_wait_ms (-1: as long as it takes) for
  // readiness. Returns how many events and closed users it found to act on.
  std::size_t pass(int max_wait_ms = -1);
  // Passes until the listener closes after a hard accept error, or a stop
  // signal came.
  void run();

  UserList& users() { return users_; }
  Connections& connections() { return connections_; }
  // Bytes held for every connection's unsent output together.
  std::size_t held_bytes() const { return connections_.held_bytes(); }
  Socket& listener() { return *listener_; }
  // Connections that have sent their last byte and wait for their peer's end.
  std::size_t lingering() const { return connections_.lingering(); }

 private:
  using Clock = std::chrono::steady_clock;

  // The steps of a pass, in order.
  //
  // Waits at most wait_ms (less when something is due sooner), then sorts
  // what is ready: users with input into ready_ in list order, room for
  // output to the connections, a pending connection, a stop. Returns how
  // many events there were.
  std::size_t wait_for_events(int wait_ms, bool& connection_pending);
  // Takes up to kAcceptBatch pending connections into newcomers_.
  void accept_pending(bool connection_pending);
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

  // Declared in the order they depend on each other, so they are destroyed
  // users first: a user's connection gives its queue back to connections_
  // and its handle to poller_ as it goes.
  Console& console_;
  Poller poller_;
  Connections connections_;
  UserList users_;
  int listen_error_ = 0;  // before listener_, which sets it
  std::unique_ptr<Socket> listener_;
  Acceptor acceptor_;
  StopSignals* stop_signals_ = nullptr;
  bool stop_requested_ = false;
  int shown_count_ = -1;      // the count in the title; -1 until first written
  int console_watched_ = -1;  // the console's descriptor while the poller watches it
  bool trim_due_ = false;     // a busy pass has run since memory was last given back
  std::optional<Clock::time_point> accept_paused_until_;
  std::vector<User*> ready_;
  std::vector<User*> newcomers_;
};

}  // namespace tavrino
