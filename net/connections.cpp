#include "net/connections.h"

#include <algorithm>

#include "net/piece_pool.h"
#include "net/poller.h"

namespace tavrino {

void Connections::Release::operator()(Connection* connection) const {
  connections->discard(*connection);
  delete connection;
}

Connections::Connections(Poller& poller, const Limits& limits)
    : poller_(poller),
      budget_(store_, limits.budget),
      write_pass_(poller, budget_, limits.drain,
                  [this](Connection& connection, WritePass::Ending ending) { finish(connection, ending); }),
      lingering_(poller, limits) {}

Connections::Owned Connections::adopt(int handle, std::uint64_t id) {
  Owned connection(new Connection(handle, id), Release{this});
  write_pass_.enter(*connection);
  if (!poller_.add(handle, id)) close(*connection);
  return connection;
}

SharedText Connections::share(std::string_view text) {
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
  write_pass_.take_owed(except);
  broadcast(text);
  write_pass_.owe_from_now(except);
}

void Connections::send_text(Connection& connection, std::string_view text) {
  if (!connection.is_open() || connection.draining() || text.empty()) return;
  make_room(connection.queue_.own_growth(text.size()));
  // The budget may have closed this very connection to make that room.
  if (!connection.is_open()) return;
  write_pass_.queue_own(connection, text);
}

void Connections::send_shared(Connection& connection, const TextRef& text) {
  if (!connection.is_open() || connection.draining() || text.length == 0) return;
  // A reference costs its record, or its bytes when it is copied.
  make_room(connection.queue_.shared_growth(text));
  if (!connection.is_open()) return;
  write_pass_.queue_shared(connection, text);
}

void Connections::close(Connection& connection) {
  if (!connection.is_open()) return;
  connection.socket_.close();
  closed(connection);
}

void Connections::close_after_reply(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  write_pass_.close_after_reply(connection);
  if (!connection.draining()) return;
  // Nothing more is read: what it sent after its last command goes.
  connection.socket_.drop_received();
  budget_.settle(connection);
}

void Connections::receive(Connection& connection) {
  if (!connection.is_open() || connection.draining()) return;
  switch (connection.socket_.receive()) {
    case Socket::Received::bytes:
      budget_.settle(connection);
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

std::string Connections::take_received(Connection& connection) {
  std::string taken = connection.socket_.take_received();
  budget_.settle(connection);
  return taken;
}

void Connections::keep_unframed(Connection& connection, std::string rest) {
  // Closing after its reply, it reads nothing more: the rest would only be held.
  if (!connection.is_open() || connection.draining()) return;
  connection.socket_.keep_unframed(std::move(rest));
  budget_.settle(connection);
}

void Connections::keep(Connection& connection, std::size_t name_bytes, SharedText text) {
  if (!connection.is_open()) return;
  connection.kept_name_bytes_ = static_cast<std::uint32_t>(name_bytes);
  connection.kept_text_ = std::move(text);
  budget_.settle(connection);
}

void Connections::expire(Clock::time_point now) {
  write_pass_.expire(now);
  lingering_.expire(now);
}

std::optional<Connections::Clock::time_point> Connections::next_deadline() const {
  return earliest(write_pass_.next_deadline(), lingering_.next_deadline());
}

void Connections::shrink_lists() {
  write_pass_.shrink_lists();
  budget_.shrink_lists();
  closed_.shrink_to_fit();
}

void Connections::check() const { budget_.check(PiecePool::live_runs()); }

std::uint64_t Connections::take_first_closed() {
  std::pop_heap(closed_.begin(), closed_.end(), std::greater<>());
  const std::uint64_t id = closed_.back();
  closed_.pop_back();
  return id;
}

void Connections::discard(Connection& connection) {
  if (!connection.is_open()) return;
  connection.socket_.release();
  closed(connection);
}

void Connections::make_room(std::size_t bytes) {
  // Worked out once: each close then takes off what it really freed.
  std::size_t excess = budget_.excess(bytes, write_pass_.stream());
  while (excess > 0) {
    Connection* largest = budget_.largest();
    if (largest == nullptr) return;
    const std::size_t before = budget_.held_bytes();
    close(*largest);
    excess -= std::min(excess, before - budget_.held_bytes());
  }
}

void Connections::finish(Connection& connection, WritePass::Ending ending) {
  switch (ending) {
    case WritePass::Ending::broken:
      connection.socket_.release();
      closed(connection);
      break;
    case WritePass::Ending::aborted:
      close(connection);
      break;
    case WritePass::Ending::written_out:
      end_after_reply(connection);
      break;
  }
}

void Connections::end_after_reply(Connection& connection) {
  if (connection.socket_.peer_finished()) {
    // Its end of stream has been read: nothing unread is left to reset it.
    connection.socket_.close_after_shutdown();
  } else {
    const int handle = connection.socket_.hand_over_after_shutdown();
    lingering_.take(handle, connection.id(), Clock::now());
  }
  closed(connection);
}

void Connections::closed(Connection& connection) {
  connection.queue_.clear();
  connection.kept_text_.reset();
  connection.kept_name_bytes_ = 0;
  budget_.forget(connection);
  write_pass_.leave(connection);
  closed_.push_back(connection.id());
  std::push_heap(closed_.begin(), closed_.end(), std::greater<>());
}

}  // namespace tavrino
