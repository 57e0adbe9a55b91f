#pragma once

// A hub on an ephemeral loopback port, driven pass by pass from the test's
// own thread, and raw TCP clients that talk to it.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/main_loop.h"
#include "hub/console.h"
#include "net/limits.h"

namespace tavrino::testing {

// A console whose lines the test can read back.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  Console& console() { return *console_; }
  std::string text();

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  std::unique_ptr<Console> console_;
};

class Client {
 public:
  // receive_buffer: SO_RCVBUF set before connecting (0: the system's), for a
  // reader that makes the hub hold a backlog.
  explicit Client(std::uint16_t port, int receive_buffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Everything that has arrived since the last take.
  std::string take();
  // True once the hub closed the connection (seen by a read).
  bool closed() const { return closed_; }
  // Reads (keeping what arrives for take()) until the hub's close is seen,
  // for at most a few seconds: on a loaded machine the end of the stream
  // may trail the last bytes. False if it never came.
  bool wait_closed();
  // True once the hub's kernel has acknowledged every byte sent, so the hub
  // finds it in the next pass that reads (waits a few seconds at most).
  bool wait_delivered();
  // Sends the end of stream and waits until the hub's kernel has it.
  bool end_stream();
  // Ends the connection with a reset instead of a FIN.
  void reset();
  void close();
  int fd() const { return fd_; }

 private:
  void read_available();
  int fd_;
  std::string received_;
  bool closed_ = false;
};

// What a peer read until the hub ended its stream, reset it, or a few
// seconds passed.
struct Ending {
  std::string bytes;
  bool clean = false;  // a plain end of stream
  int error = 0;       // what the read failed with instead (ECONNRESET: a reset)
};
// Reads at most read_size bytes at a time, calling between_reads before each
// read (a pass of a hub this thread drives, or a short wait).
Ending read_to_end(Client& client, std::size_t read_size, const std::function<void()>& between_reads);

// Asked for by readers that make the hub hold a backlog: the kernel holds
// little for them, and the hub keeps most of what they have not read.
inline constexpr int kSmallBuffer = 4096;
// Makes the hub's side of a connection hold little in the kernel (its send
// buffer kSmallBuffer); false when the kernel refuses.
bool shrink_send_buffer(int hub_side);

// Raises this process's descriptor limit to needed where the hard limit
// allows: tests hold both ends of their connections. Returns the limit now.
std::size_t allow_descriptors(std::size_t needed);

class Harness {
 public:
  using Clock = MainLoop::Clock;
  // limits: what the hub's connections may hold, and how long their endings
  // take. console: where the hub writes its lines, if not to one console()
  // reads back.
  explicit Harness(const Limits& limits = {}, Console* console = nullptr);
  MainLoop& hub() { return hub_; }
  // The hub's clock: the real one, moved on by every advance().
  Clock::time_point now() const { return Clock::now() + ahead_; }
  // Moves the hub's clock on, so what ends on time ends without the test
  // waiting for it.
  void advance(Clock::duration by) { ahead_ += by; }
  std::uint16_t port() const { return port_; }
  // What the hub wrote to its console, unless it was given another.
  std::string console() { return captured_.text(); }

  // Runs passes until the hub has had nothing to do for a short while
  // (bounded: at most a few hundred passes).
  void settle();
  // Waits (a few seconds at most) until count connections wait to be
  // accepted; false when they did not come.
  bool wait_pending(std::size_t count);
  // Runs passes until done() holds; false when it did not within a few
  // seconds (bounded in passes too).
  bool pass_until(const std::function<bool()>& done);
  // Sends bytes from client, running passes while the kernel holds them
  // back, so a send larger than the socket buffers cannot block on the hub
  // this thread drives. False when the connection broke first.
  bool send(Client& client, std::string_view bytes);
  // What guarded_pass saw.
  struct GuardedPass {
    std::size_t work;  // what pass() returned
    std::chrono::milliseconds took;
    bool woken;  // the helper had to connect for the pass to return
  };
  // One pass(max_wait_ms), for a pass that may wait as long as the hub
  // sees fit (-1): a helper thread connects to the hub after wake_after
  // unless the pass has returned, so a hub that would wait for ever still
  // returns, and the test can tell.
  GuardedPass guarded_pass(int max_wait_ms, std::chrono::milliseconds wake_after);
  // The same, waking the hub with wake() instead (called once, on the
  // helper thread): for a hub that does not watch its listener.
  GuardedPass guarded_pass(int max_wait_ms, std::chrono::milliseconds wake_after, const std::function<void()>& wake);
  // Connects a client and lets the hub greet it; the lock line is taken.
  std::unique_ptr<Client> connect(int receive_buffer = 0);
  // Connects and logs in as nick; the login replies are taken.
  std::unique_ptr<Client> login(std::string_view nick, int receive_buffer = 0);

 private:
  CapturedConsole captured_;
  Clock::duration ahead_{};
  MainLoop hub_;
  std::uint16_t port_;
};

}  // namespace tavrino::testing
