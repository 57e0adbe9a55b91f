#include "app/main_loop.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "app/stop_signals.h"
#include "hub/console.h"
#include "hub/intake.h"
#include "net/limits.h"
#include "net/piece_pool.h"
#include "net/slab_pool.h"

namespace tavrino {

namespace {
constexpr std::uint64_t kListenerId = 0;
// Users count up from 1; these they never reach.
constexpr std::uint64_t kStopSignalsId = ~std::uint64_t{0};
constexpr std::uint64_t kConsoleId = kStopSignalsId - 1;
// A pass with this much to do may leave memory behind that a quiet room no
// longer needs (see release_idle_memory); once the loop has been idle this
// long after one, it goes back to the system.
constexpr std::size_t kBusyPass = 64;
constexpr int kQuietBeforeTrimMs = 1000;
// Long enough that a kernel short of memory or descriptors is not asked
// again and again, short enough that clients hardly notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Lowers a wait of wait_ms (-1: for ever) to at most ms.
void wait_at_most(int& wait_ms, long long ms) {
  ms = std::clamp<long long>(ms, 0, std::numeric_limits<int>::max());
  if (wait_ms < 0 || wait_ms > ms) wait_ms = static_cast<int>(ms);
}

// Whole milliseconds from now until when, rounded up: a wait that short
// never wakes before when.
long long ms_until(std::chrono::steady_clock::time_point when) {
  return std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
}
}

MainLoop::MainLoop(std::uint16_t port, Console& console, const Limits& limits)
    : console_(console),
      connections_(poller_, limits),
      users_(connections_, console),
      listener_(Socket::open_listener(port, listen_error_, limits)) {
  watch_listener();
}

MainLoop::MainLoop(std::unique_ptr<Socket> listener, int listen_error, Console& console, const Limits& limits)
    : console_(console),
      connections_(poller_, limits),
      users_(connections_, console),
      listen_error_(listen_error),
      listener_(std::move(listener)) {
  watch_listener();
}

void MainLoop::watch_listener() {
  if (!listener_->is_open()) return;
  if (!poller_.add(listener_->handle(), kListenerId)) {
    std::fprintf(stderr, "tavrino: cannot watch the listener: %s\n", std::strerror(errno));
    listener_->close();
    return;
  }
  update_title(0);
  console_.flush();
}

void MainLoop::stop_on(StopSignals& signals) {
  if (!poller_.add(signals.handle(), kStopSignalsId)) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  stop_signals_ = &signals;
}

void MainLoop::run() {
  while (listening() && !stop_requested_) pass();
}

std::size_t MainLoop::pass(int max_wait_ms) {
  // A closed user waiting for its sweep is work: don't sleep on it.
  const bool sweep_due = connections_.has_closed();
  bool connection_pending = false;
  const std::size_t events = wait_for_events(sweep_due ? 0 : max_wait_ms, connection_pending);
  // What ends on time ends now, so the sweep of this pass takes it. The
  // clock is read only while something waits on it.
  if (connections_.next_deadline()) connections_.expire(Clock::now());
  accept_pending(connection_pending);
  serve(users_, ready_, newcomers_);
  show_state();
  const std::size_t work = events + (sweep_due ? 1 : 0);
  keep_memory_in_step(work);
  return work;
}

std::size_t MainLoop::wait_for_events(int wait_ms, bool& connection_pending) {
  ready_.clear();
  if (trim_due_) wait_at_most(wait_ms, kQuietBeforeTrimMs);
  // A pause that is over tries the listener at once, pending or not.
  connection_pending = resume_accepting(wait_ms);
  if (connection_pending) wait_ms = 0;
  // Nor past the next connection that ends on time.
  if (std::optional<Clock::time_point> deadline = connections_.next_deadline()) wait_at_most(wait_ms, ms_until(*deadline));
  std::span<const Poller::Event> events = poller_.wait(wait_ms);
  if (poller_.error() != 0) {
    // Without readiness the loop would spin blind: stop as for a dead listener.
    std::fprintf(stderr, "tavrino: epoll_wait: %s\n", std::strerror(poller_.error()));
    listener_->close();
  }
  for (const Poller::Event& event : events) {
    if (event.id == kListenerId) {
      connection_pending = true;
      continue;
    }
    if (event.id == kStopSignalsId) {
      if (stop_signals_ != nullptr && stop_signals_->take()) stop_requested_ = true;
      continue;
    }
    // The console has room for its backlog, which this pass's flush writes.
    if (event.id == kConsoleId) continue;
    take_readiness(users_, event, ready_);
  }
  return events.size();
}

void MainLoop::accept_pending(bool connection_pending) {
  newcomers_.clear();
  while (connection_pending && newcomers_.size() < kAcceptBatch) {
    std::optional<int> handle = acceptor_.accept_one(*listener_);
    if (!handle) {
      if (acceptor_.starved()) pause_accepting();
      break;
    }
    newcomers_.push_back(&users_.append(*handle));
  }
}

void MainLoop::show_state() {
  update_title(static_cast<int>(users_.count()));
  console_.flush();
  watch_console();
}

void MainLoop::keep_memory_in_step(std::size_t work) {
  if (work >= kBusyPass) {
    trim_due_ = true;
  } else if (work == 0 && trim_due_) {
    release_idle_memory();
  }
}

void MainLoop::release_idle_memory() {
  // What comes and goes with the traffic goes back at once, where it is
  // let go of: a drained queue's bytes of its own and the piece runs it
  // wrote (SendQueue), a text block nobody refers to any more (TextStore),
  // a closed connection's buffers. What follows is kept through a busy
  // stretch, because the next pass would only take it again, and given
  // back here, once the loop has been quiet for kQuietBeforeTrimMs after a
  // pass of kBusyPass or more.
  trim_due_ = false;
  // The room a storm grew the poller's batch and the pass's lists to, and
  // the user list and its index, which a crowd that left no longer fills.
  poller_.shrink_batch();
  connections_.shrink_lists();
  users_.shrink_to_fit();
  std::vector<User*>().swap(ready_);
  std::vector<User*>().swap(newcomers_);
  // The freed blocks of long texts and the empty slab of piece runs kept
  // for the next ones.
  connections_.drop_spare_blocks();
  PiecePool::drop_spare();
  slab_pool_for<Connection>().drop_spare();
  slab_pool_for<User>().drop_spare();
  // And what the heap holds free: a login storm's lists and replies leave
  // pages the users' small, lasting records no longer need.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void MainLoop::pause_accepting() {
  if (!poller_.watch(listener_->handle(), kListenerId, false, false)) {
    // Still watched, the listener would wake every pass: the loop would spin.
    std::fprintf(stderr, "tavrino: cannot stop watching the listener: %s\n", std::strerror(errno));
    listener_->close();
    return;
  }
  accept_paused_until_ = Clock::now() + kAcceptPause;
}

bool MainLoop::resume_accepting(int& wait_ms) {
  if (!accept_paused_until_) return false;
  if (const long long left = ms_until(*accept_paused_until_); left > 0) {
    wait_at_most(wait_ms, left);
    return false;
  }
  accept_paused_until_.reset();
  if (!poller_.watch(listener_->handle(), kListenerId, true, false)) {
    std::fprintf(stderr, "tavrino: cannot watch the listener: %s\n", std::strerror(errno));
    listener_->close();
    return false;
  }
  return true;
}

void MainLoop::watch_console() {
  const int waiting = console_.waiting_handle();
  if (waiting == console_watched_) return;
  if (console_watched_ >= 0) poller_.remove(console_watched_);
  // One the kernel will not watch (a file never makes us wait) is tried
  // again at the end of every pass.
  console_watched_ = waiting >= 0 && poller_.add(waiting, kConsoleId, false, true) ? waiting : -1;
}

void MainLoop::update_title(int count) {
  if (count == shown_count_) return;
  char title[256] = {};
  std::snprintf(title, sizeof title, "Tavrino [%d connections]", count);
  console_.set_title(title);
  shown_count_ = count;
}

}  // namespace tavrino
