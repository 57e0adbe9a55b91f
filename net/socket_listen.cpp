// Setting up the listener, and what its accepted connections inherit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/limits.h"
#include "net/socket.h"

namespace tavrino {

std::unique_ptr<Socket> Socket::open_listener(std::uint16_t port) {
  auto socket = std::make_unique<Socket>();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    socket->listen_error_ = errno;
    return socket;
  }
  // Lets a restarted hub bind while its old connections sit in TIME_WAIT; a
  // port another program listens on still fails in bind or listen.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit these, so no accept pays for them. Each
  // pass already gathers what it writes to a connection, and Nagle would
  // only hold the last piece back.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    socket->listen_error_ = errno;
    ::close(fd);
    return socket;
  }
  socket->handle_ = fd;
  socket->open_ = true;
  return socket;
}

std::uint16_t Socket::local_port() const {
  if (!open_) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace tavrino
