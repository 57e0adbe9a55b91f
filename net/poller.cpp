#include "net/poller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace tavrino {

namespace {
constexpr std::size_t kFirstBatch = 256;
constexpr std::size_t kMaxBatch = 16384;

epoll_event event_for(std::uint64_t id, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  return ev;
}
}  // namespace

Poller::Poller() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), raw_(kFirstBatch) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

Poller::~Poller() { ::close(epoll_fd_); }

bool Poller::add(int fd, std::uint64_t id, bool read, bool write) {
  epoll_event ev = event_for(id, read, write);
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::remove(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

bool Poller::watch(int fd, std::uint64_t id, bool read, bool write) {
  epoll_event ev = event_for(id, read, write);
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::shrink_batch() {
  raw_.assign(kFirstBatch, epoll_event{});
  raw_.shrink_to_fit();
  std::vector<Event>().swap(events_);
}

std::span<const Poller::Event> Poller::wait(int timeout_ms) {
  events_.clear();
  int n = epoll_wait(epoll_fd_, raw_.data(), static_cast<int>(raw_.size()), timeout_ms);
  if (n < 0 && errno != EINTR) error_ = errno;
  if (n <= 0) return {};
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = raw_[static_cast<std::size_t>(i)];
    // Errors and hang-ups go down the normal read and write paths, which meet them.
    bool broken = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
    events_.push_back({ev.data.u64, broken || (ev.events & EPOLLIN) != 0,
                       broken || (ev.events & EPOLLOUT) != 0});
  }
  // A full batch means more may be ready than we asked for: take all of them
  // next time. Users ready together are then served in one pass, and their
  // broadcasts share its writes; growing by steps spreads a storm of logins
  // over more passes, each with writes of its own.
  if (static_cast<std::size_t>(n) == raw_.size() && raw_.size() < kMaxBatch) raw_.resize(kMaxBatch);
  return events_;
}

void wait_at_most(int& wait_ms, long long ms) {
  ms = std::clamp<long long>(ms, 0, std::numeric_limits<int>::max());
  if (wait_ms < 0 || wait_ms > ms) wait_ms = static_cast<int>(ms);
}

void wait_until(int& wait_ms, std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  wait_at_most(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace tavrino
