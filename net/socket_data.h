#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tavrino {

inline constexpr int kInvalidHandle = -1;

// The record behind a Socket.
struct SocketData {
  int handle = kInvalidHandle;
  // True only while handle may be used.
  bool open = false;
  // Bytes received and not yet taken.
  std::string inbuf;

  // Output, oldest first: what earlier passes could not write, then views of
  // this pass's texts. Only the front is ever partly written, so order holds.
  std::string backlog;
  std::size_t backlog_sent = 0;  // bytes at the front of backlog already written
  std::vector<iovec> fresh;      // views into the pass's text storage
  std::size_t fresh_front = 0;   // first entry of fresh not fully written
  std::size_t queued = 0;        // unwritten bytes of backlog and fresh together
  bool wants_write = false;      // writability asked of the poller
};

}  // namespace tavrino
