#include "app/main_loop.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "app/stop_signals.h"
#include "hub/console.h"
#include "net/limits.h"
#include "net/poller.h"
#include "net/slab_pool.h"
#include "net/watch_id.h"

namespace tavrino {

namespace {
// A pass that acts on this much may leave memory behind that a quiet room
// no longer needs (see release_idle_memory); once the loop has gone this long
// with nothing to do after one, it goes back to the system.
constexpr std::size_t kBusyPass = 64;
constexpr int kQuietBeforeTrimMs = 1000;
// Empty slabs each pool gives back a pass: 2 MiB, a fraction of a
// millisecond in the kernel, so the pass after a mass close stays short.
constexpr std::size_t kSlabsBackPerPass = 32;
// Long enough that a kernel short of memory or descriptors is not asked
// again and again, short enough that clients hardly notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
}  // namespace

MainLoop::MainLoop(std::uint16_t port, Console& console, const Limits& limits, Now clock)
    : console_(console),
      clock_(std::move(clock)),
      hub_(console, limits),
      listener_(Socket::open_listener(port, listen_error_, limits)) {
  watch_listener();
}

MainLoop::MainLoop(std::unique_ptr<Socket> listener, int listen_error, Console& console, const Limits& limits,
                   Now clock)
    : console_(console),
      clock_(std::move(clock)),
      hub_(console, limits),
      listen_error_(listen_error),
      listener_(std::move(listener)) {
  watch_listener();
}

void MainLoop::watch_listener() {
  // The hub's time starts now, not at the clock's epoch.
  hub_.connections().expire(clock_());
  if (!listener_->is_open()) return;
  if (!hub_.poller().add(listener_->handle(), watch_id(Watched::listener))) {
    std::fprintf(stderr, "tavrino: cannot watch the listener: %s\n", std::strerror(errno));
    listener_->close();
    return;
  }
  update_title(0);
  console_.flush();
}

void MainLoop::stop_on(StopSignals& signals) {
  if (!hub_.poller().add(signals.handle(), watch_id(Watched::stop_signals))) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  stop_signals_ = &signals;
}

void MainLoop::run() {
  while (listening() && !stop_requested_) pass();
}

std::size_t MainLoop::pass(int max_wait_ms) {
  int wait_ms = max_wait_ms;
  if (trim_due_) wait_at_most(wait_ms, kQuietBeforeTrimMs);
  // A pause that is over tries the listener at once, pending or not.
  connection_pending_ = resume_accepting(wait_ms);
  if (connection_pending_) wait_ms = 0;
  const std::size_t work =
      hub_.pass(wait_ms, clock_, [this](std::span<const Poller::Event> others, std::vector<int>& handles) {
        admit(others, handles);
      });
  if (const int error = hub_.poller().error(); error != 0) {
    // Without readiness the loop would spin blind: stop as for a dead listener.
    std::fprintf(stderr, "tavrino: epoll_wait: %s\n", std::strerror(error));
    listener_->close();
  }
  show_state();
  keep_memory_in_step(work);
  return work;
}

void MainLoop::admit(std::span<const Poller::Event> others, std::vector<int>& handles) {
  for (const Poller::Event& event : others) {
    switch (watched(event.id)) {
      case Watched::listener:
        connection_pending_ = true;
        break;
      case Watched::stop_signals:
        if (stop_signals_ != nullptr && stop_signals_->take()) stop_requested_ = true;
        break;
      default:
        // The console has room for its backlog, which this pass writes.
        break;
    }
  }
  while (connection_pending_ && handles.size() < kAcceptBatch) {
    std::optional<int> handle = acceptor_.accept_one(*listener_);
    if (!handle) {
      if (acceptor_.starved()) pause_accepting();
      break;
    }
    handles.push_back(*handle);
  }
}

void MainLoop::show_state() {
  update_title(static_cast<int>(hub_.users().count()));
  console_.flush();
  watch_console();
}

void MainLoop::keep_memory_in_step(std::size_t work) {
  // What a quiet room has not yet given back goes at its trim.
  if (SlabPool::give_back_emptied_everywhere(kSlabsBackPerPass) > 0) trim_due_ = true;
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
  // a closed connection's buffers; the slabs the runs and records emptied,
  // a few each pass (keep_memory_in_step). What follows is kept through a
  // busy stretch, because the next pass would only take it again, and given
  // back here, once the loop has been quiet for kQuietBeforeTrimMs after a
  // pass that acted on kBusyPass or more or left empty slabs kept.
  trim_due_ = false;
  // The room a storm grew the poller's batch and the pass's lists to, the
  // user list and its index, which a crowd that left no longer fills, and
  // the freed blocks of long texts kept for the next ones.
  hub_.shrink();
  // The empty slabs of every pool (piece runs, records, buffers' strings,
  // small text blocks) kept for the next ones, those the passes have not
  // yet given back included.
  SlabPool::drop_spares_everywhere();
  // And what the heap holds free: a login storm's lists and replies leave
  // pages the users' small, lasting records no longer need.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void MainLoop::pause_accepting() {
  if (!hub_.poller().watch(listener_->handle(), watch_id(Watched::listener), false, false)) {
    // Still watched, the listener would wake every pass: the loop would spin.
    std::fprintf(stderr, "tavrino: cannot stop watching the listener: %s\n", std::strerror(errno));
    listener_->close();
    return;
  }
  accept_paused_until_ = clock_() + kAcceptPause;
}

bool MainLoop::resume_accepting(int& wait_ms) {
  if (!accept_paused_until_) return false;
  const long long left = std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until_ - clock_()).count();
  if (left > 0) {
    wait_at_most(wait_ms, left);
    return false;
  }
  accept_paused_until_.reset();
  if (!hub_.poller().watch(listener_->handle(), watch_id(Watched::listener), true, false)) {
    std::fprintf(stderr, "tavrino: cannot watch the listener: %s\n", std::strerror(errno));
    listener_->close();
    return false;
  }
  return true;
}

void MainLoop::watch_console() {
  const int waiting = console_.waiting_handle();
  if (waiting == console_watched_) return;
  if (console_watched_ >= 0) hub_.poller().remove(console_watched_);
  // One the kernel will not watch (a file never makes us wait) is tried
  // again at the end of every pass.
  console_watched_ =
      waiting >= 0 && hub_.poller().add(waiting, watch_id(Watched::console), false, true) ? waiting : -1;
}

void MainLoop::update_title(int count) {
  if (count == shown_count_) return;
  char title[256] = {};
  std::snprintf(title, sizeof title, "Tavrino [%d connections]", count);
  console_.set_title(title);
  shown_count_ = count;
}

}  // namespace tavrino
