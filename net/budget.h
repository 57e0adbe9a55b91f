#pragma once

#include <cstddef>
#include <vector>

#include "net/limits.h"

namespace tavrino {

class BroadcastStream;
class TextStore;
struct Connection;

// The one bound over the bytes all connections hold together: texts many
// queues share count once, a queue's own bytes count in that queue, and a
// receive buffer's unfinished input in its connection. It knows which
// connections hold any, so that past the bound the one holding the most can
// be found and closed first.
class Budget {
 public:
  Budget(const TextStore& store, std::size_t limit = kOutputBudget) : store_(store), limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Bytes held for all connections: shared blocks once, each queue's own
  // bytes, each receive buffer's unfinished input.
  std::size_t held_bytes() const;
  void count_own(std::size_t added, std::size_t dropped) { own_bytes_ = own_bytes_ + added - dropped; }
  void count_input(std::size_t before, std::size_t now) { input_bytes_ = input_bytes_ + now - before; }

  // Keeps connection's place among those that hold bytes current: a closed
  // one holds none.
  void update_holder(Connection& connection);
  // Takes connection off the list of holders, if it is on it.
  void drop_holder(Connection& connection);

  // The connection to close so that bytes more fit, largest first; null
  // when they fit, or when nobody holds anything. The stream's texts for
  // everyone are left out of the count: no closing frees them before they
  // are handed out.
  Connection* largest_past(std::size_t bytes, const BroadcastStream& stream) const;

  // Gives back the room a busy stretch grew the list of holders to.
  void shrink_list() { holders_.shrink_to_fit(); }

 private:
  const TextStore& store_;
  std::size_t limit_;
  std::size_t own_bytes_ = 0;
  std::size_t input_bytes_ = 0;
  std::vector<Connection*> holders_;
};

}  // namespace tavrino
