#include "net/write_pass.h"

#include <cassert>
#include <utility>

#include "net/budget.h"
#include "net/limits.h"
#include "net/poller.h"

namespace tavrino {

WritePass::WritePass(Poller& poller, Budget& budget, std::chrono::milliseconds drain_timeout, Ended ended)
    : poller_(poller), budget_(budget), ended_(std::move(ended)), drains_(drain_timeout) {}

void WritePass::enter(Connection& connection) {
  connection.owed_from_ = stream_.end();
  set_state(connection, State::idle);
}

void WritePass::leave(Connection& connection) {
  set_state(connection, State::closed);
  check(connection);
}

void WritePass::add_for_everyone(const TextRef& text) { stream_.append(text); }

void WritePass::take_owed(Connection& connection) {
  // Only those in the stream are owed anything; a closed one left every list.
  if (hand_out_owed(connection)) after_queuing(connection);
}

void WritePass::queue_own(Connection& connection, std::string_view text) {
  // Taking what it is owed may pass the bound and end it; an ended
  // connection is never queued to nor listed again.
  take_owed(connection);
  if (!connection.is_open()) return;
  connection.queue_.add_own(text);
  after_queuing(connection);
}

void WritePass::queue_shared(Connection& connection, const TextRef& text) {
  take_owed(connection);
  if (!connection.is_open()) return;
  connection.queue_.add_shared(text);
  after_queuing(connection);
}

void WritePass::close_after_reply(Connection& connection) {
  // What it is owed so far comes before the end; nothing after it does.
  if (!write_out(connection)) return;
  if (connection.queue_.empty()) {
    ended_(connection, Ending::written_out);
    return;
  }
  set_state(connection, connection.state_ == State::dirty ? State::draining_dirty : State::draining);
  // Input is no longer watched; room is, and the rest goes out as it comes.
  set_interest(connection, true);
}

void WritePass::on_writable(Connection& connection) {
  switch (connection.state_) {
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

void WritePass::flush() {
  // Those with replies of their own first (taking what they are owed with
  // them): a newcomer waits for its answers to take the next step of its
  // login, the rest only for the broadcasts. Index loop: one that ends while
  // it is written leaves a null in place; it stays dirty while it is
  // written, so taking what it is owed does not list it again.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Connection* connection = dirty_[i];
    if (connection == nullptr) continue;
    assert(connection->on_dirty_list());
    write_and_settle(*connection);
  }
  dirty_.clear();
  // Then every writable one takes what it is owed and is written in the same
  // visit. One that now has to wait for room moves to waiting_, one that
  // ends leaves the lists.
  if (!stream_.empty()) {
    writable_.visit([this](Connection& connection) {
      if (hand_out_owed(connection) && within_bound(connection)) write_and_settle(connection);
      check(connection);
    });
  }
  trim_stream();
}

void WritePass::expire(Clock::time_point now) {
  // A peer that stopped reading: what it was owed is dropped with it.
  while (std::optional<Connection*> stalled = drains_.take_expired(now)) ended_(**stalled, Ending::aborted);
}

std::size_t WritePass::queued_bytes(const Connection& connection) const {
  return connection.queue_.bytes() + (connection.in_stream() ? static_cast<std::size_t>(stream_.end() - connection.owed_from_) : 0);
}

void WritePass::set_state(Connection& connection, State state) {
  const State from = connection.state_;
  StreamList* from_list = Connection::in_stream(from) ? &stream_list(from) : nullptr;
  StreamList* to_list = Connection::in_stream(state) ? &stream_list(state) : nullptr;
  if (from_list != to_list) {
    if (from_list != nullptr) from_list->remove(connection);
    if (to_list != nullptr) to_list->add(connection);
  }
  if (!Connection::on_dirty_list(from) && Connection::on_dirty_list(state)) {
    connection.dirty_slot_ = static_cast<Slot>(dirty_.size());
    dirty_.push_back(&connection);
  }
  // Otherwise a connection leaves the dirty list only as the pass is
  // written, which empties the list as a whole, or as it closes.
  if (Connection::on_dirty_list(from) && state == State::closed) dirty_[connection.dirty_slot_] = nullptr;
  if (!Connection::draining(from) && Connection::draining(state)) drains_.start(&connection, Clock::now());
  if (Connection::draining(from) && !Connection::draining(state)) drains_.stop(&connection);
  connection.state_ = state;
}

bool WritePass::hand_out_owed(Connection& connection) {
  if (!connection.in_stream() || connection.owed_from_ == stream_.end()) return false;
  stream_.hand_out(connection.owed_from_, connection.queue_);
  connection.owed_from_ = stream_.end();
  return true;
}

bool WritePass::within_bound(Connection& connection) {
  // Every unsent byte, shared ones by their length, and the records that
  // hold them, beside what else the hub keeps for it.
  const SendQueue& queue = connection.queue_;
  const std::size_t held = queue.bytes() + queue.runs() * sizeof(PieceRun) +
                           connection.socket_.received_heap_bytes() + connection.kept_name_bytes_ +
                           (connection.kept_text_.empty() ? 0 : connection.kept_text_.ref().length);
  if (held <= kMaxQueuedBytes) return true;
  ended_(connection, Ending::aborted);
  return false;
}

void WritePass::after_queuing(Connection& connection) {
  if (!within_bound(connection)) return;
  budget_.settle(connection);
  // One waiting for room is written when the poller reports it.
  if (connection.state_ == State::idle) set_state(connection, State::dirty);
  check(connection);
}

bool WritePass::write_out(Connection& connection) {
  take_owed(connection);
  if (!connection.is_open()) return false;
  const std::size_t queued = connection.queue_.bytes();
  const bool written = connection.socket_.write(connection.queue_);
  budget_.settle(connection);
  if (!written) {
    ended_(connection, Ending::broken);
    return false;
  }
  // The kernel took something: the peer reads, however slowly.
  if (connection.draining() && connection.queue_.bytes() < queued) drains_.start(&connection, Clock::now());
  return true;
}

void WritePass::write_and_settle(Connection& connection) {
  if (!connection.is_open() || !write_out(connection)) return;
  const bool want = !connection.queue_.empty();
  if (connection.draining() && !want) {
    ended_(connection, Ending::written_out);
    return;
  }
  if (want != connection.watching_room_ && !set_interest(connection, want)) return;
  if (connection.draining()) {
    set_state(connection, State::draining);
  } else {
    set_state(connection, want ? State::waiting : State::idle);
  }
  check(connection);
}

bool WritePass::set_interest(Connection& connection, bool write) {
  if (!poller_.watch(connection.handle(), connection.id_, !connection.draining(), write)) {
    ended_(connection, Ending::aborted);
    return false;
  }
  connection.watching_room_ = write;
  return true;
}

void WritePass::trim_stream() {
  if (stream_.empty()) return;
  if (!waiting_.empty()) {
    if (stream_.bytes() <= kStreamKept) return;
    // Taking what it is owed may pass a connection's bound and end it.
    waiting_.visit([this](Connection& connection) { take_owed(connection); });
  }
  stream_.clear();
}

void WritePass::check([[maybe_unused]] const Connection& connection) const {
#ifndef NDEBUG
  if (!connection.is_open()) {
    assert(connection.holding_slot_ == kNoSlot && "a closed connection is still among the holders");
    assert(!writable_.holds(connection) && !waiting_.holds(connection) && "a closed connection is still in the stream");
    assert(!(connection.dirty_slot_ < dirty_.size() && dirty_[connection.dirty_slot_] == &connection) &&
           "a closed connection is still on the dirty list");
    assert(connection.queue_.empty());
    return;
  }
  assert((connection.queue_.empty() || connection.state_ != State::idle) &&
         "a connection with queued bytes is neither dirty, waiting nor draining");
  if (connection.in_stream()) {
    assert((connection.state_ == State::waiting ? waiting_ : writable_).holds(connection));
  }
  if (connection.on_dirty_list()) assert(dirty_[connection.dirty_slot_] == &connection);
#endif
}

}  // namespace tavrino
