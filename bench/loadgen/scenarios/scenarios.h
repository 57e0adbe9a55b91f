#pragma once

#include <cstdint>

#include "measure/histogram.h"
#include "measure/hub_probe.h"
#include "measure/sync_point.h"
#include "options.h"
#include "result.h"
#include "users/plan.h"

namespace tavrino::bench {

class CpuWindow;
class Fleet;

// The measured situations. Each builds its own fleet of users, sets the
// room up, measures one phase and tears everything down again.
class Scenarios {
 public:
  Scenarios(const Options& options, const HubProbe& probe);

  Result run();

 private:
  Result login_storm();
  Result chat_fanout();
  Result pm_round_trip();
  Result info_storm();
  Result idle_hold();
  Result silent_stall(bool flood);
  Result departures();

  struct ChatPhase {
    std::int64_t start_ns;
    std::int64_t last_ns;  // the last line's receipt
    std::uint64_t expected;
  };
  // Lets the senders talk for --seconds, then waits until every line has
  // reached `receivers` users (0: all logged in) or nothing has arrived for
  // quiet_ms (at least --quiet-ms).
  ChatPhase chat_phase(Fleet& fleet, std::uint64_t receivers, std::uint32_t quiet_ms) const;

  Plan plan_for(std::uint32_t clients) const;
  std::uint32_t threads_for(std::uint32_t clients) const;
  Result started(const char* name) const;
  // Connects clients [0, clients), waits for their logins and for the room to
  // fall quiet. False when some login failed or a wait ran out.
  bool log_in(Fleet& fleet, std::uint32_t clients) const;
  void finish(Result& result, const CpuWindow& cpu, const Fleet& fleet, std::uint32_t users) const;
  // p50, p99 and max of a latency histogram, in microseconds.
  static void set_latency(Result& result, const Histogram& latency);
  std::int64_t deadline_after(double seconds) const;
  void sleep_until(std::int64_t when_ns) const;

  const Options& options_;
  const HubProbe& probe_;
  SyncPoint sync_;
  std::uint32_t threads_;
  std::int64_t hard_deadline_ns_;
  std::int64_t rss_base_kib_;
};

}  // namespace tavrino::bench
