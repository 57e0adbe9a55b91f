#include "net/text_store.h"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "net/slab_pool.h"

namespace tavrino {

namespace {
// Blocks of a page or more get pages of their own, which go back to the
// system when the block is freed. Blocks come and go with the traffic (a
// busy pass fills one, a storm of logins builds one nick list after
// another); from the heap they would leave holes that the users' small,
// lasting records fill, and a room that has gone idle would keep pages it
// hardly uses.
constexpr std::size_t kMappedFrom = 4096;
// Small blocks that last (a user's published info, a small room's nick
// list, the hub's constant texts) come from slabs of blocks of about their
// size, in steps of kSlabStep up to kSlabbedUpTo with their header: from the
// heap, each would sit among what a storm of logins makes and drops there,
// and keep its page after the storm.
constexpr std::size_t kSlabStep = 32;
constexpr std::size_t kSlabbedUpTo = 512;
constexpr std::size_t kSlabClasses = kSlabbedUpTo / kSlabStep;

template <std::size_t... Class>
std::array<SlabPool, sizeof...(Class)> make_pools(std::index_sequence<Class...>) {
  return {SlabPool((Class + 1) * kSlabStep)...};
}
// This thread's slab of blocks of total bytes, header included.
SlabPool& pool_for(std::size_t total) {
  thread_local std::array<SlabPool, kSlabClasses> pools = make_pools(std::make_index_sequence<kSlabClasses>{});
  return pools[(total - 1) / kSlabStep];
}
// A text of half a block or more gets a block of its own, so a reader
// stalled on it does not pin its neighbours.
constexpr std::size_t kBlockSize = TextStore::kBlockCapacity;
constexpr std::size_t kOwnBlockFrom = kBlockSize / 2;
// Freed mapped blocks kept for the next texts while the hub is busy
// (drop_spares): a busy room fills and frees block after block, and long
// lines or a storm's nick lists would otherwise map, fault in and unmap
// fresh pages for each one. Up to this many, each of at most kSpareMost.
constexpr std::size_t kSparesKept = 8;
constexpr std::size_t kSpareMost = 1024 * 1024;

// A block on pages of its own spans its header and its capacity.
void unmap(TextBlock* block) { munmap(block, sizeof(TextBlock) + block->capacity); }

void copy_in(TextBlock* block, std::string_view text) {
  if (!text.empty()) std::memcpy(block->bytes() + block->used, text.data(), text.size());
  block->used += static_cast<std::uint32_t>(text.size());
}
}  // namespace

TextStore::~TextStore() {
  if (current_ != nullptr) release(current_);
  current_ = nullptr;
  drop_spares();
}

void TextStore::drop_spares() {
  // The block being filled goes too when only the store still refers to it:
  // a quiet room has no use for it, and the next text starts a new one.
  if (current_ != nullptr && current_->refs == 1) {
    release(current_);
    current_ = nullptr;
  }
  for (TextBlock* block : spares_) unmap(block);
  spares_.clear();
  spares_.shrink_to_fit();
  for (std::size_t total = kSlabStep; total <= kSlabbedUpTo; total += kSlabStep) pool_for(total).drop_spare();
}

TextBlock* TextStore::reuse_spare(std::size_t capacity) {
  // One that fits without wasting more than the text itself.
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    TextBlock* block = spares_[i];
    if (block->capacity >= capacity && block->capacity <= 2 * capacity) {
      spares_[i] = spares_.back();
      spares_.pop_back();
      return block;
    }
  }
  return nullptr;
}

TextBlock* TextStore::allocate(std::size_t capacity) {
  void* memory;
  const std::size_t total = sizeof(TextBlock) + capacity;
  auto from = TextBlock::From::pages;
  if (total <= kSlabbedUpTo) {
    memory = pool_for(total).take();
    from = TextBlock::From::slab;
  } else if (total < kMappedFrom) {
    memory = ::operator new(total);
    from = TextBlock::From::heap;
  } else if (TextBlock* spare = reuse_spare(capacity)) {
    capacity = spare->capacity;
    memory = spare;
  } else {
    memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Out of mappings (the system caps how many a process has): the heap
    // still serves.
    if (memory == MAP_FAILED) {
      memory = ::operator new(total);
      from = TextBlock::From::heap;
    }
  }
  auto* block = new (memory) TextBlock{this, 1, static_cast<std::uint32_t>(capacity), 0, from};
  held_ += capacity;
  return block;
}

void TextStore::free_block(TextBlock* block) {
  held_ -= block->capacity;
  switch (block->from) {
    case TextBlock::From::slab:
      pool_for(sizeof(TextBlock) + block->capacity).give(block);
      break;
    case TextBlock::From::heap:
      ::operator delete(block);
      break;
    case TextBlock::From::pages:
      if (spares_.size() < kSparesKept && block->capacity <= kSpareMost) {
        spares_.push_back(block);
      } else {
        unmap(block);
      }
      break;
  }
}

std::size_t TextStore::growth(std::size_t size) const {
  if (size >= kOwnBlockFrom) return size;
  return current_ != nullptr && current_->capacity - current_->used >= size ? 0 : kBlockSize;
}

SharedText TextStore::store(std::string_view text) {
  if (text.size() >= kOwnBlockFrom) return store_alone(text);
  if (current_ == nullptr || current_->capacity - current_->used < text.size()) {
    if (current_ != nullptr) release(current_);
    current_ = allocate(kBlockSize);
  }
  TextRef ref{current_, current_->used, static_cast<std::uint32_t>(text.size())};
  copy_in(current_, text);
  retain(current_);
  return SharedText(ref);
}

SharedText TextStore::store_alone(std::string_view text) {
  TextBlock* block = allocate(text.size());
  copy_in(block, text);
  return SharedText(TextRef{block, 0, static_cast<std::uint32_t>(text.size())});
}

SharedText TextStore::build_alone(std::size_t size, const std::function<std::size_t(char*)>& write) {
  TextBlock* block = allocate(size);
  block->used = static_cast<std::uint32_t>(write(block->bytes()));
  return SharedText(TextRef{block, 0, block->used});
}

}  // namespace tavrino
