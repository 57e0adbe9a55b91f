// How a connection that is done ends: what it asked for before the end still
// reaches it, however slowly it reads, and then it is closed.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hub/user.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

// Asked for both ends of the connection, so the kernel holds little and the
// hub keeps most of the answers waiting.
constexpr int kSmallBuffer = 4096;

// Makes the hub side of connection id hold little in the kernel.
void shrink_hub_side(Harness& h, std::uint64_t id) {
  int fd = h.hub().users().find(id)->connection->socket.handle();
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
}

// A script that sends its requests, shuts down its sending side and then
// reads (nc -N does this) gets every answer, in order, and then the end.
TEST(Closing, APeerThatHalfClosesGetsEveryAnswerBeforeTheEnd) {
  Harness h;
  auto client = h.connect(kSmallBuffer);
  shrink_hub_side(h, 1);
  constexpr int kAsks = 3000;
  std::string requests = "$ValidateNick alice|";
  std::string expected = "$Supports UserCommand NoHello|$Hello alice|";
  for (int i = 0; i < kAsks; ++i) {
    requests += "$Version 1,0091|";
    expected += kHubName;
  }
  ASSERT_TRUE(h.send(*client, requests));
  ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
  std::string got;
  for (int i = 0; i < 20000 && !client->closed(); ++i) {
    h.hub().pass(2);
    char buffer[1024];
    ssize_t n = ::recv(client->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  got += client->take();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the answers were cut or reordered";
  EXPECT_TRUE(client->wait_closed());
  h.settle();
  EXPECT_EQ(h.hub().users().count(), 0u);
  EXPECT_EQ(h.console(), "* Joins: alice\n* Parts: alice\n");
}

// A refused login that never reads is not kept waiting for: its refusal
// fits in what the kernel takes at once.
TEST(Closing, ARefusedLoginThatNeverReadsIsClosedAtOnce) {
  Harness h;
  auto bob = h.login("bob");
  auto impostor = h.connect(kSmallBuffer);
  impostor->send("$ValidateNick bob|");
  ASSERT_TRUE(impostor->wait_delivered());
  h.hub().pass(100);
  EXPECT_EQ(h.hub().users().count(), 1u);
  EXPECT_EQ(impostor->take(), "$ValidateDenide|");
  EXPECT_TRUE(impostor->wait_closed());
  EXPECT_EQ(bob->take(), "");
}

}  // namespace
}  // namespace tavrino::testing
