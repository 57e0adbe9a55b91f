#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string_view>
#include <vector>

#include "net/broadcast_stream.h"
#include "net/limits.h"
#include "net/text_store.h"

namespace tavrino {

class Poller;
class Socket;

// What the connection sockets share: the store of texts that many queues
// take (each held once, for as long as any queue refers to it), the stream
// of texts for everyone, the budget over the bytes all connections hold
// together (their queues and their unfinished input), the sockets to write
// when the pass ends, and the ids of sockets that have closed and wait to be
// swept.
class PassIo {
 public:
  explicit PassIo(Poller& poller, std::size_t budget = kOutputBudget);
  ~PassIo();
  PassIo(const PassIo&) = delete;
  PassIo& operator=(const PassIo&) = delete;

  Poller& poller() { return poller_; }

  // Stores a text once for every queue that takes it, after making room
  // for it within the budget. The caller holds it while it hands it out.
  SharedText share(std::string_view text);
  // A text of at most size bytes written in place, in a block of its own:
  // for a text kept across passes.
  SharedText share_built(std::size_t size, const std::function<std::size_t(char*)>& write);
  // A copy of text in a block of its own: for a constant every connection
  // is sent, which then pins nothing else.
  SharedText share_alone(std::string_view text);
  // A text for every open connection, or for all but one: it costs the
  // same whether ten or ten thousand are connected. Order holds for each
  // recipient with everything else it is sent.
  void broadcast(std::string_view text);
  void broadcast_except(Socket& except, std::string_view text);

  // Closes the connections that hold the most, largest first, until bytes
  // more fit within the budget. They are closed without a write: they are
  // the ones that have stopped reading, or that send a command without end.
  // The stream's texts for everyone are left out of the count: no closing
  // frees them before they are handed out.
  void make_room(std::size_t bytes);
  // Bytes held for all connections: shared blocks once, each queue's own
  // bytes, each receive buffer's unfinished input.
  std::size_t held_bytes() const { return store_.held_bytes() + own_bytes_ + input_bytes_; }

  void mark_dirty(Socket& socket);
  // Writes every dirty socket and every writable one owed texts for
  // everyone, as far as the kernel takes it; a socket that could not take
  // everything waits for the poller to report it writable. What the kernel
  // took is let go of at once.
  void flush_all();

  // Gives back the room a busy stretch grew the pass's lists to, and the
  // freed blocks and piece slab kept for reuse.
  void shrink_lists();

  void note_closed(std::uint64_t id);
  bool has_closed() const { return !closed_.empty(); }
  // The smallest closed id, which is the first closed socket in arrival order.
  std::uint64_t take_first_closed();

 private:
  friend class Socket;

  // Removes socket from list in O(1): the last one takes its slot.
  static void swap_out(std::vector<Socket*>& list, Socket& socket, std::uint32_t Socket::*slot);
  void join(Socket& socket);
  void leave(Socket& socket);
  // A socket that waits for room moves out of the ones written each pass,
  // and back once the poller reports room.
  void set_waiting(Socket& socket, bool waiting);
  // Calls each on every socket of list; one it takes out of the list (the
  // last takes its slot) does not make the loop step over another.
  template <typename Each>
  static void visit(std::vector<Socket*>& list, Each each);
  // Lets go of the stream's texts once nobody is owed them; with sockets
  // waiting for room, only past kStreamKept, after they take theirs.
  void trim_stream();
  // Adds to socket's queue what it is owed of the stream.
  void hand_owed(Socket& socket);
  // Sockets with unsent bytes, so the budget can find the largest.
  void note_holding(Socket& socket);
  void drop_holding(Socket& socket);
  void forget(Socket& socket);
  void count_own(std::size_t added, std::size_t dropped) { own_bytes_ = own_bytes_ + added - dropped; }
  void count_input(std::size_t before, std::size_t now) { input_bytes_ = input_bytes_ + now - before; }

  Poller& poller_;
  std::size_t budget_;
  TextStore store_;
  BroadcastStream stream_;
  // Every connection socket, in no particular order, in one of two lists.
  // The writable take what they are owed and are written every pass; those
  // waiting for room are left alone, owed what the stream still keeps.
  std::vector<Socket*> writable_;
  std::vector<Socket*> waiting_;
  std::size_t own_bytes_ = 0;
  std::size_t input_bytes_ = 0;
  std::vector<Socket*> dirty_;
  std::vector<Socket*> holding_;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> closed_;
};

}  // namespace tavrino
