#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "net/deadline_list.h"
#include "net/limits.h"

namespace tavrino {

class Poller;

// Connections that have sent their last byte and wait for their peer to
// finish: closing one with unread input would make the kernel send a
// reset, and the peer's kernel would then throw away the answers it had not
// read yet, a refusal among them. Each holds its descriptor and nothing
// else: what comes is read and thrown away, uncounted and unhandled, until
// the peer's end of stream, a quiet spell or a time in all; then it closes.
// A lingering connection is watched under its id with kLingeringBit set.
class Lingering {
 public:
  using Clock = std::chrono::steady_clock;
  // Set in the poller id of every lingering connection; no connection's
  // own id reaches it.
  static constexpr std::uint64_t kLingeringBit = std::uint64_t{1} << 62;

  Lingering(Poller& poller, const Limits& limits);
  // Closes every lingering descriptor.
  ~Lingering();
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

  // Takes over fd, whose sending side is shut down and which the poller
  // watches under id; it is closed at once when the poller cannot watch it
  // for input.
  void take(int fd, std::uint64_t id, Clock::time_point now);
  // The poller saw the connection watched under poller_id readable.
  void on_readable(std::uint64_t poller_id, Clock::time_point now);
  // Closes those whose quiet spell or whole time is over.
  void expire(Clock::time_point now);
  // The earliest time at which one would close unheard from.
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t size() const { return fds_.size(); }

 private:
  void close(std::uint64_t id);

  Poller& poller_;
  std::unordered_map<std::uint64_t, int> fds_;  // by the connection's own id
  DeadlineList<std::uint64_t> quiet_;
  DeadlineList<std::uint64_t> most_;
};

}  // namespace tavrino
