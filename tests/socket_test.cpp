#include "net/socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/acceptor.h"
#include "net/limits.h"
#include "net/connections.h"
#include "net/poller.h"
#include "tests/loopback.h"

namespace tavrino {
namespace {

// One end of a socketpair adopted as a hub connection; the test holds the other.
class AdoptedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    peer_ = ends[1];
    connection_ = connections_.adopt(ends[0], 7, {});
  }
  void TearDown() override {
    connection_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  void peer_write(std::string_view bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string peer_read_all() {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  Poller poller_;
  Connections connections_{poller_};
  Connections::Owned connection_;
  int peer_ = -1;
};

TEST_F(AdoptedConnection, ReadsAtMostOneBlockPerReceive) {
  peer_write(std::string(5000, 'x'));
  connections_.receive(*connection_);
  EXPECT_EQ(connections_.take_received(*connection_).size(), kReadSize);
  connections_.receive(*connection_);
  EXPECT_EQ(connections_.take_received(*connection_).size(), 5000 - kReadSize);
  EXPECT_EQ(connections_.take_received(*connection_), "");
  EXPECT_TRUE(connection_->is_open());
}

TEST_F(AdoptedConnection, DropsNulBytesAndKeepsWhatFollows) {
  peer_write(std::string("ab\0cd\0\0|e", 9));
  connections_.receive(*connection_);
  EXPECT_EQ(connections_.take_received(*connection_), "abcd|e");
}

TEST_F(AdoptedConnection, KeptTailIsContinuedByTheNextRead) {
  peer_write("$Valid");
  connections_.receive(*connection_);
  connections_.keep_unframed(*connection_, connections_.take_received(*connection_));
  peer_write("ateNick bob|");
  connections_.receive(*connection_);
  EXPECT_EQ(connections_.take_received(*connection_), "$ValidateNick bob|");
}

TEST(Adopting, AConnectionThePollerRefusesIsClosedAndNotedForTheSweep) {
  Poller poller;
  Connections connections{poller};
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  // Already watched under another id: the kernel refuses to add it again.
  ASSERT_TRUE(poller.add(ends[0], 99));
  Connections::Owned connection = connections.adopt(ends[0], 5, {});
  EXPECT_FALSE(connection->is_open());
  ASSERT_TRUE(connections.has_closed());
  EXPECT_EQ(connections.take_first_closed(), 5u);
  char byte;
  EXPECT_EQ(::recv(ends[1], &byte, 1, MSG_DONTWAIT), 0);  // the peer sees the end
  ::close(ends[1]);
}

TEST_F(AdoptedConnection, PeerCloseClosesAndIsNotedForTheSweep) {
  ::close(peer_);
  peer_ = -1;
  connections_.receive(*connection_);
  // Still open, so what came before the end can be answered.
  EXPECT_TRUE(connection_->peer_finished());
  EXPECT_TRUE(connection_->is_open());
  EXPECT_FALSE(connections_.has_closed());
  connections_.close_after_reply(*connection_);
  EXPECT_FALSE(connection_->is_open());
  EXPECT_EQ(connection_->handle(), kInvalidHandle);
  ASSERT_TRUE(connections_.has_closed());
  EXPECT_EQ(connections_.take_first_closed(), 7u);
  connections_.send_text(*connection_, "ignored|");
  EXPECT_EQ(connections_.queued_bytes(*connection_), 0u);
}

TEST_F(AdoptedConnection, SlowReaderGetsEveryByteInOrder) {
  int small = 4096;
  setsockopt(connection_->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "<n> line " + std::to_string(i) + "|";
    expected += text;
    connections_.send_text(*connection_, text);
  }
  std::string got;
  // Read a little between passes, as a slow client would.
  for (int pass = 0; pass < 10000 && got.size() < expected.size(); ++pass) {
    // What the poller reports while output waits.
    std::uint64_t input = 0;
    for (const Poller::Event& event : poller_.wait(0)) connections_.take_event(event, {}, input);
    connections_.flush();
    char buffer[700];
    ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (pass % 7 == 0) connections_.send_text(*connection_, "");  // empty texts add nothing
  }
  got += peer_read_all();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(connections_.queued_bytes(*connection_), 0u);
  EXPECT_TRUE(connection_->is_open());
}

TEST_F(AdoptedConnection, QueuePastTheBoundClosesWithoutWriting) {
  std::string text(64 * 1024, 'q');
  for (std::size_t sent = 0; sent <= kMaxQueuedBytes && connection_->is_open(); sent += text.size()) {
    connections_.send_text(*connection_, text);
  }
  EXPECT_FALSE(connection_->is_open());
  EXPECT_TRUE(connections_.has_closed());
  EXPECT_EQ(connections_.held_bytes(), 0u);
  // The peer has stopped reading: it gets the end of the stream and nothing else.
  EXPECT_EQ(peer_read_all(), "");
}

TEST_F(AdoptedConnection, CloseAfterReplyWritesTheQueueThenEnds) {
  connections_.send_text(*connection_, "$ValidateDenide|");
  connections_.close_after_reply(*connection_);
  // Written as the pass is, and then it ends.
  EXPECT_TRUE(connection_->draining());
  connections_.flush();
  EXPECT_FALSE(connection_->is_open());
  EXPECT_EQ(peer_read_all(), "$ValidateDenide|");
  char byte;
  EXPECT_EQ(::recv(peer_, &byte, 1, MSG_DONTWAIT), 0);  // end of stream follows
}

TEST_F(AdoptedConnection, CloseWritesNothing) {
  connections_.send_text(*connection_, "lost|");
  connections_.abort(*connection_);
  EXPECT_EQ(peer_read_all(), "");
  char byte;
  EXPECT_EQ(::recv(peer_, &byte, 1, MSG_DONTWAIT), 0);
}

// The bound is exact, whichever way the bytes come: a queue of exactly
// kMaxQueuedBytes is kept, one byte more closes it, and the records that
// hold its pieces count too. Replies are checked as they are queued, texts
// for everyone as they are handed out.
TEST(QueueBound, KeepsAQueueOfExactlyTheBoundAndClosesOneByteMore) {
  enum class Via { kReplies, kBroadcasts };
  struct Case {
    Via via;
    std::size_t bytes;
    bool open;
  };
  // Replies join into one piece of the queue's own. Each 64 KiB text for
  // everyone is a block of its own, so a piece: 128 pieces, the newest
  // apart and the others in runs of records.
  const std::size_t records = (128 - 1 + PieceRun::kPieces - 1) / PieceRun::kPieces * sizeof(PieceRun);
  const std::vector<Case> cases = {
      {Via::kReplies, kMaxQueuedBytes, true},
      {Via::kReplies, kMaxQueuedBytes + 1, false},
      {Via::kBroadcasts, kMaxQueuedBytes - records, true},
      {Via::kBroadcasts, kMaxQueuedBytes - records + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.via == Via::kReplies ? "replies" : "broadcasts") + " of " + std::to_string(c.bytes));
    Poller poller;
    Connections connections{poller};
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    Connections::Owned connection = connections.adopt(ends[0], 1, {});
    const std::string chunk(64 * 1024, 'q');
    for (std::size_t queued = 0; queued < c.bytes;) {
      std::string_view text = std::string_view(chunk).substr(0, std::min(chunk.size(), c.bytes - queued));
      if (c.via == Via::kReplies) {
        connections.send_text(*connection, text);
      } else {
        connections.broadcast(text);
      }
      queued += text.size();
    }
    // Handed out in the pass's flush, and written as far as the peer's buffer takes.
    if (c.via == Via::kBroadcasts) connections.flush();
    EXPECT_EQ(connection->is_open(), c.open);
    EXPECT_EQ(connections.has_closed(), !c.open);
    connection.reset();
    ::close(ends[1]);
  }
}

TEST(Listener, ListensOnAFreePortAndFailsOnATakenOne) {
  int error = 0;
  std::unique_ptr<Socket> first = Socket::open_listener(0, error);
  ASSERT_TRUE(first->is_open());
  ASSERT_NE(first->local_port(), 0);
  // Both sockets allow address reuse, which lets bind pass: listen must still fail.
  std::unique_ptr<Socket> second = Socket::open_listener(first->local_port(), error);
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_FALSE(second->is_open());
  EXPECT_EQ(second->handle(), kInvalidHandle);

  int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(bind(plain, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(plain, 1), 0);
  socklen_t length = sizeof address;
  getsockname(plain, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_FALSE(Socket::open_listener(ntohs(address.sin_port), error)->is_open());
  ::close(plain);
}

TEST(Listener, RebindsWhileOldConnectionsSitInTimeWait) {
  int error = 0;
  std::uint16_t port;
  {
    std::unique_ptr<Socket> listener = Socket::open_listener(0, error);
    ASSERT_TRUE(listener->is_open());
    port = listener->local_port();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = testing::loopback_address(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    int accepted = -1;
    for (int i = 0; i < 200 && accepted < 0; ++i) {
      accepted = accept(listener->handle(), nullptr, nullptr);
      if (accepted < 0) usleep(1000);
    }
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the hub side closes first, so it holds the TIME_WAIT
    ::close(client);
  }
  EXPECT_TRUE(Socket::open_listener(port, error)->is_open());
}

// The connection the listener accepts within half a second.
std::optional<int> accept_within(Socket& listener) {
  Acceptor acceptor;
  std::optional<int> handle;
  for (int i = 0; i < 500 && !handle; ++i) {
    handle = acceptor.accept_one(listener);
    if (!handle) usleep(1000);
  }
  return handle;
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// Set on the listener, and taken by every connection it accepts without a
// call of its own: Nagle off, and what ends a connection whose peer vanished.
TEST(AcceptedConnection, TakesTheListenersOptionsAsTheLimitsGiveThem) {
  Limits limits;
  limits.keepalive_idle = std::chrono::seconds(7);
  limits.keepalive_interval = std::chrono::seconds(3);
  limits.keepalive_probes = 4;
  limits.user_timeout = std::chrono::milliseconds(12345);
  int error = 0;
  std::unique_ptr<Socket> listener = Socket::open_listener(0, error, limits);
  ASSERT_TRUE(listener->is_open());
  int client = testing::connect_loopback(listener->local_port());
  ASSERT_GE(client, 0);
  std::optional<int> handle = accept_within(*listener);
  ASSERT_TRUE(handle);
  struct Case {
    const char* what;
    int level;
    int name;
    int value;
  };
  const Case cases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 7},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 3},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 4},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 12345},
  };
  for (const Case& c : cases) EXPECT_EQ(option(*handle, c.level, c.name), c.value) << c.what;
  ::close(*handle);
  ::close(client);
}

// A peer that stops reading: what it has not taken waits in the hub's queue,
// where a text for everyone is held once, and not in the kernel, which would
// hold a copy of its own for each such connection.
TEST(AcceptedConnection, APeerThatStopsReadingLeavesItsBacklogToTheHub) {
  int error = 0;
  std::unique_ptr<Socket> listener = Socket::open_listener(0, error);
  ASSERT_TRUE(listener->is_open());
  int client = testing::connect_loopback(listener->local_port(), 4096);
  ASSERT_GE(client, 0);
  std::optional<int> handle = accept_within(*listener);
  ASSERT_TRUE(handle);
  Poller poller;
  Connections connections(poller);
  Connections::Owned connection = connections.adopt(*handle, 1, {});

  // 2.4 MB of 60 KB lines: within the queue's bound, and a loopback send
  // buffer grown for 64 KiB segments would have taken all of it.
  const std::string line(60000, 'x');
  constexpr std::size_t kLines = 40;
  for (std::size_t i = 0; i < kLines; ++i) {
    connections.broadcast(line);
    connections.flush();
  }
  int in_kernel = 0;  // sent or not, until the peer acknowledges it
  int unsent = 0;
  int at_peer = 0;
  // 0 when the kernel will not say.
  auto accounted = [&] {
    if (ioctl(*handle, SIOCOUTQ, &in_kernel) != 0 || ioctl(*handle, SIOCOUTQNSD, &unsent) != 0 ||
        ioctl(client, SIOCINQ, &at_peer) != 0) {
      return std::size_t{0};
    }
    return connections.queued_bytes(*connection) + static_cast<std::size_t>(unsent) + static_cast<std::size_t>(at_peer);
  };
  // Loopback delivers what the window lets through; until it has, some
  // bytes are on their way, in none of the three places.
  for (int i = 0; i < 2000 && accounted() != kLines * line.size(); ++i) usleep(1000);
  EXPECT_LT(in_kernel, 256 * 1024);
  EXPECT_TRUE(connection->is_open());
  // Nothing is lost on the way: each byte is queued, unsent in the kernel, or at the peer.
  EXPECT_EQ(accounted(), kLines * line.size());
  ::close(client);
}

}  // namespace
}  // namespace tavrino
