#pragma once

namespace tavrino {

class User;
struct Command;

// "<nick> text" from nick itself: shown on the console and sent to everyone,
// the sender included.
void public_chat(User& user, const Command& command);
void send_nick_list(User& user, const Command& command);
// $MyINFO: stored and passed to the others, only when it speaks for the
// sender ("$MyINFO $ALL " + own nick + " ...").
void publish_info(User& user, const Command& command);
// $To:: delivered to the target only when From and $< name the sender.
void private_message(User& user, const Command& command);
// $GetINFO target ...: the target's stored $MyINFO, when there is one.
void send_info(User& user, const Command& command);

}  // namespace tavrino
