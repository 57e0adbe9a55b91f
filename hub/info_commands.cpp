/*
 * Serves queries about users and relays their own descriptions: what publish_info stores is what
 * answer_info later sends.
 */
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
  // The space that ends own matters: without it "al" could publish a line for "alice".
  if (!command.line.starts_with(own)) return;
  user.info = command.args;
  user.list->send_to_others(user, terminated(command.line));
}

void answer_info(User& user, const Command& command) {
  constexpr std::string_view kPrefix = "$MyINFO ";
  // With no space, find gives npos and the whole of args is the target.
  std::string_view target = command.args.substr(0, command.args.find(' '));
  std::string_view info = user.list->info_of(target);
  if (info.empty()) return;
  std::string text;
  text.reserve(kPrefix.size() + info.size() + 1);
  text += kPrefix;
  text += info;
  text += '|';
  user.send_text(text);
}

}  // namespace tavrino
