#pragma once

#include <cstdint>

#include "net/send_queue.h"
#include "net/slot_list.h"

namespace tavrino {

// Where one connection stands in writing: its unsent output, where it is in
// the stream of texts for everyone, its state and its places in the write
// pass's lists. WritePass's part of a connection, which only it changes.
struct Writing {
  // The lists a connection is on follow from its state alone, which changes
  // only in WritePass::set_state.
  enum class State : std::uint8_t {
    idle,      // on the writable list: takes what it is owed when the pass is written
    dirty,     // on the writable list and the dirty list: written first when the pass is written
    waiting,   // on the waiting list: the kernel took less than was queued, so it is
               // left alone until the poller reports room
    held,      // on the writable list and the held list: over a link with a real round
               // trip, it was written a moment ago and what it has queued is less
               // than a segment (or what is left of whole segments written), so it
               // waits a little for more to join it
    draining,  // closing after its reply: nothing more is read or queued; on the drains'
               // deadline list, it is written as the poller reports room and ends once
               // its queue is empty
    draining_dirty,  // draining, and on the dirty list: written when the pass is written
    closed,          // on no list at all
  };

  // Owed the texts for everyone: on the writable or the waiting list.
  static bool in_stream(State state) {
    return state == State::idle || state == State::dirty || state == State::waiting || state == State::held;
  }
  static bool on_dirty_list(State state) { return state == State::dirty || state == State::draining_dirty; }
  static bool draining(State state) { return state == State::draining || state == State::draining_dirty; }

  SendQueue queue;
  std::uint64_t owed_from = 0;  // stream position of the first byte for everyone it is owed
  // 32 bits each keep an idle user small. Draining, a connection is on
  // neither stream list, and the slot keeps its place among the drains.
  Slot stream_slot = kNoSlot;  // in the writable or the waiting list, or the drains' deadlines
  Slot dirty_slot = kNoSlot;   // in the dirty list, or the held list while held
  State state = State::closed;
  bool watching_room = false;  // the poller reports when the kernel takes more
  // Over a link with a real round trip: how long a byte may wait for more
  // to join it (0: it never waits, as on loopback or a LAN), the path's
  // segment, when it was last written, and while held, since when its
  // oldest unwritten byte waits (microseconds, a clock that wraps: only
  // differences of a few seconds are read from it).
  std::uint16_t hold_us = 0;
  std::uint16_t segment = 0;
  std::uint32_t written_us = 0;
  std::uint32_t held_us = 0;
};

// How a connection's writing ended: the kernel failed it or the hub let go
// of it (dropped: closed with nothing more written), it may not go on (past
// its bound, for the budget, a drain that stalled: aborted, a reset dropping
// what the kernel still held for it), or it was closing after its reply and
// wrote all of it (finished: its stream ends, and it lingers for its peer's).
enum class Ending : std::uint8_t { none, dropped, aborted, finished };

}  // namespace tavrino
