/*
 * Drives non-blocking client sockets from one level-triggered epoll set, whose event data points
 * back at each Conn. A connection starts out waiting for writability; once poll_once sees the
 * connect succeed, receive splits input into lines for the handlers and flush drains queued
 * output. Handlers may send on or close their connection from inside a callback, so fd is checked
 * again after they run: release sets it to -1, the shared mark of a dead connection.
 */
#include "tests/soak/client_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/loopback.h"
#include "tests/soak/hub_process.h"

namespace tavrino::soak {

namespace {
constexpr std::size_t kReadChunk = 256 * 1024;
// Reads per readiness report, so one busy connection does not hold up the rest.
constexpr int kReadsPerEvent = 4;
}  // namespace

Loop::Loop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
}

Loop::~Loop() { close(epoll_); }

bool Loop::open(Conn& c, int receive_buffer, int max_segment) {
  int fd = testing::connect_loopback(kHubPort, receive_buffer, max_segment);
  if (fd < 0) return false;
  c.fd = fd;
  c.connecting = true;
  ++connecting_;
  epoll_event event{};
  event.events = EPOLLOUT;
  // epoll keeps this bare pointer, so c must stay at its address while its socket is registered.
  event.data.ptr = &c;
  c.interest_ = EPOLLOUT;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  return true;
}

void Loop::send(Conn& c, std::string_view bytes) {
  if (c.fd < 0) return;
  c.out_.append(bytes);
  if (!c.connecting) flush(c);
}

void Loop::reset(Conn& c) {
  if (c.fd < 0) return;
  reset_close(c.fd);
  release(c);
}

void Loop::finish(Conn& c, bool half) {
  if (c.fd < 0) return;
  c.closing_ = true;
  c.half_ = half;
  if (!c.connecting && unsent(c) == 0) flush(c);
}

// Forgets the socket without closing it; callers close it first. A connect still pending is taken
// off the count here.
void Loop::release(Conn& c) {
  if (c.connecting) --connecting_;
  c.connecting = false;
  c.fd = -1;
  c.out_.clear();
  c.out_.shrink_to_fit();
  c.out_at_ = 0;
  c.in_.clear();
  c.in_.shrink_to_fit();
}

void Loop::end(Conn& c) {
  c.ended = true;
  // Runs while fd is still set; if the handler itself resets the connection, the reset below finds
  // fd at -1 and does nothing.
  c.on_ended(*this);
  reset(c);
}

void Loop::update(Conn& c) {
  if (c.fd < 0) return;
  // EPOLLOUT is asked for only while bytes are queued, since an idle socket is nearly always
  // writable and would wake every wait.
  std::uint32_t want = (c.reads ? EPOLLIN | EPOLLRDHUP : 0u) | (unsent(c) > 0 ? EPOLLOUT : 0u);
  if (want == c.interest_) return;
  epoll_event event{};
  event.events = want;
  event.data.ptr = &c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  c.interest_ = want;
}

void Loop::flush(Conn& c) {
  while (unsent(c) > 0) {
    ssize_t n = ::send(c.fd, c.out_.data() + c.out_at_, unsent(c), MSG_NOSIGNAL);
    if (n > 0) {
      c.out_at_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      end(c);
      return;
    }
  }
  if (unsent(c) == 0) {
    c.out_.clear();
    c.out_at_ = 0;
    if (c.closing_ && c.half_) {
      shutdown(c.fd, SHUT_WR);
      c.closing_ = false;
    } else if (c.closing_) {
      close(c.fd);
      release(c);
      return;
    }
  } else if (c.out_at_ > (1u << 20)) {
    // Erasing moves the remaining bytes, so it waits until over 1 MiB is written: with 3 MiB
    // queued and 2 MiB sent, 1 MiB moves to the front.
    c.out_.erase(0, c.out_at_);
    c.out_at_ = 0;
  }
  update(c);
}

void Loop::receive(Conn& c) {
  static char buffer[kReadChunk];
  for (int i = 0; i < kReadsPerEvent && c.fd >= 0; ++i) {
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      end(c);
      return;
    }
    c.bytes_in += static_cast<std::uint64_t>(n);
    if (!c.parse) continue;
    c.in_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t bar = c.in_.find('|'); bar != std::string::npos; bar = c.in_.find('|', start)) {
      // A copy: the handler may close the connection, which frees in_.
      std::string line = c.in_.substr(start, bar - start);
      start = bar + 1;
      c.on_line(*this, line);
      if (c.fd < 0) return;
    }
    // Keeps an unfinished line for the next read: "a|bc|d" delivers "a" and "bc", start ends at 5,
    // and "d" stays.
    c.in_.erase(0, start);
  }
}

void Loop::poll_once() {
  epoll_event events[512];
  int n = epoll_wait(epoll_, events, 512, 1);
  for (int i = 0; i < n; ++i) {
    Conn& c = *static_cast<Conn*>(events[i].data.ptr);
    std::uint32_t ready = events[i].events;
    // Closed while handling an earlier event of this batch.
    if (c.fd < 0) continue;
    if (c.connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      // A failed connect also reports as ready, so only SO_ERROR tells it from success.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        end(c);
        continue;
      }
      if ((ready & EPOLLOUT) == 0) continue;
      c.connecting = false;
      --connecting_;
      update(c);
      c.on_connected(*this);
      // Sends what was queued during the connect, when send only stored it.
      if (c.fd >= 0 && unsent(c) > 0) flush(c);
      continue;
    }
    if (c.reads && (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) receive(c);
    if (c.fd >= 0 && (ready & EPOLLOUT) != 0) flush(c);
    // A client that never reads learns of the end only from these.
    if (c.fd >= 0 && !c.reads && (ready & (EPOLLHUP | EPOLLERR)) != 0) end(c);
  }
}

}  // namespace tavrino::soak
