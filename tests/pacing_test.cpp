// Over a link with a real round trip the hub gathers what a recipient is
// sent for a moment, so it goes in fuller segments; on loopback or a LAN
// nothing waits.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hub/user.h"
#include "hub/user_list.h"
#include "net/connections.h"
#include "net/limits.h"
#include "net/poller.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::string read_available(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// What the kernel measures of loopback is far below a millisecond: every
// connection is written every pass, as it always was.
TEST(Pacing, OverLoopbackNothingWaits) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  for (const char* nick : {"alice", "bob"}) {
    const Writing& writing = h.hub().users().find_nick(nick)->connection->writing;
    EXPECT_EQ(writing.hold_us, 0u) << nick;
    EXPECT_GT(writing.segment, 0u) << nick << ": the kernel said nothing of the path";
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "<alice> line " + std::to_string(i) + "|";
    alice->send(line);
    expected += line;
    h.hub().pass(20);
  }
  h.settle();
  EXPECT_EQ(bob->take(), expected);
  EXPECT_EQ(h.hub().connections().holds(), 0u);
}

// One connection on a socket pair, paced as if over a link with a round
// trip of 10 ms and segments of 1,448 bytes: what comes within 5 ms of its
// last write waits, the hold never runs past those 5 ms, and a segment's
// worth, or a drain, goes at once.
class PacedConnection : public ::testing::Test {
 protected:
  static constexpr auto kHold = milliseconds(5);
  static constexpr std::uint16_t kSegment = 1448;

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    peer_ = ends[1];
    connection_ = connections_.adopt(ends[0], 1, start_);
    connections_.logged_in(*connection_);
    connection_->writing.hold_us = static_cast<std::uint16_t>(microseconds(kHold).count());
    connection_->writing.segment = kSegment;
  }
  void TearDown() override {
    connection_.reset();
    ::close(peer_);
  }
  // One pass's end at start + at.
  void flush_at(Clock::duration at) {
    connections_.expire(start_ + at);
    connections_.flush();
  }
  void broadcast(std::string_view text, Clock::duration at) {
    connections_.broadcast(text);
    flush_at(at);
  }

  Poller poller_;
  Connections connections_{poller_};
  Connections::Owned connection_;
  int peer_ = -1;
  const Clock::time_point start_ = Clock::now();
};

TEST_F(PacedConnection, AWriteWaitsForMoreButNeverPastItsHold) {
  // Never written before: its first text goes at once.
  broadcast("$Hello first line of the day|", milliseconds(0));
  EXPECT_EQ(read_available(peer_), "$Hello first line of the day|");
  EXPECT_EQ(connections_.holds(), 0u);
  // Then what comes within the hold waits, and joins.
  broadcast("<a> one, a moment after|", milliseconds(1));
  broadcast("<a> two, a moment later|", milliseconds(3));
  EXPECT_EQ(read_available(peer_), "");
  EXPECT_EQ(connections_.holds(), 1u);
  ASSERT_TRUE(connections_.next_deadline());
  EXPECT_LE(*connections_.next_deadline(), start_ + kHold) << "the loop would sleep past the hold";
  flush_at(kHold - microseconds(10));
  EXPECT_EQ(read_available(peer_), "");
  flush_at(kHold);
  EXPECT_EQ(read_available(peer_), "<a> one, a moment after|<a> two, a moment later|");
  EXPECT_FALSE(connections_.next_deadline()) << "nothing is held, yet the loop would wake for it";
}

// Whole segments go at once; what is left of them waits with the rest,
// from when it was first held.
TEST_F(PacedConnection, WholeSegmentsGoAtOnceTheRestWaitsOrADrainTakesIt) {
  broadcast("$Hello first|", milliseconds(0));
  read_available(peer_);
  const std::string long_line = "<a> " + std::string(2 * kSegment, 'x') + "|";
  broadcast(long_line, milliseconds(1));
  EXPECT_EQ(read_available(peer_), long_line.substr(0, 2 * kSegment)) << "two segments' worth waited";
  broadcast("<a> short|", milliseconds(2));
  EXPECT_EQ(read_available(peer_), "");
  flush_at(milliseconds(1) + kHold - microseconds(10));
  EXPECT_EQ(read_available(peer_), "");
  flush_at(milliseconds(1) + kHold);
  EXPECT_EQ(read_available(peer_), long_line.substr(2 * kSegment) + "<a> short|")
      << "what was left of the segments waited past its hold";
  broadcast("<a> short again|", milliseconds(7));
  EXPECT_EQ(read_available(peer_), "");
  connections_.send_text(*connection_, "$ValidateDenide|");
  connections_.close_after_reply(*connection_);
  flush_at(milliseconds(8));
  EXPECT_EQ(read_available(peer_), "<a> short again|$ValidateDenide|") << "a refusal waited";
  EXPECT_FALSE(connection_->is_open());
}

}  // namespace
}  // namespace tavrino::testing
