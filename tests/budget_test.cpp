// The budget over every connection's unsent output: shared texts count once,
// and past the budget the connection holding the most goes first, unwritten.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/limits.h"
#include "net/connections.h"
#include "net/poller.h"
#include "net/socket.h"
#include "net/text_store.h"
#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/harness.h"

namespace tavrino {
namespace {

constexpr std::size_t kBudget = 256 * 1024;
// A queue's own bytes and a receive buffer are each a string of their own,
// which counts too, while they hold anything.
constexpr std::size_t kString = sizeof(std::string);

// Connections on socketpairs whose far ends never read. Nothing is flushed,
// so every queued byte stays in the hub's queues.
class BudgetLimit : public ::testing::Test {
 protected:
  void TearDown() override {
    owned_.clear();
    for (int peer : peers_) ::close(peer);
  }

  Connection& connect() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    peers_.push_back(ends[1]);
    owned_.push_back(connections_.adopt(ends[0], owned_.size() + 1, {}));
    return *owned_.back();
  }

  std::string peer_read(std::size_t i) {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(peers_[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Has connection read bytes of a command that never ends, as the intake
  // keeps them: taken and put back after every read.
  void hold_input(Connection& connection, std::size_t bytes) {
    std::size_t i = 0;
    while (owned_[i].get() != &connection) ++i;
    const std::string chunk(bytes, 'x');
    ASSERT_EQ(::write(peers_[i], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    for (std::size_t read = 0; read < bytes && connection.is_open(); read += kReadSize) {
      connections_.receive(connection);
      connections_.keep_unframed(connection, connections_.take_received(connection));
      EXPECT_LE(connections_.held_bytes(), kBudget);
    }
  }

  Poller poller_;
  Connections connections_{poller_, {.budget = kBudget}};
  std::vector<Connections::Owned> owned_;
  std::vector<int> peers_;
};

TEST_F(BudgetLimit, ASharedTextCountsOnceHoweverManyQueuesHoldIt) {
  for (int i = 0; i < 50; ++i) connect();
  const std::string text(40 * 1024, 's');
  SharedText shared = connections_.share(text);
  for (auto& connection : owned_) connections_.send_shared(*connection, shared.ref());
  // Fifty queues of 40 KiB each, held as one copy: far under the budget.
  EXPECT_EQ(connections_.held_bytes(), text.size());
  for (auto& connection : owned_) {
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(connections_.queued_bytes(*connection), text.size());
  }
  // So a reply still fits, and nobody is closed to make room for it.
  connections_.send_text(*owned_.front(), "$HubName TestTavrino|");
  EXPECT_FALSE(connections_.has_closed());
  for (auto& connection : owned_) EXPECT_TRUE(connection->is_open());
  // Written out, the copy goes with the last reference.
  shared.reset();
  connections_.flush();
  EXPECT_EQ(connections_.held_bytes(), 0u);
  EXPECT_EQ(peer_read(49), text);
}

// Holders are told apart by powers of two: these hold 50, 80 and 140 KiB
// once small has taken its second text, one each in [32, 64), [64, 128) and
// [128, 256) KiB.
TEST_F(BudgetLimit, PastTheBudgetTheLargestQueuesCloseFirstUnwritten) {
  Connection& small = connect();
  Connection& middle = connect();
  Connection& big = connect();
  connections_.send_text(small, std::string(20 * 1024, 's'));
  connections_.send_text(middle, std::string(80 * 1024, 'm'));
  connections_.send_text(big, std::string(140 * 1024, 'b'));
  EXPECT_EQ(connections_.held_bytes(), 240u * 1024 + 3 * kString);
  ASSERT_FALSE(connections_.has_closed());

  // 30 KiB more does not fit: the largest goes, though the text is for another.
  connections_.send_text(small, std::string(30 * 1024, 't'));
  EXPECT_FALSE(big.is_open());
  EXPECT_TRUE(middle.is_open());
  EXPECT_TRUE(small.is_open());
  EXPECT_EQ(connections_.queued_bytes(small), 50u * 1024);
  EXPECT_LE(connections_.held_bytes(), kBudget);
  ASSERT_TRUE(connections_.has_closed());
  EXPECT_EQ(connections_.take_first_closed(), 3u);
  // Closed for the budget, it was sent nothing: it had stopped reading.
  EXPECT_EQ(peer_read(2), "");

  // 150 KiB for small: closing middle (80 KiB, the largest) makes room.
  connections_.send_text(small, std::string(150 * 1024, 'u'));
  EXPECT_FALSE(middle.is_open());
  ASSERT_TRUE(small.is_open());
  EXPECT_EQ(connections_.queued_bytes(small), 200u * 1024);

  // Now the one that receives is the largest, and no safer for that.
  connections_.send_text(small, std::string(100 * 1024, 'v'));
  EXPECT_FALSE(small.is_open());
  EXPECT_EQ(connections_.held_bytes(), 0u);

  // What the budget closes is swept like any other closed connection.
  std::vector<std::uint64_t> closed;
  while (connections_.has_closed()) closed.push_back(connections_.take_first_closed());
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(BudgetLimit, SharedBytesFreedOnlyWhenTheLastHolderCloses) {
  Connection& first = connect();
  Connection& second = connect();
  const std::string text(200 * 1024, 'x');
  {
    SharedText shared = connections_.share(text);
    connections_.send_shared(first, shared.ref());
    connections_.send_shared(second, shared.ref());
  }
  EXPECT_EQ(connections_.held_bytes(), text.size());
  // Room for 100 KiB: closing first frees nothing while second still refers
  // to the same bytes, so both go.
  connections_.send_text(connect(), std::string(100 * 1024, 'y'));
  EXPECT_FALSE(first.is_open());
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(connections_.held_bytes(), 100u * 1024 + kString);
}

// Readers that share one text are each charged their share of it, not all
// of it (closing one frees nothing while the others keep it) and not
// nothing (closing them all frees it): past the budget, many readers of a
// text each charged less than a holder of bytes of its own stay, and that
// holder goes; two readers charged more each both go, which frees the text.
TEST_F(BudgetLimit, ReadersOfOneTextAreEachChargedTheirShare) {
  struct Case {
    int readers;
    bool readers_stay;
  };
  for (const Case c : {Case{8, true}, Case{2, false}}) {
    SCOPED_TRACE(std::to_string(c.readers) + " readers of 200 KiB");
    Poller poller;
    Connections connections{poller, {.budget = kBudget}};
    std::vector<int> peers;
    std::vector<Connections::Owned> owned;
    auto connect = [&]() -> Connection& {
      int ends[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
      peers.push_back(ends[1]);
      owned.push_back(connections.adopt(ends[0], owned.size() + 1, {}));
      return *owned.back();
    };
    std::vector<Connection*> readers;
    for (int i = 0; i < c.readers; ++i) readers.push_back(&connect());
    {
      SharedText shared = connections.share(std::string(200 * 1024, 'r'));
      for (Connection* reader : readers) connections.send_shared(*reader, shared.ref());
    }
    Connection& replied = connect();
    connections.send_text(replied, std::string(40 * 1024, 'o'));
    ASSERT_GE(connections.held_bytes(), 240u * 1024);
    connections.send_text(connect(), std::string(30 * 1024, 'n'));
    EXPECT_EQ(replied.is_open(), !c.readers_stay);
    for (Connection* reader : readers) EXPECT_EQ(reader->is_open(), c.readers_stay);
    EXPECT_LE(connections.held_bytes(), kBudget);
    owned.clear();
    for (int peer : peers) ::close(peer);
  }
}

// The first of the largest bucket is only a candidate: one that would be
// charged less is moved down to where its charge puts it, even when that is
// only one bucket lower, and the one that came first there goes first.
TEST_F(BudgetLimit, AHolderChargedABucketLessThanItHoldsWaitsItsTurnThere) {
  Connection& own = connect();  // listed first, 40 KiB of its own: [32, 64) KiB
  connections_.send_text(own, std::string(40 * 1024, 'o'));
  std::vector<Connection*> sharers;
  for (int i = 0; i < 3; ++i) sharers.push_back(&connect());
  {
    // A text of a block of its own, which the three share; the first also
    // holds 34 KiB of its own. Each holds over 64 KiB, but closing the
    // first frees only its own bytes, and the others free nothing.
    SharedText shared = connections_.share(std::string(70 * 1024, 's'));
    for (Connection* sharer : sharers) connections_.send_shared(*sharer, shared.ref());
  }
  connections_.send_text(*sharers.front(), std::string(34 * 1024, 'a'));
  // The bytes, and a run of the first's records.
  const std::size_t held = connections_.held_bytes();
  ASSERT_EQ(held, (40u + 70 + 34) * 1024 + 2 * kString + sizeof(PieceRun));
  // Past the budget by 1 KiB.
  connections_.send_text(connect(), std::string(kBudget - held + 1024, 'n'));
  EXPECT_FALSE(own.is_open()) << "the holder listed first in the bucket below was passed over";
  for (Connection* sharer : sharers) EXPECT_TRUE(sharer->is_open());
  EXPECT_LE(connections_.held_bytes(), kBudget);
}

// A close frees whole blocks: a reader that alone refers to a block, through
// however few of its bytes, frees all of it. Listed ahead of a holder of as
// many bytes of its own, it is the one to go.
TEST_F(BudgetLimit, AReaderThatAloneHoldsABlockThroughAShortTextFreesTheBlock) {
  Connection& reader = connect();
  Connection& own = connect();
  Connection& sharer = connect();
  {
    // 100 bytes of a block that chat then fills and that only the reader
    // still refers to once the store has moved on to the next block.
    SharedText short_text = connections_.share(std::string(100, 'r'));
    connections_.send_shared(reader, short_text.ref());
  }
  for (int i = 0; i < 16; ++i) connections_.share(std::string(4 * 1024, 'c'));
  {
    SharedText shared = connections_.share(std::string(40 * 1024, 's'));
    connections_.send_shared(reader, shared.ref());
    connections_.send_shared(sharer, shared.ref());
  }
  connections_.send_text(own, std::string(40 * 1024, 'o'));
  const std::size_t held = connections_.held_bytes();
  ASSERT_GT(held, (64u + 40 + 40) * 1024) << "the reader's block was freed, so this shows nothing";
  connections_.send_text(connect(), std::string(kBudget - held + 1024, 'n'));
  EXPECT_FALSE(reader.is_open()) << "the close that frees a whole block was passed over";
  EXPECT_TRUE(own.is_open());
  EXPECT_TRUE(sharer.is_open());
  EXPECT_LE(connections_.held_bytes(), kBudget);
}

// Unfinished input is held like output, in the same budget: a command
// without end ranks its sender like a queue of that size, and a read that
// passes the budget closes the largest holder of either kind.
TEST_F(BudgetLimit, UnfinishedInputCountsAndItsLargestHolderGoesFirst) {
  Connection& talker = connect();
  Connection& flooder = connect();
  Connection& typist = connect();
  connections_.send_text(talker, std::string(40 * 1024, 'o'));
  hold_input(flooder, 64 * 1024);
  hold_input(typist, 8 * 1024);
  EXPECT_EQ(connections_.held_bytes(), (40u + 64 + 8) * 1024 + 3 * kString);
  ASSERT_FALSE(connections_.has_closed());

  // 150 KiB for the typist does not fit: the flooder holds the most.
  connections_.send_text(typist, std::string(150 * 1024, 'r'));
  EXPECT_FALSE(flooder.is_open());
  EXPECT_TRUE(talker.is_open());
  EXPECT_TRUE(typist.is_open());
  EXPECT_EQ(connections_.held_bytes(), (40u + 8 + 150) * 1024 + 3 * kString);

  // Another command without end passes the budget as it is read: the
  // typist, holding the most, goes, and the reader stays.
  Connection& second = connect();
  hold_input(second, 64 * 1024);
  EXPECT_FALSE(typist.is_open());
  EXPECT_TRUE(second.is_open());
  EXPECT_TRUE(talker.is_open());
  EXPECT_EQ(connections_.held_bytes(), (40u + 64) * 1024 + 2 * kString);
  std::vector<std::uint64_t> closed;
  while (connections_.has_closed()) closed.push_back(connections_.take_first_closed());
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 3}));
}

// Broadcasts not yet handed out are held for every open connection: closing
// one frees none of them, so however much of them a pass sends, they are no
// reason to close a connection that holds a reply.
TEST_F(BudgetLimit, BroadcastsNotYetHandedOutCloseNobody) {
  Connection& replied = connect();
  connections_.send_text(replied, "$HubName TestTavrino|");
  const std::string line(20 * 1024, 'b');
  for (std::size_t sent = 0; sent <= kBudget; sent += line.size()) connections_.broadcast(line);
  ASSERT_GT(connections_.held_bytes(), kBudget) << "the broadcasts fit within the budget, so this shows nothing";
  EXPECT_TRUE(replied.is_open());
  EXPECT_FALSE(connections_.has_closed());
}

// A connection whose queue drained is off the list the budget searches, so
// one that drained, queued again and then went is not found there by a later
// search: the sanitizer build sees any stale entry as a use after free.
TEST_F(BudgetLimit, AConnectionThatDrainedQueuedAgainAndWentIsNotSearchedLater) {
  Connection& gone = connect();
  connections_.send_text(gone, "$HubName TestTavrino|");
  connections_.flush();
  ASSERT_EQ(connections_.queued_bytes(gone), 0u);
  connections_.send_text(gone, "$HubName TestTavrino|");
  owned_.front().reset();
  Connection& big = connect();
  connections_.send_text(big, std::string(200 * 1024, 'b'));
  // Past the budget: the search for the largest finds big, the only one left.
  connections_.send_text(big, std::string(100 * 1024, 'c'));
  EXPECT_FALSE(big.is_open());
  EXPECT_EQ(connections_.held_bytes(), 0u);
}

// What a connection is owed of the texts for everyone counts toward its
// bound; passing it while a reply is queued closes it, and nothing of the
// pass may refer to it once its owner is gone (the sanitizer build sees it).
TEST_F(BudgetLimit, OwedTextsPastTheBoundCloseBeforeAReplyIsQueued) {
  Connection& reader = connect();
  const std::string line(60000, 'c');
  for (std::size_t owed = 0; owed <= kMaxQueuedBytes; owed += line.size()) connections_.broadcast(line);
  EXPECT_GT(connections_.queued_bytes(reader), kMaxQueuedBytes);
  ASSERT_TRUE(reader.is_open());
  connections_.send_text(reader, "$HubName TestTavrino|");
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(connections_.queued_bytes(reader), 0u);
  ASSERT_TRUE(connections_.has_closed());
  EXPECT_EQ(connections_.take_first_closed(), 1u);
  owned_.clear();  // the sweep destroys it within the same pass
  connections_.flush();
  EXPECT_EQ(connections_.held_bytes(), 0u);
  EXPECT_EQ(peer_read(0), "");
}

// The write pass hands an idle reader what it is owed and leaves the rest
// queued when the kernel takes less: the reader then holds bytes only it
// refers to (the stream let go of them, being past what it keeps), past the
// budget, and the budget must be able to pick it as the pass ends.
TEST_F(BudgetLimit, AReaderTheWritePassLeftWaitingIsAmongTheHolders) {
  Connection& reader = connect();
  const std::string line(60000, 'b');
  std::size_t sent = 0;
  for (; sent <= kStreamKept; sent += line.size()) connections_.broadcast(line);
  connections_.flush();
  EXPECT_FALSE(reader.is_open()) << "the reader left holding past the budget was not among the holders";
  EXPECT_LE(connections_.held_bytes(), kBudget);
  EXPECT_LT(peer_read(0).size(), sent) << "the kernel took it all, so this shows nothing";
  Connection& replied = connect();
  connections_.send_text(replied, "$HubName TestTavrino|");
  EXPECT_TRUE(replied.is_open());
}

// A receive buffer costs what it can hold, not what it holds: the few bytes
// of an unfinished command keep the room the read before them took.
TEST(InputBudget, AKeptTailCountsTheBufferItLivesIn) {
  testing::Harness h;
  auto client = h.connect();
  const std::size_t before = h.hub().held_bytes();
  std::string commands;
  while (commands.size() < 4000) commands += "$Key 0123456789|";
  commands.resize(4000 - 1);
  commands += "|";
  const std::string tail = "$Versi";
  ASSERT_LE(commands.size() + tail.size(), kReadSize);
  client->send(commands + tail);
  ASSERT_TRUE(client->wait_delivered());
  h.hub().pass(100);
  const std::size_t rise = h.hub().held_bytes() - before;
  EXPECT_GE(rise, commands.size() + tail.size());
  EXPECT_LE(rise, 2 * kReadSize);
  // Once the command is finished the buffer goes.
  client->send("on|");
  ASSERT_TRUE(client->wait_delivered());
  h.settle();
  EXPECT_EQ(client->take(), std::string(kHubName));
  EXPECT_EQ(h.hub().held_bytes(), before);
}

// Announcing a departure stores its $Quit, which may close the user holding
// the most to make room for it: that user is announced in the same sweep
// like any other, its nick freed, never erased unannounced.
TEST(SweepBudget, AUserTheBudgetClosesWhileDeparturesAreAnnouncedIsAnnouncedToo) {
  constexpr std::size_t kHubBudget = 256 * 1024;
  testing::Harness h({.budget = kHubBudget});
  auto watcher = h.login("watcher");
  watcher->send("$MyINFO $ALL watcher " + std::string(1000, 'i') + "$ $$$0$|");
  auto leaver = h.login("leaver");
  auto hoarder = h.login("hoarder", 4096);
  ASSERT_TRUE(testing::shrink_send_buffer(h.hub().users().find_nick("hoarder")->connection->handle()));
  h.settle();
  // Chat fills a fresh block to 6 bytes short of full, so the leaver's
  // $Quit needs a block of its own: a whole block more to fit.
  h.hub().connections().drop_spare_blocks();
  const std::size_t first = TextStore::kBlockCapacity / 2 - 1;
  const std::size_t second = TextStore::kBlockCapacity - 6 - first;
  for (std::size_t stored : {first, second}) {
    watcher->send("<watcher> " + std::string(stored - 11, 'c') + "|");
    h.settle();
  }
  watcher->take();
  // The hoarder reads the chat, so none of it is kept for it; it reads
  // nothing after.
  std::string chat;
  for (int i = 0; i < 2000 && chat.size() < first + second; ++i) {
    h.hub().pass(2);
    chat += hoarder->take();
  }
  ASSERT_EQ(chat.size(), first + second);
  // The hoarder asks for info it never reads (each answer a record),
  // until less room is left than a block.
  const std::size_t full = kHubBudget - TextStore::kBlockCapacity + 4096;
  for (int i = 0; i < 1000 && h.hub().held_bytes() < full; ++i) {
    const std::size_t room = full - h.hub().held_bytes();
    std::string asks;
    for (std::size_t n = std::clamp<std::size_t>(room / 64, 1, 1000); n > 0; --n) asks += "$GetINFO watcher hoarder|";
    ASSERT_TRUE(h.send(*hoarder, asks));
    ASSERT_TRUE(hoarder->wait_delivered());
    h.settle();
  }
  ASSERT_GE(h.hub().held_bytes(), full);
  ASSERT_NE(h.hub().users().find_nick("hoarder"), nullptr) << "the budget closed the hoarder early";
  const std::string joins = h.console();
  ASSERT_TRUE(leaver->end_stream());
  h.settle();
  EXPECT_TRUE(h.console() == joins + "* Parts: leaver\n* Parts: hoarder\n")
      << "the console ends " << h.console().substr(h.console().size() - std::min<std::size_t>(h.console().size(), 40));
  EXPECT_EQ(watcher->take(), "$Quit leaver|$Quit hoarder|");
  EXPECT_FALSE(h.hub().users().nick_taken("hoarder"));
  EXPECT_EQ(h.hub().users().count(), 1u);
  EXPECT_LE(h.hub().held_bytes(), kHubBudget);
}

}  // namespace
}  // namespace tavrino
