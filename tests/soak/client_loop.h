#pragma once

// Many non-blocking loopback clients of the hub in one epoll loop, each with
// its own behaviour (a subclass of Conn). Bytes from the hub are framed on
// "|" and handed over line by line.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrino::soak {

class Loop;

class Conn {
 public:
  virtual ~Conn() = default;

  // Called once the connect completed.
  virtual void on_connected(Loop&) {}
  // One line from the hub, without its "|".
  virtual void on_line(Loop&, std::string_view) {}
  // The hub closed or reset the connection (or refused it); the loop then
  // closes our end with a reset.
  virtual void on_ended(Loop&) {}

  int fd = -1;
  bool connecting = false;
  bool reads = true;     // false: never reads, like a stalled client
  bool parse = true;     // false: what arrives is only counted
  bool ended = false;    // the hub ended it first
  bool hung_up = false;  // we ended it on purpose
  std::uint64_t bytes_in = 0;

 private:
  friend class Loop;
  bool closing_ = false;  // close once out is written
  bool half_ = false;     // then only shut the sending side
  std::string out_;
  std::size_t out_at_ = 0;
  std::string in_;
  std::uint32_t interest_ = 0;
};

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts connecting to 127.0.0.1:411; receive_buffer and max_segment as for
  // testing::connect_loopback. False when no socket could be made.
  bool open(Conn& c, int receive_buffer = 0, int max_segment = 0);
  // Queues bytes and writes what the socket takes now.
  void send(Conn& c, std::string_view bytes);
  // Unwritten queued bytes.
  std::size_t unsent(const Conn& c) const { return c.out_.size() - c.out_at_; }
  // Ends with a reset now; nothing is left in TIME_WAIT on either side.
  void reset(Conn& c);
  // Ends with a normal close once everything queued is written; half: only
  // shuts the sending side, and reads on until the hub closes.
  void finish(Conn& c, bool half = false);
  // Waits at most 1 ms for readiness and acts on all of it.
  void poll_once();
  int connecting() const { return connecting_; }

 private:
  void update(Conn& c);
  void flush(Conn& c);
  void receive(Conn& c);
  void end(Conn& c);
  void release(Conn& c);

  int epoll_;
  int connecting_ = 0;
};

}  // namespace tavrino::soak
