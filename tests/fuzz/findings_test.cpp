// Faults the fuzzer and the soak found, each as the smallest exchange that shows it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace tavrino::testing {
namespace {

// A nick that is a protocol word less its first and last byte made that word
// public chat: the hub relayed it to everyone as if it had said it itself.
TEST(FuzzFindings, ProtocolWordsFromAMatchingNickAreNotRelayed) {
  struct Case {
    std::string nick;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Qui", "$Quit alice"},                          // alice seems to leave
      {"Hell", "$Hello ghost"},                        // a user who isn't there
      {"ForceMov", "$ForceMove 127.0.0.2:411"},        // everyone sent elsewhere
      {"To", "$To: alice From: bob $<bob> forged"},    // a message in bob's name
      {"MyINF", "$MyINFO $ALL alice forged$ $1$$0$"},  // alice's info replaced
      {"ValidateDenid", "$ValidateDenide"},
      {"mdcC", ";mdcC> pub-fe51-from-mdcC"},  // the input the fuzzer found
  };
  for (const Case& c : cases) {
    Harness h;
    auto alice = h.login("alice");
    auto bob = h.login("bob");
    auto sender = h.login(c.nick);
    alice->take();
    bob->take();
    sender->send(c.line + "|");
    h.settle();
    EXPECT_EQ(alice->take(), "") << c.nick << ": " << c.line;
    EXPECT_EQ(bob->take(), "") << c.nick << ": " << c.line;
    EXPECT_EQ(sender->take(), "") << c.nick << ": " << c.line;
  }
}

// What a client sent before it closed must still be handled, even when the
// hub first takes the connection after both its bytes and its close are in:
// the bytes read on adoption were dropped when the next read met the end.
TEST(SoakFindings, CommandsSentJustBeforeTheCloseAreHandled) {
  Harness h;
  auto watcher = h.login("watcher");
  Client quick(h.port());
  quick.send("$ValidateNick quick|<quick> hello and bye|");
  // Bytes and end of stream wait together before the hub takes the connection.
  ASSERT_TRUE(quick.end_stream());
  h.settle();
  EXPECT_EQ(watcher->take(), "$Hello quick|<quick> hello and bye|$Quit quick|");
  EXPECT_NE(h.console().find("* Joins: quick\n<quick> hello and bye\n* Parts: quick\n"), std::string::npos)
      << h.console();
}

}  // namespace
}  // namespace tavrino::testing
