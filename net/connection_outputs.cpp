#include "net/connection_outputs.h"

#include <algorithm>
#include <cassert>

#include "net/poller.h"

namespace tavrino {

namespace {
using State = Connection::State;
}  // namespace

void ConnectionOutputs::Release::operator()(Connection* connection) const {
  if (connection->is_open()) {
    connection->socket.release();
    outputs->closed(*connection);
  }
  delete connection;
}

ConnectionOutputs::ConnectionOutputs(Poller& poller, const Limits& limits)
    : poller_(poller), budget_(store_, limits.budget), drains_(limits.drain), lingering_(poller, limits) {}

ConnectionOutputs::~ConnectionOutputs() = default;

ConnectionOutputs::Owned ConnectionOutputs::adopt(int handle, std::uint64_t id) {
  Owned connection(new Connection(handle, id), Release{this});
  connection->owed_from = stream_.end();
  add_to(writable_, *connection, &Connection::stream_slot);
  if (!poller_.add(handle, id)) close(*connection);
  return connection;
}

SharedText ConnectionOutputs::share(std::string_view text) {
  make_room(text.size());
  return store_.store(text);
}

SharedText ConnectionOutputs::share_built(std::size_t size, const std::function<std::size_t(char*)>& write) {
  make_room(size);
  return store_.build_alone(size, write);
}

SharedText ConnectionOutputs::share_alone(std::string_view text) {
  make_room(text.size());
  return store_.store_alone(text);
}

void ConnectionOutputs::broadcast(std::string_view text) {
  if (text.empty()) return;
  SharedText shared = share(text);
  stream_.append(shared.ref());
}

void ConnectionOutputs::broadcast_except(Connection& except, std::string_view text) {
  if (text.empty()) return;
  // What except is owed so far it takes now; this text it is never owed.
  take_owed(except);
  broadcast(text);
  except.owed_from = stream_.end();
}

void ConnectionOutputs::send_text(Connection& connection, std::string_view text) {
  if (!connection.is_open() || connection.draining() || text.empty()) return;
  make_room(text.size());
  // The budget may have closed this very connection to make that room.
  if (!connection.is_open()) return;
  // Taking what it is owed may pass the bound and close it; a closed
  // connection is never queued to nor listed again.
  take_owed(connection);
  if (!connection.is_open()) return;
  connection.queue.add_own(text);
  budget_.count_own(text.size(), 0);
  queued_more(connection);
}

void ConnectionOutputs::send_shared(Connection& connection, const TextRef& text) {
  if (!connection.is_open() || connection.draining() || text.length == 0) return;
  take_owed(connection);
  if (!connection.is_open()) return;
  connection.queue.add_shared(text);
  queued_more(connection);
}

void ConnectionOutputs::close(Connection& connection) {
  if (!connection.is_open()) return;
  connection.socket.close();
  closed(connection);
}

void ConnectionOutputs::close_after_reply(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  // What it is owed so far comes before the end; nothing after it does.
  if (!write_queued(connection)) return;
  if (connection.queue.empty()) {
    end_after_reply(connection);
    return;
  }
  set_state(connection, connection.state == State::dirty ? State::draining_dirty : State::draining);
  connection.socket.drop_received();
  recount_input(connection);
  // Input is no longer watched; room is, and the rest goes out as it comes.
  set_interest(connection, true);
}

void ConnectionOutputs::receive(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  switch (connection.socket.receive()) {
    case Socket::Received::bytes:
      recount_input(connection);
      // Unfinished input is held like output: past the budget, the
      // connection holding the most goes, which may be this one.
      make_room(0);
      break;
    case Socket::Received::failed:
      close(connection);
      break;
    case Socket::Received::nothing:
      break;
  }
}

std::string ConnectionOutputs::take_received(Connection& connection) {
  std::string taken = connection.socket.take_received();
  recount_input(connection);
  return taken;
}

void ConnectionOutputs::keep_unframed(Connection& connection, std::string rest) {
  // Closing after its reply, it reads nothing more: the rest would only be held.
  if (!connection.is_open() || connection.draining()) return;
  connection.socket.keep_unframed(std::move(rest));
  recount_input(connection);
}

void ConnectionOutputs::on_writable(Connection& connection) {
  switch (connection.state) {
    case State::idle:
    case State::waiting:
      set_state(connection, State::dirty);
      break;
    case State::draining:
      set_state(connection, State::draining_dirty);
      break;
    default:
      break;
  }
}

void ConnectionOutputs::expire(Clock::time_point now) {
  // A peer that stopped reading: what it was owed is dropped with it.
  while (std::optional<Connection*> stalled = drains_.take_expired(now)) close(**stalled);
  lingering_.expire(now);
}

std::optional<ConnectionOutputs::Clock::time_point> ConnectionOutputs::next_deadline() const {
  std::optional<Clock::time_point> drain = drains_.next();
  std::optional<Clock::time_point> linger = lingering_.next_deadline();
  if (!drain || !linger) return drain ? drain : linger;
  return std::min(*drain, *linger);
}

void ConnectionOutputs::flush_pass() {
  // Those with replies of their own first (taking what they are owed with
  // them): a newcomer waits for its answers to take the next step of its
  // login, the rest only for the broadcasts. Index loop: one that closes
  // while it is written leaves a null in place; it stays dirty while it is
  // written, so taking what it is owed does not list it again.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Connection* connection = dirty_[i];
    if (connection == nullptr) continue;
    assert(connection->on_dirty_list());
    write(*connection);
  }
  dirty_.clear();
  // Then every writable one takes what it is owed and is written in the same
  // visit. One that now has to wait for room moves to waiting_, one that
  // fails leaves the lists.
  if (!stream_.empty()) {
    visit(writable_, [this](Connection& connection) {
      write_owed(connection);
      check(connection);
    });
  }
  trim_stream();
}

void ConnectionOutputs::shrink_lists() {
  dirty_.shrink_to_fit();
  budget_.shrink_list();
}

std::uint64_t ConnectionOutputs::take_first_closed() {
  std::uint64_t id = closed_.top();
  closed_.pop();
  return id;
}

void ConnectionOutputs::add_to(List& list, Connection& connection, Connection::Slot Connection::*slot) {
  connection.*slot = static_cast<Connection::Slot>(list.size());
  list.push_back(&connection);
}

void ConnectionOutputs::take_out(List& list, Connection& connection, Connection::Slot Connection::*slot) {
  Connection* last = list.back();
  list[connection.*slot] = last;
  last->*slot = connection.*slot;
  list.pop_back();
}

template <typename Each>
void ConnectionOutputs::visit(List& list, Each each) {
  for (std::size_t i = 0; i < list.size();) {
    Connection* connection = list[i];
    each(*connection);
    if (i < list.size() && list[i] == connection) ++i;
  }
}

void ConnectionOutputs::set_state(Connection& connection, State state) {
  const State from = connection.state;
  List* from_list = Connection::in_stream(from) ? &stream_list(from) : nullptr;
  List* to_list = Connection::in_stream(state) ? &stream_list(state) : nullptr;
  if (from_list != to_list) {
    if (from_list != nullptr) take_out(*from_list, connection, &Connection::stream_slot);
    if (to_list != nullptr) add_to(*to_list, connection, &Connection::stream_slot);
  }
  if (!Connection::on_dirty_list(from) && Connection::on_dirty_list(state)) {
    add_to(dirty_, connection, &Connection::dirty_slot);
  }
  if (!Connection::draining(from) && Connection::draining(state)) drains_.start(&connection, Clock::now());
  if (Connection::draining(from) && !Connection::draining(state)) drains_.stop(&connection);
  // Otherwise a connection leaves the dirty list only as the pass is
  // written, which empties the list as a whole, or as it closes.
  if (Connection::on_dirty_list(from) && state == State::closed) dirty_[connection.dirty_slot] = nullptr;
  connection.state = state;
}

void ConnectionOutputs::make_room(std::size_t bytes) {
  // Worked out once: each close then takes off what it really freed.
  std::size_t excess = budget_.excess(bytes, stream_);
  while (excess > 0) {
    Connection* largest = budget_.largest();
    if (largest == nullptr) return;
    const std::size_t before = budget_.held_bytes();
    close(*largest);
    excess -= std::min(excess, before - budget_.held_bytes());
  }
}

void ConnectionOutputs::recount_input(Connection& connection) {
  std::size_t held = connection.socket.received_heap_bytes();
  budget_.count_input(connection.counted_input, held);
  connection.counted_input = held;
  budget_.update_holder(connection);
}

void ConnectionOutputs::take_owed(Connection& connection) {
  // Only those in the stream are owed anything; a closed one left every list.
  if (!hand_owed(connection)) return;
  queued_more(connection);
}

bool ConnectionOutputs::hand_owed(Connection& connection) {
  if (!connection.in_stream() || connection.owed_from == stream_.end()) return false;
  stream_.hand_out(connection.owed_from, connection.queue);
  connection.owed_from = stream_.end();
  return true;
}

void ConnectionOutputs::queued_more(Connection& connection) {
  if (connection.queue.bytes() > kMaxQueuedBytes) {
    close(connection);
    return;
  }
  budget_.update_holder(connection);
  // One waiting for room is written when the poller reports it.
  if (connection.state == State::idle) set_state(connection, State::dirty);
  check(connection);
}

bool ConnectionOutputs::write_queued(Connection& connection) {
  take_owed(connection);
  if (!connection.is_open()) return false;
  std::size_t own_written = 0;
  const std::size_t queued = connection.queue.bytes();
  bool written = connection.socket.write(connection.queue, own_written);
  budget_.count_own(0, own_written);
  if (!written) {
    connection.socket.release();
    closed(connection);
    return false;
  }
  // The kernel took something: the peer reads, however slowly.
  if (connection.draining() && connection.queue.bytes() < queued) drains_.start(&connection, Clock::now());
  return true;
}

void ConnectionOutputs::write(Connection& connection) {
  if (!connection.is_open() || !write_queued(connection)) return;
  bool want = !connection.queue.empty();
  if (connection.draining() && !want) {
    end_after_reply(connection);
    return;
  }
  budget_.update_holder(connection);
  if (want != connection.socket.watching_room() && !set_interest(connection, want)) return;
  if (connection.draining()) {
    set_state(connection, State::draining);
  } else {
    set_state(connection, want ? State::waiting : State::idle);
  }
  check(connection);
}

void ConnectionOutputs::write_owed(Connection& connection) {
  if (!hand_owed(connection)) return;
  if (connection.queue.bytes() > kMaxQueuedBytes) {
    close(connection);
    return;
  }
  write(connection);
}

bool ConnectionOutputs::set_interest(Connection& connection, bool write) {
  if (!connection.socket.watch(poller_, connection.id, !connection.draining(), write)) {
    close(connection);
    return false;
  }
  return true;
}

void ConnectionOutputs::end_after_reply(Connection& connection) {
  if (connection.socket.peer_finished()) {
    // Its end of stream has been read: nothing unread is left to reset it.
    connection.socket.close_after_shutdown();
  } else {
    const int handle = connection.socket.hand_over_after_shutdown();
    lingering_.take(handle, connection.id, Clock::now());
  }
  closed(connection);
}

void ConnectionOutputs::trim_stream() {
  if (stream_.empty()) return;
  if (!waiting_.empty()) {
    if (stream_.bytes() <= kStreamKept) return;
    // Taking what it is owed may pass a connection's bound and close it.
    visit(waiting_, [this](Connection& connection) { take_owed(connection); });
  }
  stream_.clear();
}

void ConnectionOutputs::closed(Connection& connection) {
  budget_.count_input(connection.counted_input, 0);
  connection.counted_input = 0;
  budget_.count_own(0, connection.queue.clear());
  set_state(connection, State::closed);
  budget_.drop_holder(connection);
  closed_.push(connection.id);
  check(connection);
}

void ConnectionOutputs::check([[maybe_unused]] const Connection& connection) const {
#ifndef NDEBUG
  auto listed = [&connection](const List& list, Connection::Slot slot) {
    return slot < list.size() && list[slot] == &connection;
  };
  if (!connection.is_open()) {
    assert(connection.holding_slot == Connection::kNoSlot && "a closed connection is still among the holders");
    assert(!listed(writable_, connection.stream_slot) && !listed(waiting_, connection.stream_slot) &&
           "a closed connection is still in the stream");
    assert(!listed(dirty_, connection.dirty_slot) && "a closed connection is still on the dirty list");
    assert(connection.queue.empty());
    return;
  }
  assert((connection.queue.empty() || connection.state != State::idle) &&
         "a connection with queued bytes is neither dirty, waiting nor draining");
  if (connection.in_stream()) {
    const List& list = connection.state == State::waiting ? waiting_ : writable_;
    assert(listed(list, connection.stream_slot));
  }
  if (connection.on_dirty_list()) assert(listed(dirty_, connection.dirty_slot));
#endif
}

}  // namespace tavrino
