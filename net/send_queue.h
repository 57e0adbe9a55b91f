#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/piece_run.h"
#include "net/slab_pool.h"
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

  // Texts shorter than a piece's record are copied in instead: referring
  // to them would cost more than they hold, and a flood of tiny answers
  // then costs what it holds, in bytes of this queue's own.
  static constexpr std::size_t kCopiedBelow = sizeof(TextRef);

  // The common case, a text stored right after the last one this queue
  // took, only lengthens the newest piece: no allocation, no other memory.
  void add_shared(const TextRef& text) {
    // An empty tail has no block, and texts always do.
    if (tail_.block == text.block && tail_.offset + tail_.length == text.offset) {
      tail_.length += text.length;
      bytes_ += text.length;
    } else if (text.length < kCopiedBelow) {
      add_own(text.view());
    } else {
      add_piece(text);
    }
  }
  void add_own(std::string_view text);

  bool empty() const { return bytes_ == 0; }
  // Every unsent byte, shared ones included: what the connection's bound counts.
  std::size_t bytes() const { return bytes_; }
  // What this queue alone costs: the heap its own bytes take, and the runs
  // of its pieces' records.
  std::size_t private_bytes() const;
  // How much more private_bytes() comes to once size bytes of its own are
  // added (its buffer's growth, and a run of records if one is needed): what
  // must fit in the budget first.
  std::size_t own_growth(std::size_t size) const;
  // The same for a reference to text (add_shared): none when it lengthens
  // the newest piece, its bytes when it is copied, a run when a new piece
  // needs one.
  std::size_t shared_growth(const TextRef& text) const;
  // The runs of records it holds.
  std::size_t runs() const { return runs_; }
  // The capacity of every block a piece refers to, once a piece: at least
  // what shared_charge() comes to, and known without a walk.
  std::size_t referenced_capacity() const { return referenced_capacity_; }
  // Its share of the blocks it refers to: each piece is charged its block's
  // capacity over the references the block has, so the holders of a block
  // are charged all of it together, and one that alone refers to a block,
  // through however few of its bytes, all of it. A walk of the pieces.
  std::size_t shared_charge() const;

  // Fills at most max pieces from the front; returns how many.
  std::size_t gather(iovec* pieces, std::size_t max) const;
  // Drops written bytes from the front.
  void consume(std::size_t written);
  // Drops everything.
  void clear();

 private:
  using Piece = TextRef;

  void add_piece(const TextRef& text);
  // The newest run of records is full, or there is none: retiring the tail
  // takes a new run.
  bool last_run_full() const { return last_ == nullptr || back_ == PieceRun::kPieces; }
  // A piece after the tail would retire it into a new run.
  bool tail_retires_into_new_run() const { return tail_.length > 0 && last_run_full(); }
  // Lets go of the block a piece that is done with refers to.
  void let_go(const Piece& piece);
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
  // Its own bytes; none (no string at all) while it has none, as an idle
  // connection's queue has not.
  SlabPtr<std::string> own_;
  std::size_t referenced_capacity_ = 0;
  // 32 bits: a queue never holds more than its bound and a nick list.
  std::uint32_t bytes_ = 0;
  std::uint32_t runs_ = 0;   // runs from first_ to last_
  std::uint32_t front_ = 0;  // first piece of first_ not fully written
  std::uint32_t back_ = 0;   // pieces in last_
  std::uint32_t own_sent_ = 0;  // bytes at the front of own_ already written
};

}  // namespace tavrino
