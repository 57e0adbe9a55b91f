#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/text_block.h"

namespace tavrino {

class SendQueue;

// The texts for everyone, in order, as one stream of bytes. Nothing
// is done per recipient when a text is added: each connection only keeps the
// stream position it is owed from, and takes what it is owed into its queue
// (one piece per block, usually one in all) when it must keep order with a
// text of its own, or when the pass is written.
class BroadcastStream {
 public:
  BroadcastStream() = default;
  ~BroadcastStream() { clear(); }
  BroadcastStream(const BroadcastStream&) = delete;
  BroadcastStream& operator=(const BroadcastStream&) = delete;

  // Takes a reference of its own to text's block until clear().
  void append(const TextRef& text);
  // Position just past the last byte appended; positions never go back.
  std::uint64_t end() const { return end_; }
  // Position of the first byte kept: where the stream started afresh.
  std::uint64_t begin() const { return begin_; }
  bool empty() const { return segments_.empty(); }
  // Bytes kept: appended since the last clear().
  std::size_t bytes() const { return bytes_; }

  // Adds the bytes from position from to the end to queue. from is never
  // before begin(): whoever is owed bytes takes them before they go.
  void hand_out(std::uint64_t from, SendQueue& queue) const;
  // Lets go of the texts once everyone has taken theirs.
  void clear();

 private:
  // Within one block, so far below 4 GiB.
  struct Segment {
    TextBlock* block;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint64_t start;  // stream position of its first byte
  };

  std::vector<Segment> segments_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tavrino
