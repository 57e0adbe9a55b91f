#pragma once

#include <cstdint>
#include <string>

namespace tavrino::bench {

// One scenario's figures, as printed in the table and the CSV. -1 marks a
// figure the scenario does not measure (or a server that was not sampled).
struct Result {
  std::string scenario;
  std::string target;
  std::uint32_t n = 0;        // users logged in besides the scenario's actors
  std::uint32_t s = 0;        // senders
  double rate = 0;            // offered public lines/s; 0: as fast as echoed
  double duration_s = -1;     // the measured phase
  std::uint64_t delivered = 0;  // chat lines received, logins, round trips, replies
  double lines_per_s = -1;    // chat deliveries per second, summed over receivers
  double ops_per_s = -1;      // the scenario's own unit per second
  std::int64_t lost = 0;
  std::int64_t errors = 0;    // closed or refused connections, out-of-order lines
  std::int64_t retries = 0;   // reconnects after no $Lock arrived
  double p50_us = -1;
  double p99_us = -1;
  double max_us = -1;
  double hub_cpu_pct = -1;
  double cpu_ns_per_op = -1;  // server CPU per delivered unit
  std::int64_t rss_kib = -1;
  std::int64_t rss_base_kib = -1;
  double rss_per_user_b = -1;
  double drain_s = -1;        // login storm: until every arrival was announced to all
  std::int64_t listen_drops = -1;
  double bench_cpu_pct = -1;
  std::int64_t rss_peak_kib = -1;  // the most VmRSS seen while sampling the measured phase
  std::int64_t rss_hwm_kib = -1;   // VmHWM at the end: the peak since the server started
  std::int64_t silent_closed = -1;  // silent clients the server let go
  std::int64_t tcp_peak_kib = -1;   // the most TCP buffer memory seen, machine-wide
  std::uint64_t flood_sent = 0;     // private messages sent to silent clients (table only)
  std::uint64_t bytes_received = 0;  // by all users over the whole run (table only)
  bool timed_out = false;
};

}  // namespace tavrino::bench
