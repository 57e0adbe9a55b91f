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

Command take_apart(std::string_view line) {
  std::size_t blank = line.find(' ');
  std::string_view word = line.substr(0, blank);
  std::string_view args = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  std::string_view inner = word.size() < 2 ? std::string_view{} : word.substr(1, word.size() - 2);
  return Command{line, word, args, inner};
}

std::optional<Command> parse_command(std::string_view line) {
  Command command = take_apart(line);
  if (command.word.size() < 4) return std::nullopt;
  return command;
}

std::string terminated(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '|';
  return text;
}

}  // namespace tavrino
