#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket_data.h"
#include "net/text_block.h"

namespace tavrino {

class PassIo;

// A TCP endpoint: the hub's listener, or one accepted connection. Failures are
// never returned: an error closes the socket, and callers read is_open().
//
// A connection's output is queued: send_text and send_shared append, and the
// pass's PassIo::flush_all writes the queue as far as the kernel takes it. A
// socket the kernel would not take everything from is left alone until the
// poller reports room. Nothing queued is ever cut or dropped while the socket
// is open; a queue past kMaxQueuedBytes closes the socket instead.
class Socket {
 public:
  // Listens on every local IPv4 address; port 0 picks a free one. The socket
  // is closed when the port cannot be had. Connections accepted from it have
  // TCP_NODELAY and kUnsentLowWater set.
  static std::unique_ptr<Socket> open_listener(std::uint16_t port);
  // Takes over a listening TCP socket made by another process (a service
  // manager's, IPv4 or IPv6), made non-blocking and close-on-exec, with the
  // same options for its connections as open_listener sets. Closed, with
  // listen_error() set, when fd is not open (EBADF), not a socket
  // (ENOTSOCK) or not a listening TCP stream socket (EINVAL).
  static std::unique_ptr<Socket> take_listener(int fd);
  // Takes over an accepted, non-blocking handle. Its owner reads it in the
  // same pass, so what came with the connection is handled at once.
  static std::unique_ptr<Socket> adopt(int handle, PassIo& io, std::uint64_t id);

  // Closes without writing anything.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One read of up to kReadSize bytes into the receive buffer. NUL bytes are
  // dropped. An error closes the socket. End of stream only sets
  // peer_finished(), so what came before it can still be answered; the
  // owner then closes with close_after_reply(). What the buffer holds counts
  // in the budget, so a read may close the connection holding the most.
  void receive();
  // The whole receive buffer, which is left empty.
  std::string take_received();
  // Puts back the bytes after the last complete command, so the next read
  // appends to them. They count in the budget until taken again.
  void keep_unframed(std::string rest);

  // Queues text of this connection's own (a reply, a private message),
  // after making room for it within the budget.
  void send_text(std::string_view text);
  // Queues a reference to a shared text: no copy, no system call.
  void send_shared(const TextRef& text);
  // The poller saw the socket writable: write it in this pass's flush.
  void on_writable();

  // Closes at once without writing, dropping what the kernel still holds
  // for it: for a connection past its bound, over the budget, or broken.
  // Idempotent.
  void close();
  // Closes once what is queued has been written: a refused login still gets
  // its refusal, a peer that ended its stream the answers to what it sent
  // before. From now on nothing is read or queued; what the kernel does not
  // take at once goes out as the poller reports room, and the connection
  // stays open (and subject to its bound, the budget and errors) until then.
  void close_after_reply();

  bool is_open() const { return data_->open; }
  bool peer_finished() const { return data_->peer_finished; }
  int handle() const { return data_->handle; }
  std::uint64_t id() const { return id_; }
  // Unsent bytes, what it is owed of the texts for everyone included.
  std::size_t queued_bytes() const;
  // What the budget ranks connections by: unsent bytes and the receive
  // buffer's unfinished input.
  std::size_t held_bytes() const { return queued_bytes() + counted_input_; }
  // The bound port of a listener, 0 when closed.
  std::uint16_t local_port() const;
  // Why open_listener or take_listener could not listen: the errno of the
  // call that failed, or as take_listener says; 0 otherwise.
  int listen_error() const { return data_->listen_error; }

 private:
  friend class PassIo;
  // Slots are indexes into PassIo's lists; 32 bits keep an idle user small.
  using Slot = std::uint32_t;
  static constexpr Slot kNotHolding = static_cast<Slot>(-1);

  Socket(PassIo* io, std::uint64_t id);
  void queued_more();
  // Keeps the budget's count of the receive buffer and its place among
  // the sockets that hold bytes current.
  void recount_input();
  void update_holding();
  // Sets what the poller watches: input unless draining, room while
  // output waits for it. Closes the socket when the kernel refuses.
  bool set_interest(bool write);
  // Draining and written out: the end of stream follows the last byte.
  void finish_close();
  // Takes into the queue what it is owed of the texts for everyone,
  // before anything of its own, so that order holds.
  void take_owed();
  // Writes the queue as far as the kernel takes it and asks for
  // writability while bytes remain.
  void flush();
  // At the end of a pass: takes what it is owed and, unless it waits for
  // room, writes it with everything else queued.
  void flush_owed();
  // Returns false when the socket failed and was released.
  bool write_queued();
  // Closes the handle and drops the queue; the sweep will find the id.
  void release();

  std::unique_ptr<SocketData> data_;
  PassIo* io_;  // null for the listener
  std::uint64_t id_;
  std::uint64_t owed_from_ = 0;  // stream position of the first broadcast byte owed
  Slot dirty_slot_ = 0;
  Slot holding_slot_ = kNotHolding;
  Slot member_slot_ = 0;  // in PassIo's writable_ or waiting_
  std::size_t counted_input_ = 0;  // receive buffer bytes counted in the budget
  bool dirty_ = false;
  bool member_ = false;   // owed the texts for everyone: in writable_ or waiting_
  bool waiting_ = false;  // listed in waiting_
};

}  // namespace tavrino
