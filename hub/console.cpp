#include "hub/console.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrino {

Console::Console(std::FILE* out, TitleListener on_title)
    : out_(out), terminal_(isatty(fileno(out)) == 1), on_title_(std::move(on_title)) {}

Console::~Console() { flush(); }

void Console::print_line(std::string_view text) {
  pending_ += text;
  pending_ += '\n';
}

void Console::set_title(std::string_view title) {
  if (on_title_) on_title_(title);
  if (!terminal_) return;
  pending_ += "\x1b]0;";
  pending_ += title;
  pending_ += '\a';
}

void Console::flush() {
  if (pending_.empty()) return;
  // A console that has gone away (a closed pipe) loses the lines; the hub serves on.
  std::fflush(out_);
  const int handle = fileno(out_);
  if (handle < 0) {
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    std::fflush(out_);
  } else {
    // One write for the pass, past the stream's own buffer, which would cut
    // a busy pass's lines into a write per 4 KiB.
    std::string_view rest = pending_;
    while (!rest.empty()) {
      ssize_t n = ::write(handle, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  pending_.clear();
  // A pass with a flood of chat should not pin its buffer for the quiet ones after.
  if (pending_.capacity() > 64 * 1024) pending_.shrink_to_fit();
}

}  // namespace tavrino
