/*
 * Keeps referenced slices of blocks end to end by stream position; append extends the end,
 * hand_out queues what lies past a given position, and clear releases the slices.
 */
#include "net/broadcast_stream.h"

#include <algorithm>
#include <cassert>

#include "net/send_queue.h"
#include "net/text_store.h"

namespace tavrino {

void BroadcastStream::append(const TextRef& text) {
  if (text.length == 0) return;
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    // A text that directly continues the last slice extends it, under the one reference already
    // held.
    if (last.block == text.block && last.offset + last.length == text.offset) {
      last.length += text.length;
      end_ += text.length;
      bytes_ += text.length;
      return;
    }
  }
  TextStore::retain(text.block);
  segments_.push_back({text.block, text.offset, text.length, end_});
  end_ += text.length;
  bytes_ += text.length;
}

void BroadcastStream::hand_out(std::uint64_t from, SendQueue& queue) const {
  if (from >= end_) return;
  assert(from >= begin_ && "owed bytes the stream no longer keeps");
  auto first = std::upper_bound(segments_.begin(), segments_.end(), from,
                                [](std::uint64_t at, const Segment& segment) { return at < segment.start; });
  // With slices starting at 0 and 10, from = 12 finds the end; stepping back gives the second, 2
  // bytes skipped.
  if (first != segments_.begin()) --first;
  for (auto segment = first; segment != segments_.end(); ++segment) {
    const auto skipped = static_cast<std::uint32_t>(from > segment->start ? from - segment->start : 0);
    if (skipped >= segment->length) continue;
    queue.add_shared({segment->block, segment->offset + skipped, segment->length - skipped});
  }
}

void BroadcastStream::clear() {
  for (const Segment& segment : segments_) TextStore::release(segment.block);
  segments_.clear();
  bytes_ = 0;
  // Positions carry on instead of restarting at 0, so a reader already at end_ is still owed
  // nothing.
  begin_ = end_;
}

}  // namespace tavrino
