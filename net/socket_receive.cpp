// Receiving: one read per call into the socket's own buffer.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/limits.h"
#include "net/socket.h"
#include "net/string_heap.h"

namespace tavrino {

// A read appends to received_, the caller takes the whole string out, and the unfinished tail is
// put back for the next read to extend.
Socket::Received Socket::receive() {
  if (!open_ || peer_finished_) return Received::nothing;
  char buffer[kReadSize];
  ssize_t n = recv(handle_, buffer, sizeof buffer, 0);
  if (n > 0) {
    // A read of nothing but NUL bytes still returns bytes, with an empty string held.
    if (!received_) received_ = make_slab<std::string>();
    // NUL bytes are dropped one by one; the bytes around them are kept.
    const char* at = buffer;
    const char* end = buffer + n;
    while (at < end) {
      const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
      const char* stop = nul != nullptr ? nul : end;
      received_->append(at, static_cast<std::size_t>(stop - at));
      at = stop + (nul != nullptr ? 1 : 0);
    }
    return Received::bytes;
  }
  if (n == 0) {
    peer_finished_ = true;
    return Received::nothing;
  }
  // No data yet or an interrupted call is no failure; the connection stays usable.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Received::nothing;
  return Received::failed;
}

std::string Socket::take_received() {
  std::string taken;
  if (received_) taken.swap(*received_);
  received_.reset();
  return taken;
}

// Replaces the buffer rather than appending, so it must run before the next receive(), whose bytes
// would otherwise be lost.
void Socket::keep_unframed(std::string rest) {
  if (!open_ || rest.empty()) return;
  received_ = make_slab<std::string>(std::move(rest));
}

void Socket::drop_received() { received_.reset(); }

// Counts the slab-held string object too: at capacity 100, sizeof(std::string) + 100.
std::size_t Socket::received_heap_bytes() const {
  return received_ ? sizeof(std::string) + string_heap(received_->capacity()) : 0;
}

}  // namespace tavrino
