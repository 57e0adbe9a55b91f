#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrino {

// The commands framed in a receive buffer. Each is the bytes between two "|",
// empty pieces dropped; `used` counts the bytes up to and including the last
// "|". What follows it is an unfinished command that waits for more input.
struct Framed {
  std::vector<std::string_view> commands;
  std::size_t used = 0;
};

Framed split_commands(std::string_view text);

// One command taken apart. word runs to the first blank (or the end); args is
// everything after that blank; inner is word without its first and last byte
// (empty for a word of fewer than 2).
struct Command {
  std::string_view line;
  std::string_view word;
  std::string_view args;
  std::string_view inner;
};

Command take_apart(std::string_view line);
// Nothing for a line whose word is shorter than 4 bytes: such a line is
// ignored (but for a user's own chat, which the dispatch tests first).
std::optional<Command> parse_command(std::string_view line);

// line + "|": a command as it goes back on the wire.
std::string terminated(std::string_view line);

}  // namespace tavrino
