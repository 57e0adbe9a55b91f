#pragma once

#include <cstddef>

#include "net/piece_run.h"

namespace tavrino {

// Where the queues of a thread take their piece runs from: a SlabPool, not
// the heap. Runs are held only while output waits, which in a storm of
// logins is every queue at once; from the heap they would leave holes that
// the users' small, lasting records fill. A run goes back on the thread that
// took it: every queue lives on its hub's thread.
class PiecePool {
 public:
  static PieceRun* take();
  static void give(PieceRun* run);
  // Gives back the empty slab kept for reuse.
  static void drop_spare();
  // Slabs mapped by this thread, the kept one included.
  static std::size_t slabs();
  // Runs taken on this thread and not given back.
  static std::size_t live_runs();
};

}  // namespace tavrino
