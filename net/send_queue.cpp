#include "net/send_queue.h"

#include <algorithm>

#include "net/text_store.h"

namespace tavrino {

namespace {
// A written front this long is cut off even while the rest still waits.
constexpr std::size_t kCompactFrom = 64;
}  // namespace

void SendQueue::retire_tail() {
  if (tail_.length > 0) pieces_.push_back(tail_);
  tail_ = {nullptr, 0, 0};
}

void SendQueue::add_piece(const TextRef& text) {
  if (text.length == 0) return;
  retire_tail();
  TextStore::retain(text.block);
  tail_ = {text.block, text.offset, text.length};
  bytes_ += text.length;
}

void SendQueue::add_own(std::string_view text) {
  if (text.empty()) return;
  own_ += text;
  bytes_ += text.size();
  if (tail_.length > 0 && tail_.block == nullptr) {
    tail_.length += text.size();
  } else {
    retire_tail();
    tail_ = {nullptr, 0, text.size()};
  }
}

std::size_t SendQueue::gather(iovec* pieces, std::size_t max) const {
  std::size_t count = 0;
  const char* own = own_.data() + own_sent_;
  auto put = [&](const Piece& piece) {
    const char* at = piece.block == nullptr ? own : piece.block->bytes() + piece.offset;
    if (piece.block == nullptr) own += piece.length;
    pieces[count++] = {const_cast<char*>(at), piece.length};
  };
  for (std::size_t i = front_; i < pieces_.size() && count < max; ++i) put(pieces_[i]);
  if (tail_.length > 0 && count < max) put(tail_);
  return count;
}

std::size_t SendQueue::consume(std::size_t written) {
  std::size_t own_written = 0;
  bytes_ -= written;
  while (written > 0) {
    bool is_tail = front_ == pieces_.size();
    Piece& piece = is_tail ? tail_ : pieces_[front_];
    std::size_t taken = std::min(written, piece.length);
    written -= taken;
    piece.length -= taken;
    if (piece.block == nullptr) {
      own_sent_ += static_cast<std::uint32_t>(taken);
      own_written += taken;
    } else {
      piece.offset += taken;
    }
    if (piece.length > 0) break;
    if (piece.block != nullptr) TextStore::release(piece.block);
    if (is_tail) {
      tail_ = {nullptr, 0, 0};
      break;
    }
    ++front_;
  }
  if (bytes_ == 0) {
    drained();
  } else {
    if (front_ >= kCompactFrom && front_ * 2 >= pieces_.size()) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
    }
    if (own_sent_ >= 4096 && own_sent_ * 2 >= own_.size()) {
      own_.erase(0, own_sent_);
      own_sent_ = 0;
    }
  }
  return own_written;
}

std::size_t SendQueue::clear() {
  std::size_t own = own_bytes();
  for (std::size_t i = front_; i < pieces_.size(); ++i) {
    if (pieces_[i].block != nullptr) TextStore::release(pieces_[i].block);
  }
  if (tail_.length > 0 && tail_.block != nullptr) TextStore::release(tail_.block);
  bytes_ = 0;
  drained();
  return own;
}

void SendQueue::drained() {
  tail_ = {nullptr, 0, 0};
  // An emptied queue keeps no piece list: a reader that takes one run of chat
  // each pass needs only its newest piece, which is kept apart, and anything
  // more would let the busiest pass set what an idle room holds.
  // A plain "= {}" would only clear it and keep its capacity.
  std::vector<Piece>().swap(pieces_);
  front_ = 0;
  // Own bytes are replies and private messages: rare enough that an idle
  // user is better off without a buffer for them.
  own_.clear();
  own_.shrink_to_fit();
  own_sent_ = 0;
}

}  // namespace tavrino
