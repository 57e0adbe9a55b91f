#include "net/budget.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "net/broadcast_stream.h"
#include "net/connection.h"
#include "net/text_store.h"

namespace tavrino {

namespace {
std::size_t kept_capacity(const Connection& connection) {
  const SharedText& kept = connection.kept_text;
  return kept.empty() ? 0 : kept.ref().block->capacity;
}
}  // namespace

std::size_t Budget::held_bytes() const { return store_.block_bytes() + private_bytes_; }

// 5 bytes have bit width 3 and land in bucket 2, which spans 4 to 7.
std::uint8_t Budget::bucket_of(std::size_t bytes) {
  // 0 and 1 byte share the first bucket; each next one spans twice as much.
  return static_cast<std::uint8_t>(bytes < 2 ? 0 : std::bit_width(bytes) - 1);
}

std::size_t Budget::private_of(const Connection& connection) {
  return connection.writing.queue.private_bytes() + connection.socket.received_heap_bytes() + connection.kept_name_bytes;
}

std::size_t Budget::bound_of(const Connection& connection) {
  return private_of(connection) + connection.writing.queue.referenced_capacity() + kept_capacity(connection);
}

std::size_t Budget::charge(const Connection& connection) {
  const std::size_t kept_share = connection.kept_text.empty() ? 0 : connection.kept_text.ref().block->share();
  return private_of(connection) + connection.writing.queue.shared_charge() + kept_share;
}

void Budget::settle(Connection& connection) {
  Holding& holding = connection.holding;
  if (holding.slot == kNoSlot) unranked_bytes_ -= holding.counted;
  const std::size_t held = connection.is_open() ? private_of(connection) : 0;
  private_bytes_ = private_bytes_ + held - holding.counted;
  holding.counted = static_cast<std::uint32_t>(held);
  const std::size_t bound = connection.is_open() ? bound_of(connection) : 0;
  const std::uint8_t bucket = bucket_of(bound);
  if (bound < kRankedFrom) {
    drop_holder(connection);
    holding.checked = Holding::kUnchecked;
  } else if (holding.slot != kNoSlot && holding.checked != Holding::kUnchecked && bucket <= holding.checked &&
             holding.bucket <= bucket) {
    // Charged lately, and holding about what it held then: it stays.
  } else if (holding.slot == kNoSlot || holding.bucket != bucket) {
    holding.checked = Holding::kUnchecked;
    place(connection, bucket);
  }
  if (holding.slot == kNoSlot) unranked_bytes_ += holding.counted;
}

void Budget::forget(Connection& connection) {
  if (connection.holding.slot == kNoSlot) unranked_bytes_ -= connection.holding.counted;
  private_bytes_ -= connection.holding.counted;
  connection.holding.counted = 0;
  connection.holding.checked = Holding::kUnchecked;
  drop_holder(connection);
}

void Budget::drop_holder(Connection& connection) {
  Holding& holding = connection.holding;
  if (holding.slot == kNoSlot) return;
  Bucket& bucket = buckets_[holding.bucket];
  bucket.remove(connection);
  if (bucket.empty()) occupied_ &= ~(std::uint64_t{1} << holding.bucket);
}

void Budget::place(Connection& connection, std::uint8_t bucket) {
  drop_holder(connection);
  connection.holding.bucket = bucket;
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
  // Each holder is moved down at most once here, to the bucket of its
  // charge, where it is taken as it is when its turn comes.
  while (occupied_ != 0) {
    const auto top = static_cast<std::uint8_t>(std::bit_width(occupied_) - 1);
    Connection& first = buckets_[top].front();
    // What it holds of its own is charged to it whatever it shares: when
    // that alone fills the bucket, no walk of its queue is needed.
    if (bucket_of(private_of(first)) >= top) return &first;
    const std::uint8_t charged = bucket_of(charge(first));
    if (charged >= top) return &first;
    place(first, charged);
    first.holding.checked = bucket_of(bound_of(first));
  }
  return nullptr;
}

void Budget::shrink_lists() {
  for (Bucket& bucket : buckets_) bucket.shrink_to_fit();
}

void Budget::check([[maybe_unused]] std::size_t live_runs) const {
#ifndef NDEBUG
  std::size_t counted = 0;
  std::size_t runs = 0;
  for (const Bucket& bucket : buckets_) {
    bucket.for_each([&](const Connection& holder) {
      assert(holder.is_open() && "a closed connection is among the holders");
      assert(holder.holding.counted == private_of(holder) && "a holder's count is not what it holds");
      // Moved down to its charge by a search, or where what it holds puts it.
      assert(holder.holding.bucket <= bucket_of(bound_of(holder)) && "a holder is ranked below what it holds");
      counted += holder.holding.counted;
      runs += holder.writing.queue.runs();
    });
  }
  assert(counted + unranked_bytes_ == private_bytes_ && "what the holders hold is not the total");
  assert(runs == live_runs && "a run of records is held outside the books");
#endif
}

}  // namespace tavrino
