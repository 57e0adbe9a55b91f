// Login, chat and information commands, end to end over loopback TCP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/printable.h"
#include "hub/user_list.h"
#include "net/limits.h"
#include "tests/harness.h"
#include "tests/nick_list_text.h"

namespace tavrino::testing {
namespace {

constexpr const char* kWelcome = "$Supports UserCommand NoHello|$Hello ";

TEST(Login, AnswersEachRequestedNick) {
  struct Case {
    std::string requested;
    bool granted;
  };
  // "alice" is held by another user in every case. A blank or "$" would
  // make one nick read as several users, or as another; "<" or ">" would
  // let its chat show as another's; a control byte would drive the
  // client's display. 255 bytes are the most a nick may have.
  const std::vector<Case> cases = {
      {"bob", true},          {"Alice", true},         {"[tag]bob-1.0(x)", true}, {"a", true},
      {std::string(255, 'n'), true},                   {"alice", false},          {"", false},
      {"alice smith", false}, {"eve$$op$$admin", false}, {"$", false},            {"bob ", false},
      {" bob", false},        {"a$b", false},          {"alice>", false},         {"<alice", false},
      {"[tag]bob-1.0<x>", false}, {"esc\x1b[2Jbob", false}, {"tab\tbob", false}, {"cr\rbob", false},
      {"del\x7f", false},    {std::string(256, 'n'), false},
  };
  for (const Case& c : cases) {
    Harness h;
    auto alice = h.login("alice");
    auto client = h.connect();
    client->send("$ValidateNick " + c.requested + "|");
    h.settle();
    SCOPED_TRACE(printable(c.requested).substr(0, 40));
    if (c.granted) {
      EXPECT_EQ(client->take(), kWelcome + c.requested + "|") << c.requested;
      EXPECT_FALSE(client->closed());
      EXPECT_EQ(alice->take(), "$Hello " + c.requested + "|");
      EXPECT_NE(h.console().find("* Joins: " + c.requested + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(client->take(), "$ValidateDenide|") << c.requested;
      EXPECT_TRUE(client->wait_closed()) << c.requested;
      h.settle();
      EXPECT_EQ(alice->take(), "") << c.requested;  // a stranger's refusal is nobody's news
      EXPECT_EQ(h.hub().users().count(), 1u);
      EXPECT_EQ(h.console(), "* Joins: alice\n") << c.requested;
      EXPECT_EQ(nick_list_text(h.hub().users()), "$NickList alice|") << c.requested;
    }
  }
}

TEST(Login, RevalidatingOwnNickIsRefusedAndAnnouncedAsADeparture) {
  Harness h;
  auto bob = h.login("bob");
  auto alice = h.login("alice");
  bob->take();
  // What follows the refusal in the same batch still reaches the others.
  bob->send("$ValidateNick bob|<bob> last words|");
  h.settle();
  EXPECT_EQ(bob->take(), "$ValidateDenide|");
  EXPECT_TRUE(bob->wait_closed());
  EXPECT_EQ(alice->take(), "<bob> last words|$Quit bob|");
  EXPECT_NE(h.console().find("<bob> last words\n* Parts: bob\n"), std::string::npos);
}

TEST(Login, RenameRetiresTheOldNickForEveryoneElse) {
  Harness h;
  auto bob = h.login("bob");
  auto alice = h.login("alice");
  bob->take();
  bob->send("$ValidateNick robert|$GetNickList|");
  h.settle();
  EXPECT_EQ(bob->take(), std::string(kWelcome) + "robert|$NickList robert$$alice|");
  EXPECT_EQ(alice->take(), "$Quit bob|$Hello robert|");
  // The old nick is free again.
  auto other = h.connect();
  other->send("$ValidateNick bob|");
  h.settle();
  EXPECT_EQ(other->take(), std::string(kWelcome) + "bob|");
}

// A rename to a nick that starts with the old one: the old nick must leave
// the index at once, though the new one still begins with its bytes. Rename,
// a message to the old nick and a claim to it, all in one pass.
TEST(Login, RenameToALongerNickFreesTheOldOneAtOnce) {
  Harness h;
  auto bob = h.login("bob");
  auto alice = h.login("alice");
  auto newcomer = h.connect();
  bob->take();
  bob->send("$ValidateNick bobby|");
  alice->send("$To: bob From: alice $<alice> lost|");
  newcomer->send("$ValidateNick bob|");
  ASSERT_TRUE(bob->wait_delivered() && alice->wait_delivered() && newcomer->wait_delivered());
  h.hub().pass(100);
  h.settle();
  EXPECT_EQ(bob->take(), std::string(kWelcome) + "bobby|$Hello bob|");
  EXPECT_EQ(newcomer->take(), std::string("$Quit bob|$Hello bobby|") + kWelcome + "bob|");
  EXPECT_EQ(alice->take(), "$Quit bob|$Hello bobby|$Hello bob|");
  // Each nick now reaches its own holder.
  alice->send("$To: bob From: alice $<alice> to bob|$To: bobby From: alice $<alice> to bobby|");
  h.settle();
  EXPECT_EQ(newcomer->take(), "$To: bob From: alice $<alice> to bob|");
  EXPECT_EQ(bob->take(), "$To: bobby From: alice $<alice> to bobby|");
}

// With nobody nickless the empty nick is free in the index, yet it is never
// granted: a user holding it would drop out of every list.
TEST(Login, EmptyNickIsRefusedWhenNobodyIsWithoutOne) {
  for (const char* request : {"$ValidateNick |", "$ValidateNick|"}) {
    Harness h;
    auto alice = h.login("alice");
    auto bob = h.login("bob");
    alice->take();
    bob->send(request);
    h.settle();
    EXPECT_EQ(bob->take(), "$ValidateDenide|") << request;
    EXPECT_TRUE(bob->wait_closed()) << request;
    EXPECT_EQ(alice->take(), "$Quit bob|") << request;
    EXPECT_EQ(h.console(), "* Joins: alice\n* Joins: bob\n* Parts: bob\n") << request;
  }
}

TEST(Login, DepartedNickIsFreeAgainAtOnce) {
  Harness h;
  auto watcher = h.login("watcher");
  auto first = h.login("x");
  first->close();
  ASSERT_TRUE(h.pass_until([&] { return h.console().ends_with("* Parts: x\n"); }));
  auto second = h.connect();
  second->send("$ValidateNick x|");
  h.settle();
  EXPECT_EQ(second->take(), std::string(kWelcome) + "x|");
  EXPECT_EQ(watcher->take(), "$Hello x|$Quit x|$Hello x|");
}

// The pass that sweeps a departed user takes its nick out of the index:
// no lookup may reach the user it named, whose record is gone.
TEST(Login, DepartedNickLeavesTheIndexInThePassThatSweepsIt) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  alice->take();
  ASSERT_TRUE(bob->end_stream());
  h.hub().pass(100);
  UserList& users = h.hub().users();
  ASSERT_EQ(users.count(), 1u) << "bob was not swept in the pass that read his end of stream";
  ASSERT_FALSE(users.nick_taken("bob"));
  ASSERT_EQ(users.find_nick("bob"), nullptr);
  EXPECT_EQ(users.info_of("bob"), "");
  // A message to him reaches nobody; a newcomer may take the nick and then
  // gets what is sent to it.
  alice->send("$To: bob From: alice $<alice> lost|");
  auto newcomer = h.connect();
  newcomer->send("$ValidateNick bob|");
  h.settle();
  alice->send("$To: bob From: alice $<alice> found|");
  h.settle();
  EXPECT_EQ(newcomer->take(), std::string(kWelcome) + "bob|$To: bob From: alice $<alice> found|");
  EXPECT_EQ(alice->take(), "$Quit bob|$Hello bob|");
}

// A rename and then a departure leave no trace of either nick: no lookup
// reaches the record that held them (the sanitizer build sees any that
// does), the index holds only the users still logged in, and a newcomer
// may take both nicks and then gets what is meant for them.
TEST(Login, RenameThenDepartureLeavesBothNicksFree) {
  Harness h;
  auto watcher = h.login("watcher");
  auto alice = h.login("alice");
  alice->send("$MyINFO $ALL alice first$ $$$0$|$ValidateNick alicia|");
  h.settle();
  ASSERT_TRUE(alice->end_stream());
  ASSERT_TRUE(h.pass_until([&] { return h.hub().users().count() == 1; }));
  UserList& users = h.hub().users();
  EXPECT_EQ(users.nicks_indexed(), 1u) << "a nick the departed user held is still indexed";
  for (const char* nick : {"alice", "alicia"}) {
    EXPECT_FALSE(users.nick_taken(nick)) << nick;
    EXPECT_EQ(users.find_nick(nick), nullptr) << nick;
  }
  watcher->take();
  watcher->send("$To: alice From: watcher $<watcher> lost|$GetINFO alice watcher|$To: alicia From: watcher $<watcher> lost|");
  h.settle();
  EXPECT_EQ(watcher->take(), "");
  auto first = h.login("alice");
  auto second = h.login("alicia");
  EXPECT_EQ(users.nicks_indexed(), 3u);
  first->send("$MyINFO $ALL alice second$ $$$0$|");
  h.settle();
  watcher->take();
  watcher->send("$To: alice From: watcher $<watcher> found|$GetINFO alice watcher|$To: alicia From: watcher $<watcher> too|");
  h.settle();
  EXPECT_EQ(first->take(), "$Hello alicia|$To: alice From: watcher $<watcher> found|");
  EXPECT_EQ(second->take(), "$MyINFO $ALL alice second$ $$$0$|$To: alicia From: watcher $<watcher> too|");
  EXPECT_EQ(watcher->take(), "$MyINFO $ALL alice second$ $$$0$|");
}

// Info published under one nick is not kept for the next: a user who takes
// another nick starts with none, so nobody's $GetINFO is answered with a line
// that names someone else.
TEST(Login, ARenameForgetsTheInfoPublishedUnderTheOldNick) {
  Harness h;
  auto carol = h.login("carol");
  auto mallory = h.connect();
  mallory->send("$ValidateNick bob|$MyINFO $ALL bob FAKE$ $$$0$|$ValidateNick zz|");
  h.settle();
  auto bob = h.login("bob");
  bob->send("$MyINFO $ALL bob real$ $$$0$|");
  h.settle();
  carol->take();
  carol->send("$GetINFO zz carol|$GetINFO bob carol|");
  h.settle();
  EXPECT_EQ(carol->take(), "$MyINFO $ALL bob real$ $$$0$|");
  EXPECT_EQ(h.hub().users().info_of("zz"), "");
}

TEST(Login, VersionIsAnsweredBeforeAndAfterLogin) {
  Harness h;
  auto stranger = h.connect();
  auto bob = h.login("bob");
  stranger->take();
  stranger->send("$Version 1,0091|");
  bob->send("$Version|");
  h.settle();
  EXPECT_EQ(stranger->take(), "$HubName TestTavrino|");
  EXPECT_EQ(bob->take(), "$HubName TestTavrino|");
}

TEST(Chat, PublicLineGoesToEveryoneAndTheConsole) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  auto stranger = h.connect();
  alice->take();
  alice->send("<alice> hello  there|");
  h.settle();
  for (Client* c : {alice.get(), bob.get(), stranger.get()}) EXPECT_EQ(c->take(), "<alice> hello  there|");
  EXPECT_NE(h.console().find("\n<alice> hello  there\n"), std::string::npos);
}

// Only the sender's own nick, exactly, between the brackets makes chat:
// another's nick, or one that merely starts or ends like its own, does not.
// A user's own "<nick>" is chat whatever the nick's length; any other word
// shorter than 4 bytes is ignored, as ever.
TEST(Chat, ANickOfOneByteChatsAndOtherShortWordsAreIgnored) {
  struct Case {
    std::string line;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"<a> hello", true}, {"<a>", true}, {"<b> hello", false}, {"<> x", false}, {"$Hi", false}, {"a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    auto a = h.login("a");
    auto other = h.login("b2");
    a->take();
    a->send(c.line + "|");
    h.settle();
    const std::string expected = c.relayed ? c.line + "|" : "";
    EXPECT_EQ(a->take(), expected);
    EXPECT_EQ(other->take(), expected);
    EXPECT_EQ(h.console(), "* Joins: a\n* Joins: b2\n" + (c.relayed ? c.line + "\n" : std::string()));
  }
}

TEST(Chat, LineUnderAnyOtherNameIsOnlyUnrecognised) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  alice->take();
  alice->send("<bob> I am bob|<aliceX> hi|<alic> hi|<alice>hi|<alice hi|[alice] hi|<alice> real|");
  h.settle();
  EXPECT_EQ(alice->take(), "<alice> real|");
  EXPECT_EQ(bob->take(), "<alice> real|");
  EXPECT_NE(h.console().find("* Unrecognised command <bob>!\n* Unrecognised command <aliceX>!\n"
                             "* Unrecognised command <alic>!\n* Unrecognised command <alice>hi!\n"
                             "* Unrecognised command <alice!\n* Unrecognised command [alice]!\n<alice> real\n"),
            std::string::npos)
      << h.console();
}

TEST(Chat, ConsoleShowsControlBytesEscaped) {
  Harness h;
  auto evil = h.login("evil");
  evil->send("<evil> \x1b]0;owned\x07\r* Parts: admin|$Ev\x1bil\n* Joins: x|");
  h.settle();
  EXPECT_EQ(evil->take(), "<evil> \x1b]0;owned\x07\r* Parts: admin|");  // clients get the bytes as sent
  EXPECT_EQ(h.console(),
            "* Joins: evil\n<evil> \\x1b]0;owned\\x07\\x0d* Parts: admin\n* Unrecognised command $Ev\\x1bil\\x0a*!\n");
}

TEST(Info, MyInfoGoesToOthersAndIsServedOnRequest) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  alice->take();
  const std::string info = "$MyINFO $ALL alice  <EiskaltDC++ V:2.4.2,M:P,H:1/0/0,S:5>$ $201\x01$$0$";
  alice->send(info + "|");
  h.settle();
  EXPECT_EQ(alice->take(), "");
  EXPECT_EQ(bob->take(), info + "|");
  // A newcomer asks, with one or two arguments; unknown and silent nicks get nothing.
  auto carol = h.login("carol");
  carol->send("$GetINFO alice carol|$GetINFO alice|$GetINFO bob carol|$GetINFO nobody carol|");
  h.settle();
  EXPECT_EQ(carol->take(), info + "|" + info + "|");
}

TEST(Info, NickListHasAnEmptyEntryPerUserWithoutANick) {
  Harness h;
  auto stranger = h.connect();
  stranger->send("$GetNickList|");
  h.settle();
  EXPECT_EQ(stranger->take(), "$NickList |");
  auto alice = h.login("alice");
  auto anonymous = h.connect();
  auto bob = h.login("bob");
  bob->send("$GetNickList|");
  h.settle();
  EXPECT_EQ(bob->take(), "$NickList $$alice$$$$bob|");
  stranger->close();
  h.settle();
  bob->send("$GetNickList|");
  h.settle();
  EXPECT_EQ(bob->take(), "$NickList alice$$$$bob|");
}

// Texts of every size the hub takes, small ones and those around its 64 KiB
// storage block up to the command bound, between small ones in the same
// passes: chat to everyone, $MyINFO to the others and back on request.
TEST(Relay, TextsOfEverySizeReachEveryReaderWholeAndInOrder) {
  struct Case {
    const char* size_class;
    std::size_t length;  // of each command, without its "|"
  };
  const std::vector<Case> cases = {
      {"small", 40},
      {"several reads", 10000},
      {"just under a block with its bar", 64 * 1024 - 2},
      {"a block with its bar", 64 * 1024 - 1},
      {"over a block, at the bound", kMaxPendingCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_class);
    Harness h;
    auto alice = h.login("alice");
    auto bob = h.login("bob");
    auto carol = h.login("carol");
    auto stranger = h.connect();
    alice->take();
    bob->take();
    std::string chat = "<alice> ";
    chat.resize(c.length, 'c');
    std::string info = "$MyINFO $ALL alice ";
    info.resize(c.length, 'i');
    const std::string to_all = "<alice> a|" + chat + "|<alice> b|";
    const std::string to_others = to_all + info + "|<alice> c|";
    ASSERT_TRUE(h.send(*alice, to_others));
    std::vector<Client*> readers = {alice.get(), bob.get(), carol.get(), stranger.get()};
    std::vector<std::string> expected = {to_all + "<alice> c|", to_others, to_others, to_others};
    std::vector<std::string> got(readers.size());
    auto all_in = [&] {
      bool done = true;
      for (std::size_t i = 0; i < readers.size(); ++i) {
        got[i] += readers[i]->take();
        done = done && got[i].size() >= expected[i].size();
      }
      return done;
    };
    h.pass_until(all_in);
    for (std::size_t i = 0; i < readers.size(); ++i) {
      EXPECT_EQ(got[i].size(), expected[i].size()) << "reader " << i;
      EXPECT_TRUE(got[i] == expected[i]) << "reader " << i;
    }
    // The stored info comes back whole, twice in one pass, between replies
    // stored in the same pass.
    const std::string hub_name = "$HubName TestTavrino|";
    h.send(*bob, "$Version|$GetINFO alice bob|$GetINFO alice bob|$Version|");
    const std::string answers = hub_name + info + "|" + info + "|" + hub_name;
    std::string asked;
    h.pass_until([&] { return (asked += bob->take()).size() >= answers.size(); });
    EXPECT_EQ(asked.size(), answers.size());
    EXPECT_TRUE(asked == answers);
  }
}

// The list is built once and kept until the users change: each arrival,
// login and departure must show in the next answer.
TEST(Info, NickListFollowsEveryChangeAfterItWasKept) {
  Harness h;
  auto alice = h.login("alice");
  auto ask = [&] {
    alice->send("$GetNickList|");
    h.settle();
    return alice->take();
  };
  EXPECT_EQ(ask(), "$NickList alice|");
  auto newcomer = h.connect();
  EXPECT_EQ(ask(), "$NickList alice$$|") << "after a connection without a nick";
  newcomer->send("$ValidateNick bob|");
  h.settle();
  alice->take();
  EXPECT_EQ(ask(), "$NickList alice$$bob|") << "after a login";
  newcomer->close();
  h.settle();
  alice->take();
  EXPECT_EQ(ask(), "$NickList alice|") << "after a departure";
}

// A list replaced within a pass is still queued, whole, for everyone who
// asked before the change.
TEST(Info, NickListReplacedInAPassStaysWholeForEarlierAnswers) {
  Harness h;
  auto alice = h.login("alice");
  auto newcomer = h.connect();
  alice->send("$GetNickList|");
  newcomer->send("$GetNickList|$ValidateNick x|$GetNickList|");
  ASSERT_TRUE(alice->wait_delivered() && newcomer->wait_delivered());  // all for one pass
  h.settle();
  EXPECT_EQ(alice->take(), "$NickList alice$$|$Hello x|");
  EXPECT_EQ(newcomer->take(), std::string("$NickList alice$$|") + kWelcome + "x|$NickList alice$$x|");
}

TEST(PrivateMessage, ReachesOnlyItsTarget) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  auto carol = h.login("carol");
  auto stranger = h.connect();
  alice->take();
  bob->take();
  const std::string to_bob = "$To: bob From: alice $<alice> hi bob|";
  const std::string to_self = "$To: alice From: alice $<alice> note to self|";
  alice->send(to_bob + to_self + "$To: nobody From: alice $<alice> lost|$To: |");
  h.settle();
  EXPECT_EQ(bob->take(), to_bob);
  EXPECT_EQ(alice->take(), to_self);
  EXPECT_EQ(carol->take(), "");
  EXPECT_EQ(stranger->take(), "");
}

TEST(Spoofing, ClaimsForSomeoneElseReachNobodyAndChangeNothing) {
  Harness h;
  auto alice = h.login("alice");
  auto bob = h.login("bob");
  auto stranger = h.connect();
  alice->take();
  const std::string real = "$MyINFO $ALL alice real$ $1$$0$";
  alice->send(real + "|");
  h.settle();
  bob->take();
  stranger->take();
  const std::vector<std::string> forged = {
      "$MyINFO $ALL alice forged$ $1$$0$",          // bob speaking for alice
      "$MyINFO $ALL bobby x$ $1$$0$",               // a nick that merely starts with his
      "$MyINFO $ALL bob",                           // no room for any info
      "$To: alice From: carol $<carol> hi",         // a sender that isn't him
      "$To: alice From: bob $<alice> hi",           // signed as another
      "$To:  From: bob $<bob> to the nickless",     // empty target
      "$To: alice From: bob",                       // no signature at all
  };
  for (const std::string& line : forged) bob->send(line + "|");
  stranger->send("$MyINFO $ALL  anon$ $1$$0$|$To: alice From:  $<> hi|");
  h.settle();
  EXPECT_EQ(alice->take(), "");
  EXPECT_EQ(bob->take(), "");
  EXPECT_EQ(stranger->take(), "");
  bob->send("$GetINFO alice bob|");
  h.settle();
  EXPECT_EQ(bob->take(), real + "|");
}

}  // namespace
}  // namespace tavrino::testing
