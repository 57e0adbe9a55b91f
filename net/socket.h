#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/limits.h"
#include "net/slab_pool.h"

namespace tavrino {

class SendQueue;

inline constexpr int kInvalidHandle = -1;

// A TCP endpoint, the hub's listener or one accepted connection: the
// descriptor, its open flag, the bytes received and not yet taken, and the
// system calls made on it. Failures are returned or leave the socket
// closed; callers read is_open().
class Socket {
 public:
  // Listens on every local IPv4 address; port 0 picks a free one. The socket
  // is closed when the port cannot be had, and error says why (errno).
  // Connections accepted from it have TCP_NODELAY, kUnsentLowWater, and
  // keepalive and a user timeout after limits, set.
  static std::unique_ptr<Socket> open_listener(std::uint16_t port, int& error, const Limits& limits = {});
  // Takes over a listening TCP socket made by another process (a service
  // manager's, IPv4 or IPv6), made non-blocking and close-on-exec, with the
  // same options for its connections as open_listener sets. Closed, with
  // error set, when fd is not open (EBADF), not a socket (ENOTSOCK) or not a
  // listening TCP stream socket (EINVAL).
  static std::unique_ptr<Socket> take_listener(int fd, int& error, const Limits& limits = {});

  Socket() = default;
  // Takes over an accepted, open, non-blocking handle.
  explicit Socket(int handle) : handle_(handle), open_(true) {}
  // Closes without writing anything.
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  enum class Received { nothing, bytes, failed };
  // One read of up to kReadSize bytes appended to the receive buffer, NUL
  // bytes dropped. End of stream only sets peer_finished(), so what came
  // before it can still be answered. failed: the connection is broken and
  // the caller closes it.
  Received receive();
  // The whole receive buffer, which is left empty.
  std::string take_received();
  // Puts back the bytes after the last complete command, so the next read
  // appends to them.
  void keep_unframed(std::string rest);
  // Lets go of the receive buffer and its memory.
  void drop_received();
  // Bytes the receive buffer holds on the heap: what it can hold, since that
  // is what it costs, and the string that holds it.
  std::size_t received_heap_bytes() const;

  // Writes queue, at most most bytes of it, as far as the kernel takes it
  // now, dropping what it took; all: the kernel took all it was offered.
  // False when the connection failed; the caller then closes it.
  bool write(SendQueue& queue, std::size_t most, bool& all);

  // The three ends of a socket; each leaves it closed, and does nothing on
  // one already closed.
  //
  // Closes the descriptor, writing nothing more.
  void close();
  // Closes at once, dropping what the kernel still holds for the peer.
  void abort();
  // Ends the stream after what the kernel holds, and gives the descriptor,
  // still open for reading, to the caller: for a close that lingers.
  int end_stream();

  // What the kernel has measured of the path: the least round trip seen
  // (microseconds, 0 while none was) and the segment it sends. False when it
  // will not say.
  bool path(std::uint32_t& min_rtt_us, std::uint32_t& segment) const;

  bool is_open() const { return open_; }
  bool peer_finished() const { return peer_finished_; }
  int handle() const { return handle_; }
  // The bound port of a listener, 0 when closed.
  std::uint16_t local_port() const;

 private:
  int handle_ = kInvalidHandle;
  // True only while handle_ may be used.
  bool open_ = false;
  // The peer ended its stream; nothing more to read.
  bool peer_finished_ = false;
  // Bytes received and not yet taken; none (no string at all) while there
  // are none, as for nearly every connection between its reads.
  SlabPtr<std::string> received_;
};

}  // namespace tavrino
