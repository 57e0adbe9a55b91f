/*
 * Cuts input into commands, splits a command into parts, and restores its '|'. The first two
 * return views, so the caller's text must outlive them.
 */
#include "hub/command.h"

namespace tavrino {

Framed split_commands(std::string_view text) {
  Framed framed;
  std::size_t start = 0;
  for (std::size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', start)) {
    if (bar > start) framed.commands.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  // "a||b|c" gives "a" and "b" with 5 bytes used.
  framed.used = start;
  return framed;
}

std::optional<Command> parse_command(std::string_view line) {
  std::size_t blank = line.find(' ');
  std::string_view word = line.substr(0, blank);
  // Four bytes leave inner at least two: "$To:" gives "To".
  if (word.size() < 4) return std::nullopt;
  std::string_view args = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  return Command{line, word, args, word.substr(1, word.size() - 2)};
}

std::string terminated(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '|';
  return text;
}

}  // namespace tavrino
