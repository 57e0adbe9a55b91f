#include "hub/console.h"

#include <unistd.h>

#include <utility>

namespace tavrino {

Console::Console(std::FILE* out, TitleListener on_title)
    : out_(out), terminal_(isatty(fileno(out)) == 1), on_title_(std::move(on_title)) {}

void Console::print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Console::set_title(std::string_view title) {
  if (on_title_) on_title_(title);
  if (!terminal_) return;
  std::fputs("\x1b]0;", out_);
  std::fwrite(title.data(), 1, title.size(), out_);
  std::fputc('\a', out_);
  std::fflush(out_);
}

}  // namespace tavrino
