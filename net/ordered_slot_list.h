#pragma once

#include <cstddef>
#include <vector>

#include "net/slot_list.h"

namespace tavrino {

// Items in the order they were added, each knowing its index, kept in a
// slot of the item's own that this list alone changes (SlotOf::of(item)).
// Adding and removing cost O(1), amortised: a removed item leaves a gap,
// and the list closes its gaps once they outnumber the items. front() is
// the item added longest ago.
template <typename Item, typename SlotOf>
class OrderedSlotList {
 public:
  OrderedSlotList() = default;
  OrderedSlotList(const OrderedSlotList&) = delete;
  OrderedSlotList& operator=(const OrderedSlotList&) = delete;

  void add(Item& item) {
    SlotOf::of(item) = static_cast<Slot>(items_.size());
    items_.push_back(&item);
    ++count_;
  }
  void remove(Item& item) {
    items_[SlotOf::of(item)] = nullptr;
    SlotOf::of(item) = kNoSlot;
    if (--count_ == 0) {
      // The room a crowd grew it to goes with the crowd.
      if (items_.capacity() > 64) {
        std::vector<Item*>().swap(items_);
      } else {
        items_.clear();
      }
      first_ = 0;
    } else if (items_.size() > 2 * count_ + 16) {
      close_gaps();
    }
  }

  bool empty() const { return count_ == 0; }
  // Only when not empty.
  Item& front() {
    while (items_[first_] == nullptr) ++first_;
    return *items_[first_];
  }
  template <typename Each>
  void for_each(Each each) const {
    for (const Item* item : items_) {
      if (item != nullptr) each(*item);
    }
  }
  void shrink_to_fit() { items_.shrink_to_fit(); }

 private:
  void close_gaps() {
    std::size_t kept = 0;
    for (Item* item : items_) {
      if (item == nullptr) continue;
      SlotOf::of(*item) = static_cast<Slot>(kept);
      items_[kept++] = item;
    }
    items_.resize(kept);
    first_ = 0;
  }

  std::vector<Item*> items_;  // null where one was removed
  std::size_t first_ = 0;     // every item before it is null
  std::size_t count_ = 0;
};

}  // namespace tavrino
