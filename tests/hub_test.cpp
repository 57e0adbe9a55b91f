// The loop and the intake over real loopback TCP.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "net/limits.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

TEST(Hub, GreetsEachConnectionWithTheLockLine) {
  Harness h;
  Client client(h.port());
  h.settle();
  std::string greeting = client.take();
  const std::string head = "$Lock ";
  const std::string tail = " Pk=tavrino|";
  ASSERT_EQ(greeting.size(), head.size() + 46 + tail.size()) << greeting;
  EXPECT_EQ(greeting.substr(0, head.size()), head);
  EXPECT_EQ(greeting.substr(greeting.size() - tail.size()), tail);
  std::string lock = greeting.substr(head.size(), 46);
  EXPECT_EQ(lock.substr(0, 16), "EXTENDEDPROTOCOL");
  EXPECT_EQ(lock[16], ':');
  EXPECT_EQ(lock.find_first_of(" |$"), std::string::npos);
}

TEST(Hub, TakesABoundedBatchPerPassAndCountsUntilTheSweep) {
  // Both ends of every connection live in this process.
  const std::size_t needed = 2 * (kAcceptBatch + 3) + 64;
  const std::size_t allowed = allow_descriptors(needed);
  if (allowed < needed) GTEST_SKIP() << "needs " << needed << " descriptors, the limit is " << allowed;
  Harness h;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kAcceptBatch + 3; ++i) clients.push_back(std::make_unique<Client>(h.port()));
  ASSERT_TRUE(h.wait_pending(kAcceptBatch + 3));
  h.hub().pass(100);
  EXPECT_EQ(h.hub().users().count(), kAcceptBatch);
  h.hub().pass(100);
  EXPECT_EQ(h.hub().users().count(), kAcceptBatch + 3);
  clients.front()->close();
  h.settle();
  EXPECT_EQ(h.hub().users().count(), kAcceptBatch + 2);
}

TEST(Hub, PollsNewcomersInTheirAcceptPassInOrderOfArrival) {
  Harness h;
  auto early = h.login("early");
  Client first(h.port());
  Client second(h.port());
  // Both ask for the same nick before the hub has taken either.
  first.send("$ValidateNick same|");
  second.send("$ValidateNick same|");
  ASSERT_TRUE(h.wait_pending(2) && first.wait_delivered() && second.wait_delivered());
  h.hub().pass(100);
  // Both were taken and handled in this pass, the first first; the refused
  // one is closed as the pass ends, and swept by the next.
  EXPECT_EQ(h.console(), "* Joins: early\n* Joins: same\n");
  h.hub().pass(0);
  EXPECT_EQ(h.hub().users().count(), 2u);
  h.settle();
  EXPECT_NE(first.take().find("$Hello same|"), std::string::npos);
  EXPECT_NE(second.take().find("$ValidateDenide|"), std::string::npos);
  EXPECT_TRUE(second.wait_closed());
}

// Bytes and end of stream in before the hub first reads the connection: the
// end must not cost the newcomer its greeting or the answers it asked for.
TEST(Hub, NewcomerThatSendsAndEndsAtOnceStillGetsItsAnswers) {
  Harness h;
  auto watcher = h.login("watcher");
  Client quick(h.port());
  quick.send("$Version|$GetNickList|");
  ASSERT_TRUE(quick.end_stream());
  h.settle();
  EXPECT_EQ(quick.take(), std::string(kLockLine) + "$HubName TestTavrino|$NickList watcher$$|");
  EXPECT_TRUE(quick.wait_closed());
  EXPECT_EQ(h.hub().users().count(), 1u);
}

// Readiness comes from the kernel in whatever order; the hub handles the
// users of a pass in list order, which everyone then sees.
TEST(Hub, UsersReadyInOnePassAreHandledInListOrder) {
  Harness h;
  const std::vector<std::string> nicks = {"ann", "bob", "cid", "dan"};
  std::vector<std::unique_ptr<Client>> users;
  for (const std::string& nick : nicks) users.push_back(h.login(nick));
  for (auto& user : users) user->take();
  for (std::size_t i : {3u, 1u, 0u, 2u}) {
    users[i]->send("<" + nicks[i] + "> hi|");
    ASSERT_TRUE(users[i]->wait_delivered());
  }
  h.hub().pass(100);
  h.settle();
  for (auto& user : users) EXPECT_EQ(user->take(), "<ann> hi|<bob> hi|<cid> hi|<dan> hi|");
}

TEST(Hub, IgnoresKeySupportsAndShortWordsAndNamesTheRest) {
  Harness h;
  auto client = h.connect();
  client->send("$Key \x01\x02 stuff|$Supports A B |$Hi there|x|$Quit bob|<\x1b[2J> hi|");
  h.settle();
  EXPECT_EQ(client->take(), "");
  EXPECT_EQ(h.console(), "* Unrecognised command $Quit!\n* Unrecognised command <\\x1b[2J>!\n");
}

TEST(Hub, JoinsACommandSplitAcrossReads) {
  Harness h;
  auto client = h.connect();
  client->send("$Valid");
  h.settle();
  client->send("ateNick bob|");
  h.settle();
  EXPECT_EQ(client->take(), "$Supports UserCommand NoHello|$Hello bob|");
  EXPECT_EQ(h.console(), "* Joins: bob\n");
}

TEST(Hub, DiscardsNulBytesInsideACommand) {
  Harness h;
  auto client = h.connect();
  client->send(std::string("$Validate\0Nick b\0ob|", 20));
  h.settle();
  EXPECT_EQ(client->take(), "$Supports UserCommand NoHello|$Hello bob|");
}

// The hub side of a connection has seen the client's reset or end of stream.
bool hub_saw_the_end(Harness& h, const std::string& nick) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int fd = h.hub().users().find_nick(nick)->connection->handle();
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT);
}

// A burst of departures (an uplink going down) is swept in the pass that
// finds it, whatever the mix of resets, ends of stream and users that never
// logged in: each user left gets every $Quit once, in list order, in one go.
TEST(Hub, SweepsEveryClosedUserInThePassThatFindsThem) {
  Harness h;
  std::vector<std::unique_ptr<Client>> stayers;
  std::vector<std::unique_ptr<Client>> leavers;
  std::vector<std::string> leaving;
  for (int i = 0; i < 24; ++i) {
    const std::string nick = "n" + std::to_string(i);
    if (i % 3 == 0) {
      stayers.push_back(h.login(nick));
    } else {
      leavers.push_back(h.login(nick));
      leaving.push_back(nick);
    }
  }
  auto anonymous = h.connect();  // leaves too, unannounced
  for (auto& stayer : stayers) stayer->take();
  const std::string joins = h.console();
  for (std::size_t i = 0; i < leavers.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(leavers[i]->end_stream());
    } else {
      leavers[i]->reset();
    }
  }
  ASSERT_TRUE(anonymous->end_stream());
  for (const std::string& nick : leaving) {
    for (int i = 0; i < 1000 && !hub_saw_the_end(h, nick); ++i) usleep(1000);
    ASSERT_TRUE(hub_saw_the_end(h, nick)) << nick;
  }
  h.hub().pass(100);
  EXPECT_EQ(h.hub().users().count(), stayers.size());
  std::string quits;
  std::string parts;
  for (const std::string& nick : leaving) {
    quits += "$Quit " + nick + "|";
    parts += "* Parts: " + nick + "\n";
    EXPECT_FALSE(h.hub().users().nick_taken(nick)) << nick << " is still held";
  }
  EXPECT_EQ(h.console(), joins + parts);
  h.settle();
  for (auto& stayer : stayers) EXPECT_EQ(stayer->take(), quits);
  // The nicks are free again.
  auto back = h.login(leaving.front());
  EXPECT_NE(h.hub().users().find_nick(leaving.front()), nullptr);
}

// Two users leave a quiet hub together: both are swept and their departures
// told to the one who stays, each pass returning at once although it may
// wait as long as the hub sees fit: a closed user still to sweep is work.
TEST(Hub, UsersThatLeaveAQuietHubTogetherAreSweptWithoutAnotherEvent) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  auto carol = h.login("carol");
  carol->take();
  ASSERT_TRUE(alice->end_stream() && bob->end_stream());
  for (int i = 0; i < 4 && h.hub().users().count() > 1; ++i) {
    const Harness::GuardedPass pass = h.guarded_pass(-1, std::chrono::seconds(3));
    ASSERT_FALSE(pass.woken) << "pass " << i << " waited for another event with a closed user to sweep";
    EXPECT_LT(pass.took, std::chrono::milliseconds(500)) << "pass " << i;
  }
  EXPECT_EQ(h.hub().users().count(), 1u);
  const std::string expected = "$Quit alice|$Quit bob|";
  std::string got;
  h.pass_until([&] { return (got += carol->take()).size() >= expected.size(); });
  EXPECT_EQ(got, expected);
}

// A user's end of stream read in the pass another's chat comes: it is owed
// the line, gets it, and then a plain end of stream.
TEST(Hub, EndOfStreamInThePassOfABroadcastStillGetsItThenTheEnd) {
  Harness h;
  auto talker = h.login("talker");
  auto leaver = h.login("leaver");
  talker->take();
  talker->send("<talker> hi|");
  ASSERT_TRUE(talker->wait_delivered());
  ASSERT_TRUE(leaver->end_stream());
  // Both in one pass: the talker first, as the lower in list order.
  ASSERT_GE(h.hub().pass(100), 2u);
  h.settle();
  const Ending ending = read_to_end(*leaver, 4096, [&leaver] {
    pollfd ready{leaver->fd(), POLLIN, 0};
    ::poll(&ready, 1, 10);
  });
  EXPECT_EQ(ending.bytes, "<talker> hi|");
  EXPECT_TRUE(ending.clean) << "the hub reset the connection instead of ending its stream";
  EXPECT_EQ(talker->take(), "<talker> hi|$Quit leaver|");
}

TEST(Hub, OverlongUnfinishedCommandClosesOnlyThatConnection) {
  Harness h;
  auto bob = h.login("bob");
  auto flooder = h.login("flood");
  bob->take();
  std::string chunk(8192, 'A');
  for (std::size_t sent = 0; sent <= kMaxPendingCommand + chunk.size() && !flooder->closed(); sent += chunk.size()) {
    flooder->send(chunk);
    h.settle();
    flooder->take();
  }
  EXPECT_TRUE(flooder->wait_closed());
  EXPECT_EQ(bob->take(), "$Quit flood|");
  bob->send("<bob> still here|");
  h.settle();
  EXPECT_EQ(bob->take(), "<bob> still here|");
}

// The bound is on the command, not on the reads: one longer than it closes
// the connection unhandled whether its "|" comes in the read that ends it or
// later. What came before it is handled; what follows it is not.
TEST(Hub, CommandBoundHoldsHoweverTheCommandArrives) {
  struct Case {
    std::size_t length;  // of the chat command, without its "|"
    bool in_pieces;      // else sent at once, so its "|" comes with its last read
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kMaxPendingCommand, false, true},         {kMaxPendingCommand, true, true},
      {kMaxPendingCommand + 1, false, false},    {kMaxPendingCommand + 1, true, false},
      {kMaxPendingCommand + 3000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + (c.in_pieces ? ", in pieces" : ", at once"));
    Harness h;
    auto alice = h.login("alice");
    auto bob = h.login("bob");
    alice->take();
    std::string line = "<alice> ";
    line.resize(c.length, 'w');
    const std::string before = "<alice> before|";
    const std::string after = "<alice> after|";
    if (c.in_pieces) {
      // The last piece, "|" and all that follows, comes once the rest is in.
      std::string head = before + line;
      for (std::size_t at = 0; at < head.size(); at += 5000) {
        ASSERT_TRUE(h.send(*alice, head.substr(at, 5000)));
        h.settle();
      }
      h.send(*alice, "|" + after);
    } else {
      ASSERT_TRUE(h.send(*alice, before + line + "|" + after));
    }
    const std::string relayed = c.accepted ? before + line + "|" + after : before + "$Quit alice|";
    std::string got;
    h.pass_until([&] { return (got += bob->take()).size() >= relayed.size(); });
    h.settle();
    got += bob->take();
    EXPECT_EQ(got.size(), relayed.size());
    EXPECT_TRUE(got == relayed) << got.substr(0, 80);
    alice->take();
    if (c.accepted) {
      EXPECT_FALSE(alice->closed());
    } else {
      EXPECT_TRUE(alice->wait_closed());
    }
    EXPECT_EQ(h.hub().users().count(), c.accepted ? 2u : 1u);
    const std::string console = h.console();
    EXPECT_EQ(console.find("\n" + line + "\n") != std::string::npos, c.accepted);
    EXPECT_EQ(console.find("\n<alice> after\n") != std::string::npos, c.accepted);
  }
}

TEST(Hub, PeerThatResetsWhileBeingWrittenToLeavesOthersUnharmed) {
  Harness h;
  auto talker = h.login("talker");
  auto victim = h.login("victim");
  talker->take();
  int small = 2048;
  setsockopt(victim->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string line = "<talker> " + std::string(500, 'z') + "|";
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += line;
  talker->send(burst);
  h.hub().pass(100);
  victim->reset();
  talker->send(burst);
  h.settle();
  EXPECT_EQ(h.hub().users().count(), 1u);
  std::string got = talker->take();
  EXPECT_EQ(got.size(), 2 * burst.size() + std::string("$Quit victim|").size());
  EXPECT_NE(got.find("$Quit victim|"), std::string::npos);
}

TEST(Hub, BurstArrivesCompleteAndInOrderAtASlowReader) {
  Harness h;
  auto reader = h.login("reader");
  auto writer = h.login("writer");
  reader->take();
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += "<writer> message number " + std::to_string(i) + "|";
  writer->send(expected);
  std::string got;
  for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
    h.hub().pass(5);
    got += reader->take();
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(writer->take(), expected);
}

TEST(Hub, HardAcceptErrorClosesTheListenerAndEndsTheLoop) {
  Harness h;
  auto client = h.login("bob");
  // A listening socket shut down for reading fails every accept with EINVAL.
  ASSERT_EQ(shutdown(h.hub().listener().handle(), SHUT_RD), 0);
  for (int i = 0; i < 100 && h.hub().listening(); ++i) h.hub().pass(10);
  EXPECT_FALSE(h.hub().listening());
  EXPECT_EQ(h.hub().users().count(), 1u);  // users stay until shutdown destroys them
}

}  // namespace
}  // namespace tavrino::testing
