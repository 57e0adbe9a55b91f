#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrino {

// An item's index in a list that keeps it; kNoSlot while it is on none.
using Slot = std::uint32_t;
inline constexpr Slot kNoSlot = static_cast<Slot>(-1);

// Items in no particular order, each knowing its index, kept in a slot of
// the item's own that this list alone changes (SlotOf::of(item) names it):
// adding and removing cost O(1), the last item taking the place of one
// removed.
template <typename Item, typename SlotOf>
class SlotList {
 public:
  SlotList() = default;
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  void add(Item& item) {
    SlotOf::of(item) = static_cast<Slot>(items_.size());
    items_.push_back(&item);
  }
  void remove(Item& item) {
    const Slot at = SlotOf::of(item);
    Item* last = items_.back();
    items_[at] = last;
    SlotOf::of(*last) = at;
    items_.pop_back();
    SlotOf::of(item) = kNoSlot;
  }
  bool holds(const Item& item) const {
    const Slot at = SlotOf::of(item);
    return at < items_.size() && items_[at] == &item;
  }
  // Calls each on every item; one that each takes off the list (the last
  // taking its place) does not make the loop step over another.
  template <typename Each>
  void visit(Each each) {
    for (std::size_t i = 0; i < items_.size();) {
      Item* item = items_[i];
      each(*item);
      if (i < items_.size() && items_[i] == item) ++i;
    }
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void shrink_to_fit() { items_.shrink_to_fit(); }

 private:
  std::vector<Item*> items_;
};

}  // namespace tavrino
