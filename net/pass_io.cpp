#include "net/pass_io.h"

#include "net/socket.h"

namespace tavrino {

PassIo::PassIo(Poller& poller, std::size_t budget) : poller_(poller), budget_(budget) {}

PassIo::~PassIo() = default;

SharedText PassIo::share(std::string_view text) {
  make_room(text.size());
  return store_.store(text);
}

SharedText PassIo::share_alone(std::string_view text) {
  make_room(text.size());
  return store_.store_alone(text);
}

void PassIo::make_room(std::size_t bytes) {
  while (held_bytes() + bytes > budget_ && !holding_.empty()) {
    Socket* largest = holding_.front();
    for (Socket* socket : holding_) {
      if (socket->queued_bytes() > largest->queued_bytes()) largest = socket;
    }
    largest->close();
  }
}

void PassIo::mark_dirty(Socket& socket) {
  socket.dirty_slot_ = dirty_.size();
  socket.dirty_ = true;
  dirty_.push_back(&socket);
}

void PassIo::note_holding(Socket& socket) {
  socket.holding_slot_ = holding_.size();
  holding_.push_back(&socket);
}

void PassIo::drop_holding(Socket& socket) {
  Socket* last = holding_.back();
  holding_[socket.holding_slot_] = last;
  last->holding_slot_ = socket.holding_slot_;
  holding_.pop_back();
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
  // Index loop: a socket that fails while writing forgets itself in place.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Socket* socket = dirty_[i];
    if (socket == nullptr) continue;
    socket->dirty_ = false;
    socket->flush();
  }
  dirty_.clear();
}

void PassIo::note_closed(std::uint64_t id) { closed_.push(id); }

std::uint64_t PassIo::take_first_closed() {
  std::uint64_t id = closed_.top();
  closed_.pop();
  return id;
}

}  // namespace tavrino
