#pragma once

// The client side of every loopback test: the address of a port on
// 127.0.0.1, and a non-blocking connect to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrino::testing {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Starts connecting to 127.0.0.1:port with TCP_NODELAY, without blocking.
// Both sizes are set before the connect, since they are agreed then.
// receive_buffer > 0 sets SO_RCVBUF, which bounds the window the far end may
// fill. max_segment > 0 sets TCP_MAXSEG, the largest segment the far end may
// send: on loopback they are 64 KiB, and the kernel starts each socket's send
// buffer at twenty segments, so a far end that writes to a client that never
// reads parks over a megabyte in the kernel, where over Ethernet (1,460-byte
// segments) it parks tens of KiB. The socket, connected or still connecting,
// or -1.
inline int connect_loopback(std::uint16_t port, int receive_buffer = 0, int max_segment = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (max_segment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tavrino::testing
