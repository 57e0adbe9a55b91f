// Ending: plainly, abortively, or by ending the stream and handing the
// descriptor over for a lingering close.

#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"

namespace tavrino {

void Socket::close() {
  if (!open_) return;
  ::close(handle_);
  handle_ = kInvalidHandle;
  open_ = false;
  drop_received();
}

void Socket::abort() {
  if (!open_) return;
  // What the kernel still holds for a peer that stopped reading is dropped
  // now. A graceful close would leave it held, orphaned, for minutes, and
  // thousands of those put every socket on the machine under memory
  // pressure.
  linger at_once{1, 0};
  setsockopt(handle_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  close();
}

int Socket::end_stream() {
  if (!open_) return kInvalidHandle;
  shutdown(handle_, SHUT_WR);
  const int handed = handle_;
  handle_ = kInvalidHandle;
  open_ = false;
  drop_received();
  return handed;
}

}  // namespace tavrino
