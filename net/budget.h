#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/limits.h"
#include "net/ordered_slot_list.h"

namespace tavrino {

class BroadcastStream;
class TextStore;
struct Connection;

// The one bound over all the hub keeps for its connections: the shared
// blocks once, however many refer to them, and what each connection holds
// of its own (its queue's bytes and records, its receive buffer, its nick).
// Past the bound, the connections charged the most go first, found in log
// time: the holders are kept in buckets by powers of two of what they hold
// and refer to (updated in O(1)), and the first of the largest bucket is
// charged exactly (its own, and its share of each block it refers to)
// before it is named.
class Budget {
 public:
  Budget(const TextStore& store, std::size_t limit = kBudget) : store_(store), limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Shared blocks once, and what every connection holds of its own.
  std::size_t held_bytes() const;
  // Counts what connection holds now and keeps its place among the holders
  // current: the one place the hub's books on a connection are kept, after
  // anything it holds has changed. A closed one holds nothing.
  void settle(Connection& connection);
  // connection is closing: it holds nothing from now on.
  void forget(Connection& connection);

  // How much must be freed for bytes more to fit; 0 when they do. The
  // stream's texts for everyone are left out of the count: no closing frees
  // them before they are handed out.
  std::size_t excess(std::size_t bytes, const BroadcastStream& stream) const;
  // The holder charged the most, or near it (within its bucket); null when
  // nobody holds anything. A holder charged less than its bucket (its
  // blocks are shared) is moved down to the bucket of its charge, and the
  // search goes on.
  Connection* largest();

  // What closing connection would be charged with: what it holds of its
  // own, and its share of each block it refers to (the block's capacity
  // over the references it has), its kept text's included. The holders of a
  // block together are charged all of it.
  static std::size_t charge(const Connection& connection);

  // Gives back the room a busy stretch grew the buckets to.
  void shrink_lists();
  // Debug builds: every holder's count is what it holds now, the counts add
  // up to the total, and the holders' runs of records are live_runs, all
  // the runs handed out (none is held outside the books).
  void check(std::size_t live_runs) const;

 private:
  // Holders of about one size, longest there first: of equal holders the
  // one that got there first goes first, whose buffers sit deepest in the
  // heap, and the heap is left with fewer holes than when the newest go.
  struct HolderSlot {
    template <typename C>
    static auto& of(C& connection) {
      return connection.holding.slot;
    }
  };
  using Bucket = OrderedSlotList<Connection, HolderSlot>;
  static constexpr std::size_t kBuckets = 64;

  // A connection that holds and refers to less than this is counted but
  // not ranked: about what its own records cost, it is not worth a close,
  // and a room of idle users, each keeping a few hundred bytes of published
  // info, would otherwise cost the buckets a slot each. Above it is any
  // connection with a run of records.
  static constexpr std::size_t kRankedFrom = 256;

  static std::uint8_t bucket_of(std::size_t bytes);
  // What connection holds of its own: its queue's heap and records, its
  // receive buffer, its nick.
  static std::size_t private_of(const Connection& connection);
  // At least what charge() comes to, known without a walk: what it holds of
  // its own, and the whole of every block it refers to.
  static std::size_t bound_of(const Connection& connection);
  void place(Connection& connection, std::uint8_t bucket);
  void drop_holder(Connection& connection);

  const TextStore& store_;
  std::size_t limit_;
  std::size_t private_bytes_ = 0;   // the counts of every connection together
  std::size_t unranked_bytes_ = 0;  // those of connections not among the holders
  std::array<Bucket, kBuckets> buckets_;
  std::uint64_t occupied_ = 0;  // bit b: buckets_[b] is not empty
};

}  // namespace tavrino
