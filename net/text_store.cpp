#include "net/text_store.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace tavrino {

namespace {
// One block holds a busy pass of chat. A text of half a block or more gets a
// block of its own, so a reader stalled on it does not pin its neighbours.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kOwnBlockFrom = kBlockSize / 2;
// A freed ordinary block kept for the next texts instead of going back to
// malloc: a busy room fills and frees about one per pass.
constexpr std::size_t kSparesKept = 1;
// Freed blocks of pages of their own kept for the next large texts: a room
// of long lines, or the nick list a storm of logins asks for again and
// again, would otherwise map, fault in and unmap fresh pages for each one.
// Up to this many, each of at most kLargeSpareMost bytes, and only while
// the hub is busy (drop_spares).
constexpr std::size_t kLargeSparesKept = 8;
constexpr std::size_t kLargeSpareMost = 1024 * 1024;

// A block on pages of its own spans its header and its capacity.
void unmap(TextBlock* block) { munmap(block, sizeof(TextBlock) + block->capacity); }

void copy_in(TextBlock* block, std::string_view text) {
  if (!text.empty()) std::memcpy(block->bytes() + block->used, text.data(), text.size());
  block->used += text.size();
}
}  // namespace

TextStore::~TextStore() {
  if (current_ != nullptr) release(current_);
  for (TextBlock* block : spares_) ::operator delete(block);
  drop_spares();
}

void TextStore::drop_spares() {
  for (TextBlock* block : large_spares_) unmap(block);
  large_spares_.clear();
  large_spares_.shrink_to_fit();
}

TextBlock* TextStore::reuse_large(std::size_t capacity) {
  // One that fits without wasting more than the text itself.
  for (std::size_t i = 0; i < large_spares_.size(); ++i) {
    TextBlock* block = large_spares_[i];
    if (block->capacity >= capacity && block->capacity <= 2 * capacity) {
      large_spares_[i] = large_spares_.back();
      large_spares_.pop_back();
      return block;
    }
  }
  return nullptr;
}

TextBlock* TextStore::allocate(std::size_t capacity, bool alone) {
  void* memory;
  bool mapped = alone && capacity >= kOwnBlockFrom;
  if (!alone && !spares_.empty()) {
    memory = spares_.back();
    spares_.pop_back();
  } else if (mapped) {
    // Large texts (long lines, the nick list of a big room) come and go in
    // storms; pages of their own go back to the system once the hub is
    // quiet, instead of leaving holes in the heap.
    if (TextBlock* spare = reuse_large(capacity)) {
      capacity = spare->capacity;
      memory = spare;
    } else {
      memory = mmap(nullptr, sizeof(TextBlock) + capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
    }
  } else {
    memory = ::operator new(sizeof(TextBlock) + capacity);
  }
  auto* block = new (memory) TextBlock{this, 1, capacity, 0, mapped};
  held_ += capacity;
  return block;
}

void TextStore::free_block(TextBlock* block) {
  held_ -= block->capacity;
  if (block->mapped) {
    if (large_spares_.size() < kLargeSparesKept && block->capacity <= kLargeSpareMost) {
      large_spares_.push_back(block);
    } else {
      unmap(block);
    }
  } else if (block->capacity == kBlockSize && spares_.size() < kSparesKept) {
    spares_.push_back(block);
  } else {
    ::operator delete(block);
  }
}

SharedText TextStore::store(std::string_view text) {
  if (text.size() >= kOwnBlockFrom) return store_alone(text);
  if (current_ == nullptr || current_->capacity - current_->used < text.size()) {
    if (current_ != nullptr) release(current_);
    current_ = allocate(kBlockSize, false);
  }
  TextRef ref{current_, current_->used, text.size()};
  copy_in(current_, text);
  retain(current_);
  return SharedText(ref);
}

SharedText TextStore::store_alone(std::string_view text) {
  TextBlock* block = allocate(text.size(), true);
  copy_in(block, text);
  return SharedText(TextRef{block, 0, text.size()});
}

SharedText TextStore::build_alone(std::size_t size, const std::function<std::size_t(char*)>& write) {
  TextBlock* block = allocate(size, true);
  block->used = write(block->bytes());
  return SharedText(TextRef{block, 0, block->used});
}

}  // namespace tavrino
