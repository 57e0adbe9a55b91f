#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "net/broadcast_stream.h"
#include "net/deadline_list.h"
#include "net/slot_list.h"
#include "net/text_block.h"
#include "net/writing.h"

namespace tavrino {

class Budget;
class Poller;
struct Connection;

// Where every open connection stands in writing, and the writing itself:
// the stream of texts for everyone, each connection's queue and state, the
// lists that follow from the states (writable, waiting for room, dirty, the
// drains), and the pass that writes them. Queueing appends and marks the
// connection dirty; flush() writes each queue as far as the kernel takes it.
// A connection the kernel would not take everything from is left alone until
// the poller reports room. Nothing queued is ever cut or dropped while a
// connection is open; past its bound (Limits::bound, and the largest answer
// the hub gives at once), or when its writing ends, its owner is told how
// (Ending), and the connection is on no list of this pass.
// It keeps each connection's Writing, and tells the budget what a queue holds
// whenever it changes one.
class WritePass {
 public:
  using Clock = std::chrono::steady_clock;
  using State = Writing::State;
  struct Ended {
    Connection* connection;
    Ending ending;
  };

  // drain: how long a connection closing after its reply may go without
  // the kernel taking anything from it; bound: what the hub may keep for one
  // connection.
  WritePass(Poller& poller, Budget& budget, Clock::duration drain, std::size_t bound);
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;

  // A new connection at now: owed nothing of earlier texts for everyone,
  // idle, and paced after what the kernel measured of its path.
  void enter(Connection& connection, Clock::time_point now);
  // One that ended: off every list, its queue let go of. Idempotent.
  void leave(Connection& connection);

  // A text for every open connection, which each takes when it is written
  // or must keep order with a text of its own.
  void add_for_everyone(const TextRef& text);
  // Into connection's queue what it is owed of the texts for everyone,
  // before anything of its own, so that order holds. aborted: that passed
  // its bound.
  Ending take_owed(Connection& connection);
  // connection is owed nothing of what the stream holds now: for a text
  // meant for everyone but it.
  void owe_from_now(Connection& connection) const;
  // Queues bytes of connection's own (a reply), or a reference to a shared
  // text, after what it is owed. aborted: that passed its bound.
  Ending queue_own(Connection& connection, std::string_view text);
  Ending queue_shared(Connection& connection, const TextRef& text);
  // From now on nothing more is read or queued: what is queued is written
  // in this pass's flush and then as the poller reports room, until the
  // kernel has taken nothing from it for the drain time. finished: nothing
  // was queued, so it is done; aborted: the poller would not stop watching
  // its input.
  Ending close_after_reply(Connection& connection, Clock::time_point now);

  // The poller saw the connection writable: write it in this pass's flush.
  void on_writable(Connection& connection);
  // Writes every dirty connection, then every writable one owed texts for
  // everyone, as far as the kernel takes it; one that could not take
  // everything waits for the poller to report room. Over a link with a real
  // round trip, one written a moment ago with less than a segment queued is
  // held instead, until its hold is over (Writing::hold_us). What the kernel
  // took is let go of at once. Returns the connections whose writing ended,
  // each already off every list, for their owner to end.
  const std::vector<Ended>& flush(Clock::time_point now);
  // The drains the kernel has taken nothing from for the drain time, ended
  // (aborted) as flush() ends them.
  const std::vector<Ended>& expire(Clock::time_point now);
  // When expire() or the flush next has something to do: a drain's end, a
  // hold's.
  std::optional<Clock::time_point> next_deadline() const { return earliest(drains_.next(), hold_over_); }
  // A connection may hold answer bytes past its bound: the largest answer
  // the hub gives at once (its nick list), so a client that asks for it once
  // gets it whole, however large the room.
  void allow(std::size_t answer) { allowance_ = answer; }
  // Writes put off for more to join them, since the start: none over
  // loopback or a LAN.
  std::size_t holds() const { return holds_; }

  // Unsent bytes of connection, what it is owed of the texts for everyone
  // included.
  std::size_t queued_bytes(const Connection& connection) const;
  const BroadcastStream& stream() const { return stream_; }
  // Gives back the room a busy stretch grew the lists to.
  void shrink_lists();
  // Checks, in debug builds, what the lists rely on.
  void check(const Connection& connection) const;

 private:
  struct StreamSlot {
    template <typename C>
    static auto& of(C& connection) {
      return connection.writing.stream_slot;
    }
  };
  using StreamList = SlotList<Connection, StreamSlot>;
  // Held, a connection is on no dirty list, and its dirty slot keeps its
  // place among the held.
  struct HeldSlot {
    template <typename C>
    static auto& of(C& connection) {
      return connection.writing.dirty_slot;
    }
  };

  StreamList& stream_list(State state) { return state == State::waiting ? waiting_ : writable_; }
  // Moves connection to state, and onto the lists that state means: the one
  // place a connection's state changes.
  void set_state(Connection& connection, State state);
  // Adds what it is owed to the queue, nothing else; false when it is owed
  // nothing.
  bool hand_out_owed(Connection& connection);
  // Within its bound, counting everything the hub keeps for it.
  bool within_bound(const Connection& connection) const;
  // After bytes were added to the queue: its bound, the budget's count, and
  // the dirty list.
  Ending after_queuing(Connection& connection);
  // Ends connection's writing within a flush or an expiry: off every list,
  // its queue let go of, noted for the owner.
  void end_writing(Connection& connection, Ending ending);
  // One write of at most most bytes of the queue, what it is owed first, as
  // far as the kernel takes it; all: it took all it was offered. False when
  // the connection's writing ended.
  bool write_out(Connection& connection, Clock::time_point now, std::size_t most, bool& all);
  // Writes a dirty or writable connection, at most most bytes of it, and
  // moves it to the state its queue leaves it in: what is left of an offer
  // the kernel took whole is held.
  void write_and_settle(Connection& connection, Clock::time_point now, std::size_t most = std::numeric_limits<std::size_t>::max());
  // The same, as much as is due now: everything, unless it is paced and
  // was written a moment ago with its oldest byte still young; then whole
  // segments, if it has any, and the rest is held.
  void write_or_hold(Connection& connection, Clock::time_point now);
  // Reads what the kernel measured of the connection's path: how long its
  // writes may be held, and its segment.
  static void pace(Connection& connection);
  // Sets what the poller watches: input unless draining, room while output
  // waits for it. False when the kernel refuses.
  bool set_interest(Connection& connection, bool write);
  // Lets go of the stream's texts once nobody is owed them; with
  // connections waiting for room, only past kStreamKept, after they take
  // theirs.
  void trim_stream();

  Poller& poller_;
  Budget& budget_;
  const std::size_t bound_;
  std::size_t allowance_ = 0;
  BroadcastStream stream_;
  // Every connection owed the texts for everyone, in one of two lists. The
  // writable take what they are owed and are written every pass; those
  // waiting for room are left alone, owed what the stream still keeps.
  StreamList writable_;
  StreamList waiting_;
  // To be written first when the pass is written, in the order they became
  // dirty; emptied as a whole then. One closed meanwhile leaves a null.
  std::vector<Connection*> dirty_;
  // Every connection closing after its reply, by when the kernel last took
  // from it.
  DeadlineList<Connection, StreamSlot> drains_;
  // Connections holding what they have queued; when the first hold is over.
  SlotList<Connection, HeldSlot> held_;
  std::optional<Clock::time_point> hold_over_;
  std::size_t holds_ = 0;
  std::vector<Ended> ended_;
};

}  // namespace tavrino
