// Closing: abortively, after an end of stream, by handing the descriptor
// over for a lingering close, or plainly.

#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"

namespace tavrino {

void Socket::close() {
  if (!open_) return;
  // Abortive: what the kernel still holds for a peer that stopped reading is
  // dropped now. A graceful close would leave it held, orphaned, for minutes,
  // and thousands of those put every socket on the machine under memory
  // pressure.
  linger abort{1, 0};
  setsockopt(handle_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  release();
}

void Socket::close_after_shutdown() {
  if (!open_) return;
  shutdown(handle_, SHUT_RDWR);
  release();
}

int Socket::hand_over_after_shutdown() {
  if (!open_) return kInvalidHandle;
  shutdown(handle_, SHUT_WR);
  const int handed = handle_;
  handle_ = kInvalidHandle;
  open_ = false;
  drop_received();
  return handed;
}

void Socket::release() {
  if (!open_) return;
  ::close(handle_);
  handle_ = kInvalidHandle;
  open_ = false;
  drop_received();
}

}  // namespace tavrino
