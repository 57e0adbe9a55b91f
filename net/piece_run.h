#pragma once

#include <cstddef>
#include <cstdint>

#include "net/text_block.h"

namespace tavrino {

// One stretch of a queue's output: of a shared block, or of the queue's
// own bytes.
struct QueuePiece {
  TextBlock* block;  // null: the next length bytes of the queue's own
  std::size_t offset;
  std::size_t length;
};

// A fixed number of a queue's pieces, oldest first; a queue chains as many
// runs as it needs.
struct PieceRun {
  static constexpr std::uint32_t kPieces = 8;
  PieceRun* next;
  QueuePiece pieces[kPieces];
};

}  // namespace tavrino
