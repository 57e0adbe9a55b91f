#include "hub/login_commands.h"

#include <string>

#include "hub/command.h"
#include "hub/console.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

namespace {
// A nick names one user wherever it goes. An empty one never does: a client
// that has none yet holds it already, and a logged-in user would vanish from
// every list with it. Nor does one with a blank or "$": they separate the
// nicks of $NickList and the fields of $MyINFO, $To: and $GetINFO, and
// clients read a nick up to the first blank, so "eve$$op" would be two users
// in every list and "alice smith" would speak as alice.
bool names_one_user(std::string_view nick) { return !nick.empty() && nick.find_first_of(" $") == std::string_view::npos; }
}  // namespace

void validate_nick(User& user, const Command& command) {
  UserList& list = *user.list;
  std::string_view requested = command.args;
  if (!names_one_user(requested) || list.nick_taken(requested)) {
    user.send_text("$ValidateDenide|");
    user.close_after_reply();
    return;
  }
  // A rename: without the $Quit the others would keep the old nick forever.
  if (user.logged_in()) list.send_to_others(user, "$Quit " + user.nick() + "|");
  list.set_nick(user, requested);
  const std::string& nick = user.nick();
  list.console().print_line("* Joins: " + printable(nick));
  user.send_shared(list.texts().welcome());
  user.send_text(nick + "|");
  list.send_to_others(user, "$Hello " + nick + "|");
}

void send_hub_name(User& user, const Command&) { user.send_shared(user.list->texts().hub_name()); }

}  // namespace tavrino
