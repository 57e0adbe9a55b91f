#pragma once

namespace tavrino {

class User;
struct Command;

// $ValidateNick: grants a free nick, or refuses with "$ValidateDenide|" and
// closes the connection.
void validate_nick(User& user, const Command& command);
// $Version: answered with the hub's name.
void send_hub_name(User& user, const Command& command);

}  // namespace tavrino
