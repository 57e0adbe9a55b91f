#pragma once

#include <cstddef>
#include <cstdint>

#include "net/slab_pool.h"
#include "net/text_block.h"

namespace tavrino {

// A fixed number of a queue's pieces, oldest first; a queue chains as many
// runs as it needs. Runs live in a SlabPool of their own, not the heap: they
// are held only while output waits, which in a storm of logins is every
// queue at once, and from the heap they would leave holes that the users'
// small, lasting records fill. A run goes back on the thread that took it:
// every queue lives on its hub's thread.
struct PieceRun {
  static constexpr std::uint32_t kPieces = 8;

  static void* operator new(std::size_t) { return pool().take(); }
  static void operator delete(void* run) { pool().give(run); }
  // This thread's pool of runs: how many are live, the slabs they are on.
  static SlabPool& pool() { return slab_pool_for<PieceRun>(); }

  PieceRun* next = nullptr;
  TextRef pieces[kPieces];
};

}  // namespace tavrino
