#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrino::bench {

// Command-line settings of one benchmark run. parse() throws
// std::invalid_argument with a message naming the bad option.
class Options {
 public:
  static Options parse(int argc, char** argv);
  static const char* usage();

  std::string host = "127.0.0.1";
  std::uint16_t port = 411;
  std::string target = "hub";
  pid_t hub_pid = 0;
  std::string scenario = "chat";

  std::uint32_t users = 1000;
  std::uint32_t senders = 10;
  double rate = 0;              // public lines/s over all senders; 0: as fast as echoed
  std::uint32_t window = 16;    // unechoed lines per sender at max rate
  double seconds = 5;           // chat sending, idle hold, round-trip time cap
  std::uint32_t concurrency = 200;  // logins in progress at once
  bool at_once = false;         // every user connects at once (concurrency: all)
  std::uint32_t threads = 0;    // 0: picked from the core count
  std::uint32_t text_bytes = 64;
  std::uint32_t pm_rounds = 20000;
  bool nicklist = true;
  std::uint32_t readers = 20;   // silent scenarios: ordinary readers beside the chatter
  std::uint32_t silent_rcvbuf = 4096;
  double lock_timeout = 10;     // seconds; 0: wait for $Lock as long as the run lasts
  std::uint32_t leaving = 0;    // departures: users that reset at once; 0: half
  // The whole $MyINFO command each user sends, in bytes; 0: a short one.
  // login-info: 200 unless given, about what real clients send.
  std::uint32_t info_bytes = 0;

  std::string csv;              // empty: CSV goes to stdout
  std::string sync_dir;         // empty: no pause for an outside tracer
  double max_seconds = 900;     // the whole run, whatever happens
  double drain_seconds = 120;   // each wait for traffic to arrive
  std::uint32_t quiet_ms = 500;
  std::uint32_t per_address = 20000;   // connections per loopback source address
  std::uint32_t spread_above = 28000;  // beyond this many, use 127.0.0.2, .3, ...
};

}  // namespace tavrino::bench
