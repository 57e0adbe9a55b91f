#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/deadline_list.h"
#include "net/limits.h"
#include "net/slot_list.h"

namespace tavrino {

class Poller;

// Connections that have sent their last byte and wait for their peer to
// finish: closing one with unread input would make the kernel send a
// reset, and the peer's kernel would then throw away the answers it had not
// read yet, a refusal among them. Each holds its descriptor and one small
// record: what comes is read and thrown away, uncounted and unhandled, until
// the peer's end of stream, a quiet spell or a time in all; then it closes.
class Lingering {
 public:
  using Clock = std::chrono::steady_clock;

  Lingering(Poller& poller, const Limits& limits);
  // Closes every lingering descriptor.
  ~Lingering();
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

  // Takes over fd, whose sending side is shut down. It is closed at once
  // when its peer has ended its stream already (nothing unread is left to
  // reset it) or when the poller cannot watch it for input.
  void take(int fd, Clock::time_point now, bool peer_finished);
  // The poller saw the lingering connection it knows as id (Watched::lingering) readable.
  void on_readable(std::uint64_t id, Clock::time_point now);
  // Closes those whose quiet spell or whole time is over.
  void expire(Clock::time_point now);
  // The earliest time at which one would close unheard from.
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t size() const { return most_.size(); }
  // How many were let go of unheard from, since the start.
  std::size_t expired() const { return expired_; }

 private:
  // One lingering connection; from a SlabPool of their own, so a record
  // stays where it is while the poller knows it by its address.
  struct Linger {
    static void* operator new(std::size_t);
    static void operator delete(void* record);
    int fd;
    Slot quiet_slot = kNoSlot;
    Slot most_slot = kNoSlot;
  };
  struct QuietSlot {
    static Slot& of(Linger& linger) { return linger.quiet_slot; }
  };
  struct MostSlot {
    static Slot& of(Linger& linger) { return linger.most_slot; }
  };

  void close(Linger& linger);

  Poller& poller_;
  DeadlineList<Linger, QuietSlot> quiet_;
  // Every lingering connection is on this one, from when it starts.
  DeadlineList<Linger, MostSlot> most_;
  std::size_t expired_ = 0;
};

}  // namespace tavrino
