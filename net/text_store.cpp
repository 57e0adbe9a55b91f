#include "net/text_store.h"

#include <algorithm>
#include <cstring>

namespace tavrino {

namespace {
// Texts are small; one block holds a busy pass. A larger text gets a block of its own.
constexpr std::size_t kBlockSize = 64 * 1024;
// Blocks kept for the next pass instead of freed.
constexpr std::size_t kBlocksKept = 4;
}  // namespace

std::string_view TextStore::store(std::string_view text) {
  while (current_ < blocks_.size() && blocks_[current_].size - blocks_[current_].used < text.size()) {
    ++current_;
  }
  if (current_ == blocks_.size()) {
    std::size_t size = std::max(text.size(), kBlockSize);
    blocks_.push_back(Block{std::make_unique<char[]>(size), size, 0});
  }
  Block& block = blocks_[current_];
  char* at = block.bytes.get() + block.used;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  block.used += text.size();
  return {at, text.size()};
}

void TextStore::reset() {
  std::erase_if(blocks_, [](const Block& block) { return block.size != kBlockSize; });
  if (blocks_.size() > kBlocksKept) blocks_.resize(kBlocksKept);
  for (Block& block : blocks_) block.used = 0;
  current_ = 0;
}

}  // namespace tavrino
