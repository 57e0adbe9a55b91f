#pragma once

namespace tavrino {

class User;
struct Command;

// $GetNickList: the nick list, to the sender.
void answer_nick_list(User& user, const Command& command);
// $MyINFO: stored and passed to the others, only when it speaks for the
// sender ("$MyINFO $ALL " + own nick + " ...").
void publish_info(User& user, const Command& command);
// $GetINFO target ...: the target's stored $MyINFO, when there is one.
void answer_info(User& user, const Command& command);

}  // namespace tavrino
