#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "net/broadcast_stream.h"
#include "net/connection.h"
#include "net/deadline_list.h"
#include "net/slot_list.h"
#include "net/text_block.h"

namespace tavrino {

class Budget;
class Poller;

// Where every open connection stands in writing, and the writing itself:
// the stream of texts for everyone, each connection's queue and state, the
// lists that follow from the states (writable, waiting for room, dirty), and
// the pass that writes them. Queueing appends and marks the connection
// dirty; flush() writes each queue as far as the kernel takes it. A
// connection the kernel would not take everything from is left alone until
// the poller reports room. Nothing queued is ever cut or dropped while it is
// open; past kMaxQueuedBytes, or when its writing ends, its owner is told.
class WritePass {
 public:
  using Clock = std::chrono::steady_clock;
  // How a connection's writing ended, for its owner to close it: the kernel
  // failed it (broken), it may not go on (past its bound, or closing after
  // its reply and stalled for too long: aborted), or it was closing after
  // its reply and has written it all (written_out).
  enum class Ending { broken, aborted, written_out };
  using Ended = std::function<void(Connection&, Ending)>;

  // drain_timeout: how long a connection closing after its reply may go
  // without the kernel taking anything from it.
  WritePass(Poller& poller, Budget& budget, std::chrono::milliseconds drain_timeout, Ended ended);
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;

  // A new connection: owed nothing of earlier texts for everyone, idle.
  void enter(Connection& connection);
  // A closed one: off every list.
  void leave(Connection& connection);

  // A text for every open connection, which each takes when it is written
  // or must keep order with a text of its own.
  void add_for_everyone(const TextRef& text);
  // Into connection's queue what it is owed of the texts for everyone,
  // before anything of its own, so that order holds.
  void take_owed(Connection& connection);
  // connection is owed nothing of what the stream holds now: for a text
  // meant for everyone but it.
  void owe_from_now(Connection& connection) { connection.owed_from_ = stream_.end(); }
  // Queues bytes of connection's own (a reply), or a reference to a shared
  // text, after what it is owed.
  void queue_own(Connection& connection, std::string_view text);
  void queue_shared(Connection& connection, const TextRef& text);
  // Writes what the kernel takes now; the rest, if any, as the poller
  // reports room, with nothing read or queued in the meantime.
  void close_after_reply(Connection& connection);

  // The poller saw the connection writable: write it in this pass's flush.
  void on_writable(Connection& connection);
  // Writes every dirty connection, then every writable one owed texts for
  // everyone, as far as the kernel takes it; one that could not take
  // everything waits for the poller to report room. What the kernel took is
  // let go of at once.
  void flush();
  // Ends, aborted, the writing of every connection closing after its reply
  // that the kernel has taken nothing from for drain_timeout.
  void expire(Clock::time_point now);
  // When expire() next has something to do.
  std::optional<Clock::time_point> next_deadline() const { return drains_.next(); }

  // Unsent bytes of connection, what it is owed of the texts for everyone
  // included.
  std::size_t queued_bytes(const Connection& connection) const;
  const BroadcastStream& stream() const { return stream_; }
  // Gives back the room a busy stretch grew the lists to.
  void shrink_lists() { dirty_.shrink_to_fit(); }

 private:
  using State = Connection::State;
  using StreamList = SlotList<Connection, &Connection::stream_slot_>;

  StreamList& stream_list(State state) { return state == State::waiting ? waiting_ : writable_; }
  // Moves connection to state, and onto the lists that state means: the one
  // place a connection's state changes.
  void set_state(Connection& connection, State state);
  // Adds what it is owed to the queue, nothing else; false when it is owed
  // nothing.
  bool hand_out_owed(Connection& connection);
  // Past its bound, the connection ends (aborted); false then.
  bool within_bound(Connection& connection);
  // After bytes were added to the queue: its bound, its place among the
  // budget's holders, and the dirty list.
  void after_queuing(Connection& connection);
  // One write of the queue, what it is owed first, as far as the kernel
  // takes it. False when the connection's writing ended.
  bool write_out(Connection& connection);
  // Writes a dirty or writable connection and moves it to the state its
  // queue leaves it in.
  void write_and_settle(Connection& connection);
  // Sets what the poller watches: input unless draining, room while output
  // waits for it. The writing ends (aborted) when the kernel refuses.
  bool set_interest(Connection& connection, bool write);
  // Lets go of the stream's texts once nobody is owed them; with
  // connections waiting for room, only past kStreamKept, after they take
  // theirs.
  void trim_stream();
  // Checks, in debug builds, what the lists rely on.
  void check(const Connection& connection) const;

  Poller& poller_;
  Budget& budget_;
  Ended ended_;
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
  DeadlineList<Connection*> drains_;
};

}  // namespace tavrino
