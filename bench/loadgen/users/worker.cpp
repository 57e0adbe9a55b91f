/*
 * Drives a share of the simulated users from one thread through an edge-triggered epoll loop. Each
 * pass takes one snapshot of the shared phase, waits, reads what arrived and hands complete
 * commands to the responder. It then opens connections, retries silent ones and queues role and
 * chat traffic. Handlers append output and put the client on a dirty list, and one flush near the
 * end of the pass writes it. Counters are plain integers owned by the thread and are copied into
 * atomics once per pass. Workers share the in-flight count, so each started connect has to give
 * back exactly one slot.
 */
#include "users/worker.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "measure/clock.h"
#include "users/plan.h"
#include "users/run_state.h"

namespace tavrino::bench {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr int kReadsPerTurn = 16;             // then the client waits its next turn
constexpr std::size_t kMaxPartial = 1 << 20;  // a command this long means a broken stream
constexpr std::uint32_t kConnectsPerPass = 64;
constexpr long kIdleWaitNs = 5'000'000;
constexpr std::uint32_t kMaxRetries = 5;
constexpr int kReportedCloses = 5;  // per worker
constexpr std::uint32_t kLinesPerPass = 4096;  // per sender; the rest waits a pass
// The flooder tops its output up to this, so it sends as fast as the server
// reads it without the bench holding much.
constexpr std::size_t kFloodQueue = 256 * 1024;

}  // namespace

// The responder is given references to counts_ and stats_, so those members have to stay declared
// ahead of it in the class. Role pointers and epoll entries point at heap-allocated clients, which
// keep their address when clients_ grows.
Worker::Worker(const Plan& plan, RunState& run, std::uint32_t id, std::uint32_t workers)
    : plan_(plan), run_(run), responder_(plan, run, counts_, stats_), buffer_(kReadBuffer) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::runtime_error("epoll_create1 failed");
  // Strides by the worker count: with 4 workers, id 1 takes clients 1, 5, 9 and so on. Indexes end
  // up ascending in clients_, and connect_more relies on that to stop at the first one beyond the
  // limit.
  for (std::uint32_t i = id; i < plan.clients; i += workers) {
    clients_.push_back(std::make_unique<Client>(i));
    Client* client = clients_.back().get();
    if (i < plan.senders) senders_.push_back(client);
    if (plan.leaves(i)) leavers_.push_back(client);
    if (static_cast<std::int64_t>(i) == plan.pinger) pinger_ = client;
    if (static_cast<std::int64_t>(i) == plan.newcomer) newcomer_ = client;
    if (static_cast<std::int64_t>(i) == plan.pm_flooder) flooder_ = client;
    client->silent = i >= plan.silent_from;
  }
}

Worker::~Worker() {
  // The thread uses both the clients and the epoll descriptor, so it has to finish before either
  // goes. This blocks until the loop sees kStop or plan_.stop_ns passes.
  join();
  clients_.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Worker::start() { thread_ = std::thread([this] { run(); }); }

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::run() {
  std::array<epoll_event, 1024> events{};
  for (;;) {
    // One load serves the whole pass, so the wait, muting, sending and the published phase agree
    // even if the driver moves on meanwhile.
    const Phase phase = run_.phase.load(std::memory_order_acquire);
    if (phase == Phase::kStop || (plan_.stop_ns > 0 && now_ns() >= plan_.stop_ns)) break;
    phase_ = phase;
    responder_.set_phase(phase);
    const std::int64_t before = now_ns();
    const long wait = wait_ns(phase, before);
    const timespec timeout{0, wait};
    // The timespec form allows waits finer than a millisecond, which paced chat needs. A failed
    // wait returns -1, so the event loop below is skipped and the rest of the pass still runs.
    const int n = epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    const std::int64_t now = now_ns();
    // Comes ahead of event handling so that a long round of reads cannot delay the departures.
    reset_leavers(phase, now);
    for (int i = 0; i < n; ++i) {
      on_event(*static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr),
               events[static_cast<std::size_t>(i)].events, now);
    }
    // Finishes reads cut short by kReadsPerTurn. The list is swapped out and the flag cleared
    // first because read_from may queue the same client again, which would otherwise change the
    // vector being walked.
    if (!pending_.empty()) {
      std::vector<Client*> again;
      again.swap(pending_);
      for (Client* client : again) {
        client->read_pending = false;
        if (client->fd() >= 0 && !muted(*client)) read_from(*client, now);
      }
    }
    connect_more(now);
    retry_silent(now);
    start_roles(phase, now);
    send_chat(phase, now);
    // Has to follow the steps that queue output, or their bytes would sit until the next pass.
    // Publishing last means a phase shown by seen_phase() has had a full pass.
    flush_dirty();
    publish(phase);
  }
  publish(Phase::kStop);
}

// Returns nanoseconds below one second, since run() puts the value straight into tv_nsec. Zero
// means work is already due and epoll should just be polled.
long Worker::wait_ns(Phase phase, std::int64_t now) const {
  if (!pending_.empty()) return 0;
  long wait = kIdleWaitNs;
  if (phase == Phase::kDepart && !leavers_reset_) {
    const std::int64_t until = run_.phase_start_ns.load(std::memory_order_relaxed) - now;
    if (until <= 0) return 0;
    if (until < wait) wait = static_cast<long>(until);
  }
  if (next_connect_ < clients_.size() &&
      clients_[next_connect_]->index() < run_.connect_upto.load(std::memory_order_relaxed)) {
    // The next connect may be held back by the concurrency limit, and a slot freed by another
    // worker raises no event here, so the loop looks again after 1 ms.
    wait = 1'000'000;
  }
  if (phase == Phase::kChat && plan_.rate_per_sender > 0) {
    for (const Client* sender : senders_) {
      if (sender->state != Client::State::kLoggedIn) continue;
      const std::int64_t until = due_ns(*sender, sender->sent) - now;
      if (until <= 0) return 0;
      if (until < wait) wait = static_cast<long>(until);
    }
  }
  return wait;
}

void Worker::connect_more(std::int64_t now) {
  const std::uint32_t upto = run_.connect_upto.load(std::memory_order_relaxed);
  const auto limit = static_cast<std::int32_t>(plan_.concurrency);
  // Connecting at once lifts the per-pass cap, but the concurrency limit below still applies.
  const std::uint32_t cap = plan_.at_once ? UINT32_MAX : kConnectsPerPass;
  for (std::uint32_t started = 0; started < cap && next_connect_ < clients_.size(); ++started) {
    Client& client = *clients_[next_connect_];
    if (client.index() >= upto) break;
    // Reserves a slot first and undoes it if the count was already at the limit. Checking before
    // adding would let two workers both take the last slot. A brief overcount at worst makes
    // another worker stop early for this pass.
    if (run_.in_flight.fetch_add(1, std::memory_order_relaxed) >= limit) {
      run_.in_flight.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    ++next_connect_;
    // Set once per client, while open_connection renews attempt_ns on each try, so a retry does
    // not hide the time already spent.
    client.connect_ns = now;
    if (open_connection(client, now)) logging_in_.push_back(&client);
  }
}

// The caller must already hold an in-flight slot for this client. On failure the slot is given
// back here, so the caller must not release it again.
bool Worker::open_connection(Client& client, std::int64_t now) {
  sockaddr_in source{};
  if (plan_.spread) {
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002u + client.index() / plan_.per_address);
  }
  client.attempt_ns = now;
  const int rcvbuf = client.silent ? plan_.silent_rcvbuf : 0;
  if (!client.start_connect(plan_.server, plan_.spread ? &source : nullptr, rcvbuf)) {
    run_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    ++counts_[kClosed];
    return false;
  }
  epoll_event ev{};
  // Write readiness is registered from the start, so it reports the finished connect and later
  // room in the socket without further epoll_ctl calls. Edge triggering in turn obliges read_from
  // to drain the socket or remember that it did not.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &client;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, client.fd(), &ev) != 0) {
    drop(client);
    return false;
  }
  return true;
}

// Reconnects clients whose connection opened but which got no lock within the timeout. It scans at
// most every 100 ms and compacts logging_in_ in place, dropping those that logged in or closed.
void Worker::retry_silent(std::int64_t now) {
  if (plan_.lock_timeout_ns <= 0 || now < next_retry_scan_ns_) return;
  next_retry_scan_ns_ = now + 100'000'000;
  std::size_t kept = 0;
  for (Client* client : logging_in_) {
    if (client->state == Client::State::kLoggedIn || client->state == Client::State::kClosed) continue;
    // kept never passes the read position, so this overwrites only entries already visited. If A
    // of A, B, C has logged in, B and C move to places 0 and 1 and the list shrinks to 2.
    logging_in_[kept++] = client;
    if (client->state != Client::State::kAwaitLock || now - client->attempt_ns < plan_.lock_timeout_ns) continue;
    if (client->retries >= kMaxRetries) {
      drop(*client);
      continue;
    }
    ++client->retries;
    ++counts_[kRetries];
    client->close();  // still in flight: the new attempt keeps its slot
    // Leftovers of the old connection would corrupt the new one: half a command would be glued to
    // the new greeting, and a stale blocked flag would keep output from being flushed.
    client->partial.clear();
    client->output().clear();
    client->blocked = false;
    // A failed open has released its slot, so the entry stored above is taken back off the list.
    if (!open_connection(*client, now)) --kept;
  }
  logging_in_.resize(kept);
}

// Starts the one-off roles. The started flag limits each to one start, and a client still logging
// in when the phase begins is picked up by a later pass.
void Worker::start_roles(Phase phase, std::int64_t now) {
  if (phase == Phase::kRoundTrip && pinger_ != nullptr && !pinger_->started &&
      pinger_->state == Client::State::kLoggedIn) {
    pinger_->started = true;
    responder_.send_ping(*pinger_, now);
    mark_dirty(*pinger_);
  }
  if (phase == Phase::kInfo && newcomer_ != nullptr && !newcomer_->started &&
      newcomer_->state == Client::State::kLoggedIn) {
    newcomer_->started = true;
    responder_.send_info_requests(*newcomer_, now);
    mark_dirty(*newcomer_);
  }
}

void Worker::reset_leavers(Phase phase, std::int64_t now) {
  if (phase != Phase::kDepart || leavers_reset_ || now < run_.phase_start_ns.load(std::memory_order_relaxed)) return;
  leavers_reset_ = true;
  for (Client* client : leavers_) {
    // One that never logged in has nothing to announce; the login count shows it.
    if (client->state != Client::State::kLoggedIn) continue;
    // Reads the clock afresh because the pass time would hide how long the loop takes. The first
    // stamp precedes the first reset and the last follows each one, so together they bracket the
    // burst.
    if (counts_[kResets] == 0) counts_[kFirstResetNs] = static_cast<std::uint64_t>(now_ns());
    client->reset();
    ++counts_[kResets];
    counts_[kLastResetNs] = static_cast<std::uint64_t>(now_ns());
  }
}

std::int64_t Worker::due_ns(const Client& sender, std::uint64_t line) const {
  // Senders are staggered across one interval so the room sees an even rate.
  const double interval = 1e9 / plan_.rate_per_sender;
  const double offset = interval * static_cast<double>(sender.index()) / static_cast<double>(plan_.senders);
  return run_.phase_start_ns.load(std::memory_order_relaxed) +
         static_cast<std::int64_t>(offset + interval * static_cast<double>(line));
}

void Worker::send_chat(Phase phase, std::int64_t now) {
  if (phase != Phase::kChat) return;
  for (Client* sender : senders_) {
    if (sender->state != Client::State::kLoggedIn) continue;
    bool queued = false;
    if (plan_.rate_per_sender > 0) {
      // Stamped with the time the line was due, so a send delayed behind a
      // slow server still counts that delay.
      for (std::uint32_t n = 0; n < kLinesPerPass; ++n) {
        // The due time moves only with sender->sent, so the loop depends on send_chat_line
        // counting the line.
        const std::int64_t due = due_ns(*sender, sender->sent);
        if (due > now) break;
        responder_.send_chat_line(*sender, due);
        queued = true;
      }
    } else {
      // Without a rate, the number of unechoed lines sets the pace: the sender is filled up to the
      // window and then waits.
      while (sender->unechoed < plan_.window) {
        responder_.send_chat_line(*sender, now);
        queued = true;
      }
    }
    if (queued) mark_dirty(*sender);
  }
  // The last condition also keeps the modulo below from dividing by zero when no client is silent.
  if (flooder_ != nullptr && flooder_->state == Client::State::kLoggedIn && plan_.silent_from < plan_.clients) {
    const std::uint32_t silent = plan_.clients - plan_.silent_from;
    bool queued = false;
    while (flooder_->unsent_bytes() < kFloodQueue) {
      // Walks the silent clients in turn. With 100 clients, silent from 90, message 23 goes to
      // client 93.
      const auto target = plan_.silent_from + static_cast<std::uint32_t>(flood_next_ % silent);
      responder_.send_flood_pm(*flooder_, target, flood_next_);
      ++flood_next_;
      queued = true;
    }
    if (queued) mark_dirty(*flooder_);
  }
}

void Worker::on_event(Client& client, std::uint32_t events, std::int64_t now) {
  // An event fetched before reset_leavers ran can still name a client that was closed there.
  if (client.fd() < 0) return;
  if (muted(client)) {
    // Reading nothing, it notices only a reset (or an end it could be sent).
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      ++counts_[kSilentHungUp];
      client.close();
    }
    return;
  }
  // A non-blocking connect reports its end as writability, for failure as well as success, and
  // SO_ERROR tells which.
  if (client.state == Client::State::kConnecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      drop(client);
      return;
    }
    client.state = Client::State::kAwaitLock;
    ++counts_[kConnected];
  }
  // Hang-ups and errors take the read path too, so bytes that arrived ahead of them still reach
  // the responder.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) read_from(client, now);
  if (client.fd() >= 0 && (events & EPOLLOUT) != 0 && client.has_output()) {
    // Must be cleared first, since mark_dirty ignores blocked clients.
    client.blocked = false;
    mark_dirty(client);
  }
}

// Reads up to 16 full buffers, 4 MiB, per turn so that one busy client cannot starve the others.
void Worker::read_from(Client& client, std::int64_t now) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const long n = client.read_some(buffer_.data(), buffer_.size());
    if (n < 0) {
      // Say who, so a run that lost a user shows which role it had.
      if (client.state == Client::State::kLoggedIn && reported_closes_ < kReportedCloses) {
        ++reported_closes_;
        std::fprintf(stderr, "tavrino_bench: the server closed %s\n", client.nick().c_str());
      }
      drop(client);
      return;
    }
    if (n == 0) return;
    counts_[kBytesReceived] += static_cast<std::uint64_t>(n);
    counts_[kLastReceiveNs] = static_cast<std::uint64_t>(now);
    feed(client, std::string_view(buffer_.data(), static_cast<std::size_t>(n)), now);
    // feed may have dropped the client, and its descriptor must not be read again.
    if (client.fd() < 0) return;
    if (client.has_output()) mark_dirty(client);
    // A short read drained the socket; the next arrival raises a new edge.
    if (static_cast<std::size_t>(n) < buffer_.size()) return;
  }
  // Edge-triggered: what is left would never be announced again.
  if (!client.read_pending) {
    client.read_pending = true;
    pending_.push_back(&client);
  }
}

// Splits the stream at '|' and carries an unfinished tail in client.partial. With "$Hel" held and
// "lo u1|$Lo" arriving, it handles "$Hello u1" and keeps "$Lo". Commands inside data are passed as
// views into the read buffer, so they are good only until the next read.
void Worker::feed(Client& client, std::string_view data, std::int64_t now) {
  std::size_t pos = 0;
  if (!client.partial.empty()) {
    const auto bar = data.find('|');
    if (bar == std::string_view::npos) {
      client.partial.append(data);
      if (client.partial.size() > kMaxPartial) drop(client);
      return;
    }
    client.partial.append(data.substr(0, bar));
    // Moved to a local so the text outlives whatever the handler does to the client.
    const std::string command = std::move(client.partial);
    client.partial.clear();
    if (!responder_.on_command(client, command, now)) {
      drop(client);
      return;
    }
    pos = bar + 1;
  }
  while (pos < data.size()) {
    const void* found = std::memchr(data.data() + pos, '|', data.size() - pos);
    if (found == nullptr) {
      client.partial.assign(data.substr(pos));
      return;
    }
    const auto bar = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    if (!responder_.on_command(client, data.substr(pos, bar - pos), now)) {
      drop(client);
      return;
    }
    pos = bar + 1;
  }
}

bool Worker::muted(const Client& client) const {
  return client.silent && client.state == Client::State::kLoggedIn && phase_ != Phase::kLogin;
}

void Worker::mark_dirty(Client& client) {
  if (client.dirty || client.blocked) return;
  client.dirty = true;
  dirty_.push_back(&client);
}

// Gives the in-flight slot back only for a client that had not logged in, as a login has already
// returned it. The closed check keeps a second call from releasing or counting twice.
void Worker::drop(Client& client) {
  if (client.state == Client::State::kClosed) return;
  if (client.state != Client::State::kLoggedIn) run_.in_flight.fetch_sub(1, std::memory_order_relaxed);
  ++counts_[kClosed];
  client.close();
}

void Worker::flush_dirty() {
  for (Client* client : dirty_) {
    client->dirty = false;
    // The client may have been closed after it was marked, so the descriptor is checked again.
    if (client->fd() >= 0 && !client->flush()) drop(*client);
  }
  dirty_.clear();
}

void Worker::publish(Phase phase) {
  for (std::size_t i = 0; i < kCounterCount; ++i) shared_[i].store(counts_[i], std::memory_order_relaxed);
  // The release store comes after the counters, so a reader that acquires this phase sees counts
  // at least as new.
  seen_.store(phase, std::memory_order_release);
}

}  // namespace tavrino::bench
