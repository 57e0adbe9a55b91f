/*
 * Takes at most one connection a call and sorts failures three ways: out of descriptors, the spare
 * is given up to accept and drop the connection; out of memory or buffers, starved_ is set;
 * otherwise the listener closes unless passing() lists the error.
 */
#include "net/acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.h"

namespace tavrino {

namespace {
int open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool passing(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both have one value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case ENOSR:
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
      return true;
    default:
      return false;
  }
}
}  // namespace

Acceptor::Acceptor() : spare_(open_spare()) {}

Acceptor::~Acceptor() {
  if (spare_ >= 0) ::close(spare_);
}

std::optional<int> Acceptor::accept_one(Socket& listener) {
  starved_ = false;
  if (!listener.is_open()) return std::nullopt;
  int fd = accept4(listener.handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  int error = errno;
  if (error == EMFILE || error == ENFILE) {
    // The spare may be gone: reopening it failed after the last drop.
    if (spare_ < 0) spare_ = open_spare();
    if (spare_ < 0) {
      starved_ = true;
      return std::nullopt;
    }
    ::close(spare_);
    int dropped = accept4(listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (dropped >= 0) ::close(dropped);
    // Takes up a descriptor again; if that fails, spare_ is negative and the next shortage
    // retries.
    spare_ = open_spare();
    return std::nullopt;
  }
  if (error == ENOBUFS || error == ENOMEM) {
    starved_ = true;
    return std::nullopt;
  }
  // An unlisted error, such as EBADF, counts as the listener's own.
  if (!passing(error)) listener.close();
  return std::nullopt;
}

}  // namespace tavrino
