#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tavrino {

// The operator's console: status and chat lines, and the title. Lines are
// gathered and written with flush(), which the loop calls at the end of every
// pass, so a log or a journal shows each line within the pass that caused it
// at the cost of one write per pass.
//
// Writing never blocks: a console nobody reads (a pipe whose reader stopped,
// a stopped terminal) must not stall the room. What the console does not
// take waits, up to kBacklog; lines past that are dropped and counted, and
// once the backlog has drained a line says how many went.
class Console {
 public:
  // Told every title as it is set, whatever out is; this is how the service
  // manager's status line follows the title.
  using TitleListener = std::function<void(std::string_view)>;
  // Bytes of lines kept for a console that takes nothing.
  static constexpr std::size_t kBacklog = 1024 * 1024;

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
  // Writes what was gathered as far as the console takes it now, in one
  // write where the stream has a descriptor; the rest waits.
  void flush();
  // flush(), then, while lines still wait, waits up to most for the
  // console to take them: for the last lines before the hub exits, which
  // no later pass would write.
  void flush_within(std::chrono::milliseconds most);
  // The descriptor to watch for room while a backlog waits for it; -1 when
  // nothing waits.
  int waiting_handle() const { return pending_.empty() || gone_ ? -1 : handle_; }

 private:
  // One write of pending_ that cannot block; false when nothing more can go now.
  bool write_some();

  std::FILE* out_;
  bool terminal_;
  // Where lines are written: out's descriptor, or a description of the same
  // file of our own that does not block; -1 when out has none.
  int handle_ = -1;
  bool own_handle_ = false;
  bool socket_ = false;
  // Neither of those: every write is first asked whether it would block,
  // and none is larger than a pipe takes at once.
  bool ask_first_ = false;
  bool gone_ = false;  // the reader went away: nothing is written again
  std::string pending_;
  std::size_t sent_ = 0;  // bytes at the front of pending_ written in this flush
  std::size_t dropped_ = 0;
  TitleListener on_title_;
};

}  // namespace tavrino
