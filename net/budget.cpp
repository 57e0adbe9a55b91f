#include "net/budget.h"

#include <algorithm>

#include "net/broadcast_stream.h"
#include "net/connection.h"
#include "net/text_store.h"

namespace tavrino {

std::size_t Budget::held_bytes() const { return store_.held_bytes() + own_bytes_ + input_bytes_; }

void Budget::update_holder(Connection& connection) {
  bool holds = connection.is_open() && (!connection.queue.empty() || connection.counted_input > 0);
  bool listed = connection.holding_slot != Connection::kNoSlot;
  if (holds && !listed) {
    connection.holding_slot = static_cast<Connection::Slot>(holders_.size());
    holders_.push_back(&connection);
  } else if (!holds && listed) {
    drop_holder(connection);
  }
}

void Budget::drop_holder(Connection& connection) {
  if (connection.holding_slot == Connection::kNoSlot) return;
  // The last one takes its slot.
  Connection* last = holders_.back();
  holders_[connection.holding_slot] = last;
  last->holding_slot = connection.holding_slot;
  holders_.pop_back();
  connection.holding_slot = Connection::kNoSlot;
}

Connection* Budget::largest_past(std::size_t bytes, const BroadcastStream& stream) const {
  std::size_t held = held_bytes();
  std::size_t freeable = held - std::min(held, stream.bytes());
  if (freeable + bytes <= limit_ || holders_.empty()) return nullptr;
  Connection* largest = holders_.front();
  std::size_t most = largest->held_bytes(stream.end());
  for (Connection* connection : holders_) {
    std::size_t each = connection->held_bytes(stream.end());
    if (each > most) {
      largest = connection;
      most = each;
    }
  }
  return largest;
}

}  // namespace tavrino
