// Setting up the listener, and what its accepted connections inherit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/limits.h"
#include "net/socket.h"

namespace tavrino {

namespace {
// Accepted connections inherit these (Linux copies the listener's options
// and keepalive times into each), so no accept pays for them. Each pass
// already gathers what it writes to a connection, and Nagle would only hold
// the last piece back. Keepalive and the user timeout end a connection whose
// peer vanished (see kKeepaliveIdle).
void set_connection_options(int fd, const Limits& limits) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int idle = static_cast<int>(limits.keepalive_idle.count());
  const int interval = static_cast<int>(limits.keepalive_interval.count());
  const auto user_timeout = static_cast<unsigned>(limits.user_timeout.count());
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &limits.keepalive_probes, sizeof limits.keepalive_probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

int socket_option(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? 0 : errno;
}
}  // namespace

std::unique_ptr<Socket> Socket::open_listener(std::uint16_t port, int& error, const Limits& limits) {
  auto socket = std::make_unique<Socket>();
  error = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = errno;
    return socket;
  }
  // Lets a restarted hub bind while its old connections sit in TIME_WAIT; a
  // port another program listens on still fails in bind or listen.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  set_connection_options(fd, limits);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    error = errno;
    ::close(fd);
    return socket;
  }
  socket->handle_ = fd;
  socket->open_ = true;
  return socket;
}

std::unique_ptr<Socket> Socket::take_listener(int fd, int& error, const Limits& limits) {
  auto socket = std::make_unique<Socket>();
  int type = 0;
  int listening = 0;
  int domain = 0;
  error = socket_option(fd, SO_TYPE, type);
  if (error == 0) error = socket_option(fd, SO_ACCEPTCONN, listening);
  if (error == 0) error = socket_option(fd, SO_DOMAIN, domain);
  if (error == 0 && (type != SOCK_STREAM || listening == 0 || (domain != AF_INET && domain != AF_INET6))) {
    error = EINVAL;
  }
  int flags = error == 0 ? fcntl(fd, F_GETFL) : -1;
  if (error == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)) {
    error = errno;
  }
  if (error != 0) return socket;
  set_connection_options(fd, limits);
  socket->handle_ = fd;
  socket->open_ = true;
  return socket;
}

std::uint16_t Socket::local_port() const {
  if (!open_) return 0;
  // A listener handed over by a service manager may be IPv6 (dual-stack).
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace tavrino
