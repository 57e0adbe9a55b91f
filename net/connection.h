#pragma once

#include <cstddef>
#include <cstdint>

#include "net/send_queue.h"
#include "net/slab_pool.h"
#include "net/slot_list.h"
#include "net/socket.h"
#include "net/text_store.h"

namespace tavrino {

// One accepted connection: its socket, its unsent output, where it stands
// in writing and in the budget. The record is kept by the three classes of
// the connection layer, each its own part of it: Connections its lifetime
// and input, WritePass its output and state, Budget its place among the
// holders. Everyone else reads it.
class Connection {
 public:
  // Where the connection stands in writing; the lists it is on follow from
  // this alone, and it changes only through WritePass::set_state.
  enum class State : std::uint8_t {
    idle,      // on the writable list: takes what it is owed when the pass is written
    dirty,     // on the writable list and the dirty list: written first when the pass is written
    waiting,   // on the waiting list: the kernel took less than was queued, so it is
               // left alone until the poller reports room
    draining,  // closing after its reply: nothing more is read or queued; on neither of those
               // lists, it is written as the poller reports room and ends once its queue is empty
    draining_dirty,  // draining, and on the dirty list: written when the pass is written
    closed,          // on no list at all
  };
  // Closed until WritePass::enter takes it in.
  Connection(int handle, std::uint64_t id) : socket_(handle), id_(id) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Records live in a SlabPool of their own: the thousands a storm of
  // logins makes stay together, not among the holes of its short-lived
  // allocations, and each costs its size alone.
  static void* operator new(std::size_t) { return slab_pool_for<Connection>().take(); }
  static void operator delete(void* record) { slab_pool_for<Connection>().give(record); }

  // Owed the texts for everyone: on the writable or the waiting list.
  static bool in_stream(State state) { return state == State::idle || state == State::dirty || state == State::waiting; }
  static bool on_dirty_list(State state) { return state == State::dirty || state == State::draining_dirty; }
  static bool draining(State state) { return state == State::draining || state == State::draining_dirty; }

  std::uint64_t id() const { return id_; }
  State state() const { return state_; }
  bool is_open() const { return state_ != State::closed; }
  bool in_stream() const { return in_stream(state_); }
  bool on_dirty_list() const { return on_dirty_list(state_); }
  bool draining() const { return draining(state_); }
  // The peer ended its stream: what came before it can still be answered.
  bool peer_finished() const { return socket_.peer_finished(); }
  int handle() const { return socket_.handle(); }
  const SendQueue& queue() const { return queue_; }
  // What the hub keeps for it besides its queue: the text it keeps for it
  // (its user's published info; empty when none), and the heap bytes of
  // its user's nick.
  const SharedText& kept_text() const { return kept_text_; }
  std::size_t kept_name_bytes() const { return kept_name_bytes_; }
  // What it holds of its own (its queue's heap and records, its receive
  // buffer, its nick), as the budget last counted it.
  std::size_t counted() const { return counted_; }

 private:
  friend class Connections;
  friend class WritePass;
  friend class Budget;

  Socket socket_;
  SendQueue queue_;
  const std::uint64_t id_;
  std::uint64_t owed_from_ = 0;  // stream position of the first byte for everyone it is owed
  SharedText kept_text_;
  std::size_t counted_ = 0;  // Budget's count of what it holds of its own
  std::uint32_t kept_name_bytes_ = 0;
  // 32 bits each keep an idle user small.
  Slot stream_slot_ = kNoSlot;   // in WritePass's writable or waiting list
  Slot dirty_slot_ = kNoSlot;    // in WritePass's dirty list
  Slot holding_slot_ = kNoSlot;  // in Budget's bucket of holders
  State state_ = State::closed;
  std::uint8_t holding_bucket_ = 0;  // which of Budget's buckets, while it holds bytes
  bool watching_room_ = false;       // the poller reports when the kernel takes more
};

}  // namespace tavrino
