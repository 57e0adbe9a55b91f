#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "users/client.h"
#include "users/counter.h"
#include "users/phase.h"
#include "users/responder.h"
#include "users/worker_stats.h"

namespace tavrino::bench {

struct Plan;
struct RunState;

// One thread with its own epoll instance driving every client whose index is
// id modulo the worker count. It reads everything the hub sends as it comes,
// so the hub's output queues measure the hub, not a slow reader.
class Worker {
 public:
  Worker(const Plan& plan, RunState& run, std::uint32_t id, std::uint32_t workers);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  void join();

  std::uint64_t published(Counter counter) const { return shared_[counter].load(std::memory_order_relaxed); }
  Phase seen_phase() const { return seen_.load(std::memory_order_acquire); }
  // Only after join().
  const WorkerStats& stats() const { return stats_; }

 private:
  void run();
  void connect_more(std::int64_t now);
  bool open_connection(Client& client, std::int64_t now);
  void retry_silent(std::int64_t now);
  void start_roles(Phase phase, std::int64_t now);
  // Once the departure phase's moment has come: every leaver's connection,
  // one after the other without pause.
  void reset_leavers(Phase phase, std::int64_t now);
  void send_chat(Phase phase, std::int64_t now);
  long wait_ns(Phase phase, std::int64_t now) const;
  void on_event(Client& client, std::uint32_t events, std::int64_t now);
  void read_from(Client& client, std::int64_t now);
  void feed(Client& client, std::string_view data, std::int64_t now);
  // A silent client once the measured phase has begun: it reads nothing.
  bool muted(const Client& client) const;
  void mark_dirty(Client& client);
  void drop(Client& client);
  void flush_dirty();
  void publish(Phase phase);
  std::int64_t due_ns(const Client& sender, std::uint64_t line) const;

  const Plan& plan_;
  RunState& run_;
  int epoll_fd_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::size_t next_connect_ = 0;
  std::vector<Client*> senders_;
  std::vector<Client*> leavers_;
  bool leavers_reset_ = false;
  Client* pinger_ = nullptr;
  Client* newcomer_ = nullptr;
  Client* flooder_ = nullptr;
  std::uint64_t flood_next_ = 0;  // private messages it has sent
  int reported_closes_ = 0;
  Phase phase_ = Phase::kLogin;
  std::vector<Client*> dirty_;
  std::vector<Client*> pending_;
  std::vector<Client*> logging_in_;
  std::int64_t next_retry_scan_ns_ = 0;
  Responder::Counts counts_{};
  std::array<std::atomic<std::uint64_t>, kCounterCount> shared_{};
  std::atomic<Phase> seen_{Phase::kLogin};
  WorkerStats stats_;
  Responder responder_;
  std::vector<char> buffer_;
  std::thread thread_;
};

}  // namespace tavrino::bench
