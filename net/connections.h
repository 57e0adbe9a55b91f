#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/budget.h"
#include "net/connection.h"
#include "net/limits.h"
#include "net/lingering.h"
#include "net/text_store.h"
#include "net/write_pass.h"

namespace tavrino {

class Poller;

// Every accepted connection, from adoption to its close: what the hub above
// calls to read from one, queue for one or many, and close one. It keeps the
// budget over what they all hold (texts many queues share, each queue's own
// bytes, each receive buffer), closing the holder that frees the most when a
// text or a read would pass it; it notes every closed connection for the
// sweep; and it ends a connection that closes after its reply without
// losing that reply. Writing is its WritePass's.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  // Destroying a connection closes it without a write, takes it off every
  // list and notes it for the sweep if it was still open.
  struct Release {
    Connections* connections;
    void operator()(Connection* connection) const;
  };
  using Owned = std::unique_ptr<Connection, Release>;

  explicit Connections(Poller& poller, const Limits& limits = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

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

  // One read into the connection's receive buffer; an error closes it. What
  // the buffer holds counts in the budget, so a read may close the
  // connection holding the most.
  void receive(Connection& connection);
  // The whole receive buffer, which is left empty.
  std::string take_received(Connection& connection);
  // Puts back the bytes after the last complete command, so the next read
  // appends to them. They count in the budget until taken again.
  void keep_unframed(Connection& connection, std::string rest);

  // What the hub keeps for connection besides its queue, in place of what
  // it kept before: the heap bytes its user's nick takes, and a text (its
  // user's published info; empty for none). Both count against its bound
  // and the budget until replaced or the connection closes, which lets go
  // of the text.
  void keep(Connection& connection, std::size_t name_bytes, SharedText text);

  // The poller saw the connection writable: write it in this pass's flush.
  void on_writable(Connection& connection) { write_pass_.on_writable(connection); }
  // The poller saw a lingering connection readable (Lingering::kLingeringBit
  // is set in its id).
  void on_lingering_readable(std::uint64_t poller_id) { lingering_.on_readable(poller_id, Clock::now()); }
  // Writes what the pass queued (WritePass::flush). Handing out the texts
  // for everyone adds records to the queues of readers that do not take it
  // all; past the budget, the largest holders go then.
  void flush_pass() {
    write_pass_.flush();
    make_room(0);
  }
  // Closes, abortively, every connection closing after its reply that the
  // kernel has taken nothing from for too long, and ends the lingering of
  // those that have lingered long enough.
  void expire(Clock::time_point now);
  // When expire() next has something to do; none when nothing waits on time.
  std::optional<Clock::time_point> next_deadline() const;

  // Unsent bytes of connection, what it is owed of the texts for everyone
  // included.
  std::size_t queued_bytes(const Connection& connection) const { return write_pass_.queued_bytes(connection); }
  // Bytes held for all connections together: what the budget bounds.
  std::size_t held_bytes() const { return budget_.held_bytes(); }
  std::size_t lingering() const { return lingering_.size(); }

  // Gives back the room a busy stretch grew the pass's lists to.
  void shrink_lists();
  // Gives back the freed blocks of texts kept for reuse, and the one being
  // filled if nobody refers to it.
  void drop_spare_blocks() { store_.drop_spares(); }

  // Debug builds: the books agree with what every connection holds (see
  // Budget::check), when these are the only connections on this thread.
  void check() const;

  bool has_closed() const { return !closed_.empty(); }
  // The smallest closed id, which is the first closed connection in arrival order.
  std::uint64_t take_first_closed();

 private:
  // For Release: a connection that goes while still open.
  void discard(Connection& connection);
  // Past the budget, closes the holders whose close frees the most until
  // bytes more fit.
  void make_room(std::size_t bytes);
  // How the write pass said a connection's writing ended.
  void finish(Connection& connection, WritePass::Ending ending);
  // A connection closing after its reply has written it: its stream ends,
  // and it lingers unless its peer has ended its own.
  void end_after_reply(Connection& connection);
  // The socket is closed: the connection leaves every list at once, its
  // bytes leave the budget, and its id waits for the sweep.
  void closed(Connection& connection);

  Poller& poller_;
  TextStore store_;
  Budget budget_;
  WritePass write_pass_;
  Lingering lingering_;
  // A heap, smallest id first.
  std::vector<std::uint64_t> closed_;
};

}  // namespace tavrino
