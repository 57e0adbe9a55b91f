// How a connection that is done ends: what it asked for before the end still
// reaches it, however slowly it reads, and then it is closed.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "net/limits.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

// Makes the hub side of connection id hold little in the kernel.
void shrink_hub_side(Harness& h, std::uint64_t id) {
  ASSERT_TRUE(shrink_send_buffer(h.hub().users().find(id)->connection->handle()));
}

Connection& connection_of(Harness& h, std::uint64_t id) { return *h.hub().users().find(id)->connection; }

// Runs passes until connection id is draining: it has been told to close
// after its reply and is still writing it.
bool pass_until_draining(Harness& h, std::uint64_t id) {
  return h.pass_until([&] {
    User* user = h.hub().users().find(id);
    return user != nullptr && user->connection->draining();
  });
}

// What a peer reads while the hub runs, a little a pass, to the end.
Ending read_through_passes(Harness& h, Client& client) {
  return read_to_end(client, 1024, [&h] { h.hub().pass(2); });
}

// A client behind on its reading asks for many answers and then a taken
// nick: its refusal waits for room behind the answers.
struct RefusedWithABacklog {
  std::unique_ptr<Client> client;
  std::string expected;  // every answer, then the refusal
};
// The refusal comes in one read with tail, what follows it.
RefusedWithABacklog refuse_behind_a_backlog(Harness& h, std::uint64_t id, std::string_view tail = "") {
  RefusedWithABacklog refused;
  refused.client = h.connect(kSmallBuffer);
  shrink_hub_side(h, id);
  std::string requests = "$ValidateNick al|";
  refused.expected = "$Supports UserCommand NoHello|$Hello al|";
  for (int i = 0; i < 3000; ++i) {
    requests += "$GetNickList|";
    refused.expected += "$NickList bob$$al|";
  }
  EXPECT_TRUE(h.send(*refused.client, requests));
  EXPECT_TRUE(refused.client->wait_delivered());
  h.settle();
  refused.client->send("$ValidateNick bob|" + std::string(tail));
  refused.expected += "$ValidateDenide|";
  EXPECT_TRUE(pass_until_draining(h, id)) << "the refusal never had to wait, so this shows nothing";
  return refused;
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
// fits in what the kernel takes at once, as the pass that refused it ends,
// and the next pass sweeps it.
TEST(Closing, ARefusedLoginThatNeverReadsIsClosedAtOnce) {
  Harness h;
  auto bob = h.login("bob");
  auto impostor = h.connect(kSmallBuffer);
  impostor->send("$ValidateNick bob|");
  ASSERT_TRUE(impostor->wait_delivered());
  h.hub().pass(100);
  const Harness::GuardedPass next = h.guarded_pass(-1, std::chrono::seconds(2));
  EXPECT_FALSE(next.woken) << "the pass waited with a closed user to sweep";
  EXPECT_EQ(h.hub().users().count(), 1u);
  EXPECT_EQ(impostor->take(), "$ValidateDenide|");
  EXPECT_TRUE(impostor->wait_closed());
  EXPECT_EQ(bob->take(), "");
}

// The refusal waits for room, which the poller reports while the
// connection drains: written out, it must still end, though its input is
// not watched and nothing more comes from it. A client that sent more in
// the meantime (a script that pipelines its login) must still read every
// answer, the refusal and a plain end: closed with its bytes unread, the
// connection would be reset, and its kernel would throw away what it had
// not read.
TEST(Closing, ARefusalThatWaitedForRoomEndsOnceWrittenAndIsSwept) {
  std::string late;
  for (int i = 0; i < 10; ++i) late += "$Version 1,0091|";
  for (const std::string& sent_late : {std::string(), late}) {
    SCOPED_TRACE(sent_late.empty() ? "nothing sent late" : "sent late while draining");
    Harness h;
    auto bob = h.login("bob");
    RefusedWithABacklog refused = refuse_behind_a_backlog(h, 2, "$Versi");
    // What came after the refusal is never read: it is not held either.
    const Connection& refusing = connection_of(h, 2);
    EXPECT_EQ(refusing.holding.counted, refusing.queue().private_bytes()) << "it holds more than its queue";
    if (!sent_late.empty()) {
      refused.client->send(sent_late);
      ASSERT_TRUE(refused.client->wait_delivered());
    }
    const Ending ending = read_through_passes(h, *refused.client);
    EXPECT_EQ(ending.bytes.size(), refused.expected.size());
    EXPECT_TRUE(ending.bytes == refused.expected) << "the answers were cut or reordered";
    EXPECT_TRUE(ending.clean) << "no plain end of stream; read error " << ending.error;
    h.settle();
    EXPECT_EQ(h.hub().users().count(), 1u);
    EXPECT_EQ(bob->take(), "$Hello al|$Quit al|");
    EXPECT_EQ(h.console(), "* Joins: bob\n* Joins: al\n* Parts: al\n");
    // Once the client is done too, nothing of it is left.
    refused.client->close();
    EXPECT_TRUE(h.pass_until([&] { return h.hub().lingering() == 0; }));
  }
}

// A draining connection that breaks is closed as the pass writes it, after
// that pass's sweep: the next pass must sweep it at once, not wait for
// something else to happen in a quiet hub.
TEST(Closing, ADrainingConnectionThatBreaksIsSweptWithoutAnotherEvent) {
  Harness h;
  auto bob = h.login("bob");
  RefusedWithABacklog refused = refuse_behind_a_backlog(h, 2);
  bob->take();
  refused.client->reset();
  ASSERT_TRUE(h.pass_until([&] { return !connection_of(h, 2).is_open(); }));
  ASSERT_EQ(h.hub().users().count(), 2u) << "swept in the pass that closed it, so this shows nothing";
  const Harness::GuardedPass pass = h.guarded_pass(-1, std::chrono::seconds(3));
  EXPECT_FALSE(pass.woken) << "the pass waited for another event with a closed user to sweep";
  EXPECT_EQ(h.hub().users().count(), 1u);
  h.settle();
  EXPECT_EQ(bob->take(), "$Quit al|");
}

// A peer that ended its stream and reads slowly: while its answers drain,
// its input is not watched (its end of stream would wake every pass), and
// nothing queued for it afterwards reaches it or holds up its end.
TEST(Closing, APeerThatEndedItsStreamIsSentOnlyWhatItAskedFor) {
  Harness h;
  auto sender = h.login("sender");
  auto leaver = h.login("leaver", kSmallBuffer);
  shrink_hub_side(h, 2);
  std::string expected;
  std::string requests;
  for (int i = 0; i < 3000; ++i) {
    requests += "$Version|";
    expected += kHubName;
  }
  ASSERT_TRUE(h.send(*leaver, requests));
  ASSERT_TRUE(leaver->end_stream());
  ASSERT_TRUE(pass_until_draining(h, 2)) << "the answers never had to wait, so this shows nothing";
  sender->take();
  // Once the kernel has taken what it will, the hub has nothing to do.
  int quiet = 0;
  for (int i = 0; i < 100 && quiet < 5; ++i) quiet = h.hub().pass(50) == 0 ? quiet + 1 : 0;
  EXPECT_EQ(quiet, 5) << "every pass found work while the peer waited, not reading";
  sender->send("$To: leaver From: sender $<sender> too late|");
  h.settle();
  const Ending ending = read_through_passes(h, *leaver);
  EXPECT_EQ(ending.bytes.size(), expected.size());
  EXPECT_TRUE(ending.bytes == expected) << "the answers were cut, reordered or followed by more";
  EXPECT_TRUE(ending.clean) << "no plain end of stream; read error " << ending.error;
  h.settle();
  EXPECT_EQ(h.hub().users().count(), 1u);
}

// Refused at once (its refusal fits in what the kernel takes): the hub has
// ended its stream, and lingers.
std::unique_ptr<Client> refused_at_once(Harness& h) {
  auto bob = h.login("bob");
  auto client = h.connect();
  client->send("$ValidateNick bob|");
  EXPECT_TRUE(h.pass_until([&] { return h.hub().lingering() == 1; }));
  EXPECT_EQ(client->take(), "$ValidateDenide|");
  return client;
}

// A pass at the hub's time now, that needs no event to end what is due by
// then: it must not wait.
void pass_without_waiting(Harness& h) {
  const Harness::GuardedPass pass = h.guarded_pass(-1, std::chrono::seconds(2));
  EXPECT_FALSE(pass.woken) << "the pass waited past a deadline that was due";
}

// A peer that never ends its stream is let go after a quiet spell, well
// before the time in all, and one that keeps sending after the time in all;
// neither needs another event for it.
TEST(Lingering, EndsAfterAQuietSpellOrATimeInAll) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  {
    SCOPED_TRACE("quiet");
    Harness h;
    auto client = refused_at_once(h);
    h.settle();
    h.advance(kLingerQuiet - kStep);
    h.hub().pass(0);
    EXPECT_EQ(h.hub().lingering(), 1u) << "let go before its quiet spell was over";
    h.advance(2 * kStep);
    pass_without_waiting(h);
    EXPECT_EQ(h.hub().lingering(), 0u) << "a quiet peer was kept past its quiet spell";
    // The hub's end of the connection is gone: what comes now is refused.
    char byte = 0;
    EXPECT_EQ(::recv(client->fd(), &byte, 1, MSG_DONTWAIT), 0) << "the stream had ended before";
    ::send(client->fd(), "x", 1, MSG_NOSIGNAL);
    EXPECT_TRUE(client->wait_closed());
  }
  {
    SCOPED_TRACE("talkative");
    Harness h;
    auto client = refused_at_once(h);
    // A few bytes every second, well within the quiet spell, until a second
    // before the time in all is over; then nothing. (The clock runs on
    // while the test waits for its bytes to arrive, a little each time.)
    constexpr auto kMargin = std::chrono::seconds(1);
    const auto start = h.now();
    for (int i = 0; i < 100 && h.now() - start < kLingerMost - 2 * kMargin; ++i) {
      ASSERT_EQ(::send(client->fd(), "$Version|", 9, MSG_NOSIGNAL), 9);
      ASSERT_TRUE(client->wait_delivered());
      h.hub().pass(0);
      h.advance(kMargin);
    }
    h.hub().pass(0);
    EXPECT_EQ(h.hub().lingering(), 1u) << "what it sent did not keep it lingering past its quiet spells";
    h.advance(2 * kMargin);
    pass_without_waiting(h);
    EXPECT_EQ(h.hub().lingering(), 0u) << "still lingering after the time in all";
    EXPECT_EQ(client->take(), "") << "what it sent while lingering was answered";
  }
}

// The kernel takes nothing from a draining connection whose peer never
// reads: once the drain time is over it is closed, abortively, and swept;
// one that reads, however slowly, is not.
TEST(DrainDeadline, APeerThatNeverReadsIsClosedOneThatReadsSlowlyIsNot) {
  {
    SCOPED_TRACE("never reads");
    Harness h;
    auto bob = h.login("bob");
    RefusedWithABacklog refused = refuse_behind_a_backlog(h, 2);
    h.advance(kDrainTimeout - std::chrono::milliseconds(20));
    h.hub().pass(0);
    EXPECT_EQ(h.hub().users().count(), 2u) << "closed before the drain time was over";
    h.advance(std::chrono::milliseconds(40));
    pass_without_waiting(h);
    h.settle();
    EXPECT_EQ(h.hub().users().count(), 1u);
    EXPECT_EQ(h.hub().lingering(), 0u) << "an abortive close does not linger";
    const Ending ending = read_to_end(*refused.client, 65536, [] {});
    EXPECT_EQ(ending.error, ECONNRESET);
    EXPECT_LT(ending.bytes.size(), refused.expected.size());
  }
  {
    SCOPED_TRACE("reads slowly");
    Harness h;
    auto bob = h.login("bob");
    RefusedWithABacklog refused = refuse_behind_a_backlog(h, 2);
    // 1 KiB every second: far longer than the drain time for the answers,
    // but each read puts the deadline off.
    const Ending ending = read_to_end(*refused.client, 1024, [&h] {
      h.hub().pass(0);
      h.advance(std::chrono::seconds(1));
    });
    EXPECT_TRUE(ending.bytes == refused.expected) << "got " << ending.bytes.size() << " of " << refused.expected.size();
    EXPECT_TRUE(ending.clean) << "read error " << ending.error;
  }
}

// A drain that ends, written out, takes its deadline with it: a newcomer in
// the record it left (the plain build reuses it; the sanitizer build sees a
// stale deadline as a use after free) lives on past that deadline.
TEST(DrainDeadline, ANewcomerInTheRecordOfAFinishedDrainOutlivesItsDeadline) {
  Harness h;
  auto bob = h.login("bob");
  RefusedWithABacklog refused = refuse_behind_a_backlog(h, 2);
  const Connection* drained = &connection_of(h, 2);
  // Read in a few times a second apart, each of which puts the deadline off.
  const Ending ending = read_to_end(*refused.client, 16384, [&h] {
    h.hub().pass(0);
    h.advance(std::chrono::seconds(1));
  });
  ASSERT_TRUE(ending.bytes == refused.expected && ending.clean) << "got " << ending.bytes.size() << " bytes";
  h.settle();
  ASSERT_EQ(h.hub().users().count(), 1u);
  auto newcomer = h.login("carol");
  if (&connection_of(h, 3) != drained) std::printf("the newcomer has a record of its own: only a sanitizer shows a fault here\n");
  for (int i = 0; i < 4; ++i) {
    h.advance(kDrainTimeout / 2);
    h.hub().pass(0);
  }
  ASSERT_NE(h.hub().users().find(3), nullptr) << "the newcomer was closed on the deadline of the drain before it";
  EXPECT_TRUE(connection_of(h, 3).is_open());
  bob->take();
  newcomer->send("<carol> still here|");
  h.settle();
  EXPECT_EQ(bob->take(), "<carol> still here|");
}

// A connection that has not logged in a minute after it was accepted,
// silent or holding half a command, goes as a refused one does: whatever it
// was sent, then a plain end. One that logged in stays however long it is
// quiet.
TEST(LoginDeadline, AConnectionThatNeverLogsInGoesAfterAMinute) {
  Harness h;
  auto silent = h.connect();
  auto halfway = h.connect();
  halfway->send("$ValidateNick bo");
  auto member = h.login("member");
  ASSERT_TRUE(halfway->wait_delivered());
  h.settle();
  h.advance(kLoginTimeout - std::chrono::seconds(1));
  h.hub().pass(0);
  EXPECT_EQ(h.hub().users().count(), 3u) << "closed before its minute was over";
  h.advance(std::chrono::seconds(2));
  pass_without_waiting(h);
  h.settle();
  EXPECT_EQ(h.hub().users().count(), 1u);
  for (Client* gone : {silent.get(), halfway.get()}) {
    const Ending ending = read_to_end(*gone, 4096, [&h] { h.hub().pass(0); });
    EXPECT_EQ(ending.bytes, "$Hello member|");
    EXPECT_TRUE(ending.clean) << "read error " << ending.error;
  }
  EXPECT_EQ(h.console(), "* Joins: member\n");
  h.advance(10 * kLoginTimeout);
  h.settle();
  member->send("<member> still here|");
  h.settle();
  EXPECT_EQ(member->take(), "<member> still here|");
}

}  // namespace
}  // namespace tavrino::testing
