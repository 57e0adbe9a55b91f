#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrino::relay {

inline constexpr std::uint32_t kNoPiece = UINT32_MAX;

// One connection. Its output of the current pass is a chain of pieces in the
// relay's piece pool (views of the pass's arenas); what a send did not take
// is copied into backlog, which goes out first next time.
struct Conn {
  int fd = -1;
  bool listed = false;    // logged in: in the user list and the nick list
  bool dirty = false;     // on the pass's write list
  bool blocked = false;   // the kernel refused bytes; wait for EPOLLOUT
  bool watching = false;  // EPOLLOUT asked for
  bool dead = false;      // to be closed by the next sweep
  std::uint32_t slot = 0;  // index in the user list while listed
  std::uint32_t at = 0;    // index in the list of every connection
  std::uint32_t first_piece = kNoPiece;
  std::uint32_t last_piece = kNoPiece;
  // Position in the stream of broadcast bytes from which this connection is
  // owed them; broadcasts are handed out lazily, on its next direct text or
  // when the pass writes.
  std::uint64_t owed_from = 0;
  std::string nick;
  std::string in;    // a command still without its '|'
  std::string info;  // the last $MyINFO, '|' included
  std::string backlog;
  std::size_t backlog_sent = 0;
};

}  // namespace tavrino::relay
