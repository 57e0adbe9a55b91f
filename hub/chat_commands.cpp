/*
 * Passes chat on through the sender's user list, with the '|' put back. Public lines also reach
 * the console, in printable form; private ones need a logged-in sender.
 */
#include "hub/chat_commands.h"

#include <string>

#include "hub/command.h"
#include "hub/console.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

void public_chat(User& user, const Command& command) {
  user.list->console().print_line(printable(command.line));
  user.list->send_to_all(terminated(command.line));
}

void private_message(User& user, const Command& command) {
  constexpr std::string_view kPrefix = "$To: ";
  if (!user.logged_in() || !command.line.starts_with(kPrefix)) return;
  // The target runs up to the sender's own signature, which must follow it.
  std::string signature = " From: " + user.nick() + " $<" + user.nick() + "> ";
  std::size_t at = command.line.find(signature, kPrefix.size());
  // For "$To: bob From: al $<al> hi" sent by al, the signature is found at 8 and the target is
  // "bob"; a match at 5 means an empty target.
  if (at == std::string_view::npos || at == kPrefix.size()) return;
  user.list->send_to_nick(command.line.substr(kPrefix.size(), at - kPrefix.size()), terminated(command.line));
}

}  // namespace tavrino
