/*
 * Totals the bytes held and names which connection to close when they pass the limit. Holders sit
 * in power-of-two buckets, with a bitmap marking the occupied ones. Placement goes by what a
 * connection holds; the search corrects it to what closing frees.
 */
#include "net/budget.h"

#include <algorithm>
#include <bit>

#include "net/broadcast_stream.h"
#include "net/text_store.h"

namespace tavrino {

std::size_t Budget::held_bytes() const { return store_.block_bytes() + own_bytes_ + input_bytes_; }

void Budget::count_input(Connection& connection, std::size_t bytes) {
  input_bytes_ = input_bytes_ + bytes - connection.counted_input_;
  connection.counted_input_ = bytes;
  update_holder(connection);
}

// 5 bytes have bit width 3 and land in bucket 2, which spans 4 to 7.
std::uint8_t Budget::bucket_of(std::size_t bytes) {
  // 0 and 1 byte share the first bucket; each next one spans twice as much.
  return static_cast<std::uint8_t>(bytes < 2 ? 0 : std::bit_width(bytes) - 1);
}

std::size_t Budget::freed_by_closing(const Connection& connection) {
  return connection.queue_.own_bytes() + connection.queue_.sole_shared_bytes() + connection.counted_input_;
}

void Budget::update_holder(Connection& connection) {
  const bool holds = connection.is_open() && (!connection.queue_.empty() || connection.counted_input_ > 0);
  if (!holds) {
    drop_holder(connection);
    return;
  }
  const std::uint8_t bucket = bucket_of(connection.queue_.bytes() + connection.counted_input_);
  if (connection.holding_slot_ == kNoSlot || connection.holding_bucket_ != bucket) place(connection, bucket);
}

void Budget::drop_holder(Connection& connection) {
  if (connection.holding_slot_ == kNoSlot) return;
  Bucket& bucket = buckets_[connection.holding_bucket_];
  bucket.remove(connection);
  if (bucket.empty()) occupied_ &= ~(std::uint64_t{1} << connection.holding_bucket_);
}

void Budget::place(Connection& connection, std::uint8_t bucket) {
  // Must come before holding_bucket_ changes, since removal looks up the old bucket through it.
  drop_holder(connection);
  connection.holding_bucket_ = bucket;
  buckets_[bucket].add(connection);
  occupied_ |= std::uint64_t{1} << bucket;
}

std::size_t Budget::excess(std::size_t bytes, const BroadcastStream& stream) const {
  const std::size_t held = held_bytes();
  // With 100 held, 30 in the stream, 20 wanted and a limit of 80, the excess is 10; min keeps the
  // subtraction from wrapping.
  const std::size_t freeable = held - std::min(held, stream.bytes());
  return freeable + bytes > limit_ ? freeable + bytes - limit_ : 0;
}

Connection* Budget::largest() {
  // Each holder is moved down at most once here, to the bucket of what it
  // really frees, where it is taken as it is when its turn comes.
  while (occupied_ != 0) {
    const auto top = static_cast<std::uint8_t>(std::bit_width(occupied_) - 1);
    Connection& first = buckets_[top].front();
    const std::uint8_t frees = bucket_of(freed_by_closing(first));
    if (frees >= top) return &first;
    // A holder of 5000 bytes that frees 300 drops from bucket 12 to 8. Moves here only go down, so
    // the loop ends; a later update_holder places it by what it holds again.
    place(first, frees);
  }
  return nullptr;
}

void Budget::shrink_lists() {
  for (Bucket& bucket : buckets_) bucket.shrink_to_fit();
}

}  // namespace tavrino
