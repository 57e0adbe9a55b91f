#pragma once

#include <string>

#include "net/send_queue.h"

namespace tavrino {

inline constexpr int kInvalidHandle = -1;

// The record behind a Socket.
struct SocketData {
  int handle = kInvalidHandle;
  // True only while handle may be used.
  bool open = false;
  // The peer ended its stream; nothing more to read. The socket stays open
  // until its owner has answered what came before the end.
  bool peer_finished = false;
  // Closing after its reply: nothing more is read or queued, and the socket
  // closes once what is queued has been written.
  bool draining = false;
  // Writability asked of the poller: the kernel took less than was queued,
  // so the socket is not written again until it reports room.
  bool wants_write = false;
  // Bytes received and not yet taken.
  std::string inbuf;
  SendQueue output;
  int listen_error = 0;  // a listener's: errno of the call that failed
};

}  // namespace tavrino
