#include "net/pass_io.h"

#include <algorithm>
#include <cstring>

#include "net/socket.h"

namespace tavrino {

namespace {
// Texts are small; one block holds a busy pass. A larger text gets a block of its own.
constexpr std::size_t kBlockSize = 64 * 1024;
// Blocks kept for the next pass instead of freed.
constexpr std::size_t kBlocksKept = 4;
}  // namespace

PassIo::PassIo(Poller& poller) : poller_(poller) {}

PassIo::~PassIo() = default;

std::string_view PassIo::store(std::string_view text) {
  while (current_ < blocks_.size() && blocks_[current_].size - blocks_[current_].used < text.size()) {
    ++current_;
  }
  if (current_ == blocks_.size()) {
    std::size_t size = std::max(text.size(), kBlockSize);
    blocks_.push_back(Block{std::make_unique<char[]>(size), size, 0});
  }
  Block& block = blocks_[current_];
  char* at = block.bytes.get() + block.used;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  block.used += text.size();
  return {at, text.size()};
}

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
  // Keep a few ordinary blocks for the next pass; oversized ones go.
  std::erase_if(blocks_, [](const Block& block) { return block.size != kBlockSize; });
  if (blocks_.size() > kBlocksKept) blocks_.resize(kBlocksKept);
  for (Block& block : blocks_) block.used = 0;
  current_ = 0;
}

void PassIo::note_closed(std::uint64_t id) { closed_.push(id); }

std::uint64_t PassIo::take_first_closed() {
  std::uint64_t id = closed_.top();
  closed_.pop();
  return id;
}

}  // namespace tavrino
