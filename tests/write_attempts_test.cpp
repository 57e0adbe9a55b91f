// A connection waiting for room is left alone until the poller reports it:
// trying it every pass would cost a system call per waiting reader per pass
// while the room chats, for nothing. This binary stands in for sendmsg to
// count the hub's write attempts on one descriptor; the calls still go
// through.

#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hub/user_list.h"
#include "tests/harness.h"

namespace {
int counted_fd = -1;
int writes_counted = 0;
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Sendmsg = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
  if (fd == counted_fd) ++writes_counted;
  return real(fd, message, flags);
}

namespace tavrino::testing {
namespace {

TEST(WriteAttempts, AReaderWaitingForRoomIsNotWrittenWhileOthersChat) {
  constexpr int kSmallBuffer = 4096;
  Harness h;
  auto reader = h.login("reader", kSmallBuffer);
  Connection& connection = *h.hub().users().find_nick("reader")->connection;
  ASSERT_EQ(setsockopt(connection.socket.handle(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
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
  ASSERT_GT(h.hub().users().outputs().queued_bytes(connection), 0u) << "the reader took it all, so this shows nothing";
  writer->take();
  counted_fd = connection.socket.handle();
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

}  // namespace
}  // namespace tavrino::testing
