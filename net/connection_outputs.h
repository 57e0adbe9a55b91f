#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "net/broadcast_stream.h"
#include "net/budget.h"
#include "net/connection.h"
#include "net/deadline_list.h"
#include "net/limits.h"
#include "net/lingering.h"
#include "net/text_store.h"

namespace tavrino {

class Poller;

// Every accepted connection's output, and the one place that changes it: the
// store of texts that many queues share, the stream of texts for everyone,
// each connection's queue and state, the lists that follow from the states,
// the budget over what all of them hold, and the ids of connections that
// have closed and wait to be swept.
//
// A connection's output is queued: send_text and send_shared append, and
// flush_pass writes each queue as far as the kernel takes it. A connection
// the kernel would not take everything from is left alone until the poller
// reports room. Nothing queued is ever cut or dropped while it is open; a
// queue past kMaxQueuedBytes closes the connection instead. Reading goes
// through here too: unfinished input counts in the same budget.
class ConnectionOutputs {
 public:
  // Destroying a connection closes it without a write, takes it off every
  // list and notes it for the sweep if it was still open.
  struct Release {
    ConnectionOutputs* outputs;
    void operator()(Connection* connection) const;
  };
  using Owned = std::unique_ptr<Connection, Release>;

  using Clock = std::chrono::steady_clock;

  explicit ConnectionOutputs(Poller& poller, const Limits& limits = {});
  ~ConnectionOutputs();
  ConnectionOutputs(const ConnectionOutputs&) = delete;
  ConnectionOutputs& operator=(const ConnectionOutputs&) = delete;

  // Takes over an accepted, non-blocking handle, owed nothing of earlier
  // texts for everyone. A handle the poller cannot watch would never be
  // read: it is closed at once, and the sweep removes it like any other.
  Owned adopt(int handle, std::uint64_t id);

  // Stores a text once for every queue that takes it, after making room
  // for it within the budget. The caller holds it while it hands it out.
  SharedText share(std::string_view text);
  // A text of at most size bytes written in place, in a block of its own:
  // for a text kept across passes.
  SharedText share_built(std::size_t size, const std::function<std::size_t(char*)>& write);
  // A copy of text in a block of its own: for a constant every connection
  // is sent, which then pins nothing else.
  SharedText share_alone(std::string_view text);

  // A text for every open connection, or for all but one: it costs the
  // same whether ten or ten thousand are connected. Order holds for each
  // recipient with everything else it is sent.
  void broadcast(std::string_view text);
  void broadcast_except(Connection& except, std::string_view text);
  // Queues text of this connection's own (a reply, a private message),
  // after making room for it within the budget.
  void send_text(Connection& connection, std::string_view text);
  // Queues a reference to a shared text: no copy, no system call.
  void send_shared(Connection& connection, const TextRef& text);
  // Closes at once without writing, dropping what the kernel still holds
  // for it: for a connection past its bound, over the budget, or broken.
  // Idempotent.
  void close(Connection& connection);
  // Closes once what is queued has been written: a refused login still gets
  // its refusal, a peer that ended its stream the answers to what it sent
  // before. From now on nothing is read or queued; what the kernel does not
  // take at once goes out as the poller reports room, and the connection
  // stays open (and subject to its bound, the budget and errors) until then,
  // or until the kernel has taken nothing from it for Limits::drain. Written
  // out, it ends its stream and, unless its peer has ended its own, lingers.
  void close_after_reply(Connection& connection);

  // One read into the connection's receive buffer (Socket::receive); an
  // error closes it. What the buffer holds counts in the budget, so a read
  // may close the connection holding the most.
  void receive(Connection& connection);
  // The whole receive buffer, which is left empty.
  std::string take_received(Connection& connection);
  // Puts back the bytes after the last complete command, so the next read
  // appends to them. They count in the budget until taken again.
  void keep_unframed(Connection& connection, std::string rest);

  // The poller saw the connection writable: write it in this pass's flush.
  void on_writable(Connection& connection);
  // The poller saw a lingering connection readable (Lingering::kLingeringBit
  // is set in its id).
  void on_lingering_readable(std::uint64_t poller_id) { lingering_.on_readable(poller_id, Clock::now()); }
  // Closes, abortively, every connection closing after its reply that the
  // kernel has taken nothing from for too long, and ends the lingering of
  // those that have lingered long enough.
  void expire(Clock::time_point now);
  // When expire() next has something to do; none when nothing waits on time.
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t lingering() const { return lingering_.size(); }
  // Writes every dirty connection, then every writable one owed texts for
  // everyone, as far as the kernel takes it; one that could not take
  // everything waits for the poller to report room. What the kernel took is
  // let go of at once.
  void flush_pass();

  // Unsent bytes of connection, what it is owed of the texts for everyone
  // included.
  std::size_t queued_bytes(const Connection& connection) const { return connection.queued_bytes(stream_.end()); }
  std::size_t held_bytes() const { return budget_.held_bytes(); }

  // Gives back the room a busy stretch grew the pass's lists to.
  void shrink_lists();
  // Gives back the freed blocks of texts kept for reuse.
  void drop_spare_blocks() { store_.drop_spares(); }

  bool has_closed() const { return !closed_.empty(); }
  // The smallest closed id, which is the first closed connection in arrival order.
  std::uint64_t take_first_closed();

 private:
  using List = std::vector<Connection*>;

  // Adds to or removes from a list in O(1): the last one takes its slot.
  static void add_to(List& list, Connection& connection, Connection::Slot Connection::*slot);
  static void take_out(List& list, Connection& connection, Connection::Slot Connection::*slot);
  // Calls each on every connection of list; one it takes out of the list
  // (the last takes its slot) does not make the loop step over another.
  template <typename Each>
  static void visit(List& list, Each each);
  List& stream_list(Connection::State state) { return state == Connection::State::waiting ? waiting_ : writable_; }
  // Moves connection to state, and onto the lists that state means.
  void set_state(Connection& connection, Connection::State state);

  void make_room(std::size_t bytes);
  // Keeps the budget's count of the receive buffer and the connection's
  // place among those that hold bytes current.
  void recount_input(Connection& connection);
  // Takes into the queue what it is owed of the texts for everyone, before
  // anything of its own, so that order holds.
  void take_owed(Connection& connection);
  // Adds what it is owed to the queue, nothing else; false when it is owed
  // nothing.
  bool hand_owed(Connection& connection);
  // After bytes were added to the queue: its bound, its place among the
  // holders, and the dirty list.
  void queued_more(Connection& connection);
  // Writes the queue as far as the kernel takes it, taking what it is owed
  // first. False when the connection failed and was released.
  bool write_queued(Connection& connection);
  // Writes a dirty or writable connection and moves it to the state its
  // queue leaves it in.
  void write(Connection& connection);
  // At the end of a pass: a writable connection takes what it is owed and
  // is written with everything else queued.
  void write_owed(Connection& connection);
  // Sets what the poller watches: input unless draining, room while output
  // waits for it. Closes the connection when the kernel refuses.
  bool set_interest(Connection& connection, bool write);
  // A connection closing after its reply has written it: its stream ends,
  // and it lingers unless its peer has ended its own.
  void end_after_reply(Connection& connection);
  // Lets go of the stream's texts once nobody is owed them; with
  // connections waiting for room, only past kStreamKept, after they take
  // theirs.
  void trim_stream();
  // The socket is closed: the connection leaves every list at once, its
  // bytes leave the budget, and its id waits for the sweep.
  void closed(Connection& connection);
  // Checks, in debug builds, what the lists rely on.
  void check(const Connection& connection) const;

  Poller& poller_;
  TextStore store_;
  Budget budget_;
  BroadcastStream stream_;
  // Every draining connection, by when the kernel last took from it.
  DeadlineList<Connection*> drains_;
  Lingering lingering_;
  // Every connection owed the texts for everyone, in no particular order, in
  // one of two lists. The writable take what they are owed and are written
  // every pass; those waiting for room are left alone, owed what the stream
  // still keeps.
  List writable_;
  List waiting_;
  // To be written first when the pass is written; a connection closed
  // meanwhile leaves a null behind.
  List dirty_;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> closed_;
};

}  // namespace tavrino
