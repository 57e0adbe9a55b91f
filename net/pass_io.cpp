#include "net/pass_io.h"

#include <algorithm>

#include "net/piece_pool.h"
#include "net/socket.h"

namespace tavrino {

PassIo::PassIo(Poller& poller, std::size_t budget) : poller_(poller), budget_(budget) {}

PassIo::~PassIo() = default;

SharedText PassIo::share(std::string_view text) {
  make_room(text.size());
  return store_.store(text);
}

SharedText PassIo::share_built(std::size_t size, const std::function<std::size_t(char*)>& write) {
  make_room(size);
  return store_.build_alone(size, write);
}

SharedText PassIo::share_alone(std::string_view text) {
  make_room(text.size());
  return store_.store_alone(text);
}

void PassIo::broadcast(std::string_view text) {
  if (text.empty()) return;
  SharedText shared = share(text);
  stream_.append(shared.ref());
}

void PassIo::broadcast_except(Socket& except, std::string_view text) {
  if (text.empty()) return;
  // What except is owed so far it takes now; this text it is never owed.
  except.take_owed();
  broadcast(text);
  except.owed_from_ = stream_.end();
}

void PassIo::join(Socket& socket) {
  socket.owed_from_ = stream_.end();
  socket.member_slot_ = static_cast<Socket::Slot>(writable_.size());
  socket.member_ = true;
  writable_.push_back(&socket);
}

void PassIo::swap_out(std::vector<Socket*>& list, Socket& socket, Socket::Slot Socket::*slot) {
  Socket* last = list.back();
  list[socket.*slot] = last;
  last->*slot = socket.*slot;
  list.pop_back();
}

void PassIo::leave(Socket& socket) {
  if (!socket.member_) return;
  swap_out(socket.waiting_ ? waiting_ : writable_, socket, &Socket::member_slot_);
  socket.member_ = false;
  socket.waiting_ = false;
}

template <typename Each>
void PassIo::visit(std::vector<Socket*>& list, Each each) {
  for (std::size_t i = 0; i < list.size();) {
    Socket* socket = list[i];
    each(*socket);
    if (i < list.size() && list[i] == socket) ++i;
  }
}

void PassIo::set_waiting(Socket& socket, bool waiting) {
  if (socket.waiting_ == waiting) return;
  swap_out(waiting ? writable_ : waiting_, socket, &Socket::member_slot_);
  std::vector<Socket*>& to = waiting ? waiting_ : writable_;
  socket.member_slot_ = static_cast<Socket::Slot>(to.size());
  to.push_back(&socket);
  socket.waiting_ = waiting;
}

void PassIo::trim_stream() {
  if (stream_.empty()) return;
  if (!waiting_.empty()) {
    if (stream_.bytes() <= kStreamKept) return;
    // Taking what it is owed may pass a socket's bound and close it.
    visit(waiting_, [](Socket& socket) { socket.take_owed(); });
  }
  stream_.clear();
}

void PassIo::hand_owed(Socket& socket) {
  stream_.hand_out(socket.owed_from_, socket.data_->output);
  socket.owed_from_ = stream_.end();
}

void PassIo::make_room(std::size_t bytes) {
  auto freeable = [this] { return held_bytes() - std::min(held_bytes(), stream_.bytes()); };
  while (freeable() + bytes > budget_ && !holding_.empty()) {
    Socket* largest = holding_.front();
    std::size_t most = largest->held_bytes();
    for (Socket* socket : holding_) {
      std::size_t held = socket->held_bytes();
      if (held > most) {
        largest = socket;
        most = held;
      }
    }
    largest->close();
  }
}

void PassIo::mark_dirty(Socket& socket) {
  socket.dirty_slot_ = static_cast<Socket::Slot>(dirty_.size());
  socket.dirty_ = true;
  dirty_.push_back(&socket);
}

void PassIo::note_holding(Socket& socket) {
  socket.holding_slot_ = static_cast<Socket::Slot>(holding_.size());
  holding_.push_back(&socket);
}

void PassIo::drop_holding(Socket& socket) {
  swap_out(holding_, socket, &Socket::holding_slot_);
  socket.holding_slot_ = Socket::kNotHolding;
}

void PassIo::forget(Socket& socket) {
  if (socket.dirty_) {
    dirty_[socket.dirty_slot_] = nullptr;
    socket.dirty_ = false;
  }
  if (socket.holding_slot_ != Socket::kNotHolding) drop_holding(socket);
}

void PassIo::flush_all() {
  // Those with replies of their own first (taking what they are owed with
  // them): a newcomer waits for its answers to take the next step of its
  // login, the rest only for the broadcasts. Index loop: a socket that fails
  // while writing forgets itself in place; it stays dirty while it is
  // written, so taking what it is owed does not mark it again.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Socket* socket = dirty_[i];
    if (socket == nullptr) continue;
    socket->flush();
    socket->dirty_ = false;
  }
  dirty_.clear();
  // Then every writable one takes what it is owed and is written in the same
  // visit. One that now has to wait for room moves to waiting_, one that
  // fails leaves the lists.
  if (!stream_.empty()) visit(writable_, [](Socket& socket) { socket.flush_owed(); });
  trim_stream();
}

void PassIo::shrink_lists() {
  dirty_.shrink_to_fit();
  holding_.shrink_to_fit();
  store_.drop_spares();
  PiecePool::drop_spare();
}

void PassIo::note_closed(std::uint64_t id) { closed_.push(id); }

std::uint64_t PassIo::take_first_closed() {
  std::uint64_t id = closed_.top();
  closed_.pop();
  return id;
}

}  // namespace tavrino
