#pragma once

namespace tavrino {

class User;
struct Command;

// "<nick> text" from nick itself: shown on the console and sent to everyone,
// the sender included.
void public_chat(User& user, const Command& command);
// $To:: delivered to the target only when From and $< name the sender.
void private_message(User& user, const Command& command);

}  // namespace tavrino
