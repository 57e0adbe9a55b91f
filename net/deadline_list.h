#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "net/slot_list.h"

namespace tavrino {

// Items that each have a deadline a fixed time after they were last
// started. Since every deadline is that same time away, starting one puts it
// last, and the list stays in order of expiry without sorting. Each item
// keeps its place in a slot of its own (SlotOf::of(item)) that only this list
// changes: starting, restarting and stopping cost O(1) and allocate nothing
// but the room the list grows to (a stopped deadline leaves a gap, closed
// once the gaps outnumber the deadlines), and a pass in which nothing expires
// touches nothing but the first.
template <typename Item, typename SlotOf>
class DeadlineList {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineList(Clock::duration timeout) : timeout_(timeout) {}
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // item's deadline is now + the timeout, whether it had one or not.
  void start(Item& item, Clock::time_point now) {
    stop(item);
    SlotOf::of(item) = static_cast<Slot>(entries_.size());
    entries_.push_back({&item, now + timeout_});
    ++count_;
  }
  // item has no deadline (any more).
  void stop(Item& item) {
    Slot& at = SlotOf::of(item);
    if (at == kNoSlot) return;
    entries_[at].item = nullptr;
    at = kNoSlot;
    if (--count_ == 0) {
      // The room a crowd grew it to goes with the crowd.
      if (entries_.capacity() > kKeptEmpty) {
        std::vector<Entry>().swap(entries_);
      } else {
        entries_.clear();
      }
      first_ = 0;
    } else if (entries_.size() > 2 * count_ + 16) {
      close_gaps();
    }
  }
  // The earliest deadline; none when no item has one.
  std::optional<Clock::time_point> next() const {
    if (count_ == 0) return std::nullopt;
    skip_gaps();
    return entries_[first_].at;
  }
  // An item whose deadline is past at now, taken off the list: the earliest
  // first. Null when no deadline is past.
  Item* take_expired(Clock::time_point now) {
    if (count_ == 0) return nullptr;
    skip_gaps();
    if (entries_[first_].at > now) return nullptr;
    Item* item = entries_[first_].item;
    stop(*item);
    return item;
  }
  std::size_t size() const { return count_; }
  void shrink_to_fit() { entries_.shrink_to_fit(); }

 private:
  struct Entry {
    Item* item;  // null where a deadline was stopped
    Clock::time_point at;
  };

  void skip_gaps() const {
    while (entries_[first_].item == nullptr) ++first_;
  }
  void close_gaps() {
    std::size_t kept = 0;
    for (const Entry& entry : entries_) {
      if (entry.item == nullptr) continue;
      SlotOf::of(*entry.item) = static_cast<Slot>(kept);
      entries_[kept++] = entry;
    }
    entries_.resize(kept);
    first_ = 0;
  }

  // Emptied, a list keeps no more room than this many deadlines.
  static constexpr std::size_t kKeptEmpty = 64;

  Clock::duration timeout_;
  std::vector<Entry> entries_;     // earliest deadline first
  mutable std::size_t first_ = 0;  // every entry before it is a gap
  std::size_t count_ = 0;
};

// The earlier of two deadlines, either of which may be none.
inline std::optional<std::chrono::steady_clock::time_point> earliest(std::optional<std::chrono::steady_clock::time_point> a,
                                                                     std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

}  // namespace tavrino
