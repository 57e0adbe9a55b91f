#pragma once

#include <cstddef>
#include <cstdint>

#include "net/holding.h"
#include "net/slab_pool.h"
#include "net/slot_list.h"
#include "net/socket.h"
#include "net/text_store.h"
#include "net/writing.h"

namespace tavrino {

// One accepted connection: a record whose members each belong to one keeper,
// which alone changes them. Connections, which owns every connection, keeps
// its socket, its id, what the hub keeps for its user and its login deadline;
// WritePass keeps where it stands in writing; Budget keeps its place in the
// books. Everyone else reads it.
struct Connection {
  // Closed until WritePass::enter takes it in.
  Connection(int handle, std::uint64_t connection_id) : socket(handle), id(connection_id) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Records live in a SlabPool of their own: the thousands a storm of
  // logins makes stay together, not among the holes of its short-lived
  // allocations, and each costs its size alone.
  static void* operator new(std::size_t) { return slab_pool_for<Connection>().take(); }
  static void operator delete(void* record) { slab_pool_for<Connection>().give(record); }

  bool is_open() const { return writing.state != Writing::State::closed; }
  bool in_stream() const { return Writing::in_stream(writing.state); }
  bool draining() const { return Writing::draining(writing.state); }
  // The peer ended its stream: what came before it can still be answered.
  bool peer_finished() const { return socket.peer_finished(); }
  int handle() const { return socket.handle(); }
  const SendQueue& queue() const { return writing.queue; }

  Socket socket;
  const std::uint64_t id;  // ascends with arrival: list order
  Writing writing;
  Holding holding;
  Slot login_slot = kNoSlot;  // among the connections whose login is due
  // What the hub keeps for its user besides its queue, counted for it: the
  // heap bytes of its nick, and its published info (empty for none).
  std::uint16_t kept_name_bytes = 0;
  SharedText kept_text;
};

}  // namespace tavrino
