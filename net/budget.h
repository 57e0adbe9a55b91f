#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/connection.h"
#include "net/limits.h"
#include "net/ordered_slot_list.h"

namespace tavrino {

class BroadcastStream;
class TextStore;

// The one bound over the bytes all connections hold together: texts many
// queues share count once, a queue's own bytes count in that queue, and a
// receive buffer's unfinished input in its connection. Past the bound, the
// connections whose close frees the most go first, found in log time: the
// holders are kept in buckets by powers of two of what they hold (updated
// in O(1)), and the first of the largest bucket is checked for what its
// close would really free before it is named.
class Budget {
 public:
  Budget(const TextStore& store, std::size_t limit = kOutputBudget) : store_(store), limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Bytes held for all connections: shared blocks once, each queue's own
  // bytes, each receive buffer's unfinished input.
  std::size_t held_bytes() const;
  void count_own(std::size_t added, std::size_t dropped) { own_bytes_ = own_bytes_ + added - dropped; }
  // connection's receive buffer now costs bytes.
  void count_input(Connection& connection, std::size_t bytes);

  // Keeps connection's place among those that hold bytes current, by the
  // most its close could free (its queue and its input); a closed one holds
  // none.
  void update_holder(Connection& connection);
  // Takes connection off the holders, if it is among them.
  void drop_holder(Connection& connection);

  // How much must be freed for bytes more to fit; 0 when they do. The
  // stream's texts for everyone are left out of the count: no closing frees
  // them before they are handed out.
  std::size_t excess(std::size_t bytes, const BroadcastStream& stream) const;
  // The holder whose close frees the most, or near it (within its bucket);
  // null when nobody holds anything. A holder whose queue refers mostly to
  // texts other queues hold too frees less than it holds: it is moved to the
  // bucket of what it frees, and the search goes on.
  Connection* largest();

  // Gives back the room a busy stretch grew the buckets to.
  void shrink_lists();

 private:
  // Holders of about one size, longest there first: of equal holders the
  // one that got there first goes first, whose buffers sit deepest in the
  // heap, and the heap is left with fewer holes than when the newest go.
  using Bucket = OrderedSlotList<Connection, &Connection::holding_slot_>;
  static constexpr std::size_t kBuckets = 64;

  static std::uint8_t bucket_of(std::size_t bytes);
  // What closing connection would free now: its own bytes, its input, and
  // the blocks only it refers to.
  static std::size_t freed_by_closing(const Connection& connection);
  void place(Connection& connection, std::uint8_t bucket);

  const TextStore& store_;
  std::size_t limit_;
  std::size_t own_bytes_ = 0;
  std::size_t input_bytes_ = 0;
  std::array<Bucket, kBuckets> buckets_;
  std::uint64_t occupied_ = 0;  // bit b: buckets_[b] is not empty
};

}  // namespace tavrino
