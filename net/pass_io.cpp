#include "net/pass_io.h"

#include "net/socket.h"

namespace tavrino {

PassIo::PassIo(Poller& poller) : poller_(poller) {}

PassIo::~PassIo() = default;

void PassIo::hold(std::shared_ptr<const std::string> text) { held_.push_back(std::move(text)); }

void PassIo::mark_dirty(Socket& socket) {
  socket.dirty_slot_ = dirty_.size();
  socket.dirty_ = true;
  dirty_.push_back(&socket);
}

void PassIo::forget(Socket& socket) {
  if (!socket.dirty_) return;
  dirty_[socket.dirty_slot_] = nullptr;
  socket.dirty_ = false;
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
  held_.clear();
  directed_.reset();
  shared_.reset();
}

void PassIo::note_closed(std::uint64_t id) { closed_.push(id); }

std::uint64_t PassIo::take_first_closed() {
  std::uint64_t id = closed_.top();
  closed_.pop();
  return id;
}

}  // namespace tavrino
