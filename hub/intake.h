#pragma once

#include <string_view>

namespace tavrino {

class User;

// Parses one command (without its "|") from user and runs the first row of
// the dispatch table that matches it.
void handle_command(User& user, std::string_view line);

}  // namespace tavrino
