#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tavrino {

// The operator's console: status and chat lines, and the title. Lines are
// gathered and written with flush(), which the loop calls at the end of every
// pass, so a log or a journal shows each line within the pass that caused it
// at the cost of one write per pass.
class Console {
 public:
  // Told every title as it is set, whatever out is; this is how the service
  // manager's status line follows the title.
  using TitleListener = std::function<void(std::string_view)>;

  explicit Console(std::FILE* out, TitleListener on_title = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes text and a line end. Text that holds client bytes must have gone
  // through printable() first.
  void print_line(std::string_view text);
  // The title goes to a terminal as its title sequence; anywhere else it is
  // not written at all. The listener hears it either way.
  void set_title(std::string_view title);
  // Writes what was gathered, in one write where the stream has a descriptor.
  void flush();

 private:
  std::FILE* out_;
  bool terminal_;
  std::string pending_;
  TitleListener on_title_;
};

}  // namespace tavrino
