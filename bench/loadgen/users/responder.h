#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "users/counter.h"
#include "users/phase.h"

namespace tavrino::bench {

class Client;
struct Plan;
struct RunState;
struct WorkerStats;

// The client side of the conversation: reacts to each command the hub sends
// one simulated user and queues that user's answers. One per worker thread,
// so it counts into that worker's private tallies.
class Responder {
 public:
  using Counts = std::array<std::uint64_t, kCounterCount>;

  Responder(const Plan& plan, RunState& run, Counts& counts, WorkerStats& stats);

  void set_phase(Phase phase) { phase_ = phase; }
  // Handles one command without its '|'. False: the client should be closed.
  bool on_command(Client& client, std::string_view command, std::int64_t now);

  void send_chat_line(Client& client, std::int64_t stamp);
  void send_ping(Client& client, std::int64_t now);
  void send_info_requests(Client& client, std::int64_t now);
  // A private message of plan.pm_bytes bytes for client u<target>.
  void send_flood_pm(Client& client, std::uint32_t target, std::uint64_t seq);

 private:
  void on_lock(Client& client);
  void on_hello(Client& client, std::string_view nick, std::int64_t now);
  void on_chat(Client& client, std::string_view command, std::int64_t now);
  void on_private(Client& client, std::string_view command, std::int64_t now);
  void on_info(Client& client, std::string_view command, std::int64_t now);
  void on_nick_list(Client& client, std::string_view nicks);
  void on_quit(Client& client, std::string_view nick, std::int64_t now);
  void learn(Client& client, std::string_view nick);
  // "$MyINFO $ALL nick ...|" of about `bytes` bytes in all (0: a short one).
  static void append_info(std::string& out, std::string_view nick, std::uint32_t bytes);

  const Plan& plan_;
  RunState& run_;
  Counts& counts_;
  WorkerStats& stats_;
  Phase phase_ = Phase::kLogin;
  std::int64_t info_start_ns_ = 0;
};

}  // namespace tavrino::bench
