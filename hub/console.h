#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace tavrino {

// The operator's console: status and chat lines, and the title. Each line is
// flushed as it is written, so a log or a journal shows it at once.
class Console {
 public:
  // Told every title as it is set, whatever out is; this is how the service
  // manager's status line follows the title.
  using TitleListener = std::function<void(std::string_view)>;

  explicit Console(std::FILE* out, TitleListener on_title = {});

  // Writes text and a line end. Text that holds client bytes must have gone
  // through printable() first.
  void print_line(std::string_view text);
  // The title goes to a terminal as its title sequence; anywhere else it is
  // not written at all. The listener hears it either way.
  void set_title(std::string_view title);

 private:
  std::FILE* out_;
  bool terminal_;
  TitleListener on_title_;
};

}  // namespace tavrino
