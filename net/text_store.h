#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "net/text_block.h"

namespace tavrino {

// Where shared texts live: texts stored in a row lie next to each other in
// one block, so a queue that takes them all holds one piece for the run. A
// block is freed when its last reference goes, whichever pass that is in.
class TextStore {
 public:
  TextStore() = default;
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // The stored copy stays alive at least until end_pass(); a queue that takes
  // a reference keeps it alive for as long as it needs.
  TextRef store(std::string_view text);
  // A text in a block of its own, with one reference that the caller owns
  // and gives back with release().
  TextRef store_alone(std::string_view text);
  // Lets go of the texts this pass stored that nothing took.
  void end_pass();

  static void retain(TextBlock* block) { ++block->refs; }
  static void release(TextBlock* block) {
    if (--block->refs == 0) block->owner->free_block(block);
  }

  // Bytes of every live block, however many references each has.
  std::size_t held_bytes() const { return held_; }

 private:
  TextBlock* allocate(std::size_t capacity);
  void free_block(TextBlock* block);

  TextBlock* current_ = nullptr;  // small texts go here; the store holds one reference
  std::vector<TextBlock*> pass_held_;  // blocks of their own stored this pass
  std::vector<TextBlock*> spares_;     // freed ordinary blocks kept for reuse
  std::size_t held_ = 0;
};

}  // namespace tavrino
