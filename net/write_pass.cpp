#include "net/write_pass.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "net/budget.h"
#include "net/connection.h"
#include "net/limits.h"
#include "net/poller.h"
#include "net/watch_id.h"

namespace tavrino {

WritePass::WritePass(Poller& poller, Budget& budget, Clock::duration drain, std::size_t bound)
    : poller_(poller), budget_(budget), bound_(bound), drains_(drain) {}

namespace {
// Microseconds on a clock that wraps every 71 minutes: the differences the
// holds read are of a few seconds at most.
std::uint32_t micros(WritePass::Clock::time_point at) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}
constexpr std::uint32_t kSecondUs = 1000000;
}  // namespace

void WritePass::enter(Connection& connection, Clock::time_point now) {
  Writing& writing = connection.writing;
  writing.owed_from = stream_.end();
  // Never written: as if long ago, so its first text goes at once.
  writing.written_us = micros(now) - (std::uint32_t{1} << 31);
  pace(connection);
  set_state(connection, State::idle);
}

void WritePass::pace(Connection& connection) {
  Writing& writing = connection.writing;
  std::uint32_t min_rtt_us = 0;
  std::uint32_t segment = 0;
  if (!connection.socket.path(min_rtt_us, segment)) return;
  const auto min_rtt = std::chrono::microseconds(min_rtt_us);
  writing.hold_us =
      min_rtt < kPacedFrom ? 0 : static_cast<std::uint16_t>(std::min(min_rtt / 2, kHoldMost).count());
  writing.segment = static_cast<std::uint16_t>(std::min<std::uint32_t>(segment, UINT16_MAX));
}

void WritePass::leave(Connection& connection) {
  set_state(connection, State::closed);
  connection.writing.queue.clear();
  check(connection);
}

void WritePass::add_for_everyone(const TextRef& text) { stream_.append(text); }

Ending WritePass::take_owed(Connection& connection) {
  // Only those in the stream are owed anything; a closed one left every list.
  return hand_out_owed(connection) ? after_queuing(connection) : Ending::none;
}

void WritePass::owe_from_now(Connection& connection) const { connection.writing.owed_from = stream_.end(); }

Ending WritePass::queue_own(Connection& connection, std::string_view text) {
  if (Ending ending = take_owed(connection); ending != Ending::none) return ending;
  connection.writing.queue.add_own(text);
  return after_queuing(connection);
}

Ending WritePass::queue_shared(Connection& connection, const TextRef& text) {
  if (Ending ending = take_owed(connection); ending != Ending::none) return ending;
  connection.writing.queue.add_shared(text);
  return after_queuing(connection);
}

Ending WritePass::close_after_reply(Connection& connection, Clock::time_point now) {
  // What it is owed so far comes before the end; nothing after it does.
  if (Ending ending = take_owed(connection); ending != Ending::none) return ending;
  // With nothing to write, it is done now, and the sweep of this pass takes it.
  if (connection.writing.queue.empty()) return Ending::finished;
  set_state(connection, State::draining_dirty);
  drains_.start(connection, now);
  // Its input is no longer watched.
  return set_interest(connection, connection.writing.watching_room) ? Ending::none : Ending::aborted;
}

void WritePass::on_writable(Connection& connection) {
  switch (connection.writing.state) {
    case State::idle:
    case State::waiting:
    case State::held:
      set_state(connection, State::dirty);
      break;
    case State::draining:
      set_state(connection, State::draining_dirty);
      break;
    default:
      break;
  }
}

const std::vector<WritePass::Ended>& WritePass::flush(Clock::time_point now) {
  ended_.clear();
  // Those with replies of their own first (taking what they are owed with
  // them): a newcomer waits for its answers to take the next step of its
  // login, the rest only for the broadcasts. Index loop: one whose writing
  // ends leaves a null in place; it stays dirty while it is written, so
  // taking what it is owed does not list it again.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Connection* connection = dirty_[i];
    if (connection == nullptr) continue;
    assert(Writing::on_dirty_list(connection->writing.state));
    write_or_hold(*connection, now);
  }
  dirty_.clear();
  // Then every writable one takes what it is owed and is written in the same
  // visit. One that now has to wait for room moves to waiting_, one that
  // ends leaves the lists.
  if (!stream_.empty()) {
    writable_.visit([this, now](Connection& connection) {
      if (!hand_out_owed(connection)) return;
      if (within_bound(connection)) {
        write_or_hold(connection, now);
      } else {
        end_writing(connection, Ending::aborted);
      }
    });
  }
  // Whatever is held and whose hold is over goes now; the rest waits, and
  // the loop wakes for the first of them.
  hold_over_.reset();
  if (!held_.empty()) {
    const std::uint32_t now_us = micros(now);
    std::uint32_t soonest = UINT32_MAX;
    held_.visit([&](Connection& connection) {
      write_or_hold(connection, now);
      const Writing& writing = connection.writing;
      if (writing.state != State::held) return;
      // Held from the later of its last write and its oldest byte: the
      // hold ends at the earlier of the two ends.
      const std::uint32_t waited = std::max(now_us - writing.written_us, now_us - writing.held_us);
      soonest = std::min<std::uint32_t>(soonest, writing.hold_us - std::min<std::uint32_t>(waited, writing.hold_us));
    });
    if (soonest != UINT32_MAX) hold_over_ = now + std::chrono::microseconds(soonest);
  }
  trim_stream();
  return ended_;
}

const std::vector<WritePass::Ended>& WritePass::expire(Clock::time_point now) {
  ended_.clear();
  // A peer that stopped reading: what it was owed is dropped with it.
  while (Connection* stalled = drains_.take_expired(now)) end_writing(*stalled, Ending::aborted);
  return ended_;
}

std::size_t WritePass::queued_bytes(const Connection& connection) const {
  const Writing& writing = connection.writing;
  return writing.queue.bytes() + (connection.in_stream() ? static_cast<std::size_t>(stream_.end() - writing.owed_from) : 0);
}

void WritePass::shrink_lists() {
  dirty_.shrink_to_fit();
  held_.shrink_to_fit();
  writable_.shrink_to_fit();
  waiting_.shrink_to_fit();
  drains_.shrink_to_fit();
  ended_.shrink_to_fit();
}

void WritePass::set_state(Connection& connection, State state) {
  Writing& writing = connection.writing;
  const State from = writing.state;
  if (from == state) return;
  // Draining, the stream slot is the drains'; it is given back first.
  if (Writing::draining(from) && !Writing::draining(state)) drains_.stop(connection);
  StreamList* from_list = Writing::in_stream(from) ? &stream_list(from) : nullptr;
  StreamList* to_list = Writing::in_stream(state) ? &stream_list(state) : nullptr;
  if (from_list != to_list) {
    if (from_list != nullptr) from_list->remove(connection);
    if (to_list != nullptr) to_list->add(connection);
  }
  // Held, the dirty slot is the held list's; it is given back first.
  if (from == State::held) held_.remove(connection);
  if (state == State::held) held_.add(connection);
  if (!Writing::on_dirty_list(from) && Writing::on_dirty_list(state)) {
    writing.dirty_slot = static_cast<Slot>(dirty_.size());
    dirty_.push_back(&connection);
  }
  // Otherwise a connection leaves the dirty list only as the pass is
  // written, which empties the list as a whole, or as it closes.
  if (Writing::on_dirty_list(from) && state == State::closed) dirty_[writing.dirty_slot] = nullptr;
  writing.state = state;
}

bool WritePass::hand_out_owed(Connection& connection) {
  Writing& writing = connection.writing;
  if (!Writing::in_stream(writing.state) || writing.owed_from == stream_.end()) return false;
  stream_.hand_out(writing.owed_from, writing.queue);
  writing.owed_from = stream_.end();
  return true;
}

bool WritePass::within_bound(const Connection& connection) const {
  // Every unsent byte, shared ones by their length, and the records that
  // hold them, beside what else the hub keeps for it.
  const SendQueue& queue = connection.writing.queue;
  const std::size_t held = queue.bytes() + queue.runs() * sizeof(PieceRun) + connection.socket.received_heap_bytes() +
                           connection.kept_name_bytes + (connection.kept_text.empty() ? 0 : connection.kept_text.ref().length);
  return held <= bound_ + allowance_;
}

Ending WritePass::after_queuing(Connection& connection) {
  if (!within_bound(connection)) return Ending::aborted;
  budget_.settle(connection);
  // One waiting for room is written when the poller reports it.
  if (connection.writing.state == State::idle) set_state(connection, State::dirty);
  check(connection);
  return Ending::none;
}

void WritePass::end_writing(Connection& connection, Ending ending) {
  leave(connection);
  ended_.push_back({&connection, ending});
}

bool WritePass::write_out(Connection& connection, Clock::time_point now, std::size_t most, bool& all) {
  if (Ending ending = take_owed(connection); ending != Ending::none) {
    end_writing(connection, ending);
    return false;
  }
  SendQueue& queue = connection.writing.queue;
  const std::size_t queued = queue.bytes();
  const bool written = connection.socket.write(queue, most, all);
  budget_.settle(connection);
  if (!written) {
    end_writing(connection, Ending::dropped);
    return false;
  }
  // A paced connection's path is read again once a second it is written in.
  Writing& writing = connection.writing;
  const std::uint32_t now_us = micros(now);
  if (writing.hold_us != 0 && now_us / kSecondUs != writing.written_us / kSecondUs) pace(connection);
  writing.written_us = now_us;
  // The kernel took something: the peer reads, however slowly.
  if (connection.draining() && queue.bytes() < queued) drains_.start(connection, now);
  return true;
}

void WritePass::write_and_settle(Connection& connection, Clock::time_point now, std::size_t most) {
  bool all = false;
  if (!connection.is_open() || !write_out(connection, now, most, all)) return;
  const bool left = !connection.writing.queue.empty();
  if (connection.draining() && !left) {
    end_writing(connection, Ending::finished);
    return;
  }
  // Only what the kernel would not take waits for room.
  const bool room = left && !all;
  if (room != connection.writing.watching_room && !set_interest(connection, room)) {
    end_writing(connection, Ending::aborted);
    return;
  }
  if (connection.draining()) {
    set_state(connection, State::draining);
  } else if (!left) {
    set_state(connection, State::idle);
  } else {
    set_state(connection, room ? State::waiting : State::held);
  }
  check(connection);
}

void WritePass::write_or_hold(Connection& connection, Clock::time_point now) {
  Writing& writing = connection.writing;
  const std::uint32_t now_us = micros(now);
  const bool held = writing.state == State::held;
  if (writing.hold_us == 0 || connection.draining() || now_us - writing.written_us >= writing.hold_us ||
      (held && now_us - writing.held_us >= writing.hold_us)) {
    write_and_settle(connection, now);
    return;
  }
  // What waits from now on waits since now, unless it waited already.
  if (!held) {
    writing.held_us = now_us;
    ++holds_;
  }
  const std::size_t whole = queued_bytes(connection) / writing.segment * writing.segment;
  if (whole > 0) {
    write_and_settle(connection, now, whole);
  } else if (!held) {
    set_state(connection, State::held);
    check(connection);
  }
}

bool WritePass::set_interest(Connection& connection, bool write) {
  if (!poller_.watch(connection.handle(), watch_id(Watched::connection, &connection), !connection.draining(), write)) {
    return false;
  }
  connection.writing.watching_room = write;
  return true;
}

void WritePass::trim_stream() {
  if (stream_.empty()) return;
  if (!waiting_.empty()) {
    if (stream_.bytes() <= kStreamKept) return;
    // Taking what it is owed may pass a connection's bound and end it.
    waiting_.visit([this](Connection& connection) {
      if (Ending ending = take_owed(connection); ending != Ending::none) end_writing(connection, ending);
    });
  }
  stream_.clear();
}

void WritePass::check([[maybe_unused]] const Connection& connection) const {
#ifndef NDEBUG
  const Writing& writing = connection.writing;
  if (!connection.is_open()) {
    assert(!writable_.holds(connection) && !waiting_.holds(connection) && "a closed connection is still in the stream");
    assert(writing.stream_slot == kNoSlot && "a closed connection still has a place in a list");
    assert(!(writing.dirty_slot < dirty_.size() && dirty_[writing.dirty_slot] == &connection) &&
           "a closed connection is still on the dirty list");
    assert(writing.queue.empty());
    return;
  }
  assert((writing.queue.empty() || writing.state != State::idle) &&
         "a connection with queued bytes is neither dirty, waiting nor draining");
  if (connection.in_stream()) assert((writing.state == State::waiting ? waiting_ : writable_).holds(connection));
  if (Writing::on_dirty_list(writing.state)) assert(dirty_[writing.dirty_slot] == &connection);
  if (writing.state == State::held) assert(held_.holds(connection));
#endif
}

}  // namespace tavrino
