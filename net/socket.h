#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket_data.h"

namespace tavrino {

class PassIo;

// A TCP endpoint: the hub's listener, or one accepted connection. Failures are
// never returned: an error closes the socket, and callers read is_open().
//
// A connection's output is queued: send_text appends, and the pass's
// PassIo::flush_all writes the queue as far as the kernel takes it, keeping the
// rest for later passes. Nothing queued is ever cut or dropped while the
// socket is open; a queue past kMaxQueuedBytes closes the socket instead.
class Socket {
 public:
  // Listens on every local IPv4 address; port 0 picks a free one. The socket
  // is closed when the port cannot be had.
  static std::unique_ptr<Socket> open_listener(std::uint16_t port);
  // Takes over an accepted, non-blocking handle and reads once.
  static std::unique_ptr<Socket> adopt(int handle, PassIo& io, std::uint64_t id);

  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One read of up to kReadSize bytes into the receive buffer. NUL bytes are
  // dropped. End of stream or an error closes the socket.
  void receive();
  // The whole receive buffer, which is left empty.
  std::string take_received();
  // Puts back the bytes after the last complete command, so the next read
  // appends to them.
  void keep_unframed(std::string rest);

  // Queues text (copied once into the pass's storage).
  void send_text(std::string_view text);
  // Queues a view that PassIo::store or PassIo::hold keeps alive for the pass.
  void send_stored(std::string_view stored);
  // The poller saw the socket writable: write it in this pass's flush.
  void on_writable();

  // Writes what is queued as far as the socket takes it without blocking, then
  // shuts the connection down. Does nothing on a closed socket.
  void close();

  bool is_open() const { return data_->open; }
  int handle() const { return data_->handle; }
  std::uint64_t id() const { return id_; }
  std::size_t queued_bytes() const { return data_->queued; }
  // The bound port of a listener, 0 when closed.
  std::uint16_t local_port() const;

 private:
  friend class PassIo;

  Socket(PassIo* io, std::uint64_t id);
  // Writes the queue as far as the kernel takes it and keeps the rest.
  void flush();
  // Returns false when the socket failed and was released.
  bool write_queued();
  void keep_unsent();
  void consume(std::size_t written);
  // Closes without writing: the connection is already broken.
  void release();

  std::unique_ptr<SocketData> data_;
  PassIo* io_;  // null for the listener
  std::uint64_t id_;
  bool dirty_ = false;
  std::size_t dirty_slot_ = 0;
};

}  // namespace tavrino
