#include "net/slab_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace tavrino {

namespace {
// Under AddressSanitizer every object comes from the heap instead, where the
// sanitizer sees a use of one after it went back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFromHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFromHeap = true;
#else
constexpr bool kFromHeap = false;
#endif
#else
constexpr bool kFromHeap = false;
#endif
// Slabs are aligned to their size, so an object finds its slab from its address.
constexpr std::uintptr_t kSlabBytes = 64 * 1024;
// Every object starts on this: enough for the pointers and 64-bit counts
// that what the hub keeps here is made of, and for the free list's pointer.
constexpr std::size_t kAlign = alignof(std::uint64_t);
}  // namespace

struct SlabPool::Slab {
  void* free;           // objects given back, each holding the next
  std::uint32_t live;   // objects taken and not given back
  std::uint32_t fresh;  // objects from here on were never taken: their pages stay untouched
  Slab* prev;           // in the list of slabs with room
  Slab* next;
  bool mapped;          // pages of its own, rather than from the heap

  char* objects() { return reinterpret_cast<char*>(this) + (sizeof(Slab) + kAlign - 1) / kAlign * kAlign; }
};

namespace {
std::size_t rounded(std::size_t size) { return (std::max(size, sizeof(void*)) + kAlign - 1) / kAlign * kAlign; }
}  // namespace

SlabPool::SlabPool(std::size_t object_size)
    : object_size_(rounded(object_size)),
      per_slab_(static_cast<std::uint32_t>((kSlabBytes - rounded(sizeof(Slab))) / object_size_)) {
  SlabPool*& first = first_pool();
  next_pool_ = first;
  if (first != nullptr) first->prev_pool_ = this;
  first = this;
}

SlabPool::~SlabPool() {
  drop_spare();
  if (prev_pool_ != nullptr) {
    prev_pool_->next_pool_ = next_pool_;
  } else {
    first_pool() = next_pool_;
  }
  if (next_pool_ != nullptr) next_pool_->prev_pool_ = prev_pool_;
}

SlabPool*& SlabPool::first_pool() {
  thread_local SlabPool* first = nullptr;
  return first;
}

std::size_t SlabPool::give_back_emptied_everywhere(std::size_t at_most_each) {
  std::size_t kept = 0;
  for (SlabPool* pool = first_pool(); pool != nullptr; pool = pool->next_pool_) {
    pool->give_back_emptied(at_most_each);
    kept += pool->emptied();
  }
  return kept;
}

void SlabPool::drop_spares_everywhere() {
  for (SlabPool* pool = first_pool(); pool != nullptr; pool = pool->next_pool_) pool->drop_spare();
}

SlabPool::Slab* SlabPool::new_slab() {
  ++slabs_;
  // Twice the size, then the ends cut off, leaves one aligned slab.
  void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    // Out of mappings (the system caps how many a process has): the heap
    // still serves.
    void* memory = ::operator new(kSlabBytes, std::align_val_t{kSlabBytes});
    return new (memory) Slab{nullptr, 0, 0, nullptr, nullptr, false};
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * kSlabBytes;
  if (end > aligned + kSlabBytes) munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - aligned - kSlabBytes);
  return new (reinterpret_cast<void*>(aligned)) Slab{nullptr, 0, 0, nullptr, nullptr, true};
}

void SlabPool::give_back(Slab* slab) {
  --slabs_;
  if (slab->mapped) {
    munmap(slab, kSlabBytes);
  } else {
    ::operator delete(slab, std::align_val_t{kSlabBytes});
  }
}

void SlabPool::link(Slab* slab) {
  slab->prev = nullptr;
  slab->next = with_room_;
  if (with_room_ != nullptr) with_room_->prev = slab;
  with_room_ = slab;
}

void SlabPool::unlink(Slab* slab) {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else {
    with_room_ = slab->next;
  }
  if (slab->next != nullptr) slab->next->prev = slab->prev;
}

void* SlabPool::take() {
  ++live_;
  if (kFromHeap) return ::operator new(object_size_);
  Slab* slab = with_room_;
  if (slab == nullptr) {
    if (empty_ != nullptr) {
      slab = empty_;
      empty_ = slab->next;
      --emptied_;
    } else {
      slab = new_slab();
    }
    link(slab);
  }
  void* object;
  if (slab->free != nullptr) {
    object = slab->free;
    slab->free = *static_cast<void**>(object);
  } else {
    object = slab->objects() + static_cast<std::size_t>(slab->fresh++) * object_size_;
  }
  if (++slab->live == per_slab_) unlink(slab);
  return object;
}

void SlabPool::give(void* object) {
  --live_;
  if (kFromHeap) {
    ::operator delete(object);
    return;
  }
  Slab* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(object) & ~(kSlabBytes - 1));
  if (slab->live == per_slab_) link(slab);
  *static_cast<void**>(object) = slab->free;
  slab->free = object;
  if (--slab->live > 0) return;
  unlink(slab);
  slab->next = empty_;
  empty_ = slab;
  ++emptied_;
}

void SlabPool::give_back_emptied(std::size_t at_most) {
  for (; at_most > 0 && emptied_ > 1; --at_most) {
    Slab* slab = empty_;
    empty_ = slab->next;
    --emptied_;
    give_back(slab);
  }
}

void SlabPool::drop_spare() {
  give_back_emptied(emptied_);
  if (empty_ == nullptr) return;
  give_back(empty_);
  empty_ = nullptr;
  emptied_ = 0;
}

}  // namespace tavrino
