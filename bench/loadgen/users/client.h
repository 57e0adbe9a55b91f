#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrino::bench {

// One simulated user: its socket, what it has half-received and not yet sent,
// and the little state the scenarios need. Owned and driven by one Worker.
class Client {
 public:
  enum class State : std::uint8_t { kWaiting, kConnecting, kAwaitLock, kAwaitHello, kLoggedIn, kClosed };

  explicit Client(std::uint32_t index);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a non-blocking connect, bound to src first when given, with a
  // receive buffer of rcvbuf bytes when that is not 0. Returns false (and
  // closes) when the kernel refuses at once.
  bool start_connect(const sockaddr_in& dst, const sockaddr_in* src, int rcvbuf);
  // Reads what the socket has into buf; 0: would block, -1: closed or failed.
  long read_some(char* buf, std::size_t size);
  // Writes queued output as far as the kernel takes it. False: the socket failed.
  bool flush();
  bool has_output() const { return out_.size() > out_sent_; }
  std::size_t unsent_bytes() const { return out_.size() - out_sent_; }
  std::string& output() { return out_; }
  void close();
  // Closes with a reset instead of an orderly end, as a peer that vanished.
  void reset();

  int fd() const { return fd_; }
  std::uint32_t index() const { return index_; }
  const std::string& nick() const { return nick_; }

  State state = State::kWaiting;
  std::string partial;          // bytes after the last '|'
  bool dirty = false;           // on its worker's flush list
  bool blocked = false;         // the kernel refused output; wait for EPOLLOUT
  bool read_pending = false;    // edge-triggered input left unread
  std::int64_t connect_ns = 0;  // first attempt
  std::int64_t attempt_ns = 0;  // current attempt
  std::uint32_t retries = 0;

  std::uint32_t unechoed = 0;   // own public lines not yet seen back
  std::uint64_t sent = 0;       // public lines sent
  std::vector<std::uint32_t> next_seq;  // per sender, when order is checked
  std::uint64_t pm_seq = 0;
  bool started = false;         // its scenario role has begun
  std::vector<bool> info_seen;  // newcomer: which $GetINFO replies came back
  std::vector<bool> known;      // others seen in $NickList or a $Hello
  std::vector<bool> info_known; // others whose $MyINFO came (ask_info)
  bool silent = false;          // stops reading when the measured phase begins
  std::vector<bool> quit_heard; // a stayer: the leavers whose $Quit came
  std::uint32_t quits_heard = 0;

 private:
  std::uint32_t index_;
  std::string nick_;
  int fd_ = -1;
  std::string out_;
  std::size_t out_sent_ = 0;
};

}  // namespace tavrino::bench
