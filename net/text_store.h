#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrino {

// Bytes that stay put until reset(): texts are copied in one after another,
// so texts stored in a row lie next to each other and a queue that takes
// them all can write them as one piece.
class TextStore {
 public:
  std::string_view store(std::string_view text);
  // Forgets every text; keeps a few ordinary blocks for reuse.
  void reset();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    std::size_t used;
  };

  std::vector<Block> blocks_;
  std::size_t current_ = 0;  // the block new texts go into
};

}  // namespace tavrino
