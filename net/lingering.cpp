/*
 * Drains descriptors until the peer's stream ends or time runs out. Each gets a record that the
 * poller's id leads back to, on two deadline lists. End of stream, read errors, expiry and
 * destruction all go through close(), which frees the record.
 */
#include "net/lingering.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/poller.h"
#include "net/slab_pool.h"
#include "net/watch_id.h"

namespace tavrino {

void* Lingering::Linger::operator new(std::size_t) { return slab_pool_for<Linger>().take(); }

void Lingering::Linger::operator delete(void* record) { slab_pool_for<Linger>().give(record); }

Lingering::Lingering(Poller& poller, const Limits& limits)
    : poller_(poller), quiet_(limits.linger_quiet), most_(limits.linger_most) {}

Lingering::~Lingering() {
  while (Linger* linger = most_.take_expired(Clock::time_point::max())) close(*linger);
}

void Lingering::take(int fd, Clock::time_point now, bool peer_finished) {
  if (peer_finished) {
    ::close(fd);
    return;
  }
  auto* linger = new Linger{fd};
  if (!poller_.watch(fd, watch_id(Watched::lingering, linger), true, false)) {
    // On neither list yet: stop() does nothing for a slot still kNoSlot.
    close(*linger);
    return;
  }
  quiet_.start(*linger, now);
  // Never restarted: with the defaults, a peer sending every 4 s keeps renewing the 5 s quiet
  // deadline but still goes at 30 s.
  most_.start(*linger, now);
}

void Lingering::on_readable(std::uint64_t id, Clock::time_point now) {
  Linger& linger = *watched_record<Linger>(id);
  // One read per pass, as for any connection, so a peer that floods its
  // last bytes costs no more than one that chats.
  static char discarded[kReadSize];
  ssize_t n = recv(linger.fd, discarded, sizeof discarded, MSG_DONTWAIT);
  if (n > 0) {
    // EAGAIN and EINTR neither renew this deadline nor close.
    quiet_.start(linger, now);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close(linger);
  }
}

void Lingering::expire(Clock::time_point now) {
  // Taking it from one list and closing it clears the other, so one overdue on both counts once.
  for (Linger* linger; (linger = quiet_.take_expired(now)) != nullptr || (linger = most_.take_expired(now)) != nullptr;) {
    ++expired_;
    close(*linger);
  }
}

std::optional<Lingering::Clock::time_point> Lingering::next_deadline() const {
  return earliest(quiet_.next(), most_.next());
}

void Lingering::close(Linger& linger) {
  // Closing drops it from the poller too.
  ::close(linger.fd);
  quiet_.stop(linger);
  most_.stop(linger);
  delete &linger;
}

}  // namespace tavrino
