#include "hub/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace tavrino {

Console::Console(std::FILE* out, TitleListener on_title)
    : out_(out), terminal_(isatty(fileno(out)) == 1), on_title_(std::move(on_title)) {
  const int fd = fileno(out);
  struct stat file {};
  if (fd < 0 || fstat(fd, &file) != 0) return;
  handle_ = fd;
  if (S_ISSOCK(file.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode)) {
    // A description of our own, so that not blocking changes nothing for
    // whoever shares out's (the shell that started us on a terminal).
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      handle_ = own;
      own_handle_ = true;
    } else {
      ask_first_ = true;
    }
  }
  // Anything else (a file) takes what it is given without waiting for a reader.
}

Console::~Console() {
  flush();
  if (own_handle_) close(handle_);
}

void Console::print_line(std::string_view text) {
  if (pending_.size() + text.size() + 1 > kBacklog) {
    ++dropped_;
    return;
  }
  pending_ += text;
  pending_ += '\n';
}

void Console::set_title(std::string_view title) {
  if (on_title_) on_title_(title);
  if (!terminal_ || pending_.size() + title.size() + 5 > kBacklog) return;
  pending_ += "\x1b]0;";
  pending_ += title;
  pending_ += '\a';
}

bool Console::write_some() {
  std::size_t size = pending_.size() - sent_;
  if (ask_first_) {
    pollfd room{handle_, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return false;
    size = std::min<std::size_t>(size, PIPE_BUF);
  }
  const char* at = pending_.data() + sent_;
  ssize_t n = socket_ ? send(handle_, at, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(handle_, at, size);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    // A console that has gone away (a closed pipe) loses the lines; the hub serves on.
    gone_ = true;
    return false;
  }
  sent_ += static_cast<std::size_t>(n);
  return true;
}

void Console::flush() {
  if (gone_) {
    pending_.clear();
    dropped_ = 0;
    return;
  }
  if (pending_.empty() && dropped_ == 0) return;
  if (handle_ < 0) {
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    std::fflush(out_);
    pending_.clear();
    return;
  }
  // Past the stream's own buffer, which would cut a busy pass's lines into a
  // write per 4 KiB; a bounded number of tries, each one write.
  std::fflush(out_);
  for (int tries = 0; tries < 64 && !gone_; ++tries) {
    if (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
      if (dropped_ == 0) break;
      // Said once the backlog has drained, so it follows what was kept.
      pending_ = "* " + std::to_string(dropped_) + " console lines dropped\n";
      dropped_ = 0;
    }
    if (!write_some()) break;
  }
  pending_.erase(0, sent_);
  sent_ = 0;
  // A pass with a flood of chat should not pin its buffer for the quiet ones after.
  if (pending_.empty() && pending_.capacity() > 64 * 1024) pending_.shrink_to_fit();
}

void Console::flush_within(std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  flush();
  for (int handle; (handle = waiting_handle()) >= 0;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd room{handle, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
    flush();
  }
}

}  // namespace tavrino
