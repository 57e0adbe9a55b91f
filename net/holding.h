#pragma once

#include <cstdint>

#include "net/slot_list.h"

namespace tavrino {

// A connection in the budget's books: what it was last counted holding of
// its own, and its place among the holders. Budget's part of a connection,
// which only it changes. 32 bits: a connection holds less than its bound.
struct Holding {
  static constexpr std::uint8_t kUnchecked = 0xff;

  std::uint32_t counted = 0;
  Slot slot = kNoSlot;      // in its bucket of holders
  std::uint8_t bucket = 0;  // which bucket, while it is a holder
  // Moved down to the bucket of its charge by a search: the bucket of what
  // it held and referred to then. It stays where its charge put it until
  // that grows past this, so a holder is charged (a walk of its queue) once
  // each time what it holds doubles, not once each search.
  std::uint8_t checked = kUnchecked;
};

}  // namespace tavrino
