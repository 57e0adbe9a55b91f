#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/piece_run.h"
#include "net/text_block.h"

namespace tavrino {

// One connection's unsent output, oldest first: references to shared texts
// and bytes of its own, interleaved in the order they were queued. Only the
// front piece is ever partly written, so order holds. A run of shared texts
// stored next to each other is one piece, however many texts it holds.
class SendQueue {
 public:
  SendQueue() = default;
  ~SendQueue() { clear(); }
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // The common case, a text stored right after the last one this queue
  // took, only lengthens the newest piece: no allocation, no other memory.
  void add_shared(const TextRef& text) {
    // An empty tail has no block, and texts always do.
    if (tail_.block == text.block && tail_.offset + tail_.length == text.offset) {
      tail_.length += text.length;
      bytes_ += text.length;
    } else {
      add_piece(text);
    }
  }
  void add_own(std::string_view text);

  bool empty() const { return bytes_ == 0; }
  // Every unsent byte, shared ones included: what the connection's bound counts.
  std::size_t bytes() const { return bytes_; }
  // The unsent bytes that are this queue's alone.
  std::size_t own_bytes() const { return own_.size() - own_sent_; }
  // The bytes of the shared blocks that only this queue refers to, which
  // clearing it would free: at least that much, since a block it refers to
  // from two pieces is left out.
  std::size_t sole_shared_bytes() const;

  // Fills at most max pieces from the front; returns how many.
  std::size_t gather(iovec* pieces, std::size_t max) const;
  // Drops written bytes from the front. Returns how many of them were its own.
  std::size_t consume(std::size_t written);
  // Drops everything. Returns how many of the dropped bytes were its own.
  std::size_t clear();

 private:
  using Piece = QueuePiece;

  void add_piece(const TextRef& text);
  // Calls each with every unsent piece, oldest first, until it returns false.
  template <typename Each>
  void for_each_piece(Each each) const;
  // Moves the newest piece behind the older ones, making room for another.
  void retire_tail();
  // Past the front piece, which is written; its run goes back once done.
  void drop_front();
  void drained();

  // The newest piece, kept apart so that lengthening it touches nothing else;
  // empty (length 0) when there is none. Older pieces are in runs from
  // first_ to last_, each given back once written.
  Piece tail_{nullptr, 0, 0};
  PieceRun* first_ = nullptr;
  PieceRun* last_ = nullptr;
  std::string own_;
  std::size_t bytes_ = 0;
  std::uint32_t front_ = 0;  // first piece of first_ not fully written
  std::uint32_t back_ = 0;   // pieces in last_
  // 32 bits: a queue never holds more than kMaxQueuedBytes.
  std::uint32_t own_sent_ = 0;  // bytes at the front of own_ already written
};

}  // namespace tavrino
