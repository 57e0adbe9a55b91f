#include "net/text_store.h"

#include <cstring>
#include <new>

namespace tavrino {

namespace {
// One block holds a busy pass of chat. A text of half a block or more gets a
// block of its own, so a reader stalled on it does not pin its neighbours.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kOwnBlockFrom = kBlockSize / 2;
// Freed ordinary blocks kept for the next texts instead of going back to malloc.
constexpr std::size_t kSparesKept = 4;

void copy_in(TextBlock* block, std::string_view text) {
  if (!text.empty()) std::memcpy(block->bytes() + block->used, text.data(), text.size());
  block->used += text.size();
}
}  // namespace

TextStore::~TextStore() {
  if (current_ != nullptr) release(current_);
  for (TextBlock* block : spares_) ::operator delete(block);
}

TextBlock* TextStore::allocate(std::size_t capacity) {
  void* memory;
  if (capacity == kBlockSize && !spares_.empty()) {
    memory = spares_.back();
    spares_.pop_back();
  } else {
    memory = ::operator new(sizeof(TextBlock) + capacity);
  }
  auto* block = new (memory) TextBlock{this, 1, capacity, 0};
  held_ += capacity;
  return block;
}

void TextStore::free_block(TextBlock* block) {
  held_ -= block->capacity;
  if (block->capacity == kBlockSize && spares_.size() < kSparesKept) {
    spares_.push_back(block);
  } else {
    ::operator delete(block);
  }
}

SharedText TextStore::store(std::string_view text) {
  if (text.size() >= kOwnBlockFrom) return store_alone(text);
  if (current_ == nullptr || current_->capacity - current_->used < text.size()) {
    if (current_ != nullptr) release(current_);
    current_ = allocate(kBlockSize);
  }
  TextRef ref{current_, current_->used, text.size()};
  copy_in(current_, text);
  retain(current_);
  return SharedText(ref);
}

SharedText TextStore::store_alone(std::string_view text) {
  TextBlock* block = allocate(text.size());
  copy_in(block, text);
  return SharedText(TextRef{block, 0, text.size()});
}

}  // namespace tavrino
