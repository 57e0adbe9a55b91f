// What the hub asks of the kernel while it has nothing to do for someone:
// a connection waiting for room, or one lingering after its last byte, must
// cost no system call per pass while the room goes on. This binary stands in
// for sendmsg and recv to count the hub's calls; the calls still go through.

#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hub/user.h"
#include "hub/user_list.h"
#include "net/limits.h"
#include "tests/harness.h"

namespace {
int counted_fd = -1;  // sendmsg calls on this one are counted
int writes_counted = 0;
int refused_fd = -1;  // sendmsg on this one always finds the kernel's buffer full
bool counting_reads = false;  // every recv is counted while set
int reads_counted = 0;
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Sendmsg = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
  if (fd == counted_fd) ++writes_counted;
  if (fd == refused_fd) {
    errno = EAGAIN;
    return -1;
  }
  return real(fd, message, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, std::size_t size, int flags) {
  using Recv = ssize_t (*)(int, void*, std::size_t, int);
  static const auto real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  if (counting_reads) ++reads_counted;
  return real(fd, buffer, size, flags);
}

namespace tavrino::testing {
namespace {

TEST(WriteAttempts, AReaderWaitingForRoomIsNotWrittenWhileOthersChat) {
  Harness h;
  auto reader = h.login("reader", kSmallBuffer);
  Connection& connection = *h.hub().users().find_nick("reader")->connection;
  ASSERT_TRUE(shrink_send_buffer(connection.handle()));
  auto writer = h.login("writer");
  // A burst the reader cannot take: it is left waiting for room.
  const std::string line = "<writer> " + std::string(1000, 'w') + "|";
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += line;
  ASSERT_TRUE(h.send(*writer, burst));
  // Until the kernel has taken all it will: its late acknowledgements make
  // room that the hub is told of and fills.
  int quiet = 0;
  for (int i = 0; i < 100 && quiet < 3; ++i) quiet = h.hub().pass(50) == 0 ? quiet + 1 : 0;
  ASSERT_EQ(quiet, 3);
  ASSERT_GT(h.hub().connections().queued_bytes(connection), 0u) << "the reader took it all, so this shows nothing";
  writer->take();
  counted_fd = connection.handle();
  writes_counted = 0;
  constexpr int kLines = 50;
  for (int i = 0; i < kLines; ++i) {
    writer->send(line);
    h.hub().pass(100);
  }
  counted_fd = -1;
  EXPECT_EQ(writes_counted, 0) << "in " << kLines << " passes of chat";
  EXPECT_EQ(writer->take().size(), kLines * line.size());
  EXPECT_TRUE(connection.is_open());
}

// Thousands of refused clients that never end their stream linger at once:
// a pass with nothing ready reads none of them.
TEST(LingeringCost, ThousandsLingeringCostAQuietPassNothing) {
  constexpr std::size_t kLingering = 1000;
  const std::size_t needed = 2 * kLingering + 64;
  const std::size_t allowed = allow_descriptors(needed);
  if (allowed < needed) GTEST_SKIP() << "needs " << needed << " descriptors, the limit is " << allowed;
  Harness h;
  auto bob = h.login("bob");
  std::vector<std::unique_ptr<Client>> refused;
  for (std::size_t i = 0; i < kLingering; ++i) {
    refused.push_back(std::make_unique<Client>(h.port()));
    refused.back()->send("$ValidateNick bob|");
  }
  ASSERT_TRUE(h.pass_until([&] { return h.hub().lingering() == kLingering; }));
  h.settle();
  ASSERT_EQ(h.hub().users().count(), 1u);
  reads_counted = 0;
  counting_reads = true;
  std::size_t work = 0;
  for (int i = 0; i < 20; ++i) work += h.hub().pass(10);
  counting_reads = false;
  EXPECT_EQ(work, 0u);
  EXPECT_EQ(reads_counted, 0) << "reads in 20 quiet passes";
  EXPECT_EQ(h.hub().lingering(), kLingering);
  // Their ends come, and they go.
  refused.clear();
  EXPECT_TRUE(h.pass_until([&] { return h.hub().lingering() == 0; }));
}

// A refused login the kernel takes nothing from at all, not even its
// refusal: its drain's deadline runs from the moment it starts draining, so
// it is closed, abortively, once the drain time is over.
TEST(DrainDeadline, ADrainTheKernelNeverTakesFromEndsOnTime) {
  Harness h;
  auto bob = h.login("bob");
  auto refused = h.connect();
  refused_fd = h.hub().users().find(2)->connection->handle();
  refused->send("$ValidateNick bob|");
  ASSERT_TRUE(refused->wait_delivered());
  ASSERT_TRUE(h.pass_until([&] {
    User* user = h.hub().users().find(2);
    return user != nullptr && user->connection->draining();
  })) << "the refusal was written, so this shows nothing";
  h.advance(kDrainTimeout - std::chrono::milliseconds(100));
  h.hub().pass(0);
  EXPECT_EQ(h.hub().users().count(), 2u) << "closed before the drain time was over";
  h.advance(std::chrono::milliseconds(200));
  h.hub().pass(0);
  h.hub().pass(0);
  refused_fd = -1;
  EXPECT_EQ(h.hub().users().count(), 1u) << "the drain outlived its deadline";
  const Ending ending = read_to_end(*refused, 4096, [] {});
  EXPECT_EQ(ending.error, ECONNRESET) << "not an abortive close";
  EXPECT_EQ(ending.bytes, "");
  EXPECT_EQ(h.hub().lingering(), 0u);
}

}  // namespace
}  // namespace tavrino::testing
