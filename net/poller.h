#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrino {

// Level-triggered epoll. Every descriptor is registered with an id chosen by
// the caller; readiness comes back as ids, so callers never hold pointers that
// could outlive what they name.
class Poller {
 public:
  struct Event {
    std::uint64_t id;
    bool readable;
    bool writable;
  };

  // Throws std::system_error when the kernel refuses an epoll instance.
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the kernel refuses to watch fd: for readability unless told
  // otherwise (see watch).
  [[nodiscard]] bool add(int fd, std::uint64_t id, bool read = true, bool write = false);
  // Stops watching fd, which stays open.
  void remove(int fd);
  // What fd is watched for: readability while its input is wanted (a
  // connection that has ended or is closing after its reply is not, nor a
  // listener that pauses), writability only while output waits for room, so
  // an idle hub is never woken for writable sockets. Errors and hang-ups are
  // reported either way. False when the kernel refuses.
  [[nodiscard]] bool watch(int fd, std::uint64_t id, bool read, bool write);

  // Waits up to timeout_ms (-1: until something is ready). EINTR yields
  // none; any other failure yields none and sets error().
  std::span<const Event> wait(int timeout_ms);
  // Gives back the room a busy stretch grew the batch to.
  void shrink_batch();
  // The errno of a failed wait, 0 while waiting works. A failed wait is
  // not passing: the loop cannot go on without it.
  int error() const { return error_; }

 private:
  int epoll_fd_;
  int error_ = 0;
  std::vector<epoll_event> raw_;
  std::vector<Event> events_;
};

// Lowers a wait of wait_ms (-1: for ever) to at most ms.
void wait_at_most(int& wait_ms, long long ms);
// Lowers it to at most the time from now until when, rounded up: a wait that
// short never wakes before when.
void wait_until(int& wait_ms, std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now);

}  // namespace tavrino
