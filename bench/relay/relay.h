#pragma once

#include <sys/epoll.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arena.h"
#include "conn.h"

namespace tavrino::relay {

// The floor the hub is measured against: one thread, level-triggered epoll,
// and only what a client needs to log in, see the others and talk. No checks,
// no limits, no console.
//
// Each pass reads every ready connection once and accepts every pending one,
// then gives each recipient ONE send of all it got in the pass. A broadcast
// is stored once, in the pass's shared arena, and costs nothing per
// recipient until that recipient is written (or gets a direct text, which
// must come after the broadcasts before it): every connection, logged in or
// not, is owed the shared bytes from its owed_from on, as the hub sends each
// broadcast to every connection. A text for all but one moves that one's
// position past it.
class Relay {
 public:
  explicit Relay(std::uint16_t port);
  void run();

 private:
  struct Piece {
    const char* bytes;
    std::size_t size;
    std::uint32_t next;
  };

  void accept_all();
  void read_from(Conn& c);
  // Handles every whole command in data; returns the bytes used.
  std::size_t handle_all(Conn& c, const char* data, std::size_t size);
  // command: without its '|', which follows it in memory.
  void handle(Conn& c, std::string_view command);
  void log_in(Conn& c, std::string_view nick);
  void send_nick_list(Conn& c);

  std::uint64_t stream_end() const { return stream_base_ + shared_.size(); }
  // Hands c the broadcast bytes it is owed so far.
  void take_owed(Conn& c);
  void add_piece(Conn& c, const char* bytes, std::size_t size);
  // A text for one connection, copied into the pass's direct arena.
  void send_copy(Conn& c, std::string_view text);
  // The direct arena's bytes from start to its end, for c.
  void send_from(Conn& c, const char* start);
  void mark_dirty(Conn& c);
  Conn* find(std::string_view nick) const;

  void sweep();
  void kill(Conn& c);
  void flush();
  void write(Conn& c);
  void keep_unsent(Conn& c, std::uint32_t piece, std::size_t offset);
  void watch_output(Conn& c, bool on);
  void end_pass();

  int epoll_ = -1;
  int listener_ = -1;
  std::vector<std::unique_ptr<Conn>> by_fd_;
  std::vector<Conn*> conns_;    // every connection, any order: owed every broadcast
  std::vector<Conn*> arrived_;  // every connection in arrival order: the nick list's
  std::vector<Conn*> users_;  // listed, any order
  std::unordered_map<std::string_view, Conn*> by_nick_;  // keys view Conn::nick
  std::vector<Conn*> dirty_;
  std::vector<Conn*> dead_;
  std::vector<std::unique_ptr<Conn>> swept_;  // freed once the pass is written

  Arena shared_;  // the pass's broadcasts, back to back
  Arena direct_;  // the pass's texts for one connection
  std::uint64_t stream_base_ = 0;  // stream position of shared_'s first byte
  std::vector<Piece> pieces_;

  // "$NickList a$$$$c": every connection in arrival order, an empty entry
  // for one not logged in, as the hub lists them. Arrivals only append an
  // empty entry, so every answer of a pass is a prefix of these bytes and
  // shares them. A login or a departure makes the list stale; the next
  // request rebuilds it behind the old one, which may still be referenced
  // until the pass is written.
  Arena names_;
  std::size_t names_from_ = 0;
  std::size_t names_count_ = 0;
  bool names_stale_ = true;

  std::vector<epoll_event> events_;
  std::vector<char> read_buffer_;
};

}  // namespace tavrino::relay
