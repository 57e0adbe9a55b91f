#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "net/text_block.h"

namespace tavrino {

// One reference to a shared text, given back when it goes.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(const TextRef& text) : text_(text) {}
  ~SharedText() { reset(); }
  SharedText(SharedText&& other) noexcept : text_(other.text_) { other.text_ = {}; }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      reset();
      text_ = other.text_;
      other.text_ = {};
    }
    return *this;
  }
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  const TextRef& ref() const { return text_; }
  bool empty() const { return text_.block == nullptr; }
  inline void reset();

 private:
  TextRef text_;
};

// Where shared texts live: texts stored in a row lie next to each other in
// one block, so a queue that takes them all holds one piece for the run. A
// block is freed when its last reference goes, whichever pass that is in.
class TextStore {
 public:
  // The capacity of the blocks small texts share: with its header, 64 KiB,
  // a busy pass of chat.
  static constexpr std::size_t kBlockCapacity = 64 * 1024 - sizeof(TextBlock);

  TextStore() = default;
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // Each stored copy comes with one reference that the caller owns; queues
  // that take it add their own, and the last one to let go frees the block.
  // Small texts share the block being filled; a large one gets its own.
  SharedText store(std::string_view text);
  // A text written in place, always in a block of its own: for a text kept
  // across passes, so that it pins nothing else. write gets room for size
  // bytes and returns how many it wrote.
  SharedText build_alone(std::size_t size, const std::function<std::size_t(char*)>& write);
  // A copy of text, always in a block of its own.
  SharedText store_alone(std::string_view text);
  // How many bytes of blocks storing a text of size bytes adds: none when
  // it fits in the block being filled.
  std::size_t growth(std::size_t size) const;

  static void retain(TextBlock* block) { ++block->refs; }
  static void release(TextBlock* block, std::uint32_t count = 1) {
    block->refs -= count;
    if (block->refs == 0) block->owner->free_block(block);
  }

  // Bytes of every live block (its capacity), however many references each has.
  std::size_t block_bytes() const { return held_; }
  // Gives back the freed blocks kept for reuse, and the block being filled
  // if nothing but the store refers to it.
  void drop_spares();

 private:
  TextBlock* allocate(std::size_t capacity);
  // A kept block with room for capacity bytes, or null.
  TextBlock* reuse_spare(std::size_t capacity);
  void free_block(TextBlock* block);

  TextBlock* current_ = nullptr;    // small texts go here; the store holds one reference
  std::vector<TextBlock*> spares_;  // freed blocks of pages of their own, kept for reuse
  std::size_t held_ = 0;
};

void SharedText::reset() {
  if (text_.block != nullptr) TextStore::release(text_.block);
  text_ = {};
}

}  // namespace tavrino
