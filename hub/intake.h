#pragma once

#include <span>
#include <string_view>

namespace tavrino {

class User;
class UserList;

// Each of users, in the order given, reads once and handles every complete
// command that came; one whose peer ended its stream is then closed after
// its reply.
void poll_all(UserList& users, std::span<User* const> ready);
// Parses one command (without its "|") from user and runs the first row of
// the dispatch table that matches it.
void handle_command(User& user, std::string_view line);

}  // namespace tavrino
