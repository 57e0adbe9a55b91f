/*
 * Passes piece runs between queues and the calling thread's slab pool; take resets only the link,
 * so the pieces in a run are indeterminate until a queue fills them.
 */
#include "net/piece_pool.h"

#include "net/slab_pool.h"

namespace tavrino {

PieceRun* PiecePool::take() {
  auto* run = static_cast<PieceRun*>(slab_pool_for<PieceRun>().take());
  run->next = nullptr;
  return run;
}

void PiecePool::give(PieceRun* run) { slab_pool_for<PieceRun>().give(run); }

void PiecePool::drop_spare() { slab_pool_for<PieceRun>().drop_spare(); }

std::size_t PiecePool::slabs() { return slab_pool_for<PieceRun>().slabs(); }

std::size_t PiecePool::live_runs() { return slab_pool_for<PieceRun>().live(); }

}  // namespace tavrino
