#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrino {

class TextStore;

// Bytes that queues share by reference. Texts are copied in one after
// another; the block lives while anything refers to it (a queue piece, the
// store while it still fills the block, or a cache such as the nick list).
// One thread owns every block, so the count is a plain integer. A text and a
// block are far below 4 GiB: a command is at most kMaxPendingCommand.
struct TextBlock {
  TextStore* owner;
  std::uint32_t refs;
  std::uint32_t capacity;
  std::uint32_t used;
  // Where its memory is from: the heap, pages of its own, or a slab of
  // blocks of about its size.
  enum class From : std::uint8_t { heap, pages, slab };
  From from;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  // What each reference to it is charged: its holders together are charged
  // all of it.
  std::size_t share() const { return capacity / refs; }
};

// Part of a block: one text, or a run of texts stored next to each other.
// In a queue, a piece with no block is the next length bytes of the queue's
// own.
struct TextRef {
  TextBlock* block = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  std::string_view view() const { return {block->bytes() + offset, length}; }
};

}  // namespace tavrino
