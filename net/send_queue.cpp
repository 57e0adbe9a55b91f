#include "net/send_queue.h"

#include <algorithm>

#include "net/string_heap.h"
#include "net/text_store.h"

namespace tavrino {

void SendQueue::retire_tail() {
  if (tail_.length == 0) return;
  if (last_run_full()) {
    auto* run = new PieceRun;
    ++runs_;
    if (last_ == nullptr) {
      first_ = run;
    } else {
      last_->next = run;
    }
    last_ = run;
    back_ = 0;
  }
  last_->pieces[back_++] = tail_;
  tail_ = {nullptr, 0, 0};
}

void SendQueue::add_piece(const TextRef& text) {
  if (text.length == 0) return;
  retire_tail();
  TextStore::retain(text.block);
  tail_ = {text.block, text.offset, text.length};
  bytes_ += text.length;
  referenced_capacity_ += text.block->capacity;
}

void SendQueue::add_own(std::string_view text) {
  if (text.empty()) return;
  if (!own_) own_ = make_slab<std::string>();
  *own_ += text;
  const auto size = static_cast<std::uint32_t>(text.size());
  bytes_ += size;
  if (tail_.length > 0 && tail_.block == nullptr) {
    tail_.length += size;
  } else {
    retire_tail();
    tail_ = {nullptr, 0, size};
  }
}

template <typename Each>
void SendQueue::for_each_piece(Each each) const {
  std::uint32_t at = front_;
  for (const PieceRun* run = first_; run != nullptr; run = run->next, at = 0) {
    const std::uint32_t end = run == last_ ? back_ : PieceRun::kPieces;
    for (; at < end; ++at) {
      if (!each(run->pieces[at])) return;
    }
  }
  if (tail_.length > 0) each(tail_);
}

std::size_t SendQueue::gather(iovec* pieces, std::size_t max) const {
  std::size_t count = 0;
  const char* own = own_ ? own_->data() + own_sent_ : nullptr;
  for_each_piece([&](const Piece& piece) {
    if (count == max) return false;
    const char* at = piece.block == nullptr ? own : piece.block->bytes() + piece.offset;
    if (piece.block == nullptr) own += piece.length;
    pieces[count++] = {const_cast<char*>(at), piece.length};
    return true;
  });
  return count;
}

std::size_t SendQueue::private_bytes() const {
  // A string short enough to live inside the queue costs no heap.
  const std::size_t own = own_ ? sizeof(std::string) + string_heap(own_->capacity()) : 0;
  return own + runs_ * sizeof(PieceRun);
}

std::size_t SendQueue::own_growth(std::size_t size) const {
  const std::size_t had = own_ ? own_->capacity() : string_inside();
  const std::size_t needed = (own_ ? own_->size() : 0) + size;
  std::size_t grown = own_ ? 0 : sizeof(std::string);
  if (needed > had) {
    // A string grows to twice what it had, or to what it needs if that is more.
    grown += string_heap(std::max(needed, 2 * had)) - string_heap(had);
  }
  // Bytes of its own after a tail of its own bytes only lengthen the tail.
  const bool new_piece = !(tail_.length > 0 && tail_.block == nullptr);
  return grown + (new_piece && tail_retires_into_new_run() ? sizeof(PieceRun) : 0);
}

std::size_t SendQueue::shared_growth(const TextRef& text) const {
  if (tail_.block == text.block && tail_.offset + tail_.length == text.offset) return 0;
  if (text.length < kCopiedBelow) return own_growth(text.length);
  return tail_retires_into_new_run() ? sizeof(PieceRun) : 0;
}

std::size_t SendQueue::shared_charge() const {
  // Pieces next to each other mostly refer to one block (a run of one
  // answer asked for again and again): its share is worked out once a run.
  std::size_t charge = 0;
  const TextBlock* block = nullptr;
  std::size_t pieces = 0;
  for_each_piece([&](const Piece& piece) {
    if (piece.block == nullptr) return true;
    if (piece.block != block) {
      if (block != nullptr) charge += pieces * block->share();
      block = piece.block;
      pieces = 0;
    }
    ++pieces;
    return true;
  });
  if (block != nullptr) charge += pieces * block->share();
  return charge;
}

void SendQueue::let_go(const Piece& piece) {
  referenced_capacity_ -= piece.block->capacity;
  TextStore::release(piece.block);
}

void SendQueue::consume(std::size_t written) {
  bytes_ -= static_cast<std::uint32_t>(written);
  while (written > 0) {
    bool is_tail = first_ == nullptr;
    Piece& piece = is_tail ? tail_ : first_->pieces[front_];
    const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(written, piece.length));
    written -= taken;
    piece.length -= taken;
    if (piece.block == nullptr) {
      own_sent_ += taken;
    } else {
      piece.offset += taken;
    }
    if (piece.length > 0) break;
    if (piece.block != nullptr) let_go(piece);
    if (is_tail) {
      tail_ = {nullptr, 0, 0};
      break;
    }
    drop_front();
  }
  if (bytes_ == 0) {
    drained();
  } else {
    if (own_sent_ >= 4096 && own_sent_ * 2 >= own_->size()) {
      own_->erase(0, own_sent_);
      own_sent_ = 0;
    }
  }
}

void SendQueue::drop_front() {
  if (++front_ < (first_ == last_ ? back_ : PieceRun::kPieces)) return;
  PieceRun* done = first_;
  first_ = done->next;
  if (first_ == nullptr) {
    last_ = nullptr;
    back_ = 0;
  }
  front_ = 0;
  --runs_;
  delete done;
}

void SendQueue::clear() {
  // A queue closed full may hold a quarter of a million pieces, mostly
  // runs of them referring to one block: each block is let go of once a
  // run, and each run of records is given back whole.
  TextBlock* block = nullptr;
  std::uint32_t pieces = 0;
  const auto let_go_run = [&](TextBlock* next) {
    if (block != nullptr) TextStore::release(block, pieces);
    block = next;
    pieces = 0;
  };
  for (std::uint32_t at = front_; first_ != nullptr; at = 0) {
    const std::uint32_t end = first_ == last_ ? back_ : PieceRun::kPieces;
    for (; at < end; ++at) {
      TextBlock* next = first_->pieces[at].block;
      if (next == nullptr) continue;
      if (next != block) let_go_run(next);
      ++pieces;
    }
    PieceRun* done = first_;
    first_ = done->next;
    delete done;
  }
  if (tail_.length > 0 && tail_.block != nullptr) {
    if (tail_.block != block) let_go_run(tail_.block);
    ++pieces;
  }
  let_go_run(nullptr);
  last_ = nullptr;
  front_ = back_ = runs_ = 0;
  referenced_capacity_ = 0;
  bytes_ = 0;
  drained();
}

void SendQueue::drained() {
  // Every run was given back as its last piece was written.
  tail_ = {nullptr, 0, 0};
  // Own bytes are replies and private messages: rare enough that an idle
  // user is better off without a buffer for them.
  own_.reset();
  own_sent_ = 0;
}

}  // namespace tavrino
