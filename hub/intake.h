#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "net/poller.h"

namespace tavrino {

class User;
class UserList;

// Where the poller's readiness goes: room for a user's output is written in
// this pass's flush, a user with input is added to ready, and a lingering
// connection's input is read and thrown away. False for an id that is none
// of those (the caller's own, such as the listener's).
bool take_readiness(UserList& users, const Poller::Event& event, std::vector<User*>& ready);
// The users' part of a pass: each ready user, in list order (ready is
// sorted so), then each newcomer, in order of arrival, reads once and
// handles every complete command that came; then every user closed by now
// is swept, and what the pass queued is written.
void serve(UserList& users, std::vector<User*>& ready, std::span<User* const> newcomers);
// Each of users, in the order given, reads once and handles every complete
// command that came.
void poll_all(UserList& users, std::span<User* const> ready);
// Parses one command (without its "|") from user and runs the first row of
// the dispatch table that matches it.
void handle_command(User& user, std::string_view line);

}  // namespace tavrino
