// Writing: a queue's pieces in as few sendmsg calls as the kernel allows,
// and what the kernel knows of the path they take.

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/send_queue.h"
#include "net/socket.h"

namespace tavrino {

namespace {
// sendmsg takes at most this many pieces per call.
constexpr std::size_t kMaxPieces = 1024;
}  // namespace

bool Socket::write(SendQueue& queue, std::size_t most, bool& all) {
  iovec pieces[kMaxPieces];
  all = true;
  while (!queue.empty() && most > 0) {
    std::size_t count = queue.gather(pieces, kMaxPieces);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].iov_len >= most - offered) {
        pieces[i].iov_len = most - offered;
        count = i + 1;
      }
      offered += pieces[i].iov_len;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(handle_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      all = false;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    queue.consume(static_cast<std::size_t>(n));
    most -= static_cast<std::size_t>(n);
    // Less than offered: the kernel's buffer is full, another call would only block.
    if (static_cast<std::size_t>(n) < offered) {
      all = false;
      return true;
    }
  }
  return true;
}

bool Socket::path(std::uint32_t& min_rtt_us, std::uint32_t& segment) const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (!open_ || getsockopt(handle_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  min_rtt_us = info.tcpi_min_rtt;
  segment = info.tcpi_snd_mss;
  return true;
}

}  // namespace tavrino
