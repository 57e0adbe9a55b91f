// What hostile clients make the hub keep stays inside its budget, however
// small each thing they ask for: tiny answers by the ten thousand, the same
// nick list asked for by connections that share it, the info a user keeps.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hub/user.h"
#include "hub/user_list.h"
#include "net/piece_run.h"
#include "net/text_store.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

// Sends what the kernel takes of bytes from at, without blocking.
void send_some(Client& client, const std::string& bytes, std::size_t& at) {
  if (at >= bytes.size() || client.closed()) return;
  ssize_t n = ::send(client.fd(), bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) at += static_cast<std::size_t>(n);
}

// Connections that never log in and never read each ask tens of thousands
// of times for an answer of a few bytes: $Version, whose answer is shorter
// than a queue's record of it, and $GetNickList, a list of a few pieces.
// Each answer is a record or a copy the hub keeps, counted like any byte:
// the hub stays inside its budget throughout, every flooder (each of which
// alone would pass it) is closed, and two users chat on, every line
// arriving.
TEST(Flood, TinyAnswersByTheTenThousandStayInsideTheBudget) {
  constexpr std::size_t kBudget = 512 * 1024;
  constexpr std::size_t kFlooders = 120;
  const std::size_t needed = 2 * kFlooders + 64;
  if (allow_descriptors(needed) < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
  Harness h({.budget = kBudget});
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  std::vector<std::unique_ptr<Client>> flooders;
  std::vector<std::string> floods;
  std::string version, nick_list;
  for (int i = 0; i < 30000; ++i) {
    version += "$Version|";
    nick_list += "$GetNickList|";
  }
  for (std::size_t i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<Client>(h.port(), kSmallBuffer));
    floods.push_back(i % 2 == 0 ? version : nick_list);
  }
  h.settle();
  std::vector<std::size_t> sent(kFlooders, 0);
  std::string expected, heard;
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int line = 0;
  int lines_during_flood = 0;
  for (int pass = 0; pass < 20000 && std::chrono::steady_clock::now() < until; ++pass) {
    bool flooding = false;
    for (std::size_t i = 0; i < kFlooders; ++i) {
      send_some(*flooders[i], floods[i], sent[i]);
      flooding = flooding || h.hub().users().find(i + 3) != nullptr;
    }
    const std::string chat = "<alice> line " + std::to_string(line++) + "|";
    alice->send(chat);
    expected += chat;
    if (flooding) ++lines_during_flood;
    h.hub().pass(1);
    most = std::max(most, h.hub().held_bytes());
    ASSERT_LE(PieceRun::pool().live() * sizeof(PieceRun), h.hub().held_bytes()) << "records held outside the books";
    heard += bob->take();
    alice->take();
    if (!flooding) break;
  }
  h.settle();
  heard += bob->take();
  // The chat the pass holds for the flooders, who take none of it, is kept
  // beside the budget until they go.
  EXPECT_GT(most, kBudget / 2) << "the flood never came near the budget, so this shows nothing";
  EXPECT_LE(most, kBudget + expected.size());
  for (std::size_t i = 0; i < kFlooders; ++i) {
    EXPECT_EQ(h.hub().users().find(i + 3), nullptr) << "flooder " << i << " outlived its flood";
  }
  EXPECT_EQ(h.hub().users().count(), 2u);
  EXPECT_TRUE(heard == expected) << "bob heard " << heard.size() << " of " << expected.size() << " bytes";
  EXPECT_GT(lines_during_flood, 3);
}

// Pairs of connections ask for the nick list each time it has just been
// built again, so each block of it is held by the two of them: closing one
// frees nothing while its twin holds the same. Each is charged its share of
// them, so the budget closes pairs, not the user behind on some private
// messages that only it holds.
TEST(Flood, PairsThatShareWhatTheyHoldGoBeforeABystander) {
  constexpr std::size_t kBudget = 4 * 1024 * 1024;
  constexpr std::size_t kPairs = 20;
  const std::size_t needed = 4 * kPairs + 128;
  if (allow_descriptors(needed) < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
  Harness h({.budget = kBudget});
  // Long nicks make each build of the list a few KiB.
  std::vector<std::unique_ptr<Client>> long_nicks;
  for (char c = 'a'; c < 'q'; ++c) long_nicks.push_back(h.login(std::string(255, c)));
  auto sender = h.login("sender");
  auto bystander = h.login("bystander", kSmallBuffer);
  ASSERT_TRUE(shrink_send_buffer(h.hub().users().find_nick("bystander")->connection->handle()));
  const std::size_t users = h.hub().users().count();
  std::string messages;
  for (int i = 0; messages.size() < 40 * 1024; ++i) {
    messages += "$To: bystander From: sender $<sender> message " + std::to_string(i) + " " + std::string(100, 'm') + "|";
  }
  ASSERT_TRUE(h.send(*sender, messages));
  h.settle();
  ASSERT_GT(h.hub().connections().queued_bytes(*h.hub().users().find_nick("bystander")->connection), 16u * 1024)
      << "the kernel took the messages, so this shows nothing";
  std::vector<std::unique_ptr<Client>> pairs;
  for (std::size_t i = 0; i < 2 * kPairs; ++i) pairs.push_back(std::make_unique<Client>(h.port(), kSmallBuffer));
  h.settle();
  // Until the budget has closed half of them.
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 20000 && h.hub().users().count() > users + kPairs && std::chrono::steady_clock::now() < until;
       ++round) {
    // A bare connection that comes and goes leaves the list to be built
    // again; then both of one pair ask for it.
    {
      Client passing(h.port());
      h.hub().pass(0);
    }
    h.hub().pass(0);
    const std::size_t pair = static_cast<std::size_t>(round) % kPairs;
    for (std::size_t member : {2 * pair, 2 * pair + 1}) {
      ::send(pairs[member]->fd(), "$GetNickList|", 13, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    h.hub().pass(0);
    h.hub().pass(0);
    most = std::max(most, h.hub().held_bytes());
  }
  EXPECT_LE(most, kBudget + 64 * 1024);
  EXPECT_LE(h.hub().users().count(), users + kPairs) << "the budget did not close the pairs";
  for (auto& long_nick : long_nicks) EXPECT_FALSE(long_nick->closed());
  ASSERT_NE(h.hub().users().find_nick("bystander"), nullptr) << "the bystander was closed";
  const Ending read = read_to_end(*bystander, 65536, [&h] { h.hub().pass(1); });
  EXPECT_TRUE(read.bytes == messages) << "the bystander got " << read.bytes.size() << " of " << messages.size();
}

// What a user keeps, its published info and its nick, counts while kept and
// goes when replaced, renamed away or departed.
TEST(Flood, KeptInfoCountsUntilReplacedRenamedAwayOrGone) {
  Harness h;
  auto watcher = h.login("watcher");
  auto alice = h.login("alice");
  alice->send("<alice> the block for the pass's texts is there|");
  h.settle();
  const std::size_t base = h.hub().held_bytes();
  auto publish = [&](std::size_t filler) {
    alice->send("$MyINFO $ALL alice " + std::string(filler, 'i') + "$ $$$0$|");
    h.settle();
    return h.hub().held_bytes() - base;
  };
  const std::size_t first = publish(1000);
  EXPECT_GE(first, 1000u);
  EXPECT_LE(first, 1100u);
  const std::size_t replaced = publish(2000);
  EXPECT_GE(replaced, 2000u);
  EXPECT_LE(replaced, 2100u) << "the replaced info is still kept";
  alice->send("$ValidateNick alicia|");
  h.settle();
  EXPECT_EQ(h.hub().held_bytes(), base) << "the info published as alice is still kept";
  alice->send("$MyINFO $ALL alicia " + std::string(3000, 'i') + "$ $$$0$|");
  h.settle();
  EXPECT_GE(h.hub().held_bytes(), base + 3000);
  ASSERT_TRUE(alice->end_stream());
  h.settle();
  EXPECT_LE(h.hub().held_bytes(), base) << "a departed user's info is still kept";
}

// A client may hold the nick list once past its bound, however large the
// room has made the list; one that asks for it again and again without
// reading is still bounded.
TEST(Flood, TheNickListOnceIsWholePastTheBoundAgainAndAgainIsNot) {
  constexpr std::size_t kBound = 16 * 1024;
  constexpr int kCrowd = 100;
  const std::size_t needed = 2 * kCrowd + 64;
  if (allow_descriptors(needed) < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
  Harness h({.bound = kBound});
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Client>(h.port()));
    std::string nick = "n" + std::to_string(i);
    nick.resize(240, 'x');
    crowd.back()->send("$ValidateNick " + nick + "|");
  }
  h.settle();
  auto once = h.login("once");
  auto again = h.login("again");
  h.settle();
  ASSERT_EQ(h.hub().users().count(), kCrowd + 2u);
  once->take();
  once->send("$GetNickList|");
  h.settle();
  const std::string list = once->take();
  EXPECT_GT(list.size(), kBound) << "the list fits the bound, so this shows nothing";
  EXPECT_TRUE(list.starts_with("$NickList ") && list.ends_with("$$once$$again|")) << list.size() << " bytes";
  again->send("$GetNickList|$GetNickList|$GetNickList|");
  h.settle();
  ASSERT_TRUE(again->wait_closed()) << "asked three times at once, it was not bounded";
  EXPECT_EQ(h.hub().users().count(), kCrowd + 1u);
}

}  // namespace
}  // namespace tavrino::testing
