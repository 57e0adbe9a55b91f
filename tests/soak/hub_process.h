#pragma once

// The real tavrino binary as a child process (it always listens on port 411),
// what /proc tells about it, and blocking loopback clients to talk to it.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrino::soak {

inline constexpr std::uint16_t kHubPort = 411;
inline constexpr int kSkip = 77;

class HubProcess {
 public:
  enum class Start { kListening, kNoPort, kFailed };

  // stdout and stderr go to files in a fresh directory under /tmp.
  // descriptor_limit > 0 sets both the soft and the hard limit of the child.
  explicit HubProcess(std::string path, rlim_t descriptor_limit = 0);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // Starts the hub and waits (at most 10 s) for its listening line.
  Start start();
  // start() for a test program: nothing once the hub listens, otherwise the
  // status to exit with (kSkip where port 411 is out of an unprivileged reach),
  // after saying why.
  std::optional<int> start_or_exit_status();
  // SIGTERM, then SIGKILL if it has not ended within 5 s.
  void stop();

  pid_t pid() const { return pid_; }
  bool running();
  // Entries in /proc/PID/fd; -1 when it cannot be read.
  int descriptors() const;
  // VmRSS and VmHWM (the peak) from /proc/PID/status, in KiB.
  long resident_kib() const { return status_kib("VmRSS:"); }
  long peak_resident_kib() const { return status_kib("VmHWM:"); }
  // User plus system time, in clock ticks.
  long cpu_ticks() const;
  std::string console() const;
  std::string errors() const;

 private:
  long status_kib(std::string_view key) const;

  std::string path_;
  rlim_t limit_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Short exchanges with the hub on 127.0.0.1:411. Every wait is bounded by its
// timeout; -1 when no connection could be made in time.
int connect_blocking(std::chrono::milliseconds timeout);
// Sends all of bytes or returns false.
bool send_all(int fd, std::string_view bytes);
// Reads until want bytes have arrived, the peer closes or timeout passes.
// closed is set when the peer ended the stream (EOF or reset).
std::string read_bytes(int fd, std::size_t want, std::chrono::milliseconds timeout, bool* closed = nullptr);
// Closes with a reset: neither side keeps a TIME_WAIT entry, so port 411 is
// free for a plain bind again at once.
void reset_close(int fd);
// Connections the kernel still holds on local port 411 (TIME_WAIT and
// FIN_WAIT2 ones left by closes the hub began), from /proc/net/tcp. A test
// that then binds 411 without SO_REUSEADDR fails until they expire.
int leftovers_on_hub_port();
double ticks_per_second();
// For a test with thousands of sockets: the soft descriptor limit up to the
// hard one (the hub, started later, inherits it).
void take_descriptor_limit();
// How a soak test program ends: status, made 1 when the hub wrote to stderr;
// the hub stopped; a note when the kernel still holds connections on port
// 411; and "name: passed" or "name: FAILED".
int end_test(HubProcess& hub, int status, const std::string& name);

}  // namespace tavrino::soak
