// A queue's output leaves whole and in the order it was queued, however many
// pieces it has and however the writes fall, and it keeps no reference once
// written or cleared.

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/piece_run.h"
#include "net/send_queue.h"
#include "net/text_store.h"

namespace tavrino {
namespace {

// Writes at most limit bytes the way a socket would: what gather offers,
// cut where the kernel stopped taking.
std::string write_some(SendQueue& queue, std::size_t limit, std::size_t max_pieces) {
  std::vector<iovec> pieces(max_pieces);
  std::size_t count = queue.gather(pieces.data(), max_pieces);
  std::string out;
  for (std::size_t i = 0; i < count && out.size() < limit; ++i) {
    std::size_t take = std::min(pieces[i].iov_len, limit - out.size());
    out.append(static_cast<const char*>(pieces[i].iov_base), take);
  }
  queue.consume(out.size());
  return out;
}

// Texts stored in a row, then queued out of that order between bytes of the
// queue's own: every text is a piece, and the pieces span many runs.
struct Interleaved {
  TextStore store;
  std::vector<SharedText> texts;
  std::string expected;

  void queue_into(SendQueue& queue, int from, int to) {
    for (int i = from; i < to; ++i) {
      int k = (i * 7) % static_cast<int>(texts.size());
      queue.add_shared(texts[static_cast<std::size_t>(k)].ref());
      expected += texts[static_cast<std::size_t>(k)].ref().view();
      if (i % 3 == 0) {
        std::string own = "<own " + std::to_string(i) + ">";
        queue.add_own(own);
        expected += own;
      }
    }
  }

  explicit Interleaved(int count) {
    // Each long enough to be referred to rather than copied.
    for (int i = 0; i < count; ++i) texts.push_back(store.store("[text " + std::to_string(i) + " of the interleaved, long enough to refer to]"));
  }
  // All the texts are small and share one block.
  std::size_t block_refs() const { return texts.front().ref().block->refs; }
};

TEST(SendQueue, ManyPiecesLeaveWholeAndInOrderHoweverTheWritesFall) {
  PieceRun::pool().drop_spare();
  const std::size_t slabs_before = PieceRun::pool().slabs();
  const std::size_t runs_before = PieceRun::pool().live();
  Interleaved input(101);
  SendQueue queue;
  std::string written;
  const std::size_t limits[] = {1, 5, 17, 64, 300, 4096};
  // More is queued while the front is written, as it is between passes.
  for (int round = 0; round < 40; ++round) {
    input.queue_into(queue, round * 25, (round + 1) * 25);
    for (int w = 0; w < 6; ++w) written += write_some(queue, limits[static_cast<std::size_t>((round + w) % 6)], static_cast<std::size_t>(3 + round % 9));
  }
  for (std::size_t w = 0; w < 100000 && !queue.empty(); ++w) written += write_some(queue, limits[w % 6], 64);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(written.size(), input.expected.size());
  EXPECT_TRUE(written == input.expected) << "output out of order or cut";
  // Every run went back; once the emptied slabs are given back, at most one is kept.
  EXPECT_EQ(PieceRun::pool().live(), runs_before);
  PieceRun::pool().give_back_emptied(PieceRun::pool().slabs());
  EXPECT_LE(PieceRun::pool().slabs(), slabs_before + 1);
  // What refers to the block now: each stored text and the store filling it.
  EXPECT_EQ(input.block_refs(), input.texts.size() + 1) << "a written piece kept its reference";
}

TEST(SendQueue, ClearingDropsEveryPieceAndItsReference) {
  const std::size_t runs_before = PieceRun::pool().live();
  Interleaved input(50);
  {
    SendQueue queue;
    input.queue_into(queue, 0, 2000);
    write_some(queue, 333, 16);  // a front partly written
    EXPECT_GT(PieceRun::pool().live(), runs_before);
    EXPECT_EQ(queue.runs(), PieceRun::pool().live() - runs_before);
    EXPECT_GT(queue.private_bytes(), queue.runs() * sizeof(PieceRun)) << "its own bytes cost nothing";
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.private_bytes(), 0u);
    EXPECT_EQ(queue.referenced_capacity(), 0u);
    // A cleared queue takes new output as a fresh one does.
    queue.add_own("$HubName x|");
    EXPECT_EQ(write_some(queue, 100, 4), "$HubName x|");
  }
  EXPECT_EQ(input.block_refs(), input.texts.size() + 1) << "a cleared piece kept its reference";
  EXPECT_EQ(PieceRun::pool().live(), runs_before) << "a cleared queue kept runs";
}

// A full queue lets go of a run of pieces that refer to one block all at
// once: whatever the order of the runs, every block gets back exactly the
// references its pieces held, the queue's last one frees it, and the
// charge of its share counts every piece of every run.
TEST(SendQueue, ClearingRunsOfOneBlockGivesEachItsReferencesBack) {
  const char* const patterns[] = {"a", "aaaab", "abab", "aabbbba", "baaaaaaaaaaaaaaaaab", "ab.aab.b", "aaaaaaaaaaaaaaaaa"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    TextStore store;
    SharedText a = store.store_alone("$HubName a text in a block of its own|");
    SharedText b = store.store_alone("$HubName another in a block of its own|");
    const std::size_t both = store.block_bytes();
    SendQueue queue;
    std::size_t as = 0, bs = 0;
    for (int round = 0; round < 100; ++round) {
      for (const char* c = pattern; *c != '\0'; ++c) {
        if (*c == '.') {
          queue.add_own("<own>");
        } else {
          queue.add_shared((*c == 'a' ? a : b).ref());
          ++(*c == 'a' ? as : bs);
        }
      }
    }
    EXPECT_EQ(a.ref().block->refs, 1 + as);
    EXPECT_EQ(b.ref().block->refs, 1 + bs);
    // Each block's only other holder is its handle: each piece is charged
    // the block's capacity over its references.
    const std::size_t share = as * (a.ref().block->capacity / (1 + as)) + bs * (b.ref().block->capacity / (1 + bs));
    EXPECT_EQ(queue.shared_charge(), share);
    // The queue holds b's last references once its handle lets go.
    const std::size_t b_bytes = b.ref().block->capacity;
    b.reset();
    EXPECT_EQ(store.block_bytes(), bs > 0 ? both : both - b_bytes);
    queue.clear();
    EXPECT_EQ(a.ref().block->refs, 1u);
    EXPECT_EQ(store.block_bytes(), both - b_bytes) << "b's block outlived its last reference";
    EXPECT_EQ(queue.referenced_capacity(), 0u);
  }
}

// What a queue costs is what it reports: texts shorter than a record are
// copied into its own bytes (a flood of them costs their bytes, not a
// record each), every run of records is counted, and each block it refers
// to is charged to it by its share.
TEST(SendQueue, ReportsWhatItCosts) {
  const std::size_t runs_before = PieceRun::pool().live();
  TextStore store;
  SharedText tiny = store.store_alone("$NickList ");
  SharedText line = store.store_alone("<alice> a line long enough to be referred to|");
  SendQueue queue;
  for (int i = 0; i < 1000; ++i) queue.add_shared(tiny.ref());
  EXPECT_EQ(queue.runs(), 0u) << "tiny texts were referred to";
  EXPECT_EQ(tiny.ref().block->refs, 1u);
  EXPECT_GE(queue.private_bytes(), 1000 * tiny.ref().length);
  EXPECT_EQ(queue.shared_charge(), 0u);
  for (int i = 0; i < 100; ++i) {
    queue.add_shared(line.ref());
    queue.add_own("|");
  }
  EXPECT_EQ(queue.runs(), PieceRun::pool().live() - runs_before);
  EXPECT_GE(queue.runs(), 200 / PieceRun::kPieces);
  EXPECT_EQ(queue.referenced_capacity(), 100 * line.ref().block->capacity);
  // The queue holds 100 of the line's 101 references.
  EXPECT_EQ(queue.shared_charge(), 100 * (line.ref().block->capacity / 101));
  std::string written;
  for (int w = 0; w < 1000 && !queue.empty(); ++w) written += write_some(queue, 700, 64);
  EXPECT_EQ(written.size(), 1000 * tiny.ref().length + 100 * (line.ref().length + 1));
  EXPECT_EQ(queue.private_bytes(), 0u);
  EXPECT_EQ(queue.referenced_capacity(), 0u);
  EXPECT_EQ(PieceRun::pool().live(), runs_before);
}

}  // namespace
}  // namespace tavrino
