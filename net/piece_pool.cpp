#include "net/piece_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavrino {

namespace {
// Slabs are aligned to their size, so a run finds its slab from its address.
constexpr std::uintptr_t kSlabBytes = 64 * 1024;

struct Slab {
  PieceRun* free;       // runs given back
  std::uint32_t live;   // runs taken and not given back
  std::uint32_t fresh;  // runs from here on were never taken: their pages stay untouched
  Slab* prev;           // in the list of slabs with room
  Slab* next;
  bool mapped;          // pages of its own, rather than from the heap

  PieceRun* runs() { return reinterpret_cast<PieceRun*>(this + 1); }
};

constexpr std::uint32_t kRunsPerSlab = (kSlabBytes - sizeof(Slab)) / sizeof(PieceRun);

struct Pool {
  Slab* with_room = nullptr;
  Slab* spare = nullptr;
  std::size_t slabs = 0;

  ~Pool() {
    // Slabs with live runs belong to queues that outlived the thread; they
    // are left alone rather than pulled from under them.
    if (spare != nullptr) give_back(spare);
  }

  Slab* new_slab() {
    ++slabs;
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

  void give_back(Slab* slab) {
    --slabs;
    if (slab->mapped) {
      munmap(slab, kSlabBytes);
    } else {
      ::operator delete(slab, std::align_val_t{kSlabBytes});
    }
  }

  void link(Slab* slab) {
    slab->prev = nullptr;
    slab->next = with_room;
    if (with_room != nullptr) with_room->prev = slab;
    with_room = slab;
  }

  void unlink(Slab* slab) {
    if (slab->prev != nullptr) {
      slab->prev->next = slab->next;
    } else {
      with_room = slab->next;
    }
    if (slab->next != nullptr) slab->next->prev = slab->prev;
  }
};

thread_local Pool pool;

Slab* slab_of(PieceRun* run) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(run) & ~(kSlabBytes - 1));
}
}  // namespace

PieceRun* PiecePool::take() {
  Slab* slab = pool.with_room;
  if (slab == nullptr) {
    if (pool.spare != nullptr) {
      slab = pool.spare;
      pool.spare = nullptr;
    } else {
      slab = pool.new_slab();
    }
    pool.link(slab);
  }
  PieceRun* run;
  if (slab->free != nullptr) {
    run = slab->free;
    slab->free = run->next;
  } else {
    run = slab->runs() + slab->fresh++;
  }
  if (++slab->live == kRunsPerSlab) pool.unlink(slab);
  run->next = nullptr;
  return run;
}

void PiecePool::give(PieceRun* run) {
  Slab* slab = slab_of(run);
  if (slab->live == kRunsPerSlab) pool.link(slab);
  run->next = slab->free;
  slab->free = run;
  if (--slab->live > 0) return;
  pool.unlink(slab);
  if (pool.spare == nullptr) {
    pool.spare = slab;
  } else {
    pool.give_back(slab);
  }
}

void PiecePool::drop_spare() {
  if (pool.spare == nullptr) return;
  pool.give_back(pool.spare);
  pool.spare = nullptr;
}

std::size_t PiecePool::slabs() { return pool.slabs; }

}  // namespace tavrino
