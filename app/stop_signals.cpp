#include "app/stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrino {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  // Blocked first, they are only ever seen through the descriptor: one that
  // came in between would otherwise end the process at once.
  if (sigprocmask(SIG_BLOCK, &signals_, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigprocmask");
  fd_ = signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

StopSignals::~StopSignals() { close(fd_); }

bool StopSignals::take() {
  signalfd_siginfo info{};
  bool taken = false;
  // Two of them (SIGTERM and SIGINT) at most are pending at once.
  for (int i = 0; i < 2 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info); ++i) taken = true;
  return taken;
}

}  // namespace tavrino
