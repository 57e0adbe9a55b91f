/*
 * Wraps one user's non-blocking TCP socket. Callers append text to output() and call flush(),
 * which sends what the kernel accepts and keeps the rest queued behind out_sent_ for a later call.
 * Once closed, a client has no descriptor and is in state kClosed.
 */
#include "users/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrino::bench {

Client::Client(std::uint32_t index) : index_(index), nick_("u" + std::to_string(index)) {}

Client::~Client() { close(); }

bool Client::start_connect(const sockaddr_in& dst, const sockaddr_in* src, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  // Small messages go out at once and are not held back to be merged, which would distort the
  // latencies.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Before connect, so the window offered in the handshake is already small.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (src != nullptr) {
    // Leaves the port to connect(), so each source address offers its whole
    // ephemeral range towards the one server port.
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(src), sizeof *src) != 0) {
      close();
      return false;
    }
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome shows later on the
  // socket.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    close();
    return false;
  }
  state = State::kConnecting;
  return true;
}

long Client::read_some(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n > 0) return static_cast<long>(n);
    // End of stream is reported as -1, since 0 already means that nothing is there yet.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool Client::flush() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole process.
    const ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked = true;
      break;
    }
    return false;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    // Cleared only once the queue is empty, not after partial progress.
    blocked = false;
  } else if (out_sent_ > (1u << 16)) {
    // Erasing moves the remaining bytes, so it waits until more than 64 KiB have been sent.
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return true;
}

void Client::reset() {
  if (fd_ >= 0) {
    // A zero linger time makes close() abort the connection.
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close();
}

void Client::close() {
  // The check lets the destructor run after an explicit close().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state = State::kClosed;
}

}  // namespace tavrino::bench
