/*
 * Carries each accepted connection from adoption to the moment its id waits among the closed ones.
 * The write pass does the writing and reports an Ending instead of closing the socket; every
 * ending other than none goes to end(), which closes the socket, takes the connection off the
 * lists and clears its charge. Sends make room in the budget first, and that can end any
 * connection, the recipient included. Events mark what can be written or read, flush writes it,
 * and expire stores the time that later drains and lingering start from.
 */
#include "net/connections.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "net/piece_run.h"
#include "net/watch_id.h"

namespace tavrino {

// For a connection ended earlier end() does nothing, so its id is not noted twice; one still open
// is closed here and its id noted before the record goes.
void Connections::Release::operator()(Connection* connection) const {
  connections->end(*connection, Ending::dropped);
  delete connection;
}

Connections::Connections(Poller& poller, const Limits& limits)
    : poller_(poller),
      budget_(store_, limits.budget),
      write_pass_(poller, budget_, limits.drain, limits.bound),
      lingering_(poller, limits),
      logins_(limits.login) {}

// The caller gets the record even when the poller refuses the handle; it is then already ended,
// with its id among the closed. The watch id is made from the record's address, so the record has
// to exist before the handle is added.
Connections::Owned Connections::adopt(int handle, std::uint64_t id, Clock::time_point now) {
  Owned connection(new Connection(handle, id), Release{this});
  write_pass_.enter(*connection, now);
  if (!poller_.add(handle, watch_id(Watched::connection, connection.get()))) {
    end(*connection, Ending::aborted);
    return connection;
  }
  logins_.start(*connection, now);
  return connection;
}

SharedText Connections::share(std::string_view text) {
  // Asks only for what the store would grow by, while the two below ask for the full size they are
  // given.
  make_room(store_.growth(text.size()));
  return store_.store(text);
}

SharedText Connections::share_built(std::size_t size, const std::function<std::size_t(char*)>& write) {
  make_room(size);
  return store_.build_alone(size, write);
}

SharedText Connections::share_alone(std::string_view text) {
  make_room(text.size());
  return store_.store_alone(text);
}

void Connections::broadcast(std::string_view text) {
  if (text.empty()) return;
  SharedText shared = share(text);
  write_pass_.add_for_everyone(shared.ref());
}

void Connections::broadcast_except(Connection& except, std::string_view text) {
  if (text.empty()) return;
  // What except is owed so far it takes now; this text it is never owed.
  if (Ending ending = write_pass_.take_owed(except); ending != Ending::none) end(except, ending);
  broadcast(text);
  // Has to follow the broadcast: the mark is the end of the stream, and set any earlier it would
  // leave this text still owed.
  write_pass_.owe_from_now(except);
}

void Connections::send_text(Connection& connection, std::string_view text) {
  if (!connection.is_open() || connection.draining() || text.empty()) return;
  make_room(connection.writing.queue.own_growth(text.size()));
  // The budget may have closed this very connection to make that room.
  if (!connection.is_open()) return;
  if (Ending ending = write_pass_.queue_own(connection, text); ending != Ending::none) end(connection, ending);
}

void Connections::send_shared(Connection& connection, const TextRef& text) {
  if (!connection.is_open() || connection.draining() || text.length == 0) return;
  // A reference costs its record, or its bytes when it is copied.
  make_room(connection.writing.queue.shared_growth(text));
  if (!connection.is_open()) return;
  if (Ending ending = write_pass_.queue_shared(connection, text); ending != Ending::none) end(connection, ending);
}

void Connections::abort(Connection& connection) { end(connection, Ending::aborted); }

void Connections::close_after_reply(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  // From here the drain limit bounds the wait, not the login limit.
  logins_.stop(connection);
  // None means the reply is still going out: the connection stays open and draining, and a later
  // flush or expire reports how it ended.
  if (Ending ending = write_pass_.close_after_reply(connection, now_); ending != Ending::none) {
    end(connection, ending);
    return;
  }
  // Nothing more is read: what it sent after its last command goes.
  connection.socket.drop_received();
  budget_.settle(connection);
}

void Connections::logged_in(Connection& connection) { logins_.stop(connection); }

void Connections::keep(Connection& connection, std::size_t name_bytes, SharedText text) {
  if (!connection.is_open()) return;
  // The count is kept in 16 bits, so name_bytes must not pass 65535.
  connection.kept_name_bytes = static_cast<std::uint16_t>(name_bytes);
  connection.kept_text = std::move(text);
  budget_.settle(connection);
}

void Connections::receive(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  switch (connection.socket.receive()) {
    case Socket::Received::bytes:
      // Settled before room is made, so that the excess worked out there includes the bytes just
      // read.
      budget_.settle(connection);
      // Unfinished input is held like output: past the budget, the
      // connection charged the most goes, which may be this one.
      make_room(0);
      break;
    case Socket::Received::failed:
      end(connection, Ending::dropped);
      break;
    case Socket::Received::nothing:
      break;
  }
}

std::string Connections::take_received(Connection& connection) {
  std::string taken = connection.socket.take_received();
  budget_.settle(connection);
  return taken;
}

void Connections::keep_unframed(Connection& connection, std::string rest) {
  // Closing after its reply, it reads nothing more: the rest would only be held.
  if (!connection.is_open() || connection.draining()) return;
  connection.socket.keep_unframed(std::move(rest));
  budget_.settle(connection);
}

// Returns false for an event of another kind, which is left to the caller. Nothing is read here:
// input gets the id of a connection with something to read, and stays 0 otherwise.
bool Connections::take_event(const Poller::Event& event, Clock::time_point now, std::uint64_t& input) {
  input = 0;
  switch (watched(event.id)) {
    case Watched::connection: {
      Connection& connection = *watched_record<Connection>(event.id);
      if (event.writable) write_pass_.on_writable(connection);
      if (event.readable) input = connection.id;
      return true;
    }
    case Watched::lingering:
      lingering_.on_readable(event.id, now);
      return true;
    default:
      return false;
  }
}

void Connections::expire(Clock::time_point now) {
  // Set before anything ends, since close_after_reply and end() take their time from it.
  now_ = now;
  const std::vector<WritePass::Ended>& stalled = write_pass_.expire(now);
  expired_.drains += stalled.size();
  end_all(stalled);
  // One that never logged in goes the way a refused one does.
  while (Connection* silent = logins_.take_expired(now)) {
    ++expired_.logins;
    close_after_reply(*silent);
  }
  lingering_.expire(now);
}

std::optional<Connections::Clock::time_point> Connections::next_deadline() const {
  return earliest(earliest(write_pass_.next_deadline(), lingering_.next_deadline()), logins_.next());
}

void Connections::flush() {
  end_all(write_pass_.flush(now_));
  // Checked once the ended connections have given up their charge, so that no more are closed than
  // the remaining excess calls for.
  make_room(0);
}

void Connections::shrink_lists() {
  write_pass_.shrink_lists();
  budget_.shrink_lists();
  logins_.shrink_to_fit();
  closed_.shrink_to_fit();
}

void Connections::check() const { budget_.check(PieceRun::pool().live()); }

std::uint64_t Connections::take_first_closed() {
  // With std::greater the heap keeps its smallest id in front: of 7, 3 and 5 closed, 3 is
  // returned. There must be at least one.
  std::pop_heap(closed_.begin(), closed_.end(), std::greater<>());
  const std::uint64_t id = closed_.back();
  closed_.pop_back();
  return id;
}

void Connections::end(Connection& connection, Ending ending) {
  // A connection whose writing the write pass ended is already off its
  // lists, but its socket is still open.
  if (!connection.socket.is_open()) return;
  switch (ending) {
    case Ending::none:
      return;
    case Ending::dropped:
      connection.socket.close();
      break;
    case Ending::aborted:
      connection.socket.abort();
      break;
    case Ending::finished: {
      // Read in a statement of its own, so that it comes before end_stream whatever order the
      // arguments are evaluated in.
      const bool peer_done = connection.socket.peer_finished();
      lingering_.take(connection.socket.end_stream(), now_, peer_done);
      break;
    }
  }
  write_pass_.leave(connection);
  logins_.stop(connection);
  connection.kept_text.reset();
  connection.kept_name_bytes = 0;
  // The whole charge must be gone when this function returns: make_room compares the held bytes
  // before and after to learn what a close freed.
  budget_.forget(connection);
  assert(connection.holding.slot == kNoSlot && "an ended connection is still among the holders");
  closed_.push_back(connection.id);
  std::push_heap(closed_.begin(), closed_.end(), std::greater<>());
}

void Connections::end_all(const std::vector<WritePass::Ended>& ended) {
  for (const WritePass::Ended& each : ended) end(*each.connection, each.ending);
}

void Connections::make_room(std::size_t bytes) {
  // Worked out once: each close then takes off what it really freed.
  std::size_t excess = budget_.excess(bytes, write_pass_.stream());
  // With an excess of 100, closing one that frees 70 leaves 30; if the next frees 50, min takes
  // off just 30, so the unsigned count stops at 0 instead of wrapping. When no holder is left the
  // loop gives up, even with excess remaining.
  while (excess > 0) {
    Connection* largest = budget_.largest();
    if (largest == nullptr) return;
    const std::size_t before = budget_.held_bytes();
    end(*largest, Ending::aborted);
    excess -= std::min(excess, before - budget_.held_bytes());
  }
}

}  // namespace tavrino
