#pragma once

#include <cstdint>

#include "net/slot_list.h"

namespace tavrino {

// A connection in the budget's books: what it was last counted holding of
// its own, and its place among the holders. Budget's part of a connection,
// which only it changes. 32 bits: a connection holds less than its bound.
struct Holding {
  std::uint32_t counted = 0;
  Slot slot = kNoSlot;     // in its bucket of holders
  std::uint8_t bucket = 0;  // which bucket, while it is a holder
};

}  // namespace tavrino
