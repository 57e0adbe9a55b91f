// What the hub keeps once a storm is over: nothing a busy pass grew.

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/piece_run.h"
#include "net/poller.h"
#include "net/send_queue.h"
#include "net/slab_pool.h"
#include "net/text_store.h"
#include "tests/harness.h"

namespace tavrino {
namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }
// Large allocations are mapped apart from the heap; this counts them too.
std::size_t heap_and_mapped() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The sanitizers bring their own allocator, which the heap figures do not see.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_HEAP_FIGURES() GTEST_SKIP() << "the sanitizer's allocator keeps no glibc heap figures"
#else
#define SKIP_WITHOUT_HEAP_FIGURES() (void)0
#endif

TEST(IdleMemory, DrainedQueuesKeepNoPiecesNorBytesOfTheirOwn) {
  SKIP_WITHOUT_HEAP_FIGURES();
  PieceRun::pool().drop_spare();
  TextStore store;
  SharedText hello = store.store("$Hello someone|");
  SharedText list = store.store(std::string(40000, 'n'));  // a block of its own
  SharedText quit = store.store("$Quit someone|");
  constexpr std::size_t kQueues = 2000;
  std::vector<SendQueue> queues(kQueues);
  const std::size_t before = heap_in_use();
  for (SendQueue& queue : queues) {
    // Texts from different blocks with replies between them: a list of pieces.
    queue.add_shared(hello.ref());
    queue.add_own("$HubName x|");
    queue.add_shared(list.ref());
    queue.add_own("$Supports UserCommand NoHello|");
    queue.add_shared(quit.ref());
    queue.add_shared(hello.ref());
  }
  // The pieces were really there, in slabs of their own; the replies on the heap.
  ASSERT_GE(PieceRun::pool().slabs(), kQueues * sizeof(PieceRun) / (64 * 1024));
  ASSERT_GT(heap_in_use(), before + kQueues * 32);
  for (SendQueue& queue : queues) queue.consume(queue.bytes());
  EXPECT_LT(heap_in_use(), before + 4096);
  // The emptied slabs wait to go back a few at a time, all but one for the next runs.
  EXPECT_EQ(PieceRun::pool().live(), 0u);
  const std::size_t kept = PieceRun::pool().slabs();
  ASSERT_GT(PieceRun::pool().emptied(), 3u);
  PieceRun::pool().give_back_emptied(3);
  EXPECT_EQ(PieceRun::pool().slabs(), kept - 3);
  PieceRun::pool().give_back_emptied(kept);
  EXPECT_EQ(PieceRun::pool().slabs(), 1u);
  EXPECT_EQ(PieceRun::pool().emptied(), 0u);
  PieceRun::pool().drop_spare();
  EXPECT_EQ(PieceRun::pool().slabs(), 0u);
}

TEST(IdleMemory, ThePollerGivesBackTheBatchABusyPassGrew) {
  SKIP_WITHOUT_HEAP_FIGURES();
  constexpr int kReady = 600;  // more than one first batch
  std::vector<int> ready;
  for (int i = 0; i < kReady; ++i) {
    int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    ready.push_back(fd);
  }
  {
    Poller poller;
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kReady; ++i) ASSERT_TRUE(poller.add(ready[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i)));
    std::size_t seen = 0;
    for (int pass = 0; pass < 3; ++pass) seen = poller.wait(0).size();
    EXPECT_EQ(seen, static_cast<std::size_t>(kReady));  // a full batch grows it
    for (int fd : ready) ::close(fd);
    ready.clear();
    poller.shrink_batch();
    EXPECT_LT(heap_in_use(), before + 4096);
  }
}

TEST(IdleMemory, LargeTextsReuseFreedPagesWholeAndTheQuietGivesThemBack) {
  TextStore store;
  constexpr int kTexts = 12;
  auto text_of = [](int round, int i) {
    // 33 KiB to 90 KiB: each on pages of its own, sizes that fit one
    // another's freed blocks and some that do not.
    return std::string(static_cast<std::size_t>(33 * 1024 + 5000 * i), static_cast<char>('a' + round * kTexts + i));
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<SharedText> held;
    for (int i = 0; i < kTexts; ++i) {
      int k = round % 2 == 0 ? i : kTexts - 1 - i;
      held.push_back(store.store(text_of(round, k)));
    }
    // All alive at once: none may share a block with another.
    for (int i = 0; i < kTexts; ++i) {
      int k = round % 2 == 0 ? i : kTexts - 1 - i;
      ASSERT_EQ(held[static_cast<std::size_t>(i)].ref().view(), text_of(round, k)) << "round " << round << ", text " << k;
    }
  }
  EXPECT_EQ(store.block_bytes(), 0u);
  const std::size_t busy = resident_bytes();
  store.drop_spares();
  // At least the eight kept, each of 33 KiB or more, go back.
  EXPECT_LE(resident_bytes() + 8 * 33 * 1024, busy);
}

// The block being filled is kept while anything refers to it, and given
// back with the spares once only the store does: a quiet room needs none.
TEST(IdleMemory, TheBlockBeingFilledGoesBackOnceNothingRefersToIt) {
  TextStore store;
  SharedText kept = store.store("$Hello someone|");
  ASSERT_GT(store.block_bytes(), 0u);
  store.drop_spares();
  EXPECT_GT(store.block_bytes(), 0u) << "a block still referred to went";
  EXPECT_EQ(kept.ref().view(), "$Hello someone|");
  kept.reset();
  store.drop_spares();
  EXPECT_EQ(store.block_bytes(), 0u);
  // The next text starts a new one.
  SharedText next = store.store("$Quit someone|");
  EXPECT_EQ(next.ref().view(), "$Quit someone|");
}

// Chat that fills several blocks, read by everyone as it comes: each block
// goes once its last reader has it, so the hub ends holding about the one
// it is filling.
TEST(IdleMemory, ChatThatEveryoneReadsLeavesAboutOneBlockHeld) {
  testing::Harness h;
  auto writer = h.login("writer");
  auto first = h.login("first");
  auto second = h.login("second");
  writer->take();
  first->take();
  const std::size_t before = h.hub().held_bytes();
  constexpr std::size_t kBlock = 64 * 1024;
  // Forty lines a read, each stored after the one before in the same block.
  std::string line = "<writer> ";
  line.resize(99, 'c');
  line += "|";
  std::string batch;
  for (int i = 0; i < 40; ++i) batch += line;
  const std::vector<testing::Client*> readers = {writer.get(), first.get(), second.get()};
  std::vector<std::size_t> got(readers.size());
  std::size_t sent = 0;
  while (sent < 6 * kBlock) {
    writer->send(batch);
    sent += batch.size();
    ASSERT_TRUE(h.pass_until([&] {
      bool all = true;
      for (std::size_t i = 0; i < readers.size(); ++i) {
        got[i] += readers[i]->take().size();
        all = all && got[i] >= sent;
      }
      return all;
    })) << "after " << sent << " bytes";
  }
  for (std::size_t i = 0; i < readers.size(); ++i) EXPECT_EQ(got[i], sent) << "reader " << i;
  EXPECT_LE(h.hub().held_bytes(), before + kBlock);
}

// After a busy pass the loop gives back what it grew once the room has been
// quiet a moment, even in a pass told to wait for as long as nothing
// happens: the trim that is due shortens that wait.
TEST(IdleMemory, AQuietRoomGivesBackWhatABusyPassGrewWithoutAnotherEvent) {
  // Enough users ready at once to fill the poller's first batch, both ends
  // of each in this process.
  constexpr std::size_t kReady = 300;
  const std::size_t needed = 2 * kReady + 64;
  const std::size_t allowed = testing::allow_descriptors(needed);
  if (allowed < needed) GTEST_SKIP() << "needs " << needed << " descriptors, the limit is " << allowed;
  testing::Harness h;
  std::vector<std::unique_ptr<testing::Client>> users;
  for (std::size_t i = 0; i < kReady; ++i) users.push_back(std::make_unique<testing::Client>(h.port()));
  ASSERT_TRUE(h.wait_pending(kReady));
  h.settle();
  ASSERT_EQ(h.hub().users().count(), kReady);
  for (auto& user : users) user->take();
  const std::size_t quiet = heap_and_mapped();
  for (auto& user : users) user->send("$Version|");
  for (auto& user : users) ASSERT_TRUE(user->wait_delivered());
  std::size_t work = 0;
  for (int i = 0; i < 10 && work < kReady; ++i) work += h.hub().pass(100);
  ASSERT_EQ(work, kReady);
  const std::size_t busy = heap_and_mapped();
  for (auto& user : users) user->take();

  const testing::Harness::GuardedPass pass = h.guarded_pass(-1, std::chrono::seconds(5));
  ASSERT_FALSE(pass.woken) << "a quiet room after a busy pass waited for another event";
  EXPECT_EQ(pass.work, 0u);
  EXPECT_LT(pass.took, std::chrono::seconds(3));
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the wait was checked; what was given back is not: the sanitizer's allocator keeps no glibc heap figures";
#endif
  ASSERT_GT(busy, quiet + 64 * 1024) << "the busy pass grew nothing, so this shows nothing";
  EXPECT_LT(heap_and_mapped(), quiet + (busy - quiet) / 4) << "the quiet pass kept what the busy one grew";
}

// A mass close empties thousands of slabs in one pass: the passes after it
// give them back a few at a time, and a quiet room gives back the rest.
TEST(IdleMemory, EmptiedSlabsGoBackAFewEachPassAndTheRestWhenQuiet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizer the pools take every object from the heap: there are no slabs";
#endif
  testing::Harness h;
  testing::Client user(h.port());
  ASSERT_TRUE(h.wait_pending(1));
  h.settle();
  user.take();
  SlabPool& pool = PieceRun::pool();
  pool.drop_spare();
  // Texts of two stores alternate, so each is a piece of its own.
  TextStore one;
  TextStore other;
  SharedText a = one.store("[a text long enough to be referred to, not copied]");
  SharedText b = other.store("[a text in a block of another store, referred to]");
  {
    std::vector<SendQueue> queues(10000);
    for (SendQueue& queue : queues) {
      for (int i = 0; i < 40; ++i) {
        queue.add_shared(a.ref());
        queue.add_shared(b.ref());
      }
    }
    ASSERT_GT(pool.slabs(), 100u);
  }
  const std::size_t emptied = pool.emptied();
  ASSERT_GT(emptied, 100u) << "the queues' slabs went back before any pass";
  // A pass with a little to do, as the passes of a busy room after a mass close.
  user.send("$Version|");
  ASSERT_TRUE(user.wait_delivered());
  ASSERT_GT(h.hub().pass(100), 0u);
  EXPECT_LT(pool.emptied(), emptied) << "a pass gave back none of the emptied slabs";
  EXPECT_GT(pool.emptied(), emptied - 100) << "a pass gave back every emptied slab at once";
  const testing::Harness::GuardedPass pass = h.guarded_pass(-1, std::chrono::seconds(5));
  EXPECT_FALSE(pass.woken) << "a room with slabs to give back waited for another event";
  EXPECT_EQ(pool.slabs(), 0u) << "the quiet room kept empty slabs";
}

// Private chat to readers that read every pass, for thousands of passes:
// what each pass queues and writes leaves nothing behind.
TEST(IdleMemory, ThousandsOfPassesOfRepliesThatDrainKeepTheHeapFlat) {
  SKIP_WITHOUT_HEAP_FIGURES();
  testing::Harness h;
  auto sender = h.login("sender");
  auto first = h.login("first");
  auto second = h.login("second");
  first->take();
  const std::string messages = "$To: first From: sender $<sender> hi|$To: second From: sender $<sender> hi|";
  std::size_t got = 0;
  auto round = [&] {
    sender->send(messages);
    h.hub().pass(50);
    got += first->take().size() + second->take().size();
  };
  for (int i = 0; i < 200; ++i) round();  // every list and buffer at its working size
  const std::size_t before = heap_and_mapped();
  constexpr int kRounds = 4000;
  for (int i = 0; i < kRounds; ++i) round();
  h.settle();
  got += first->take().size() + second->take().size();
  EXPECT_EQ(got, (200 + kRounds) * messages.size()) << "the readers did not get every message";
  EXPECT_LT(heap_and_mapped(), before + 8 * 1024);
}

}  // namespace
}  // namespace tavrino
