#include "hub/info_commands.h"

#include <string>

#include "hub/command.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

void answer_nick_list(User& user, const Command&) { user.list->send_nick_list(*user.connection); }

void publish_info(User& user, const Command& command) {
  if (!user.logged_in()) return;
  std::string own = "$MyINFO $ALL " + user.nick() + " ";
  if (!command.line.starts_with(own)) return;
  const std::string line = terminated(command.line);
  // Kept once, in a block of its own, for every $GetINFO to refer to; the
  // others are sent it as any text for many, so that a pass's arrivals
  // reach each of them in one piece.
  user.publish(user.list->connections().share_alone(line));
  user.list->send_to_others(user, line);
}

void answer_info(User& user, const Command& command) {
  std::string_view target = command.args.substr(0, command.args.find(' '));
  if (User* holder = user.list->find_nick(target); holder != nullptr && !holder->info_line().empty()) {
    user.send_shared(holder->info_line().ref());
  }
}

}  // namespace tavrino
