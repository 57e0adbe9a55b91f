// What the hub keeps once a storm is over: nothing a busy pass grew.

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/piece_pool.h"
#include "net/poller.h"
#include "net/send_queue.h"
#include "net/text_store.h"

namespace tavrino {
namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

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
  PiecePool::drop_spare();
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
  ASSERT_GE(PiecePool::slabs(), kQueues * sizeof(PieceRun) / (64 * 1024));
  ASSERT_GT(heap_in_use(), before + kQueues * 32);
  for (SendQueue& queue : queues) queue.consume(queue.bytes());
  EXPECT_LT(heap_in_use(), before + 4096);
  EXPECT_LE(PiecePool::slabs(), 1u);  // the one kept for the next runs
  PiecePool::drop_spare();
  EXPECT_EQ(PiecePool::slabs(), 0u);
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
  EXPECT_EQ(store.held_bytes(), 0u);
  const std::size_t busy = resident_bytes();
  store.drop_spares();
  // At least the eight kept, each of 33 KiB or more, go back.
  EXPECT_LE(resident_bytes() + 8 * 33 * 1024, busy);
}

}  // namespace
}  // namespace tavrino
