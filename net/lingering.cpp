#include "net/lingering.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/poller.h"

namespace tavrino {

Lingering::Lingering(Poller& poller, const Limits& limits)
    : poller_(poller), quiet_(limits.linger_quiet), most_(limits.linger_most) {}

Lingering::~Lingering() {
  for (const auto& [id, fd] : fds_) ::close(fd);
}

void Lingering::take(int fd, std::uint64_t id, Clock::time_point now) {
  if (!poller_.watch(fd, id | kLingeringBit, true, false)) {
    ::close(fd);
    return;
  }
  fds_.emplace(id, fd);
  quiet_.start(id, now);
  most_.start(id, now);
}

void Lingering::on_readable(std::uint64_t poller_id, Clock::time_point now) {
  const std::uint64_t id = poller_id & ~kLingeringBit;
  auto at = fds_.find(id);
  if (at == fds_.end()) return;
  // One read per pass, as for any connection, so a peer that floods its
  // last bytes costs no more than one that chats.
  static char discarded[kReadSize];
  ssize_t n = recv(at->second, discarded, sizeof discarded, MSG_DONTWAIT);
  if (n > 0) {
    quiet_.start(id, now);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close(id);
  }
}

void Lingering::expire(Clock::time_point now) {
  while (std::optional<std::uint64_t> id = quiet_.take_expired(now)) close(*id);
  while (std::optional<std::uint64_t> id = most_.take_expired(now)) close(*id);
}

std::optional<Lingering::Clock::time_point> Lingering::next_deadline() const {
  return earliest(quiet_.next(), most_.next());
}

void Lingering::close(std::uint64_t id) {
  auto at = fds_.find(id);
  if (at == fds_.end()) return;
  // Closing drops it from the poller too.
  ::close(at->second);
  fds_.erase(at);
  quiet_.stop(id);
  most_.stop(id);
}

}  // namespace tavrino
