/*
 * Checks with tables of cases how a byte stream is cut into commands at its bars, how one command
 * is split into word, args and inner, and how bytes are made printable. Framing is tested first on
 * whole texts, then on a stream fed in pieces, with the whole-text result as the yardstick.
 */
#include "hub/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hub/printable.h"

namespace tavrino {
namespace {

// Copies each command into its own string, so the result doesn't depend on how long text lives.
std::vector<std::string> commands_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view c : split_commands(text).commands) out.emplace_back(c);
  return out;
}

TEST(SplitCommands, FramesOnBarsAndKeepsTheUnfinishedTail) {
  struct Case {
    std::string text;
    std::vector<std::string> commands;
    std::size_t used;
  };
  // used counts the bytes through the last bar: "a||b|c" gives 5, leaving "c" for later. Empty
  // commands are dropped but their bars still count, so "|" gives 1.
  const std::vector<Case> cases = {
      {"a||b|c", {"a", "b"}, 5},
      {"a||b|c|", {"a", "b", "c"}, 7},
      {"|x|", {"x"}, 3},
      {"x", {}, 0},
      {"|", {}, 1},
      {"", {}, 0},
      {"$Key k|$ValidateNick bob smith|$Ver", {"$Key k", "$ValidateNick bob smith"}, 31},
  };
  for (const Case& c : cases) {
    Framed framed = split_commands(c.text);
    EXPECT_EQ(commands_of(c.text), c.commands) << c.text;
    EXPECT_EQ(framed.used, c.used) << c.text;
  }
}

TEST(SplitCommands, SameCommandsWhateverTheChunking) {
  const std::string stream = "$Supports A B |$Key x|$ValidateNick eisA|<eisA> hi there||$Version 1,0091|";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{10}, stream.size()}) {
    std::string buffer;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      buffer += stream.substr(at, chunk);
      Framed framed = split_commands(buffer);
      // Copy before the erase below: a string_view owns no bytes, and erasing shifts the buffer.
      for (std::string_view c : framed.commands) got.emplace_back(c);
      buffer.erase(0, framed.used);
    }
    EXPECT_EQ(got, commands_of(stream)) << "chunk " << chunk;
    // Holds because the stream ends with a bar, so no tail is left over.
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(ParseCommand, WordArgsAndInner) {
  struct Case {
    std::string line;
    bool parsed;
    std::string word, args, inner;
  };
  // The word runs to the first blank and needs at least four bytes, so "$Hi there" is refused
  // despite its length. inner drops the word's first and last byte whatever they are: "$Key" gives
  // "Ke".
  const std::vector<Case> cases = {
      {"$ValidateNick bob smith", true, "$ValidateNick", "bob smith", "ValidateNic"},
      {"<bob> hello  world", true, "<bob>", "hello  world", "bob"},
      {"$GetNickList", true, "$GetNickList", "", "GetNickLis"},
      {"$Key ", true, "$Key", "", "Ke"},
      {"$Hi", false, "", "", ""},
      {"$Hi there", false, "", "", ""},
      {" leading", false, "", "", ""},
      {"abcd", true, "abcd", "", "bc"},
  };
  for (const Case& c : cases) {
    std::optional<Command> command = parse_command(c.line);
    // ASSERT leaves the test on a mismatch, so the checks below never read an empty optional.
    ASSERT_EQ(command.has_value(), c.parsed) << c.line;
    if (!command) continue;
    EXPECT_EQ(command->line, c.line);
    EXPECT_EQ(command->word, c.word) << c.line;
    EXPECT_EQ(command->args, c.args) << c.line;
    EXPECT_EQ(command->inner, c.inner) << c.line;
  }
}

// Every byte: control bytes and DEL are shown as \xhh, everything else,
// bytes past 0x7f included, as it came.
TEST(Printable, EscapesControlBytesAndDelOnly) {
  struct Range {
    int first, last;
    bool escaped;
  };
  const std::vector<Range> ranges = {{0x00, 0x1f, true}, {0x20, 0x7e, false}, {0x7f, 0x7f, true}, {0x80, 0xff, false}};
  std::string all;
  std::string all_shown;
  for (const Range& range : ranges) {
    for (int byte = range.first; byte <= range.last; ++byte) {
      std::string one(1, static_cast<char>(byte));
      // Room for a backslash, an x, two hex digits and the closing NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(byte));
      std::string shown = range.escaped ? escape : one;
      EXPECT_EQ(printable(one), shown) << "byte " << byte;
      all += one;
      all_shown += shown;
    }
  }
  ASSERT_EQ(all.size(), 256u);
  // All bytes in one string, starting with NUL, which must not end the text early.
  EXPECT_EQ(printable(all), all_shown);
}

}  // namespace
}  // namespace tavrino
