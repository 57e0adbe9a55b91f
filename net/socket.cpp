#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Bytes a receive buffer holds on the heap: what it can hold, since that is
// what it costs; a buffer small enough to live inside the string costs none.
std::size_t heap_bytes(const std::string& buffer) {
  static const std::size_t kInline = std::string().capacity();
  return buffer.capacity() > kInline ? buffer.capacity() : 0;
}

// Accepted connections inherit these, so no accept pays for them. Each pass
// already gathers what it writes to a connection, and Nagle would only hold
// the last piece back.
void set_connection_options(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
}

int socket_option(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? 0 : errno;
}
}  // namespace

Socket::Socket(PassIo* io, std::uint64_t id) : data_(std::make_unique<SocketData>()), io_(io), id_(id) {}

Socket::~Socket() {
  release();
  if (io_ == nullptr) return;
  // Closed or not, no list of PassIo may keep pointing here.
  io_->forget(*this);
  io_->leave(*this);
}

std::unique_ptr<Socket> Socket::open_listener(std::uint16_t port) {
  std::unique_ptr<Socket> socket(new Socket(nullptr, 0));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    socket->data_->listen_error = errno;
    return socket;
  }
  // Lets a restarted hub bind while its old connections sit in TIME_WAIT; a
  // port another program listens on still fails in bind or listen.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  set_connection_options(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    socket->data_->listen_error = errno;
    ::close(fd);
    return socket;
  }
  socket->data_->handle = fd;
  socket->data_->open = true;
  return socket;
}

std::unique_ptr<Socket> Socket::take_listener(int fd) {
  std::unique_ptr<Socket> socket(new Socket(nullptr, 0));
  int type = 0;
  int listening = 0;
  int domain = 0;
  int error = socket_option(fd, SO_TYPE, type);
  if (error == 0) error = socket_option(fd, SO_ACCEPTCONN, listening);
  if (error == 0) error = socket_option(fd, SO_DOMAIN, domain);
  if (error == 0 && (type != SOCK_STREAM || listening == 0 || (domain != AF_INET && domain != AF_INET6))) {
    error = EINVAL;
  }
  int flags = error == 0 ? fcntl(fd, F_GETFL) : -1;
  if (error == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)) {
    error = errno;
  }
  if (error != 0) {
    socket->data_->listen_error = error;
    return socket;
  }
  set_connection_options(fd);
  socket->data_->handle = fd;
  socket->data_->open = true;
  return socket;
}

std::unique_ptr<Socket> Socket::adopt(int handle, PassIo& io, std::uint64_t id) {
  std::unique_ptr<Socket> socket(new Socket(&io, id));
  socket->data_->handle = handle;
  socket->data_->open = true;
  io.join(*socket);
  // A connection the poller cannot watch would never be read: drop it now,
  // and the sweep removes its user like any other closed one.
  if (!io.poller().add(handle, id)) {
    socket->close();
  }
  return socket;
}

void Socket::receive() {
  SocketData& d = *data_;
  if (!d.open || d.peer_finished || d.draining) return;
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
    recount_input();
    // Unfinished input is held like output: past the budget, the
    // connection holding the most goes, which may be this one.
    io_->make_room(0);
  } else if (n == 0) {
    d.peer_finished = true;
  } else if (!would_block(errno) && errno != EINTR) {
    close();
  }
}

std::string Socket::take_received() {
  std::string taken;
  taken.swap(data_->inbuf);
  if (io_ != nullptr) recount_input();
  return taken;
}

void Socket::keep_unframed(std::string rest) {
  if (!data_->open) return;
  data_->inbuf = std::move(rest);
  recount_input();
}

void Socket::recount_input() {
  std::size_t held = heap_bytes(data_->inbuf);
  io_->count_input(counted_input_, held);
  counted_input_ = held;
  update_holding();
}

void Socket::update_holding() {
  bool holds = data_->open && (!data_->output.empty() || counted_input_ > 0);
  if (holds && holding_slot_ == kNotHolding) io_->note_holding(*this);
  if (!holds && holding_slot_ != kNotHolding) io_->drop_holding(*this);
}

void Socket::send_text(std::string_view text) {
  if (!data_->open || data_->draining || text.empty()) return;
  io_->make_room(text.size());
  // The budget may have closed this very connection to make that room.
  if (!data_->open) return;
  // Taking what it is owed may pass the bound and close it; a closed socket
  // is never queued to nor listed again.
  take_owed();
  if (!data_->open) return;
  data_->output.add_own(text);
  io_->count_own(text.size(), 0);
  queued_more();
}

void Socket::send_shared(const TextRef& text) {
  SocketData& d = *data_;
  if (!d.open || d.draining || text.length == 0) return;
  take_owed();
  if (!d.open) return;
  d.output.add_shared(text);
  queued_more();
}

void Socket::queued_more() {
  SocketData& d = *data_;
  if (d.output.bytes() > kMaxQueuedBytes) {
    close();
    return;
  }
  update_holding();
  // A socket waiting for room is written when the poller reports it.
  if (!dirty_ && !d.wants_write) io_->mark_dirty(*this);
}

void Socket::take_owed() {
  // Only members are owed anything; a closed socket left every list.
  if (!member_ || owed_from_ == io_->stream_.end()) return;
  io_->hand_owed(*this);
  queued_more();
}

std::size_t Socket::queued_bytes() const {
  std::size_t owed = member_ ? static_cast<std::size_t>(io_->stream_.end() - owed_from_) : 0;
  return data_->output.bytes() + owed;
}

void Socket::on_writable() {
  if (data_->open && !dirty_) io_->mark_dirty(*this);
}

void Socket::flush_owed() {
  SocketData& d = *data_;
  if (!member_ || owed_from_ == io_->stream_.end()) return;
  io_->hand_owed(*this);
  if (d.output.bytes() > kMaxQueuedBytes) {
    close();
    return;
  }
  flush();
}

void Socket::flush() {
  SocketData& d = *data_;
  if (!d.open || !write_queued()) return;
  bool want = !d.output.empty();
  if (d.draining && !want) {
    finish_close();
    return;
  }
  update_holding();
  if (want != d.wants_write) {
    if (!set_interest(want)) return;
    if (member_) io_->set_waiting(*this, want);
  }
}

bool Socket::set_interest(bool write) {
  SocketData& d = *data_;
  if (!io_->poller().watch(d.handle, id_, !d.draining, write)) {
    close();
    return false;
  }
  d.wants_write = write;
  return true;
}

bool Socket::write_queued() {
  take_owed();
  SocketData& d = *data_;
  if (!d.open) return false;
  iovec pieces[kMaxPieces];
  while (!d.output.empty()) {
    std::size_t count = d.output.gather(pieces, kMaxPieces);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) offered += pieces[i].iov_len;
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
    io_->count_own(0, d.output.consume(static_cast<std::size_t>(n)));
    // Less than offered: the kernel's buffer is full, another call would only block.
    if (static_cast<std::size_t>(n) < offered) return true;
  }
  return true;
}

void Socket::close() {
  if (!data_->open) return;
  // Abortive: what the kernel still holds for a peer that stopped reading is
  // dropped now. A graceful close would leave it held, orphaned, for minutes,
  // and thousands of those put every socket on the machine under memory
  // pressure.
  linger abort{1, 0};
  setsockopt(data_->handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  release();
}

void Socket::close_after_reply() {
  SocketData& d = *data_;
  if (!d.open || d.draining) return;
  // What it is owed so far comes before the end; nothing after it does.
  if (!write_queued()) return;
  if (d.output.empty()) {
    finish_close();
    return;
  }
  d.draining = true;
  io_->leave(*this);
  std::string().swap(d.inbuf);
  recount_input();
  // Input is no longer watched; room is, and the rest goes out as it comes.
  set_interest(true);
}

void Socket::finish_close() {
  shutdown(data_->handle, SHUT_RDWR);
  release();
}

void Socket::release() {
  SocketData& d = *data_;
  if (!d.open) return;
  ::close(d.handle);
  d.handle = kInvalidHandle;
  d.open = false;
  d.wants_write = false;
  std::string().swap(d.inbuf);
  if (io_ == nullptr) return;
  recount_input();
  io_->count_own(0, d.output.clear());
  io_->forget(*this);
  io_->leave(*this);
  io_->note_closed(id_);
}

std::uint16_t Socket::local_port() const {
  if (!data_->open) return 0;
  // A listener handed over by a service manager may be IPv6 (dual-stack).
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(data_->handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace tavrino
