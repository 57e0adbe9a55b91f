#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

namespace tavrino {

// Bytes taken from one socket per read; one read per user per pass keeps a
// chatty client from starving the others.
inline constexpr std::size_t kReadSize = 4096;

// Unsent output past this closes the connection. A hub pushes everyone's chat
// to everyone, so a reader that stalls would otherwise make the hub hold the
// whole room's traffic for it; 8 MiB is minutes of a busy room. It is most
// of what a client that reads slowly may have waiting: the kernel holds
// little more (kUnsentLowWater), so a client that asks for a few megabytes
// of answers at once (thousands of nick lists) still gets them all.
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

// A command longer than this (without its "|") closes the connection,
// whether its "|" has come yet or not. The longest command a real client
// sends ($MyINFO) is a few hundred bytes.
inline constexpr std::size_t kMaxPendingCommand = 64 * 1024;

// Connections the kernel holds for us between two passes: as many as the
// system allows (it caps the value at net.core.somaxconn). A short backlog
// drops connection attempts when thousands of clients come back after a
// restart, and each dropped one waits a second or more to try again.
inline constexpr int kListenBacklog = std::numeric_limits<int>::max();

// New connections taken per pass. Logins that share a pass share its writes
// (every arrival is announced to everyone in one piece per user), so the hub
// takes about whatever is pending; the bound only keeps one pass short while a
// storm of thousands lasts.
inline constexpr std::size_t kAcceptBatch = 1024;

// Texts for everyone kept in the broadcast stream for connections waiting
// for the kernel to take more. Those are not touched while they wait; past
// this, each takes what it is owed into its own queue (references, checked
// against its bound) and the stream starts afresh. Larger means fewer such
// visits to stalled connections, smaller means a connection that never
// reads is noticed sooner.
inline constexpr std::size_t kStreamKept = 1024 * 1024;

// Bytes the kernel may hold for a connection that it has not yet sent
// (TCP_NOTSENT_LOWAT); what is on its way to the peer is not counted. Left
// alone, the kernel takes up to its send buffer, which it grows to megabytes
// on loopback, for a peer that reads nothing, and thousands of those put
// every socket on the machine, the readers' included, under memory
// pressure (bench/README.md has the figures). With this, a peer that has
// stopped reading holds about this much in the kernel and the rest stays in
// the hub's shared store, counted in the budget; a reader is not slowed,
// since what it reads is sent at once.
inline constexpr int kUnsentLowWater = 16 * 1024;

// Over a link with a real round trip, a connection written a moment ago
// waits for more to join what it has queued, up to a segment's worth, so the
// hub sends fuller segments, fewer of them: but no longer than half its least
// round trip, nor than kHoldMost, so a line is never held longer than a
// delayed acknowledgement would hold it (Nagle's algorithm, which waits on
// the peer, stays off: TCP_NODELAY). One written longer ago than that, and
// any with a segment's worth, is written at once. Below kPacedFrom of round
// trip (loopback, a LAN) nothing waits: every pass writes what it has.
inline constexpr std::chrono::microseconds kPacedFrom{1000};
inline constexpr std::chrono::microseconds kHoldMost{20000};

// What the hub keeps for all its connections together: their unsent
// output (a queue's bytes of its own and the records of its pieces, and the
// texts many queues share, once), the unfinished commands in their receive
// buffers, and what is kept for each logged-in user (its nick and its
// published info). Past this, the connection charged the most is closed
// first (what it holds of its own, and its share of every block it refers
// to), until the rest fits: thousands of connections that stop reading could
// otherwise each hold kMaxQueuedBytes, and thousands that never end a
// command kMaxPendingCommand each, far more than the machine has. 256 MiB is
// 32 connections at their full bound, or seconds of a busy room for every
// user, and small beside any server's memory.
inline constexpr std::size_t kBudget = 256 * 1024 * 1024;

// A connection closing after its reply (a refused login) that the kernel
// takes nothing from for this long is closed abortively: a peer that never
// reads must not keep its queue and descriptor until the budget needs the
// room. A reader on the slowest link takes something every few seconds.
inline constexpr std::chrono::milliseconds kDrainTimeout{30000};

// Once its last byte is sent, such a connection is not closed while its peer
// may still be sending (that would reset it, and its kernel would throw away
// what it had not read yet): it lingers, reading and throwing away, until
// the peer ends its stream, sends nothing for kLingerQuiet, or kLingerMost
// have passed. The times web servers give it.
inline constexpr std::chrono::milliseconds kLingerQuiet{5000};
inline constexpr std::chrono::milliseconds kLingerMost{30000};

// A connection that has not logged in this long after it was accepted (it
// sends nothing, or half a $ValidateNick) is closed as a refused one is: it
// holds a descriptor a user could have, and thousands of them would fill the
// hub's. Real clients log in within a second.
inline constexpr std::chrono::milliseconds kLoginTimeout{60000};

// A peer whose link died without a word (a laptop closed, a NAT that forgot the
// flow) sends neither an end nor a reset: in a quiet room its user would stay
// listed for ever, and its nick be refused when it came back; with output
// waiting for it, it would go only when the kernel's retransmissions gave up,
// after about 15 minutes. So the kernel probes a connection silent for
// kKeepaliveIdle (TCP keepalive), every kKeepaliveInterval, up to
// kKeepaliveProbes times, and gives up on one whose sent bytes or probes go
// unanswered for kUserTimeout (TCP_USER_TIMEOUT, which on Linux also ends the
// probing: 60 s + 6 x 10 s is that same 120 s). The connection then fails, and
// the user is swept with its $Quit within about two minutes, quiet room or
// busy. A peer that answers but keeps its window shut that long, reading
// nothing while output waits, is ended the same way. A probe a minute is a few
// bytes per idle client and keeps a NAT's mapping fresh; six misses, not one,
// before the end, and two minutes of silence, so a link that only stalls a
// while survives.
inline constexpr std::chrono::seconds kKeepaliveIdle{60};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr int kKeepaliveProbes = 6;
inline constexpr std::chrono::milliseconds kUserTimeout{120000};

// What a hub holds its connections to; the values above unless a test
// makes them small. The kernel counts the keepalive times in whole seconds.
struct Limits {
  std::size_t budget = kBudget;
  std::size_t bound = kMaxQueuedBytes;
  std::chrono::milliseconds drain = kDrainTimeout;
  std::chrono::milliseconds linger_quiet = kLingerQuiet;
  std::chrono::milliseconds linger_most = kLingerMost;
  std::chrono::milliseconds login = kLoginTimeout;
  std::chrono::seconds keepalive_idle = kKeepaliveIdle;
  std::chrono::seconds keepalive_interval = kKeepaliveInterval;
  int keepalive_probes = kKeepaliveProbes;
  std::chrono::milliseconds user_timeout = kUserTimeout;
};

}  // namespace tavrino
