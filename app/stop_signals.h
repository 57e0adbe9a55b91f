#pragma once

#include <csignal>

namespace tavrino {

// SIGTERM (a service manager's stop) and SIGINT (Ctrl-C) as a descriptor
// the loop's poller watches, so a stop ends the loop at its next pass
// instead of the process at once. It blocks the signals when made: one that
// comes while a pass runs, or just before the loop goes to sleep, stays
// pending and keeps the descriptor readable, so none is missed.
class StopSignals {
 public:
  // Throws std::system_error when the kernel refuses the descriptor.
  StopSignals();
  // Closes the descriptor. The signals stay blocked: a stop that comes
  // while the hub shuts down must not end it half-way.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int handle() const { return fd_; }
  // Takes the pending signals; true when one was there.
  bool take();

 private:
  sigset_t signals_{};
  int fd_;
};

}  // namespace tavrino
