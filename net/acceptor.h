#pragma once

#include <optional>

namespace tavrino {

class Socket;

// Takes pending connections off a listener. Only a fault of the listener
// itself closes it; a failure that belongs to one connection attempt or to a
// passing shortage leaves the hub listening.
class Acceptor {
 public:
  Acceptor();
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // A non-blocking handle, with the listener's TCP_NODELAY and
  // kUnsentLowWater, or nothing when no connection could be taken now.
  std::optional<int> accept_one(Socket& listener);
  // The last accept_one failed for want of memory, buffers or a spare
  // descriptor. The pending connection is still there, so the listener
  // stays readable: trying again at once would only spin until the kernel
  // has room again.
  bool starved() const { return starved_; }

 private:
  // Held open so that, out of descriptors, we can still take the pending
  // connection and drop it instead of being woken for it again and again.
  int spare_;
  bool starved_ = false;
};

}  // namespace tavrino
