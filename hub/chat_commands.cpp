#include "hub/chat_commands.h"

#include <string>

#include "hub/command.h"
#include "hub/console.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

namespace {
std::string terminated(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '|';
  return text;
}
}  // namespace

void public_chat(User& user, const Command& command) {
  user.list->console().print_line(printable(command.line));
  user.list->send_to_all(terminated(command.line));
}

void send_nick_list(User& user, const Command&) { user.list->send_nick_list(user); }

void publish_info(User& user, const Command& command) {
  if (!user.logged_in()) return;
  std::string own = "$MyINFO $ALL " + user.nick() + " ";
  if (!command.line.starts_with(own)) return;
  user.info = command.args;
  user.list->send_to_others(user, terminated(command.line));
}

void private_message(User& user, const Command& command) {
  constexpr std::string_view kPrefix = "$To: ";
  if (!user.logged_in() || !command.line.starts_with(kPrefix)) return;
  // The target runs up to the sender's own signature; a nick may hold blanks,
  // so the signature is searched for rather than the line split.
  std::string signature = " From: " + user.nick() + " $<" + user.nick() + "> ";
  std::size_t at = command.line.find(signature, kPrefix.size());
  if (at == std::string_view::npos || at == kPrefix.size()) return;
  user.list->send_to_nick(command.line.substr(kPrefix.size(), at - kPrefix.size()), terminated(command.line));
}

void send_info(User& user, const Command& command) {
  std::string_view target = command.args.substr(0, command.args.find(' '));
  std::string_view info = user.list->info_of(target);
  if (info.empty()) return;
  std::string text;
  text.reserve(info.size() + 9);
  text += "$MyINFO ";
  text += info;
  text += '|';
  user.connection->send_text(text);
}

}  // namespace tavrino
