#pragma once

#include <cstddef>
#include <cstdint>

#include "net/send_queue.h"
#include "net/socket.h"

namespace tavrino {

// One accepted connection: its socket, and the record ConnectionOutputs
// keeps of its output. Only ConnectionOutputs changes the record (its
// Budget the holding slot); everyone else reads it.
struct Connection {
  // Where the connection stands in writing; the lists it is on follow from
  // this alone.
  enum class State : std::uint8_t {
    idle,      // on the stream's writable list: takes what it is owed when the pass is written
    dirty,     // on the writable list and the dirty list: written first when the pass is written
    waiting,   // on the stream's waiting list: the kernel took less than was queued, so it is
               // left alone until the poller reports room
    draining,  // closing after its reply: nothing more is read or queued; on neither stream list,
               // it is written as the poller reports room and closes once its queue is empty
    draining_dirty,  // draining, and on the dirty list: written when the pass is written
    closed,          // on no list at all
  };
  // Indexes into the lists; 32 bits keep an idle user small.
  using Slot = std::uint32_t;
  static constexpr Slot kNoSlot = static_cast<Slot>(-1);

  Connection(int handle, std::uint64_t id_) : socket(handle), id(id_) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return state != State::closed; }
  static bool draining(State state) { return state == State::draining || state == State::draining_dirty; }
  bool draining() const { return draining(state); }
  // Owed the texts for everyone: on the writable or the waiting list.
  static bool in_stream(State state) { return state == State::idle || state == State::dirty || state == State::waiting; }
  static bool on_dirty_list(State state) { return state == State::dirty || state == State::draining_dirty; }
  bool in_stream() const { return in_stream(state); }
  bool on_dirty_list() const { return on_dirty_list(state); }
  // Unsent bytes, what it is owed of the stream ending at stream_end included.
  std::size_t queued_bytes(std::uint64_t stream_end) const {
    return queue.bytes() + (in_stream() ? static_cast<std::size_t>(stream_end - owed_from) : 0);
  }

  Socket socket;
  SendQueue queue;
  const std::uint64_t id;
  std::uint64_t owed_from = 0;  // stream position of the first byte for everyone it is owed
  std::size_t counted_input = 0;  // receive buffer bytes counted in the budget
  Slot stream_slot = 0;  // in the writable or the waiting list
  Slot dirty_slot = 0;
  Slot holding_slot = kNoSlot;  // in the budget's bucket of connections that hold bytes
  State state = State::idle;
  std::uint8_t holding_bucket = 0;  // which bucket, while holding_slot is one
};

}  // namespace tavrino
