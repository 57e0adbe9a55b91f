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
#include "net/deadline_list.h"
#include "net/limits.h"
#include "net/lingering.h"
#include "net/poller.h"
#include "net/text_store.h"
#include "net/write_pass.h"

namespace tavrino {

// Every accepted connection, from adoption to its end: what the hub above
// calls to read from one, queue for one or many, and close one. It keeps the
// budget over what they all hold (texts many queues share, each queue's own
// bytes and records, each receive buffer, what is kept for each user),
// closing the holders charged the most when a text or a read would pass it;
// it ends every connection in one place, noting it for the sweep, and ends
// one that closes after its reply without losing that reply. Writing is its
// WritePass's. Its own readiness events (a connection's, a lingering one's)
// it takes itself.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  // Destroying a connection that is still open drops it (Ending::dropped),
  // writing nothing more.
  struct Release {
    Connections* connections;
    void operator()(Connection* connection) const;
  };
  using Owned = std::unique_ptr<Connection, Release>;

  explicit Connections(Poller& poller, const Limits& limits = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes over an accepted, non-blocking handle at now, owed nothing of
  // earlier texts for everyone; unless it logs in within Limits::login, it is
  // closed after its reply. A handle the poller cannot watch would never be
  // read: it is closed at once, and the sweep removes it like any other.
  Owned adopt(int handle, std::uint64_t id, Clock::time_point now);

  // Stores a text once for every queue that takes it, after making room
  // for it within the budget. The caller holds it while it hands it out.
  SharedText share(std::string_view text);
  // A text of at most size bytes written in place, in a block of its own:
  // for a text kept across passes.
  SharedText share_built(std::size_t size, const std::function<std::size_t(char*)>& write);
  // A copy of text in a block of its own: for a constant every connection
  // is sent, or a text kept for one, which then pins nothing else.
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
  // for it: for a connection that broke a bound of the protocol's.
  void abort(Connection& connection);
  // Closes once what is queued has been written: a refused login still gets
  // its refusal, a peer that ended its stream the answers to what it sent
  // before. From now on nothing is read or queued; what is queued is
  // written in the pass's flush and then as the poller reports room, and the
  // connection stays open (and subject to its bound, the budget and errors)
  // until then, or until the kernel has taken nothing from it for
  // Limits::drain. Written out, it ends its stream and, unless its peer has
  // ended its own, lingers.
  void close_after_reply(Connection& connection);
  // The connection logged in: it is no longer closed for want of a login.
  void logged_in(Connection& connection);
  // What the hub keeps for connection besides its queue, in place of what
  // it kept before: the heap bytes its user's nick takes, and a text (its
  // user's published info; empty for none). Both count against its bound
  // and the budget until replaced or the connection ends, which lets go of
  // the text.
  void keep(Connection& connection, std::size_t name_bytes, SharedText text);

  // One read into the connection's receive buffer; an error closes it. What
  // the buffer holds counts in the budget, so a read may close the
  // connection holding the most.
  void receive(Connection& connection);
  // The whole receive buffer, which is left empty.
  std::string take_received(Connection& connection);
  // Puts back the bytes after the last complete command, so the next read
  // appends to them. They count in the budget until taken again.
  void keep_unframed(Connection& connection, std::string rest);

  // Takes a readiness event of its own: room for a connection's output is
  // written in this pass's flush, a lingering connection's input is read
  // and thrown away, and a connection with input gets its id into input
  // (0 for none), for the hub to serve. False for an event that is not its
  // own (the caller's, such as the listener's).
  bool take_event(const Poller::Event& event, Clock::time_point now, std::uint64_t& input);
  // The pass's time, for every deadline that starts or ends in it: ends,
  // abortively, every connection closing after its reply that the kernel has
  // taken nothing from for too long, closes after its reply every one whose
  // login is overdue, and ends the lingering that is over.
  void expire(Clock::time_point now);
  // When expire() next has something to do; none when nothing waits on time.
  std::optional<Clock::time_point> next_deadline() const;
  // Writes what the pass queued (WritePass::flush) and ends those whose
  // writing ended. Handing out the texts for everyone adds records to the
  // queues of readers that do not take it all; past the budget, the holders
  // charged the most go then.
  void flush();

  // Unsent bytes of connection, what it is owed of the texts for everyone
  // included.
  std::size_t queued_bytes(const Connection& connection) const { return write_pass_.queued_bytes(connection); }
  // What the hub keeps for all connections together: what the budget bounds.
  std::size_t held_bytes() const { return budget_.held_bytes(); }
  std::size_t lingering() const { return lingering_.size(); }
  // The largest answer the hub gives at once, which a connection may hold
  // past its bound (WritePass::allow).
  void allow(std::size_t answer) { write_pass_.allow(answer); }
  // Writes put off for more to join them (WritePass::holds).
  std::size_t holds() const { return write_pass_.holds(); }

  // Gives back the room a busy stretch grew the pass's lists to.
  void shrink_lists();
  // Gives back the freed blocks of texts kept for reuse, and the one being
  // filled if nobody refers to it.
  void drop_spare_blocks() { store_.drop_spares(); }
  // Debug builds: the books agree with what every connection holds (see
  // Budget::check), when these are the only connections on this thread.
  void check() const;

  // How many ended on time, since the start.
  struct Expired {
    std::size_t drains = 0;      // closed for a drain the kernel took nothing from
    std::size_t logins = 0;      // closed after their reply for want of a login
    std::size_t lingerings = 0;  // let go of unheard from
  };
  Expired expired() const {
    Expired counts = expired_;
    counts.lingerings = lingering_.expired();
    return counts;
  }

  bool has_closed() const { return !closed_.empty(); }
  // The smallest closed id, which is the first closed connection in arrival order.
  std::uint64_t take_first_closed();

 private:
  struct LoginSlot {
    static Slot& of(Connection& connection) { return connection.login_slot; }
  };

  // The one place a connection ends: its socket's end (dropped: closed;
  // aborted: reset; finished: its stream ended, and it lingers unless its
  // peer ended its own), off every list, out of the books, noted for the
  // sweep. Nothing for one already ended.
  void end(Connection& connection, Ending ending);
  void end_all(const std::vector<WritePass::Ended>& ended);
  // Past the budget, closes the holders charged the most until bytes more
  // fit.
  void make_room(std::size_t bytes);

  Poller& poller_;
  TextStore store_;
  Budget budget_;
  WritePass write_pass_;
  Lingering lingering_;
  // Connections that have not logged in, by when they were adopted.
  DeadlineList<Connection, LoginSlot> logins_;
  // A heap, smallest id first.
  std::vector<std::uint64_t> closed_;
  Clock::time_point now_{};  // the pass's, as expire() last had it
  Expired expired_;
};

}  // namespace tavrino
