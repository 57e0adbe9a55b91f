#pragma once

#include <cstdio>
#include <string_view>

namespace tavrino {

// The operator's console: status and chat lines, and the title. Each line is
// flushed as it is written, so a log or a journal shows it at once.
class Console {
 public:
  explicit Console(std::FILE* out);

  // Writes text and a line end. Text that holds client bytes must have gone
  // through printable() first.
  void print_line(std::string_view text);
  // The title goes to a terminal as its title sequence; anywhere else it is
  // not written at all.
  void set_title(std::string_view title);

 private:
  std::FILE* out_;
  bool terminal_;
};

}  // namespace tavrino
