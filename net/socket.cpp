#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/limits.h"
#include "net/pass_io.h"
#include "net/poller.h"

namespace tavrino {

namespace {
// sendmsg takes at most this many pieces per call.
constexpr std::size_t kMaxPieces = 1024;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
}  // namespace

Socket::Socket(PassIo* io, std::uint64_t id) : data_(std::make_unique<SocketData>()), io_(io), id_(id) {}

Socket::~Socket() { close(); }

std::unique_ptr<Socket> Socket::open_listener(std::uint16_t port) {
  std::unique_ptr<Socket> socket(new Socket(nullptr, 0));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return socket;
  // Lets a restarted hub bind while its old connections sit in TIME_WAIT; a
  // port another program listens on still fails in bind or listen.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return socket;
  }
  socket->data_->handle = fd;
  socket->data_->open = true;
  return socket;
}

std::unique_ptr<Socket> Socket::adopt(int handle, PassIo& io, std::uint64_t id) {
  std::unique_ptr<Socket> socket(new Socket(&io, id));
  socket->data_->handle = handle;
  socket->data_->open = true;
  io.poller().add(handle, id);
  socket->receive();
  return socket;
}

void Socket::receive() {
  SocketData& d = *data_;
  if (!d.open) return;
  char buffer[kReadSize];
  ssize_t n = recv(d.handle, buffer, sizeof buffer, 0);
  if (n > 0) {
    // NUL bytes are dropped one by one; the bytes around them are kept.
    const char* at = buffer;
    const char* end = buffer + n;
    while (at < end) {
      const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
      const char* stop = nul != nullptr ? nul : end;
      d.inbuf.append(at, static_cast<std::size_t>(stop - at));
      at = stop + (nul != nullptr ? 1 : 0);
    }
  } else if (n == 0) {
    close();
  } else if (!would_block(errno) && errno != EINTR) {
    release();
  }
}

std::string Socket::take_received() {
  std::string taken;
  taken.swap(data_->inbuf);
  return taken;
}

void Socket::keep_unframed(std::string rest) { data_->inbuf = std::move(rest); }

void Socket::send_text(std::string_view text) {
  if (!data_->open || text.empty()) return;
  send_stored(io_->store(text));
}

void Socket::send_stored(std::string_view stored) {
  SocketData& d = *data_;
  if (!d.open || stored.empty()) return;
  char* base = const_cast<char*>(stored.data());
  // Texts stored one after another in the pass merge into one piece.
  if (d.fresh.size() > d.fresh_front) {
    iovec& last = d.fresh.back();
    if (static_cast<char*>(last.iov_base) + last.iov_len == base) {
      last.iov_len += stored.size();
    } else {
      d.fresh.push_back({base, stored.size()});
    }
  } else {
    d.fresh.push_back({base, stored.size()});
  }
  d.queued += stored.size();
  if (d.queued > kMaxQueuedBytes) {
    close();
    return;
  }
  if (!dirty_) io_->mark_dirty(*this);
}

void Socket::on_writable() {
  if (data_->open && !dirty_) io_->mark_dirty(*this);
}

void Socket::flush() {
  SocketData& d = *data_;
  if (!d.open || !write_queued()) return;
  keep_unsent();
  bool want = d.queued > 0;
  if (want != d.wants_write) {
    io_->poller().want_write(d.handle, id_, want);
    d.wants_write = want;
  }
}

bool Socket::write_queued() {
  SocketData& d = *data_;
  iovec pieces[kMaxPieces];
  while (d.queued > 0) {
    std::size_t count = 0;
    if (d.backlog_sent < d.backlog.size()) {
      pieces[count++] = {d.backlog.data() + d.backlog_sent, d.backlog.size() - d.backlog_sent};
    }
    for (std::size_t i = d.fresh_front; i < d.fresh.size() && count < kMaxPieces; ++i) {
      pieces[count++] = d.fresh[i];
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(d.handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) return true;
      release();
      return false;
    }
    consume(static_cast<std::size_t>(n));
  }
  return true;
}

void Socket::consume(std::size_t written) {
  SocketData& d = *data_;
  d.queued -= written;
  std::size_t from_backlog = std::min(written, d.backlog.size() - d.backlog_sent);
  d.backlog_sent += from_backlog;
  written -= from_backlog;
  if (d.backlog_sent == d.backlog.size()) {
    d.backlog.clear();
    d.backlog_sent = 0;
  }
  while (written > 0) {
    iovec& front = d.fresh[d.fresh_front];
    if (written < front.iov_len) {
      front.iov_base = static_cast<char*>(front.iov_base) + written;
      front.iov_len -= written;
      return;
    }
    written -= front.iov_len;
    ++d.fresh_front;
  }
}

void Socket::keep_unsent() {
  SocketData& d = *data_;
  if (d.fresh_front < d.fresh.size()) {
    // Drop the written front before growing, so a slow reader's backlog
    // holds only what it has yet to read.
    if (d.backlog_sent > 0) {
      d.backlog.erase(0, d.backlog_sent);
      d.backlog_sent = 0;
    }
    for (std::size_t i = d.fresh_front; i < d.fresh.size(); ++i) {
      d.backlog.append(static_cast<const char*>(d.fresh[i].iov_base), d.fresh[i].iov_len);
    }
  }
  d.fresh.clear();
  d.fresh_front = 0;
  // An idle user should not pin the piece list of its busiest pass: with
  // fifty thousand users that would be much of the hub's memory.
  d.fresh.shrink_to_fit();
  if (d.backlog.empty() && d.backlog.capacity() > 0) d.backlog.shrink_to_fit();
}

void Socket::close() {
  if (!data_->open) return;
  if (io_ != nullptr && !write_queued()) return;
  shutdown(data_->handle, SHUT_RDWR);
  release();
}

void Socket::release() {
  SocketData& d = *data_;
  if (!d.open) return;
  ::close(d.handle);
  d.handle = kInvalidHandle;
  d.open = false;
  d.backlog.clear();
  d.backlog.shrink_to_fit();
  d.fresh.clear();
  d.fresh.shrink_to_fit();
  d.fresh_front = 0;
  d.queued = 0;
  if (io_ != nullptr) {
    io_->forget(*this);
    io_->note_closed(id_);
  }
}

std::uint16_t Socket::local_port() const {
  if (!data_->open) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(data_->handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace tavrino
